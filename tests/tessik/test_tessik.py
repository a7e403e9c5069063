"""Grouped convolutions (densified or narrowed to whole groups), the entry point, and pruning end to end."""
import os

import numpy as np
import pytest

from conftest import assert_same_function, make_ir
import vexa.api.tessik as t
from tessik_support import Net, conv_ir, listed

F = np.float32


def grouped_ir(w_shape, group, op="Conv"):
    rng = np.random.default_rng(0)
    w = rng.standard_normal(w_shape).astype(F)
    x_ch = w_shape[1] * group if op == "Conv" else w_shape[0]
    attrs = {"group": group, "kernel_shape": list(w_shape[2:]), "pads": [w_shape[2] // 2] * (2 * (len(w_shape) - 2))}
    return make_ir({"x": [1, x_ch] + [5] * (len(w_shape) - 2)}, [(op, ["x", "w"], ["y"], attrs)], ["y"], {"w": w})


def chs(*ranges):
    return [c for r in ranges for c in (r if isinstance(r, range) else [r])]


# ---- grouped convolutions -----------------------------------------------------------------------------

@pytest.mark.parametrize("w_shape, group, x, y, converted, ex, ey", [
    # the Part's cases: growth below 16384 bytes and more than a quarter removed converts
    ((32, 8, 3, 3), 4, chs(range(8)), chs(range(8)), True, chs(range(8)), chs(range(8))),
    ((32, 8, 3, 3), 4, [], None, False, None, None),                         # nothing listed: kept
    ((16, 4, 3, 3), 4, [0, 1, 2, 3], [], False, [], []),                     # ratio exactly 0.25: kept
    ((64, 64, 1, 1), 2, [], [], False, [], []),                              # growth exactly 16384: kept
    ((32, 1, 3, 3), 32, [1, 2, 5], [2, 5, 7], False, [2, 5], [2, 5]),        # one per group, too big
    ((8, 1, 3, 3), 8, [0, 1, 2], [1, 2, 3], True, [0, 1, 2], [1, 2, 3]),     # one per group, converted
    ((8, 1, 3, 3), 8, [0, 1, 2], [0, 1, 2], False, [0, 1, 2], [0, 1, 2]),    # equal entries: nothing
    ((32, 1, 3, 3), 32, None, [1], False, None, None),
    # kept: whole groups on both sides stay listed
    ((64, 16, 3, 3), 4, chs(range(16), 17), chs(range(16), 40), False, chs(range(16)), chs(range(16))),
])
def test_decision(w_shape, group, x, y, converted, ex, ey):
    ir = grouped_ir(w_shape, group)
    zc = {"x": x, "y": y}
    t._group_conv(ir, zc)
    assert (ir.get_attr(ir.node[0], "group") == 1) is converted
    if converted:
        assert ir.get_const("w").shape == (w_shape[0], w_shape[1] * group) + w_shape[2:]
    assert zc["x"] == ex and zc["y"] == ey


def test_conversion_computes_what_the_groups_computed():
    for w_shape, group in (((32, 8, 3, 3), 4), ((8, 1, 3, 3), 8), ((6, 2, 3), 2)):   # the last one 1-D
        ir = grouped_ir(w_shape, group)
        dense = ir.deepcopy()
        n = w_shape[0] // 2
        t._group_conv(dense, {"x": list(range(n)), "y": list(range(1, n + 1))})
        assert dense.get_attr(dense.node[0], "group") == 1
        assert_same_function(ir, dense)


def test_dense_fill():
    w = np.arange(8, dtype=F).reshape(4, 2, 1, 1)
    ir = make_ir({"x": [1, 4, 2, 2]}, [("Conv", ["x", "w"], ["y"], {"group": 2})], ["y"], {"w": w})
    t._group_conv(ir, {"x": [0, 1], "y": [0, 1, 2]})
    dense = ir.get_const("w")[:, :, 0, 0]
    np.testing.assert_array_equal(dense, [[0, 1, 0, 0], [2, 3, 0, 0], [0, 0, 4, 5], [0, 0, 6, 7]])


def test_conv_transpose_is_never_converted():
    ir = grouped_ir((8, 1, 3, 3), 8, op="ConvTranspose")
    zc = {"x": [0, 1, 2], "y": [1, 2, 3]}
    t._group_conv(ir, zc)
    assert ir.get_attr(ir.node[0], "group") == 8 and zc == {"x": [1, 2], "y": [1, 2]}


def test_shared_weight_is_densified_under_a_name_of_its_own():
    w = np.random.default_rng(0).standard_normal((8, 1, 3, 3)).astype(F)
    attrs = {"group": 8, "kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}
    ir = make_ir({"x": [1, 8, 5, 5]}, [("Conv", ["x", "w"], ["y"], attrs), ("Conv", ["y", "w"], ["z"], attrs)],
                 ["z"], {"w": w})
    before = ir.deepcopy()
    t._group_conv(ir, {"x": [0, 1, 2], "y": [1, 2, 3], "z": [1, 2, 3]})   # the second: equal entries
    assert ir.node[0].input[1] != "w" and ir.get_const("w").shape == (8, 1, 3, 3)
    assert ir.get_attr(ir.node[1], "group") == 8
    assert_same_function(before, ir)


def test_cycles_run_only_after_a_narrowing(monkeypatch, capsys):
    monkeypatch.setattr(t, "debug_chs_change", True)
    monkeypatch.setattr(t, "debug_show_oper_chs", ["x"])
    ir = grouped_ir((8, 1, 3, 3), 8)
    t._group_conv(ir, {"x": [0, 1, 2], "y": [1, 2, 3]})         # converted: no cycle
    assert capsys.readouterr().out.splitlines() == [
        "--------------- _group_conv -> _forwards --------------- ",
        "w: convert from [8, 1, 3, 3] to [8, 8, 3, 3]!",
        "3  x[3]: [0, 1, 2]", "4  x[3]: [0, 1, 2]"]
    ir = grouped_ir((32, 1, 3, 3), 32)
    t._group_conv(ir, {"x": [1, 2, 5], "y": [2, 5, 7]})         # kept and narrowed: cycles
    out = capsys.readouterr().out.splitlines()
    assert out.count("--------------- _group_conv -> _forwards narrow --------------- ") == 1
    assert out.count("--------------- _group_conv -> _backwards narrow --------------- ") == 1
    assert out[-1] == "4  x[2]: [2, 5]"


def test_ungrouped_and_other_nodes_untouched():
    ir = conv_ir(np.ones((4, 4, 1, 1), F))
    zc = {"x": [0], "y": [1]}
    t._group_conv(ir, zc)
    assert zc == {"x": [0], "y": [1]}


# ---- the entry point ------------------------------------------------------------------------------

def small_prunable():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[1, 4], k=3)
    return net.ir([net.conv(net.relu(a), 8, 2)]), a


def test_worked_example_messages(log_records):
    ir, _ = small_prunable()
    measures = iter([(10.0, 2.0), (7.5, 1.5)])
    ir.calc_params_tflops = lambda: next(measures)
    assert t.tessik(ir) is True
    assert [m for lvl, m in log_records if lvl == "d"] == [
        "tessik results:", "    Weight: -2.50000 MB (-25.0%)", "    GFLOPs: -500.00000    (-25.0%)"]


def test_a_zero_measure_reports_zero_percent(log_records):
    ir, _ = small_prunable()
    measures = iter([(0, 0), (1.0, 0.5)])
    ir.calc_params_tflops = lambda: next(measures)
    t.tessik(ir)
    assert [m for lvl, m in log_records if lvl == "d"][1:] == [
        "    Weight: 1.00000 MB (0.0%)", "    GFLOPs: 500.00000    (0.0%)"]


def test_nothing_to_prune(log_records, capsys):
    net = Net({"x": [1, 3, 6, 6]})
    ir = net.ir([net.conv(net.relu(net.conv("x", 3, 8)), 8, 2)])
    calls = []
    measure = ir.calc_params_tflops
    ir.calc_params_tflops = lambda: calls.append(1) or measure()
    assert t.tessik(ir) is False
    assert calls == [1] and log_records == [] and capsys.readouterr().out == ""


def test_final_listing(monkeypatch, capsys):
    ir, a = small_prunable()
    monkeypatch.setattr(t, "debug_chs_change", True)
    t.tessik(ir)
    out = capsys.readouterr().out.splitlines()
    at = out.index("--------------- final zero_chs --------------- ")
    assert out[at + 1:] == ["%s: [1, 4] = 2" % a, "%s: [1, 4] = 2" % ir.node[1].output[0]]


def test_measures_must_be_a_pair():
    ir, _ = small_prunable()
    ir.calc_params_tflops = lambda: (1.0, 2.0, 3.0)
    with pytest.raises(ValueError):
        t.tessik(ir)


def test_tensor_written_by_two_nodes_reaches_the_caller():
    # (a malformed graph)
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 4, zero_out=[1])
    b = net.conv("x", 3, 4, zero_out=[2])
    net.nodes.append(("Relu", [a], ["r"], {}, "relu_a"))
    net.nodes.append(("Relu", [b], ["r"], {}, "relu_b"))
    ir = net.ir([net.conv("r", 4, 2)])
    with pytest.raises(RuntimeError, match="the tensor 'r' is written by two nodes"):
        t.tessik(ir)


# ---- end to end -------------------------------------------------------------------------------------

def chains():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[1, 5], k=3)
    b = net.relu(net.bn(a, 8, zero_bias=[1, 5], zero_mean=[1, 5]))
    c = net.conv(b, 8, 8, zero_out=[0, 3], k=3)
    d = net.relu(net.bn(c, 8, zero_bias=[0, 3], zero_scale=[0, 3]))
    return net.ir([net.conv(d, 8, 2)]), 4


def residual():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.relu(net.conv("x", 3, 8, zero_out=[2, 6]))
    b = net.conv(net.relu(net.conv(a, 8, 8, zero_out=[2, 3, 6], k=3)), 8, 8, zero_out=[2, 6])
    s = net.relu(net.node("Add", [a, b]))
    return net.ir([net.conv(s, 8, 2)]), 2 + 3 + 2


def depthwise_and_grouped():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[3])
    d = net.conv(a, 8, 8, zero_out=[3, 5], group=8, k=3)
    g = net.conv(net.relu(d), 8, 8, zero_out=[0, 1, 4], group=2, k=3)
    return net.ir([net.conv(g, 8, 2)]), 1


def concat_split_prelu():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[2])
    b = net.conv("x", 3, 8, zero_out=[0, 7])
    c = net.node("Concat", [a, b], {"axis": 1})
    p = net.node("PRelu", [c, net.const(np.full((16, 1, 1), 0.25, F))])
    o1, o2 = net.node("Split", [p, net.const(np.array([8, 8]))], {"axis": 1}, n_out=2)
    return net.ir([net.conv(o1, 8, 2), net.conv(o2, 8, 2)]), 1


@pytest.mark.parametrize("build", [chains, residual, depthwise_and_grouped, concat_split_prelu],
                         ids=["bn-relu chains", "residual", "depthwise and grouped", "concat split prelu"])
def test_end_to_end(build):
    ir, least = build()
    out = ir.deepcopy()
    before = out.calc_params_tflops()[0]
    assert t.tessik(out) is True
    assert_same_function(ir, out)
    removed = sum(ir.get_const(n.input[1]).shape[0] - out.get_const(o.input[1]).shape[0]
                  for n, o in zip(ir.node, out.node) if n.op_type == "Conv")
    assert removed >= least
    if build is not depthwise_and_grouped:
        assert out.calc_params_tflops()[0] < before


def bn_between_convs():
    # filter 0 zero, but the BatchNormalization's bias keeps its channel 0 alive; column 1 of the
    # second Conv zero, but filter 1 of the first is not: only channel 2 is allowed on both sides
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 4, zero_out=[0, 2])
    b = net.bn(a, 4, zero_scale=[2], zero_bias=[2])
    return net.ir([net.conv(b, 4, 2, zero_in=[1, 2])]), [2]


def split_before_bn():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 4, zero_out=[0, 3])
    o1, o2 = net.node("Split", [a, net.const(np.array([2, 2]))], {"axis": 1}, n_out=2)
    b = net.bn(o1, 2, zero_scale=[0])
    return net.ir([net.conv(b, 2, 2, zero_in=[1]), net.conv(o2, 2, 2)]), [3]


def computed_bias(through):
    def build():
        # the second Conv's bias a graph input, or computed from one
        net = Net({"x": [1, 3, 6, 6], "b_in": [4]})
        a = net.conv("x", 3, 8, zero_out=[1, 4])
        b = "b_in" if through is None else net.node(through, ["b_in"])
        y = net.conv(net.relu(a), 8, 4)
        del net.consts[net.nodes[-1][1][2]]
        net.nodes[-1][1][2] = b
        return net.ir([y]), [1, 4]
    return build


def depthwise_pair():
    # the first depthwise Conv zeroes channels 0 and 1, the second reads nothing of 2 and 3: every channel
    # of the first Conv's output could go, and a tensor of no channels is no tensor: it is kept whole
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 4)
    b = net.conv(a, 4, 4, zero_out=[0, 1], group=4, k=3)
    c = net.conv(b, 4, 4, zero_out=[2, 3], group=4, k=3)
    return net.ir([net.conv(c, 4, 2)]), []


@pytest.mark.parametrize("build, warned", [
    (bn_between_convs, True), (split_before_bn, True), (computed_bias(None), False), (computed_bias("Abs"), False),
    (depthwise_pair, False),
], ids=["conv bn conv", "conv split bn", "bias a graph input", "bias computed", "every channel"])
def test_what_every_constraint_allows_is_cut(build, warned, log_records):
    ir, cut = build()
    out = ir.deepcopy()
    assert t.tessik(out) is True
    assert_same_function(ir, out)
    first = ir.node[0].input[1]
    kept = [c for c in range(ir.get_const(first).shape[0]) if c not in cut]
    np.testing.assert_array_equal(out.get_const(first), ir.get_const(first)[kept])
    assert any(lvl == "w" and "are not nested" in m for lvl, m in log_records) is warned
    assert not [m for lvl, m in log_records if lvl == "e"]


def test_densified_group_in_the_pruned_graph():
    ir, _ = depthwise_and_grouped()
    out = ir.deepcopy()
    t.tessik(out)
    groups = [out.get_attr(n, "group") for n in out.node if n.op_type == "Conv"]
    assert 2 not in groups


def test_sample_model_with_a_quarter_of_its_filters_zero():
    from vexa.api.ir_graph import GraphIR
    ir = GraphIR(os.path.join(os.path.dirname(__file__), "..", "..", "models", "small_cnn.onnx"))
    rng = np.random.default_rng(3)
    planted = {}
    for n in ir.node:
        if n.op_type != "Conv":
            continue
        w, b = ir.get_const(n.input[1]).copy(), ir.get_const(n.input[2]).copy()
        zero = sorted(rng.choice(w.shape[0], w.shape[0] // 4, replace=False).tolist())
        w[zero] = 0
        b[zero] = 0
        ir.set_const(n.input[1], w)
        ir.set_const(n.input[2], b)
        planted[n.input[1]] = zero
    out = ir.deepcopy()
    assert t.tessik(out) is True
    assert_same_function(ir, out)
    stem, down = [n.input[1] for n in ir.node if n.op_type == "Conv"][:2]
    assert out.get_const(stem).shape[0] == 16 - len(planted[stem])
    assert out.get_const(down).shape[1] == 16 - len(planted[stem])



def shared_bias_residual():
    """Two residual blocks as torch.onnx exports them: equal biases are one initializer, read by the
    first Conv and through an Identity by each other one.  Filters 1 and 5 of each block's first Conv
    are zero, and filter 3 of every Conv that writes the residual stream."""
    rng = np.random.default_rng(0)
    shared = rng.uniform(0.5, 1.5, 8).astype(F)
    shared[[1, 3, 5]] = 0
    stem_b = rng.uniform(0.5, 1.5, 8).astype(F)
    stem_b[3] = 0
    consts, nodes = {"bs": shared, "b_stem": stem_b, "b_head": np.zeros(2, F)}, []

    def conv(x, cin, cout, zero, bias, name):
        w = rng.standard_normal((cout, cin, 3, 3)).astype(F) / 3
        w[zero] = 0
        consts["w_" + name] = w
        nodes.append(("Conv", [x, "w_" + name, bias], [name], {"kernel_shape": [3, 3], "pads": [1] * 4}))
        return name

    def shared_bias(k):
        nodes.append(("Identity", ["bs"], ["bs_%d" % k]))
        return "bs_%d" % k

    def relu(x):
        nodes.append(("Relu", [x], [x + "_r"]))
        return x + "_r"

    s = relu(conv("x", 3, 8, [3], "b_stem", "stem"))
    for k in range(2):
        first = conv(s, 8, 8, [1, 5], "bs" if k == 0 else shared_bias(2 * k), "a%d" % k)
        second = conv(relu(first), 8, 8, [3], shared_bias(2 * k + 1), "b%d" % k)
        nodes.append(("Add", [s, second], ["sum%d" % k]))
        s = relu("sum%d" % k)
    nodes.append(("Conv", [s, "w_head", "b_head"], ["y"], {"kernel_shape": [1, 1]}))
    consts["w_head"] = rng.standard_normal((2, 8, 1, 1)).astype(F)
    return make_ir({"x": [1, 3, 6, 6]}, nodes, ["y"], consts)


def test_biases_through_an_identity_of_a_shared_initializer():
    ir = shared_bias_residual()
    assert not [n for n in ir.node if n.op_type == "Identity"]     # folded at load
    out = ir.deepcopy()
    assert t.tessik(out) is True
    assert_same_function(ir, out)
    # filters and input columns cut: the stream loses channel 3, each block's inner tensor 1 and 5
    cut = {"stem": ([3], []), "a0": ([1, 5], [3]), "b0": ([3], [1, 5]), "a1": ([1, 5], [3]), "b1": ([3], [1, 5]),
           "y": ([], [3])}
    weights = [{n.output[0]: g.get_const(n.input[1]) for n in g.node if n.op_type == "Conv"} for g in (ir, out)]
    for conv, (rows, cols) in cut.items():
        kept = np.delete(np.delete(weights[0][conv], rows, axis=0), cols, axis=1)
        np.testing.assert_array_equal(weights[1][conv], kept, err_msg=conv)


# ---- the module complete --------------------------------------------------------------------------

FUNCTIONS = [
    ("_debug_show_oper_chs", "step, zero_chs"), ("_debug_chs_change", "oper, chs, chs_new"),
    ("_list_merge", "l1, l2"), ("_list_same", "l1, l2"),
    ("_list_same_group", "i_chs, o_chs, group, w_shape, is_conv=True"), ("_list_large", "l1, l2"),
    ("_set_zero_chs", "zero_chs, name, chs_new"), ("_set_none", "nod, zero_chs"),
    ("_which_broadcast", "shape_1, shape_2"), ("_can_broadcast", "ir, nod"),
    ("_forwards", "ir, zero_chs, mode='narrow', group_narrow_enable=False"),
    ("_backwards", "ir, zero_chs, mode='narrow', group_narrow_enable=False"),
    ("_create_zero_chs", "ir"), ("_group_conv", "ir, zero_chs"), ("_pruning", "ir, zero_chs"), ("tessik", "ir"),
]


def test_functions_in_order_with_their_parameters():
    names = [k for k, v in vars(t).items() if callable(v) and k.startswith(("_", "tessik"))
             and not k.startswith("__") and k != "vexaLog" and k != "align_sub_c"]
    assert names == [f for f, _ in FUNCTIONS]
    for name, params in FUNCTIONS:
        sig = getattr(t, name).__doc__.splitlines()[0]
        got = [p.split(":")[0] + ("=" + p.split(" = ")[1] if " = " in p else "")
               for p in sig[sig.index("(") + 1:sig.index(") ->")].split(", ")]
        assert ", ".join(got) == params, name
