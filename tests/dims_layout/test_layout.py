"""Channel alignment and layout rules of the dims module."""
import numpy as np
import pytest

import vexa.api.rules.dims as dims
import vexa.api.rules.utils as rule_utils
import vexa.api.vexa_utils as vexa_utils
from conftest import apply_and_compare, assert_refused, drive, make_ir, make_model
from vexa.api.ir_graph import GraphIR
from vexa.api.ir_utils import get_split_split

I64 = np.int64


@pytest.fixture
def align(monkeypatch):
    """Set the target's channel alignment: align(4)."""
    return lambda n: monkeypatch.setattr(vexa_utils, "align_sub_c", lambda ir: n)


def op_types(nodes):
    return [n.op_type for n in nodes]


def ones_at(w):
    """The (output, input) channel pairs where a 1x1 weight holds 1.0 (all other entries 0)."""
    assert w.dtype == np.float32 and w.shape[2:] == (1, 1)
    assert set(np.unique(w)) <= {0.0, 1.0}
    return [tuple(int(v) for v in p) for p in np.argwhere(w[:, :, 0, 0] == 1.0)]


def _pop_shape(name):
    return lambda ir: ir.shapes.pop(name)


def _record(name, shape):
    return lambda ir: ir.shapes.__setitem__(name, shape)


# ---- Split aligned through 1x1 convolutions ----------------------------------------------

def split_ir(chs, axis=1, dtype=np.float32, rank=4, hw=(8, 8)):
    outs = ["o%d" % k for k in range(len(chs))]
    shape = [1, sum(chs), *hw][:rank]
    attrs = {} if axis is None else {"axis": axis}
    return make_ir({"x": (shape, dtype)}, [("Split", ["x", "sp"], outs, attrs, "split")], outs,
                   consts={"sp": np.array(chs, I64)})


def test_split_outputs_are_aligned(align):
    align(4)
    ir = split_ir([3, 5, 6])
    split = ir.node[0]
    quant_tab = {"o0": {"scale": [0.1]}, "x": {"scale": [0.2]}}
    rm, add = apply_and_compare(ir, dims._p_convert_split_to_conv_split, [split], quant_tab)
    assert rm == [] and op_types(add) == ["Conv", "Conv", "Conv"]
    out0, out1, spread = add
    assert list(out0.output) == ["o0"] and list(out1.output) == ["o1"] and split.output[2] == "o2"
    assert list(split.output[:2]) == [out0.input[0], out1.input[0]] and split.input[0] == spread.output[0]
    assert ones_at(ir.get_const(out0.input[1])) == [(j, j) for j in range(3)]
    assert ir.get_const(out0.input[1]).shape == (3, 4, 1, 1)
    assert ones_at(ir.get_const(out1.input[1])) == [(j, j) for j in range(5)]
    assert ir.get_const(out1.input[1]).shape == (5, 8, 1, 1)
    w = ir.get_const(spread.input[1])
    assert w.shape == (18, 14, 1, 1)
    assert sorted(ones_at(w)) == [(0, 0), (1, 1), (2, 2), (4, 3), (5, 4), (6, 5), (7, 6), (8, 7), (12, 8),
                                  (13, 9), (14, 10), (15, 11), (16, 12), (17, 13)]
    assert get_split_split(ir, split) == [4, 8, 6]
    assert ir.get_attr(out0, "kernel_shape") == [1, 1] and ir.get_attr(out0, "pads") == [0, 0, 0, 0]
    assert quant_tab[out0.input[0]] == {"scale": [0.1]} and quant_tab[spread.output[0]] == {"scale": [0.2]}


def test_split_channel_totals_up_to_2048_are_aligned(align):
    align(4)
    ir = split_ir([1023, 1025], hw=(1, 1))
    rm, add = dims._p_convert_split_to_conv_split(ir, [ir.node[0]])
    assert op_types(add) == ["Conv", "Conv"]


def test_split_output_reported_invalid_is_cut_wide(align, monkeypatch):
    align(4)
    ir = split_ir([3, 5, 6])
    monkeypatch.setattr(ir, "is_invalid", lambda name: name == "o0")
    split = ir.node[0]
    rm, add = dims._p_convert_split_to_conv_split(ir, [split])
    assert op_types(add) == ["Conv", "Conv"] and list(add[0].output) == ["o1"]
    assert split.output[0] == "o0" and get_split_split(ir, split) == [4, 8, 6]
    # only o0 needed one: nothing is built and the Split stays as it was
    ir = split_ir([3, 4, 6])
    monkeypatch.setattr(ir, "is_invalid", lambda name: name == "o0")
    assert_refused(ir, dims._p_convert_split_to_conv_split, [ir.node[0]])


@pytest.mark.parametrize("chs, kwargs, tweak", [
    ([4, 8, 6], {}, None),                          # every output aligned
    ([4, 8, 5], {}, None),                          # only the last unaligned
    ([1023, 1026], {}, None),                       # 2049 channels
    ([3, 5, 6], dict(axis=-3), None),
    ([3, 5, 6], dict(axis=None), None),
    ([3, 5, 6], dict(dtype=np.float16), None),
    ([3, 5, 6], dict(dtype=np.int32), None),
    ([3, 5, 6], dict(rank=3), None),
    ([3, 5, 6], {}, _pop_shape("o2")),               # the last output's shape unknown
    ([3, 5, 6], {}, _pop_shape("x")),
    ([3, 5, 6], {}, _record("x", [1, 15, 8, 8])),    # more input channels than the outputs hold
])
def test_split_refusals(align, chs, kwargs, tweak):
    align(4)
    ir = split_ir(chs, **kwargs)
    if tweak:
        tweak(ir)
    assert_refused(ir, dims._p_convert_split_to_conv_split, [ir.node[0]])


# ---- Concat aligned through 1x1 convolutions ---------------------------------------------

def concat_ir(chs, order=None, producer="Relu", dtype=np.float32, axis=1, const=None, **settings):
    """Inputs xk of chs[k] channels, each through a `producer` node (None: read directly),
    concatenated in `order` (indices into chs); `const` maps a position to a constant's channels."""
    order = list(range(len(chs))) if order is None else order
    inputs, nodes, consts, names = {}, [], {}, []
    for k, c in enumerate(chs):
        inputs["x%d" % k] = ([1, c, 2, 3], dtype)
        if producer:
            nodes.append((producer, ["x%d" % k], ["p%d" % k]))
        names.append("p%d" % k if producer else "x%d" % k)
    cat_in = [names[k] for k in order]
    for pos, c in (const or {}).items():
        consts["c%d" % pos] = np.arange(c * 6, dtype=dtype).reshape(1, c, 2, 3)
        cat_in.insert(pos, "c%d" % pos)
    attrs = {} if axis is None else {"axis": axis}
    nodes.append(("Concat", cat_in, ["y"], attrs, "cat"))
    return make_ir(inputs, nodes, ["y"], consts=consts, **settings)


def test_concat_inputs_are_aligned(align):
    align(16)
    ir = concat_ir([20, 32, 5])
    cat = ir.node[-1]
    quant_tab = {"p0": {"scale": [0.5]}, "y": {"scale": [0.25]}}
    rm, add = apply_and_compare(ir, dims._p_convert_concat_to_conv_concat, [cat], quant_tab)
    assert rm == [] and op_types(add) == ["Conv", "Conv"]
    pad, back = add
    assert ir.get_const(pad.input[1]).shape == (32, 20, 1, 1) and ones_at(ir.get_const(pad.input[1])) == \
        [(j, j) for j in range(20)]
    w = ir.get_const(back.input[1])
    assert w.shape == (57, 69, 1, 1)
    assert ones_at(w) == [(o, o) for o in range(20)] + [(o, o + 12) for o in range(20, 57)]
    assert list(cat.input) == [pad.output[0], "p1", "p2"] and list(back.output) == ["y"]
    assert cat.output[0] == back.input[0]
    assert ir.weights_for_align == [pad.input[1], back.input[1]]
    assert quant_tab[pad.output[0]] == {"scale": [0.5]} and quant_tab[back.input[0]] == {"scale": [0.25]}


def test_concat_constant_input_is_padded_and_a_repeated_tensor_aligned_once(align):
    align(4)
    ir = concat_ir([5, 6], order=[0, 0, 1], const={1: 3})
    cat = ir.node[-1]
    rm, add = apply_and_compare(ir, dims._p_convert_concat_to_conv_concat, [cat])
    assert op_types(add) == ["Conv", "Conv"]          # one input Conv for p0, the output Conv
    assert cat.input[0] == cat.input[2] == add[0].output[0]
    assert cat.input[1] == "c1_pad"
    padded = ir.get_const("c1_pad")
    assert padded.shape == (1, 4, 2, 3) and padded.dtype == np.float32
    np.testing.assert_array_equal(padded[:, :3], ir.get_const("c1"))
    assert not padded[:, 3:].any()


def test_concat_tensor_also_at_the_last_position_is_left_unaligned(align):
    align(4)
    ir = concat_ir([5, 6], order=[0, 1, 0])
    cat = ir.node[-1]
    rm, add = apply_and_compare(ir, dims._p_convert_concat_to_conv_concat, [cat])
    assert cat.input[0] == cat.input[2] == "p0" and cat.input[1] != "p1"


@pytest.mark.parametrize("target, refused", [("m6", True), ("k7", True), ("m5", False), ("z8", False)])
def test_concat_channel_limit_depends_on_the_target(align, target, refused):
    align(4)
    ir = concat_ir([1023, 1026], npu_target=target)
    if refused:
        assert_refused(ir, dims._p_convert_concat_to_conv_concat, [ir.node[-1]])
    else:
        assert op_types(dims._p_convert_concat_to_conv_concat(ir, [ir.node[-1]])[1]) == ["Conv", "Conv"]


@pytest.mark.parametrize("chs, kwargs, tweak", [
    ([16, 32, 5], {}, None),                        # every input but the last aligned
    ([16, 5], {}, None),
    ([20, 32, 5], dict(producer="Softmax"), None),   # every producer a Softmax
    ([20, 32, 5], dict(producer=None), None),        # no producer at all
    ([20, 32, 5], dict(axis=-3), None),
    ([20, 32, 5], dict(dtype=np.float16), None),
    ([20, 32, 5], dict(dtype=np.int32, producer="Identity"), None),
    ([20, 32, 5], {}, _pop_shape("p1")),
    ([20, 32, 5], {}, _record("y", [1, 60, 2, 3])),  # more output channels than the inputs hold
    # a constant to pad whose record holds fewer elements than its value
    ([5, 6], dict(const={1: 3}), _record("c1", [1, 3, 2, 2])),
])
def test_concat_refusals(align, chs, kwargs, tweak):
    align(16)
    ir = concat_ir(chs, **kwargs)
    if tweak:
        tweak(ir)
    assert_refused(ir, dims._p_convert_concat_to_conv_concat, [ir.node[-1]])


# ---- channel Concat moved to axis 2 --------------------------------------------------------

def concat_axis_ir(in_shapes, out_shape, producers=("Reshape", "Transpose"), consumer="Reshape", axis=1,
                   const=None, const_reader=False):
    """Input k is made by producers[k] (Reshape or Transpose of a graph input; None: a graph input)."""
    inputs, nodes, consts, names = {}, [], {}, []
    for k, (shape, prod) in enumerate(zip(in_shapes, producers)):
        if prod == "Reshape":
            inputs["x%d" % k] = [int(np.prod(shape))]
            consts["s%d" % k] = np.array(shape, I64)
            nodes.append(("Reshape", ["x%d" % k, "s%d" % k], ["p%d" % k]))
        elif prod == "Transpose":
            inputs["x%d" % k] = [shape[0], shape[2], shape[3], shape[1]]
            nodes.append(("Transpose", ["x%d" % k], ["p%d" % k], {"perm": [0, 3, 1, 2]}))
        elif prod is None:
            inputs["x%d" % k] = shape
            nodes.append(None)
        else:
            inputs["x%d" % k] = shape
            nodes.append((prod, ["x%d" % k], ["p%d" % k]))
        names.append("x%d" % k if prod is None else "p%d" % k)
    nodes = [n for n in nodes if n]
    outputs = ["z"]
    if const is not None:
        consts["w"] = np.arange(np.prod(const), dtype=np.float32).reshape(const)
        names.append("w")
        if const_reader:
            nodes.append(("Relu", ["w"], ["wr"]))
            outputs.append("wr")
    attrs = {} if axis is None else {"axis": axis}
    nodes.append(("Concat", names, ["y"], attrs, "cat"))
    if consumer == "Reshape":
        consts["so"] = np.array([-1], I64)
        nodes.append(("Reshape", ["y", "so"], ["z"]))
    elif consumer:
        nodes.append((consumer, ["y"], ["z"]))
    else:
        outputs = ["y"]
    return make_ir(inputs, nodes, outputs, consts=consts)


@pytest.mark.parametrize("in_shapes, out_shape, views", [
    ([[1, 3, 1, 20], [1, 5, 1, 20]], [1, 8, 1, 20], [[1, 1, 3, 20], [1, 1, 5, 20]]),
    ([[2, 3, 6, 1], [2, 5, 6, 1]], [2, 8, 6, 1], [[1, 2, 3, 6], [1, 2, 5, 6]]),
    ([[1, 3, 1, 1], [1, 5, 1, 1]], [1, 8, 1, 1], [[1, 1, 3, 1], [1, 1, 5, 1]]),
])
def test_channel_concat_moves_to_axis_2(in_shapes, out_shape, views):
    ir = concat_axis_ir(in_shapes, out_shape)
    cat = next(n for n in ir.node if n.op_type == "Concat")
    rm, add = apply_and_compare(ir, dims._p_swap_concat_axis_avoid_channel_concat, [cat])
    assert rm == [] and op_types(add) == ["Reshape"] * 3
    assert ir.get_attr(cat, "axis") == 2
    assert [ir.get_const(n.input[1]).tolist() for n in add] == views + [out_shape]
    assert list(cat.input) == [add[0].output[0], add[1].output[0]]
    assert cat.output[0] == add[2].input[0] and list(add[2].output) == ["y"]


def test_channel_concat_constant_input_is_re_viewed():
    ir = concat_axis_ir([[1, 3, 1, 20]], [1, 7, 1, 20], producers=("Reshape",), const=[1, 4, 1, 20])
    cat = next(n for n in ir.node if n.op_type == "Concat")
    rm, add = apply_and_compare(ir, dims._p_swap_concat_axis_avoid_channel_concat, [cat])
    assert op_types(add) == ["Reshape", "Reshape"] and cat.input[1] == "w"
    assert ir.get_shape("w") == [1, 1, 4, 20]


def test_channel_concat_shared_constant_gets_a_re_viewed_copy():
    ir = concat_axis_ir([[1, 3, 1, 20]], [1, 7, 1, 20], producers=("Reshape",), const=[1, 4, 1, 20],
                        const_reader=True)
    cat = next(n for n in ir.node if n.op_type == "Concat")
    rm, add = apply_and_compare(ir, dims._p_swap_concat_axis_avoid_channel_concat, [cat])
    assert cat.input[1] != "w" and ir.get_shape(cat.input[1]) == [1, 1, 4, 20]
    assert ir.get_shape("w") == [1, 4, 1, 20]


@pytest.mark.parametrize("kwargs, tweak", [
    (dict(in_shapes=[[1, 3, 4, 4], [1, 5, 4, 4]], out_shape=[1, 8, 4, 4]), None),   # no spatial size 1
    (dict(producers=("Reshape", "Relu")), None),                  # a producer of another type
    (dict(consumer="Relu"), None),                                # a consumer of another type
    (dict(producers=(None, None)), None),                         # no producer
    (dict(consumer=None), None),                                  # no consumer
    (dict(axis=-3), None),
    (dict(), _pop_shape("p1")),                                   # an input shape unknown
    (dict(), _record("p1", [1, 5, 20])),                          # an input that is not 4-D
    # a constant input whose record holds more elements than its value
    (dict(in_shapes=[[1, 3, 1, 20]], out_shape=[1, 7, 1, 20], producers=("Reshape",), const=[1, 4, 1, 20]),
     _record("w", [1, 5, 1, 20])),
])
def test_channel_concat_axis_refusals(kwargs, tweak):
    args = dict(in_shapes=[[1, 3, 1, 20], [1, 5, 1, 20]], out_shape=[1, 8, 1, 20])
    args.update(kwargs)
    ir = concat_axis_ir(**args)
    if tweak:
        tweak(ir)
    assert_refused(ir, dims._p_swap_concat_axis_avoid_channel_concat,
                   [next(n for n in ir.node if n.op_type == "Concat")])


def test_channel_concat_three_dimensional_input_is_refused():
    ir = make_ir({"x0": [3, 20], "x1": [5, 20]},
                 [("Reshape", ["x0", "s"], ["p0"]), ("Reshape", ["x1", "s"], ["p1"]),
                  ("Concat", ["p0", "p1"], ["y"], {"axis": 1}), ("Reshape", ["y", "s"], ["z"])], ["z"],
                 consts={"s": np.array([1, -1, 20], I64)})
    assert_refused(ir, dims._p_swap_concat_axis_avoid_channel_concat, [ir.node[2]])


# ---- Transpose perm adjusted before a Reshape ----------------------------------------------

def tp_rs_ir(tp_in, perm, rs_out, extra_reader=False, tp_out_is_output=False):
    attrs = {} if perm is None else {"perm": perm}
    nodes = [("Transpose", ["x"], ["t"], attrs, "tp"), ("Reshape", ["t", "s"], ["y"], {}, "rs")]
    outputs = ["y"]
    if extra_reader:
        nodes.append(("Relu", ["t"], ["r"]))
        outputs.append("r")
    if tp_out_is_output:
        outputs.append("t")
    return make_ir({"x": tp_in}, nodes, outputs, consts={"s": np.array(rs_out, I64)})


@pytest.mark.parametrize("tp_in, perm, rs_out, new_perm, new_shape", [
    ([2, 5, 7, 1], [0, 3, 1, 2], [2, 7, 5, 1], [0, 1, 3, 2], [2, 5, 1, 7]),
    ([3, 1, 6, 1], [0, 3, 1, 2], [3, 2, 3, 1], [0, 2, 1, 3], [3, 6, 1, 1]),
    # the Reshape copies the batch, which stays
    ([2, 5, 7, 1], [0, 3, 1, 2], [0, -1, 1, 1], [0, 1, 3, 2], [2, 5, 1, 7]),
])
def test_transpose_perm_moves_a_unit_axis_off_the_channel(tp_in, perm, rs_out, new_perm, new_shape):
    ir = tp_rs_ir(tp_in, perm, rs_out)
    tp, rs = ir.node
    rm, add = apply_and_compare(ir, dims._p_adjust_tp_before_reshape, [tp, rs])
    assert rm == [tp] and len(add) == 1 and add[0] is not tp
    new = add[0]
    assert new.name == "tp" and list(new.input) == ["x"] and list(new.output) == ["t"]
    assert ir.get_attr(new, "perm") == new_perm and ir.get_shape("t") == new_shape
    assert rs in ir.node and list(rs.input) == ["t", "s"]


@pytest.mark.parametrize("tp_in, perm, rs_out, kwargs", [
    ([1, 1, 1, 1], [0, 3, 1, 2], [1, 1, 1, 1], {}),
    ([2, 5, 7, 3], [0, 3, 1, 2], [2, 3, 35, 1], {}),      # channel not 1
    ([2, 5, 7, 1], [0, 3, 1, 2], [2, 5, 7, 1], {}),       # a bypass Reshape
    ([1, 4, 1, 1], [1, 0, 2, 3], [2, 2, 1, 1], {}),       # a bypass Reshape: N*C and H*W kept
    ([2, 5, 7, 1], [0, 3, 1, 2], [2, 7, 5], {}),          # a 3-D Reshape output
    ([2, 5, 7, 1, 1], [0, 3, 1, 2, 4], [2, 7, 5, 1], {}),  # a 5-D Transpose
    ([2, 5, 7, 1], [0, 3, 1, 2], [2, 7, 5, 1], dict(extra_reader=True)),
    ([2, 5, 7, 1], [0, 3, 1, 2], [2, 7, 5, 1], dict(tp_out_is_output=True)),
    ([7, 5, 1, 2], None, [2, 7, 5, 1], {}),               # no perm
    ([2, 5, 7, 1], [0, 3, 1, 2], [-1, 0, 2, 7], {}),      # the Reshape copies the channel of 1, which moves
])
def test_transpose_perm_refusals(tp_in, perm, rs_out, kwargs):
    ir = tp_rs_ir(tp_in, perm, rs_out, **kwargs)
    assert_refused(ir, dims._p_adjust_tp_before_reshape, list(ir.node[:2]))


# ---- Reshape target adjusted before a Transpose ---------------------------------------------

def rs_tp_ir(rs_in, rs_out, perm, extra_reader=False):
    attrs = {} if perm is None else {"perm": perm}
    nodes = [("Reshape", ["x", "s"], ["r"], {}, "rs"), ("Transpose", ["r"], ["y"], attrs, "tp")]
    outputs = ["y"]
    if extra_reader:
        nodes.append(("Relu", ["r"], ["z"]))
        outputs.append("z")
    return make_ir({"x": rs_in}, nodes, outputs, consts={"s": np.array(rs_out, I64)})


@pytest.mark.parametrize("rs_in, rs_out, perm, new_shape, new_perm", [
    ([2, 3, 4, 5], [2, 1, 60, 1], [0, 2, 1, 3], [2, 60, 1, 1], [0, 1, 2, 3]),
    ([1, 6, 4, 5], [1, 1, 6, 20], [0, 3, 2, 1], [1, 6, 1, 20], [0, 3, 1, 2]),
    ([2, 3, 4, 1], [2, 1, 3, 4], [0, 2, 3, 1], [2, 3, 1, 4], [0, 1, 3, 2]),
    ([2, 3, 4, 5], [2, 1, 60, 1], [2, 0, 1, 3], [2, 60, 1, 1], [1, 0, 2, 3]),
])
def test_reshape_target_moves_a_unit_axis_off_the_channel(monkeypatch, rs_in, rs_out, perm, new_shape, new_perm):
    monkeypatch.setattr(rule_utils, "reshape_is_bypass", lambda ir, a, b: False)
    ir = rs_tp_ir(rs_in, rs_out, perm)
    nodes = list(ir.node)
    rm, add = apply_and_compare(ir, dims._p_adjust_reshape_before_tp, nodes)
    assert rm is nodes and op_types(add) == ["Reshape", "Transpose"]
    assert ir.get_const(add[0].input[1]).tolist() == new_shape and list(add[0].output) == ["r"]
    assert ir.get_attr(add[1], "perm") == new_perm and list(add[1].output) == ["y"]
    assert ir.get_shape("r") == new_shape


@pytest.mark.parametrize("rs_in, rs_out, perm, kwargs, tweak", [
    ([2, 3, 1, 1], [6, 1, 1, 1], [0, 1, 2, 3], {}, None),        # one entry other than 1
    ([2, 3, 4, 5], [2, 3, 4, 5], [0, 2, 1, 3], {}, None),        # channel not 1
    ([6, 4, 5], [2, 1, 60, 1], [0, 2, 1, 3], {}, None),          # a 3-D Reshape input
    ([2, 3, 4, 1], [2, 1, 3, 4], [0, 2, 3, 1], {}, None),        # the host's bypass
    ([2, 3, 4, 5], [2, 1, 60, 1], [0, 2, 1, 3], dict(extra_reader=True), None),
    ([2, 3, 4, 5], [2, 1, 60, 1], None, {}, None),               # no perm
    ([2, 3, 4, 5], [2, 1, 60, 1, 1], [0, 2, 1, 3, 4], {}, None),  # a 5-D Transpose input
    ([2, 3, 4, 5], [2, 1, 60, 1], [0, 2, 1, 3], {}, _record("y", [2, 1, 1, 1])),  # an output record too short
    ([2, 3, 4, 5], [2, 1, 60, 1], [0, 2, 1, 3], {}, _pop_shape("y")),
    ([2, 3, 4, 5], [2, 1, 60, 1], [0, 2, 1, 3], {}, _record("r", [2, 1, "N", 1])),  # a size known only by name
])
def test_reshape_target_refusals(rs_in, rs_out, perm, kwargs, tweak):
    ir = rs_tp_ir(rs_in, rs_out, perm, **kwargs)
    if tweak:
        tweak(ir)
    assert_refused(ir, dims._p_adjust_reshape_before_tp, list(ir.node[:2]))


def test_reshape_target_output_that_is_a_graph_output_is_refused(monkeypatch):
    monkeypatch.setattr(rule_utils, "reshape_is_bypass", lambda ir, a, b: False)
    ir = rs_tp_ir([2, 3, 4, 5], [2, 1, 60, 1], [0, 2, 1, 3])
    ir.outputs.append("r")
    assert_refused(ir, dims._p_adjust_reshape_before_tp, list(ir.node))


# ---- Transpose moved below Add or Mul before a merging Reshape --------------------------

def element_rs_ir(op="Add", other=(1, 2, 1, 5), tp_pos=0, perm=(2, 0, 1, 3), rs_out=(4, 6, 1, 5),
                  other_tp=False, extra_reader=None):
    tp_attrs = {} if perm is None else {"perm": list(perm)}
    elem_in = ["t", "o"] if tp_pos == 0 else ["o", "t"]
    nodes = [("Transpose", ["x"], ["t"], tp_attrs, "tp")]
    inputs = {"x": [2, 3, 4, 5]}
    if other_tp:
        inputs["w"] = [other[1], other[2], other[0], other[3]]
        nodes.append(("Transpose", ["w"], ["o"], {"perm": [2, 0, 1, 3]}))
    else:
        inputs["o"] = list(other)
    nodes += [(op, elem_in, ["e"], {}, "elem"), ("Reshape", ["e", "s"], ["y"], {}, "rs")]
    outputs = ["y"]
    if extra_reader:   # a second reader of that tensor
        nodes.append(("Relu", [extra_reader], ["extra"]))
        outputs.append("extra")
    return make_ir(inputs, nodes, outputs, consts={"s": np.array(rs_out, I64)})


def rs_node(ir):
    return next(n for n in ir.node if n.name == "rs")


@pytest.mark.parametrize("kwargs", [dict(), dict(tp_pos=1), dict(op="Mul"), dict(other=(1, 1, 1, 1)),
                                    dict(other=(4, 2, 3, 5))])
def test_element_reshape_transpose_moves_below(kwargs):
    ir = element_rs_ir(**kwargs)
    tp = ir.node[0]
    elem = next(n for n in ir.node if n.name == "elem")
    rm, add = apply_and_compare(ir, dims._p_adjust_element_rs, [rs_node(ir)])
    assert rm == [elem, tp] and op_types(add) == ["Transpose", kwargs.get("op", "Add"), "Transpose"]
    other_tp, new_elem, back = add
    assert ir.get_attr(other_tp, "perm") == [1, 2, 0, 3] and list(other_tp.input) == ["o"]
    want_in = [other_tp.output[0], "x"] if kwargs.get("tp_pos") == 1 else ["x", other_tp.output[0]]
    assert list(new_elem.input) == want_in and new_elem.output[0] != "e"
    assert ir.get_shape(new_elem.output[0]) == [2, 3, 4, 5]
    assert ir.get_attr(back, "perm") == [2, 0, 1, 3] and list(back.output) == ["e"]
    assert rs_node(ir).input[0] == "e"


def test_element_reshape_entry_in_cvt_dims():
    ir = element_rs_ir()
    before = element_rs_ir()
    report = drive(ir, [dims], tiers=("cvt",), keys=["adjust_element_rs"])
    assert dict(report.fired) == {"adjust_element_rs": 1}
    from conftest import assert_same_function
    assert_same_function(before, ir)


def _output(name):
    return lambda ir: ir.outputs.append(name)


# The refusal tests in the order the rule evaluates them: graph outputs among the element
# node's inputs, invalid entries of the other input's shape and of the element output's
# shape, and an other input that would not broadcast onto the element output unchanged.
@pytest.mark.parametrize("kwargs, tweak", [
    (dict(), _output("t")),                                  # the Transpose output is a graph output
    (dict(), _output("o")),                                  # the other input is a graph output
    (dict(), _record("o", [1, 0, 1, 5])),
    (dict(), _record("o", [1, -1, 1, 5])),
    (dict(), _record("o", ["N", 2, 1, 5])),                  # a size the graph knows only by name
    (dict(), _record("o", [2, 1, 5])),                       # three entries
    (dict(), _record("e", [4, 2, "M", 5])),
    (dict(), _record("o", [3, 2, 1, 5])),                    # 3 is neither 1 nor 4
])
def test_element_reshape_refusal_predicates(kwargs, tweak):
    ir = element_rs_ir(**kwargs)
    if tweak:
        tweak(ir)
    assert_refused(ir, dims._p_adjust_element_rs, [rs_node(ir)])


@pytest.mark.parametrize("kwargs, tweak", [
    (dict(op="Sub"), None),
    (dict(op="Div"), None),
    (dict(rs_out=(4, 6, 5, 1)), None),                       # the last axis moves
    (dict(rs_out=(2, 12, 1, 5)), None),                      # the first axis changes
    (dict(perm=(0, 2, 1, 3), rs_out=(2, 12, 1, 5), other=(1, 1, 1, 5)), None),   # another perm
    (dict(perm=None, rs_out=(5, 12, 1, 2), other=(1, 1, 1, 1)), None),           # no perm
    (dict(other_tp=True), None),                             # both inputs from Transposes
    (dict(), _output("e")),                                  # the element output is a graph output
    (dict(extra_reader="e"), None),                          # ... or feeds a second node
    (dict(extra_reader="t"), None),                          # the Transpose output feeds a second node
    (dict(), _pop_shape("e")),
    (dict(), _pop_shape("y")),
    (dict(), _record("e", [4, 2 ** 40, 2 ** 40, 5])),          # merged sizes past int64
])
def test_element_reshape_refusals(kwargs, tweak):
    ir = element_rs_ir(**kwargs)
    if tweak:
        tweak(ir)
    assert_refused(ir, dims._p_adjust_element_rs, [rs_node(ir)])


def test_element_reshape_refusals_on_the_neighbours():
    # Reshape input [4, 1, 3, 5] (A = 1)
    ir = make_ir({"x": [1, 3, 4, 5], "o": [1, 1, 1, 5]},
                 [("Transpose", ["x"], ["t"], {"perm": [2, 0, 1, 3]}), ("Add", ["t", "o"], ["e"], {}, "elem"),
                  ("Reshape", ["e", "s"], ["y"], {}, "rs")], ["y"], consts={"s": np.array([4, 3, 1, 5], I64)})
    assert_refused(ir, dims._p_adjust_element_rs, [rs_node(ir)])
    # a Reshape whose input no node produces
    ir = make_ir({"e": [4, 2, 3, 5]}, [("Reshape", ["e", "s"], ["y"], {}, "rs")], ["y"],
                 consts={"s": np.array([4, 6, 1, 5], I64)})
    assert_refused(ir, dims._p_adjust_element_rs, [rs_node(ir)])


# ---- TensorFlow NHWC operators to NCHW ----------------------------------------------------

def nhwc_ir(consumers, inputs=None, consts=None, producer="tf2onnx", perm=(0, 2, 3, 1), opset=13):
    """x [1, 3, 4, 5] -> Transpose(perm) -> t [1, 4, 5, 3], read by `consumers`
    (op_type, inputs, output[, attrs]); each output is a graph output."""
    ins = {"x": [1, 3, 4, 5]}
    ins.update(inputs or {})
    tp_attrs = {} if perm is None else {"perm": list(perm)}
    nodes = [("Transpose", ["x"], ["t"], tp_attrs, "tp")]
    outs = []
    for k, c in enumerate(consumers):
        op, cin, cout = c[:3]
        nodes.append((op, cin, [cout], c[3] if len(c) > 3 else {}, "%s_%d" % (op.lower(), k)))
        outs.append(cout)
    model = make_model(ins, nodes, outs, consts=consts, opset=opset)
    model.producer_name = producer
    return GraphIR(model)


ALL_TYPES = dict(
    consumers=[("Mul", ["t", "cm"], "m"), ("Add", ["t", "u"], "a"), ("Pad", ["t", "pads"], "p"),
               ("Clip", ["t", "lo", "hi"], "c"), ("LeakyRelu", ["t"], "l", {"alpha": 0.2}), ("Relu", ["t"], "r")],
    inputs={"u": [1, 4, 5, 3]},
    consts={"cm": np.array([1.0, 2.0, 3.0], np.float32), "pads": np.array([0, 1, 2, 0, 0, 1, 0, 0], I64),
            "lo": np.array(-0.5, np.float32), "hi": np.array(0.5, np.float32)})


@pytest.mark.parametrize("producer", ["tf2onnx", "tflite2onnx"])
def test_nhwc_operators_become_nchw(producer):
    ir = nhwc_ir(producer=producer, **ALL_TYPES)
    tp = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_convert_tf_nhwc_to_nchw, [tp])
    assert rm == [] and op_types(add) == ["Transpose"] * 11
    perms = [ir.get_attr(n, "perm") for n in add]
    assert perms == [[0, 3, 1, 2], [0, 2, 3, 1]] + [[0, 3, 1, 2]] * 2 + [[0, 2, 3, 1]] + \
        [[0, 3, 1, 2], [0, 2, 3, 1]] * 3
    assert ir.get_const("cm").shape == (1, 3, 1, 1)
    assert ir.get_const("pads").tolist() == [0, 0, 1, 2, 0, 0, 1, 0]
    assert ir.get_attr(tp, "perm") == [0, 2, 3, 1] and tp in ir.node
    by_name = {n.name: n for n in ir.node}
    assert list(by_name["clip_3"].input[1:]) == ["lo", "hi"] and ir.get_attr(by_name["leakyrelu_4"], "alpha") == \
        pytest.approx(0.2)
    assert list(by_name["relu_5"].input) == ["t"]


@pytest.mark.parametrize("shape", [(), (3,), (5, 3), (4, 5, 3), (1, 4, 5, 3)])
def test_nhwc_constant_of_any_rank_up_to_four(shape):
    c = (np.arange(int(np.prod(shape))).reshape(shape) + 1).astype(np.float32)
    ir = nhwc_ir([("Mul", ["cm", "t"], "m")], consts={"cm": c})
    apply_and_compare(ir, dims._p_convert_tf_nhwc_to_nchw, [ir.node[0]])


def test_nhwc_shared_constant_gets_its_own_copy():
    ir = nhwc_ir([("Mul", ["t", "cm"], "m"), ("Mul", ["u", "cm"], "m2")], inputs={"u": [1, 4, 5, 3]},
                 consts={"cm": np.array([1.0, 2.0, 3.0], np.float32)})
    rm, add = apply_and_compare(ir, dims._p_convert_tf_nhwc_to_nchw, [ir.node[0]])
    mul = next(n for n in ir.node if n.name == "mul_0")
    assert mul.input[1] != "cm" and ir.get_const(mul.input[1]).shape == (1, 3, 1, 1)
    assert ir.get_const("cm").shape == (3,)


def test_nhwc_conversion_stops_at_the_direct_consumers():
    ir = nhwc_ir([("Mul", ["t", "cm"], "m"), ("Add", ["m", "u"], "a")], inputs={"u": [1, 4, 5, 3]},
                 consts={"cm": np.array([1.0, 2.0, 3.0], np.float32)})
    rm, add = apply_and_compare(ir, dims._p_convert_tf_nhwc_to_nchw, [ir.node[0]])
    assert op_types(add) == ["Transpose", "Transpose"] and list(add[1].output) == ["m"]
    add_node = next(n for n in ir.node if n.op_type == "Add")
    assert list(add_node.input) == ["m", "u"] and list(add_node.output) == ["a"]


def test_nhwc_consumer_listed_twice_is_converted_once(monkeypatch):
    ir = nhwc_ir([("LeakyRelu", ["t"], "l")])
    plain = ir.next_nodes
    monkeypatch.setattr(ir, "next_nodes", lambda x: plain(x) * 2)
    rm, add = dims._p_convert_tf_nhwc_to_nchw(ir, [ir.node[0]])
    assert op_types(add) == ["Transpose", "Transpose"]


@pytest.mark.parametrize("kwargs", [
    dict(consumers=[("Mul", ["t", "cm"], "m")], consts={"cm": np.ones([1, 1, 1, 1, 3], np.float32)}),
    dict(consumers=[("Mul", ["t", "v"], "m")], inputs={"v": [3]}),             # a 1-D tensor input
    dict(consumers=[("Pad", ["t", "pv"], "p")], inputs={"pv": ([8], np.int64)}),  # pads not a constant
    dict(consumers=[("Pad", ["t", "pads"], "p")], consts={"pads": np.zeros(4, I64)}),  # four pads
])
def test_nhwc_consumer_that_does_not_fit_is_left_unconverted(kwargs):
    ir = nhwc_ir(**kwargs)
    assert_refused(ir, dims._p_convert_tf_nhwc_to_nchw, [ir.node[0]])


def test_nhwc_pad_with_an_axes_input_is_left_unconverted():
    ir = nhwc_ir([("Pad", ["t", "pads", "", "ax"], "p"), ("LeakyRelu", ["t"], "l")], opset=18,
                 consts={"pads": np.zeros(4, I64), "ax": np.array([1, 2], I64)})
    rm, add = dims._p_convert_tf_nhwc_to_nchw(ir, [ir.node[0]])
    assert op_types(add) == ["Transpose", "Transpose"]
    assert list(ir.node[1].input) == ["t", "pads", "", "ax"] and ir.get_const("pads").tolist() == [0, 0, 0, 0]


@pytest.mark.parametrize("kwargs", [
    dict(producer="pytorch"), dict(producer=""),
    dict(perm=(0, 3, 1, 2)), dict(perm=None),
    dict(consumers=[("Relu", ["t"], "r")]),
])
def test_nhwc_refusals(kwargs):
    args = dict(consumers=[("LeakyRelu", ["t"], "l")])
    args.update(kwargs)
    ir = nhwc_ir(**args)
    assert_refused(ir, dims._p_convert_tf_nhwc_to_nchw, [ir.node[0]])
