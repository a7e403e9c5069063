"""The channel removal: the listed channels cut from the graph, which still computes what it computed."""
import numpy as np
import pytest

from conftest import assert_same_function, evaluate, graph_state, make_ir, random_feeds
import vexa.api.tessik as t
from tessik_support import Net, conv_ir, filters

F = np.float32


def pruned_copy(ir, zc):
    out = ir.deepcopy()
    assert t._pruning(out, zc) is True
    return out


# ---- models with planted channels and their maps ---------------------------------------------------
# Each builder returns (ir, map, {constant name: shape after the cut}).

def plain_conv():
    # c1's filters 2 and 5 are zero; c2 reads nothing of channel 3, so c1 need not make it
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[2, 5], k=3)
    r = net.relu(a)
    y = net.conv(r, 8, 4, zero_in=[3], k=3)
    ir = net.ir([y])
    w1, b1 = ir.node[0].input[1:]
    w2 = ir.node[2].input[1]
    return ir, {a: [2, 3, 5], r: [2, 3, 5]}, {w1: (5, 3, 3, 3), b1: (5,), w2: (4, 5, 3, 3)}


def conv_transpose():
    net = Net({"x": [1, 3, 4, 4]})
    a = net.conv("x", 3, 8, zero_out=[1])
    b = net.conv(a, 8, 6, zero_out=[2], op="ConvTranspose", k=3)
    r = net.relu(b)
    ir = net.ir([net.conv(r, 6, 4)])
    wt, bt = ir.node[1].input[1:]
    return ir, {a: [1], b: [2], r: [2]}, {wt: (7, 5, 3, 3), bt: (5,)}


def depthwise():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[2])
    b = net.conv(a, 8, 8, zero_out=[5], group=8, k=3)
    ir = net.ir([net.conv(b, 8, 4, zero_in=[2])])
    wd = ir.node[1].input[1]
    return ir, {a: [2, 5], b: [2, 5]}, {wd: (6, 1, 3, 3)}


def grouped(cin, cout, groups_gone):
    def build():
        g = 4
        net = Net({"x": [1, 3, 4, 4]})
        a = net.conv("x", 3, cin)
        ipg, opg = cin // g, cout // g
        outs = [c for k in groups_gone for c in range(k * opg, (k + 1) * opg)]
        b = net.conv(a, cin, cout, zero_out=outs, group=g, k=3)
        ir = net.ir([net.conv(b, cout, 2)])
        ins = [c for k in groups_gone for c in range(k * ipg, (k + 1) * ipg)]
        w = ir.node[1].input[1]
        return ir, {a: ins, b: outs}, {w: (cout - len(outs), ipg, 3, 3)}
    return build


def grouped_transpose():
    # ConvTranspose, group 2, weight [8, 3, k, k]: group 1 (inputs 4..7, outputs 3..5) goes
    net = Net({"x": [1, 3, 4, 4]})
    a = net.conv("x", 3, 8)
    b = net.conv(a, 8, 6, zero_out=[3, 4, 5], group=2, k=3, op="ConvTranspose")
    ir = net.ir([net.conv(b, 6, 2)])
    w, bias = ir.node[1].input[1:]
    return ir, {a: [4, 5, 6, 7], b: [3, 4, 5]}, {w: (4, 3, 3, 3), bias: (3,)}


def elementwise():
    net = Net({"x": [1, 3, 4, 4]})
    a = net.conv("x", 3, 8, zero_out=[2, 5])
    k1, k0, kr = (net.const(net.rng.standard_normal(s).astype(F)) for s in ((1, 8, 1, 1), (8, 1, 1), (4,)))
    b = net.node("Add", [a, k1])
    d = net.node("Mul", [k0, b])
    e = net.node("Add", [d, kr])
    ir = net.ir([net.conv(e, 8, 2, zero_in=[2, 5])])
    return ir, {a: [2, 5], b: [2, 5], d: [2, 5], e: [2, 5]}, {k1: (1, 6, 1, 1), k0: (6, 1, 1), kr: (4,)}


def prelu():
    net = Net({"x": [1, 3, 4, 4]})
    a = net.conv("x", 3, 8, zero_out=[0, 7])
    s = net.const(np.linspace(0.1, 0.8, 8).astype(F).reshape(8, 1, 1))
    b = net.node("PRelu", [a, s])
    ir = net.ir([net.conv(b, 8, 2)])
    return ir, {a: [0, 7], b: [0, 7]}, {s: (6, 1, 1)}


def concat_constant():
    net = Net({"x": [1, 3, 4, 4]})
    a = net.conv("x", 3, 8, zero_out=[1])
    k = net.const(np.zeros((1, 4, 4, 4), F))
    c = net.node("Concat", [a, k], {"axis": 1})
    ir = net.ir([net.conv(c, 12, 2)])
    return ir, {a: [1], k: [0, 1, 2, 3], c: [1, 8, 9, 10, 11]}, {}


def split():
    net = Net({"x": [1, 3, 4, 4]})
    a = net.conv("x", 3, 8, zero_out=[1, 6])
    o1, o2 = net.node("Split", [a, net.const(np.array([4, 4]))], {"axis": 1}, n_out=2)
    ir = net.ir([net.conv(o1, 4, 2), net.conv(o2, 4, 2)])
    return ir, {a: [1, 6], o1: [1], o2: [2]}, {}


def batchnorm():
    net = Net({"x": [1, 3, 4, 4]})
    a = net.conv("x", 3, 8, zero_out=[2, 5])
    b = net.bn(a, 8)
    ir = net.ir([net.conv(b, 8, 2, zero_in=[2, 5])])
    params = ir.node[1].input[1:]
    return ir, {a: [2, 5], b: [2, 5]}, {p: (6,) for p in params}


def shared_constant():
    # one constant read by two Adds that need different cuts, and by an Identity that needs it whole
    net = Net({"x": [1, 3, 4, 4]})
    k = net.const(net.rng.standard_normal((1, 8, 1, 1)).astype(F))
    a = net.conv("x", 3, 8, zero_out=[2, 5])
    b = net.conv("x", 3, 8, zero_out=[1])
    ya = net.conv(net.node("Add", [a, k]), 8, 2, zero_in=[2, 5])
    yb = net.conv(net.node("Add", [b, k]), 8, 2, zero_in=[1])
    ik = net.node("Identity", [k])
    ir = net.ir([ya, yb, ik])
    sa, sb = ir.node[2].output[0], ir.node[4].output[0]
    return ir, {a: [2, 5], sa: [2, 5], b: [1], sb: [1]}, {k: (1, 8, 1, 1)}


MODELS = {
    "conv without group, both sides": plain_conv, "conv transpose": conv_transpose, "depthwise": depthwise,
    "grouped, 16 inputs": grouped(32, 16, [1, 2]), "grouped, 4 inputs": grouped(16, 8, [3]),
    "grouped conv transpose": grouped_transpose, "element-wise constants": elementwise, "prelu": prelu,
    "concat with an emptied constant": concat_constant, "split": split, "batchnorm": batchnorm,
    "shared constant": shared_constant,
}


@pytest.mark.parametrize("build", list(MODELS.values()), ids=list(MODELS))
def test_function_preserved(build):
    ir, zc, shapes = build()
    out = pruned_copy(ir, zc)
    assert_same_function(ir, out)
    for name, shape in shapes.items():
        assert out.get_const(name).shape == shape, name


@pytest.mark.parametrize("build, group", [(grouped(32, 16, [1, 2]), 2), (grouped(16, 8, [3]), 3),
                                          (grouped_transpose, 1)], ids=["16 inputs", "4 inputs", "transpose"])
def test_grouped_counts(build, group):
    ir, zc, _ = build()
    out = pruned_copy(ir, zc)
    assert out.get_attr(out.node[1], "group") == group


def test_split_sizes_written_back():
    from vexa.api.ir_utils import get_split_split
    ir, zc, _ = split()
    out = pruned_copy(ir, zc)
    assert get_split_split(out, out.node[1]) == [3, 3]


def test_concat_bypassed_and_removed():
    ir, zc, _ = concat_constant()
    out = pruned_copy(ir, zc)
    assert [n.op_type for n in out.node] == ["Conv", "Conv"]
    assert out.node[1].input[0] == out.node[0].output[0]


def test_concat_output_as_graph_output():
    net = Net({"x": [1, 3, 4, 4]})
    a = net.conv("x", 3, 8)
    k = net.const(np.ones((1, 4, 4, 4), F))
    c = net.node("Concat", [a, k], {"axis": 1})
    ir = net.ir([c])
    out = pruned_copy(ir, {a: [], k: [0, 1, 2, 3], c: None})
    assert [n.op_type for n in out.node] == ["Conv"] and out.node[0].output[0] == c
    feeds = random_feeds(ir)
    np.testing.assert_allclose(evaluate(out, feeds)[c], evaluate(ir, feeds)[c][:, :8], rtol=1e-6)
    # with a graph input in place of the Conv the Concat stays: nothing else could write its output
    ir = make_ir({"x": [1, 8, 4, 4]}, [("Concat", ["x", "k"], ["c"], {"axis": 1})], ["c"],
                 {"k": np.ones((1, 4, 4, 4), F)})
    out = pruned_copy(ir, {"k": [0, 1, 2, 3], "c": None})
    assert [n.op_type for n in out.node] == ["Concat"] and list(out.node[0].input) == ["x"]


def test_concat_output_read_twice_by_one_node():
    ir = make_ir({"x": [1, 8, 4, 4]}, [("Concat", ["x", "k"], ["c"], {"axis": 1}), ("Add", ["c", "c"], ["y"])],
                 ["y"], {"k": np.ones((1, 4, 4, 4), F)})
    out = pruned_copy(ir, {"k": [0, 1, 2, 3]})
    assert [n.op_type for n in out.node] == ["Add"] and list(out.node[0].input) == ["x", "x"]


# ---- edge cases ----------------------------------------------------------------------------------

def test_invalid_shape_message(log_records):
    ir = conv_ir(filters(4, 4), [0.0] * 4)
    out = pruned_copy(ir, {"x": None, "y": [0, 1, 2, 3]})
    assert out.get_const("w").shape == (0, 4, 1, 1) and out.get_const("b").shape == (0,)
    errors = [m for lvl, m in log_records if lvl == "e"]
    pad = " " * 19
    assert errors == [
        "The new const shape (0,) of 'b' is invalid!\n" + pad +
        "Please confirm the correctness of the model, or turn off the tessik function!",
        "The new const shape (0, 4, 1, 1) of 'w' is invalid!\n" + pad +
        "Please confirm the correctness of the model, or turn off the tessik function!"]


@pytest.mark.parametrize("zc", [{"x": None, "y": []}, {"x": [], "y": None}, {}])
def test_conv_with_nothing_listed(zc):
    ir = conv_ir(filters(4, 4), [0.0] * 4)
    before = graph_state(ir)
    assert t._pruning(ir, zc) is False
    assert graph_state(ir) == before


@pytest.mark.parametrize("zc, w_shape, b_shape", [
    ({"x": [1], "y": None}, (4, 3, 1, 1), (4,)),
    ({"x": None, "y": [1]}, (3, 4, 1, 1), (3,)),
    ({"x": [0], "y": [1, 2]}, (2, 3, 1, 1), (2,)),
])
def test_ordinary_conv(zc, w_shape, b_shape):
    out = pruned_copy(conv_ir(filters(4, 4), [0.0] * 4), zc)
    assert out.get_const("w").shape == w_shape and out.get_const("b").shape == b_shape


def test_conv_transpose_layout_and_no_bias():
    w = np.arange(2 * 3, dtype=F).reshape(2, 3, 1, 1)
    out = pruned_copy(conv_ir(w, op="ConvTranspose"), {"x": [1], "y": [2]})
    np.testing.assert_array_equal(out.get_const("w"), w[:1, :2])
    ir = make_ir({"x": [1, 4, 2, 2]}, [("Conv", ["x", "w", ""], ["y"])], ["y"], {"w": filters(4, 4)})
    out = pruned_copy(ir, {"y": [3]})
    assert out.get_const("w").shape == (3, 4, 1, 1)


@pytest.mark.parametrize("x, y", [([1, 4], [1]), ([], []), ([1], None)])
def test_depthwise_with_lists_that_differ(x, y):
    ir = conv_ir(filters(8, 1), [0.0] * 8, group=8)
    zc = {"x": x, "y": y}
    assert t._pruning(ir, zc) is False
    assert ir.get_const("w").shape == (8, 1, 1, 1)


def test_depthwise_group_follows_the_weight():
    out = pruned_copy(conv_ir(filters(8, 1), [0.0] * 8, group=8), {"x": [1, 4], "y": [1, 4]})
    assert out.get_const("w").shape == (6, 1, 1, 1) and out.get_const("b").shape == (6,)
    assert out.get_attr(out.node[0], "group") == 6


def test_grouped_conv_fewer_inputs_than_a_group():
    # group 4, weight [16, 8, ...]: 4 listed inputs take no whole group; the group count stays
    ir = conv_ir(np.ones((16, 8, 1, 1), F), [0.0] * 16, group=4)
    out = pruned_copy(ir, {"x": [0, 1, 2, 3], "y": [0, 1]})
    assert out.get_const("w").shape == (14, 8, 1, 1)
    assert out.get_attr(out.node[0], "group") == 4
    out = pruned_copy(ir, {"x": list(range(16)), "y": list(range(8))})
    assert out.get_attr(out.node[0], "group") == 2


@pytest.mark.parametrize("shape, cut_to", [
    ((1, 8, 1, 1), (1, 6, 1, 1)), ((8, 1, 1), (6, 1, 1)),
    ((1, 1, 1, 1), None), ((), None), ((8,), None),
])
def test_elemwise_constant_cut_by_its_layout(shape, cut_to):
    ir = make_ir({"x": [1, 8, 8, 8]}, [("Mul", ["x", "k"], ["y"])], ["y"], {"k": np.ones(shape, F)})
    zc = {"y": [2, 5]}
    assert t._pruning(ir, zc) is (cut_to is not None)
    assert ir.get_const("k").shape == (cut_to or shape)


def test_elemwise_two_constants_cut_the_first():
    ir = make_ir({}, [("Add", ["k", "j"], ["y"]), ("Relu", ["y"], ["z"])], ["z"],
                 {"k": np.ones((1, 4, 1, 1), F), "j": np.ones((1, 4, 1, 1), F)})
    t._pruning(ir, {"y": [0]})
    assert ir.get_const("k").shape == (1, 3, 1, 1) and ir.get_const("j").shape == (1, 4, 1, 1)


@pytest.mark.parametrize("entry, pruned, shape", [([0], True, (7, 1, 1)), (None, False, (8, 1, 1)),
                                                  ([], True, (8, 1, 1))])
def test_prelu(entry, pruned, shape):
    ir = make_ir({"x": [1, 8, 2, 2]}, [("PRelu", ["x", "s"], ["y"])], ["y"], {"s": np.ones((8, 1, 1), F)})
    assert t._pruning(ir, {"x": entry}) is pruned
    assert ir.get_const("s").shape == shape


@pytest.mark.parametrize("entries, sizes", [([[1], None], [3, 4]), ([None, []], [4, 4])])
def test_split_sizes(entries, sizes):
    from vexa.api.ir_utils import get_split_split
    ir = make_ir({"x": [1, 8, 2, 2]}, [("Split", ["x", "s"], ["o1", "o2"], {"axis": 1})], ["o1", "o2"],
                 {"s": np.array([4, 4])})
    assert t._pruning(ir, {"o1": entries[0], "o2": entries[1]}) is False      # a Split alone sets nothing
    assert get_split_split(ir, ir.node[0]) == sizes


def test_split_along_another_axis_keeps_its_sizes():
    from vexa.api.ir_utils import get_split_split
    ir = make_ir({"x": [2, 8, 2, 2]}, [("Split", ["x", "s"], ["o1", "o2"], {"axis": 0})], ["o1", "o2"],
                 {"s": np.array([1, 1])})
    t._pruning(ir, {"o1": [1], "o2": [1]})
    assert get_split_split(ir, ir.node[0]) == [1, 1]


def test_batchnorm_parameters():
    ir = make_ir({"x": [1, 4, 2, 2]}, [("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])], ["y"],
                 {n: np.arange(4, dtype=F) + 1 for n in "sbmv"})
    t._pruning(ir, {"y": [1, 3]})
    for n in "sbmv":
        np.testing.assert_array_equal(ir.get_const(n), [1, 3])


def test_pruned_with_nothing_to_bypass_rebuilds():
    net = Net({"x": [1, 3, 2, 2]})
    a = net.conv("x", 3, 8, zero_out=[0])
    y = net.node("Mul", [a, net.const(np.ones((1, 8, 1, 1), F))])
    ir = net.ir([net.relu(y)])
    assert ir.get_shape(y) == [1, 8, 2, 2]
    assert t._pruning(ir, {a: [0], y: [0]}) is True
    assert ir.get_shape(a) == ir.get_shape(y) == [1, 7, 2, 2]


def test_index_out_of_range_changes_nothing():
    ir, zc, _ = plain_conv()
    zc = dict(zc)
    zc[ir.node[2].output[0]] = [9]          # c2 has 4 output channels
    before = graph_state(ir)
    with pytest.raises(IndexError, match=r"\[9\]"):
        t._pruning(ir, zc)
    assert graph_state(ir) == before


def test_map_that_is_not_a_list_raises():
    with pytest.raises(TypeError):
        t._pruning(conv_ir(filters(4, 4)), {"y": 3})
