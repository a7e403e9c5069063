"""The Transpose framework of the swap module and its sub-rules."""
import copy

import numpy as np
import pytest
from onnx import TensorProto

import vexa.api.rules.swap as swap
from conftest import assert_refused, make_ir
from swap_support import chain, node, ops, swap_and_compare

I64 = np.int64
F32 = np.float32


def tp(perm, name="tp"):
    return ("Transpose", [], {"perm": perm}, name)


# ---- the framework on a Relu -------------------------------------------------------------

def test_transpose_first_moves_down():
    ir = chain([1, 3, 4, 5], tp([0, 2, 3, 1]), ("Relu", [], {}, "relu"))
    rm, add = swap._p_swap_transpose(ir, list(ir.node))
    assert [n.op_type for n in add] == ["Relu", "Transpose"]
    relu, t = add
    assert list(relu.input) == ["x"] and list(t.output) == ["y"] and relu.output[0] == t.input[0]
    assert relu.output[0].startswith("m_sw")
    assert ir.get_shape(relu.output[0]) == [1, 3, 4, 5] and ir.get_dtype(relu.output[0]) == np.float32
    assert [n.name for n in rm] == ["tp", "relu"]
    ir = chain([1, 3, 4, 5], tp([0, 2, 3, 1]), ("Relu", [], {}, "relu"))
    swap_and_compare(ir, ["swap_transpose_relu", "swap_relu_transpose"])
    assert ops(ir) == ["Relu", "Transpose"]


def test_transpose_second_moves_up_when_marked():
    ir = chain([1, 3, 4, 5], ("Relu", [], {}, "relu"), tp([0, 2, 3, 1]), swap_up=["tp"])
    swap_and_compare(ir, ["swap_transpose_relu", "swap_relu_transpose"])
    assert ops(ir) == ["Transpose", "Relu"]
    mid = node(ir, "Transpose").output[0]
    assert ir.get_shape(mid) == [1, 4, 5, 3]


def test_fold_after_gives_the_identity():
    ir = make_ir({"x": [1, 3, 4, 5]}, [("Transpose", ["x"], ["a"], {"perm": [0, 2, 3, 1]}, "t0"),
                                        ("Relu", ["a"], ["b"], {}, "relu"),
                                        ("Transpose", ["b"], ["y"], {"perm": [0, 3, 1, 2]}, "t1")], ["y"])
    report = swap_and_compare(ir, ["swap_transpose_relu"])
    assert report.fired == {"swap_transpose_relu": 1}
    assert ops(ir) == ["Relu", "Transpose"]
    t = node(ir, "Transpose")
    assert ir.get_attr(t, "perm") == [0, 1, 2, 3] and list(t.output) == ["y"]


def test_fold_before_composes_in_order():
    # A then B do not commute: the fused perm is A[B[k]]
    ir = make_ir({"x": [2, 3, 4, 5]}, [("Transpose", ["x"], ["a"], {"perm": [0, 2, 3, 1]}, "t0"),
                                        ("Relu", ["a"], ["b"], {}, "relu"),
                                        ("Transpose", ["b"], ["y"], {"perm": [0, 1, 3, 2]}, "t1")], ["y"])
    swap_and_compare(ir, ["swap_relu_transpose"])
    assert ops(ir) == ["Transpose", "Relu"]
    t = node(ir, "Transpose")
    assert ir.get_attr(t, "perm") == [0, 2, 1, 3] and list(t.input) == ["x"]


# ---- operators with sub-rules, through the driver -------------------------------------------

def _bn_consts(c):
    return {"s": np.linspace(0.5, 2, c).astype(F32), "b": np.linspace(-1, 1, c).astype(F32),
            "mu": np.linspace(-0.5, 0.5, c).astype(F32), "var": np.linspace(1, 3, c).astype(F32)}


FRAMEWORK_CASES = {
    "vonnix": dict(x=[1, 8, 4, 6], first=tp([0, 1, 3, 2]), second=("Vonnix", [], {"axis": 1}, "glu"),
                   keys=["swap_transpose_vonnix"], want=("Vonnix", "axis", 1)),
    "exsoftmax13": dict(x=[1, 3, 4, 5], first=tp([0, 2, 3, 1]), second=("exSoftmax13", [], {"axis": 3}, "sm"),
                        keys=["swap_transpose_exsoftmax13"], want=("exSoftmax13", "axis", 1)),
    "softmax_up": dict(x=[1, 3, 4, 5], first=("Softmax", [], {"axis": 1}, "sm"), second=tp([0, 2, 3, 1]),
                       swap_up=["tp"], keys=["swap_softmax_transpose"], want=("Softmax", "axis", 3)),
    "logsoftmax": dict(x=[2, 3, 4, 5], first=tp([0, 2, 1, 3]), second=("LogSoftmax", [], {"axis": -1}, "sm"),
                       keys=["swap_transpose_logsoftmax"], want=("LogSoftmax", "axis", 3)),
    "gather": dict(x=[2, 3, 5], first=tp([0, 2, 1]), second=("Gather", ["idx"], {"axis": 1}, "g"),
                   consts={"idx": np.array([4, 0, 2, 2], I64)}, keys=["swap_transpose_gather"],
                   want=("Gather", "axis", 2)),
    "pad": dict(x=[1, 3, 4, 5], first=tp([0, 2, 3, 1]), second=("Pad", ["pads"], {}, "pad"),
                consts={"pads": np.array([0, 1, 2, 0, 0, 3, 4, 0], I64)}, keys=["swap_transpose_pad"]),
    "bn": dict(x=[1, 3, 4, 5], first=tp([0, 1, 3, 2]), second=("BatchNormalization", ["s", "b", "mu", "var"], {}, "bn"),
               consts=_bn_consts(3), keys=["swap_transpose_bn"]),
    "conv": dict(x=[1, 3, 4, 5], first=tp([0, 1, 3, 2]),
                 second=("Conv", ["w", "wb"], {"kernel_shape": [1, 1]}, "conv"),
                 consts={"w": np.arange(18, dtype=F32).reshape(6, 3, 1, 1) / 9, "wb": np.arange(6, dtype=F32)},
                 keys=["swap_transpose_conv"]),
    "cast": dict(x=[1, 3, 4, 5], dtype=np.float16, first=tp([0, 2, 3, 1]),
                 second=("Cast", [], {"to": TensorProto.FLOAT}, "cast"), keys=["swap_transpose_cast"]),
    "exdataconvert": dict(x=[1, 3, 4, 5], first=tp([0, 2, 3, 1]),
                          second=("exDataConvert", [], {"i_dtype": "float32", "o_dtype": "int8"}, "dc"),
                          keys=["swap_transpose_exdataconvert"]),
}


@pytest.mark.parametrize("case", list(FRAMEWORK_CASES))
def test_operator_crosses_the_transpose(case):
    c = FRAMEWORK_CASES[case]
    ir = chain(c["x"], c["first"], c["second"], consts=c.get("consts"), dtype=c.get("dtype", F32),
               swap_up=c.get("swap_up", ()))
    before = ops(ir)
    report = swap_and_compare(ir, c["keys"])
    assert report.total == 1 and ops(ir) == before[::-1]
    if "want" in c:
        op_type, key, value = c["want"]
        assert ir.get_attr(node(ir, op_type), key) == value


def test_pad_constant_follows_the_layout():
    ir = chain([1, 3, 4, 5], tp([0, 2, 3, 1]), ("Pad", ["pads"], {}, "pad"),
               consts={"pads": np.array([0, 1, 2, 0, 0, 3, 4, 0], I64)})
    swap_and_compare(ir, ["swap_transpose_pad"])
    pad = node(ir, "Pad")
    assert pad.input[1] == "pads"
    np.testing.assert_array_equal(ir.get_const("pads"), [0, 0, 1, 2, 0, 0, 3, 4])


@pytest.mark.parametrize("first,to,moves", [
    ("Expand", TensorProto.FLOAT, True), ("Expand", TensorProto.BOOL, False),
    ("Cast", TensorProto.BOOL, True), ("Cast", TensorProto.FLOAT, False),
])
def test_expand_and_cast(first, to, moves):
    expand = ("Expand", ["shape"], {}, "ex")
    cast = ("Cast", [], {"to": to}, "cast")
    dtype = np.bool_ if first == "Expand" else F32
    ir = chain([1, 4], expand if first == "Expand" else cast, cast if first == "Expand" else expand,
               consts={"shape": np.array([3, 4], I64)}, dtype=dtype)
    key = "swap_expand_cast" if first == "Expand" else "swap_cast_expand"
    if not moves:
        assert_refused(ir, swap._p_swap_expand_cast, list(ir.node))
        return
    nodes = list(ir.node)
    rm, add = swap._p_swap_expand_cast(ir, nodes)
    assert rm is nodes and [n.name for n in add] == [nodes[1].name, nodes[0].name]
    ir = chain([1, 4], expand if first == "Expand" else cast, cast if first == "Expand" else expand,
               consts={"shape": np.array([3, 4], I64)}, dtype=dtype)
    swap_and_compare(ir, [key])
    assert ops(ir) == (["Cast", "Expand"] if first == "Expand" else ["Expand", "Cast"])


# ---- refusals ---------------------------------------------------------------------------------

def _relu_pair(**kw):
    return chain([1, 3, 4, 5], tp([0, 2, 3, 1]), ("Relu", [], {}, "relu"), **kw)


def _own_side():
    return make_ir({"x": [1, 3, 4, 5]}, [("Transpose", ["x"], ["a"], {"perm": [0, 2, 3, 1]}, "t0"),
                                          ("Transpose", ["a"], ["m"], {"perm": [0, 1, 3, 2]}, "tp"),
                                          ("Relu", ["m"], ["y"], {}, "relu")], ["y"])


def _produced_relu(**settings):
    return make_ir({"x": [1, 3, 4, 5]}, [("Sigmoid", ["x"], ["p"], {}, "sig"),
                                          ("Transpose", ["p"], ["m"], {"perm": [0, 2, 3, 1]}, "tp"),
                                          ("Relu", ["m"], ["y"], {}, "relu")], ["y"], **settings)


def _missing_shape():
    ir = _relu_pair()
    ir.shapes.pop("m")
    return ir


def _neighbour_without_perm():
    return make_ir({"x": [1, 3, 4, 5]}, [("Transpose", ["x"], ["a"], {}, "t0"),
                                          ("Relu", ["a"], ["m"], {}, "relu"),
                                          ("Transpose", ["m"], ["y"], {"perm": [0, 2, 3, 1]}, "tp")], ["y"])


REFUSED = {
    # the Transpose named in node_swap_up only moves towards the inputs, any other only towards the outputs
    "marked moves down": (lambda: _relu_pair(swap_up=["tp"]), 0, None),
    "unmarked moves up": (lambda: chain([1, 3, 4, 5], ("Relu", [], {}, "relu"), tp([0, 2, 3, 1])), 0, None),
    "transposes on its own side": (_own_side, 1, None),
    "fusion guard": (lambda: _produced_relu(opt_level=2), 1, {"p": {"scale": [0.1]}}),
    "missing shape": (_missing_shape, 0, None),
    "two feature inputs": (lambda: make_ir({"x": [1, 3, 4, 5], "z": [1, 4, 5, 3]},
                                           [("Transpose", ["x"], ["m"], {"perm": [0, 2, 3, 1]}, "tp"),
                                            ("Add", ["m", "z"], ["y"], {}, "add")], ["y"]), 0, None),
    "gather of constant data": (lambda: make_ir({"x": ([2, 3], I64)},
                                                [("Transpose", ["x"], ["m"], {"perm": [1, 0]}, "tp"),
                                                 ("Gather", ["d", "m"], ["y"], {"axis": 0}, "g")], ["y"],
                                                consts={"d": np.ones((4, 5), F32)}), 0, None),
    "rank change across the operator": (lambda: make_ir({"x": [3, 4]},
                                                        [("Add", ["x", "c"], ["m"], {}, "add"),
                                                         ("Transpose", ["m"], ["y"], {"perm": [0, 2, 1]}, "tp")],
                                                        ["y"], consts={"c": np.ones((2, 3, 4), F32)}), 0, None),
    "neighbour without perm": (_neighbour_without_perm, 1, None),
    "no non-constant input": (lambda: make_ir({"x": [1, 3, 4, 5]},
                                              [("Transpose", ["x"], ["m"], {"perm": [0, 2, 3, 1]}, "tp"),
                                               ("Add", ["c", "c"], ["y"], {}, "add")], ["y"],
                                              consts={"c": np.ones((1, 4, 5, 3), F32)}), 0, None),
    "vonnix on another axis": (lambda: chain([1, 8, 4, 6], tp([0, 1, 3, 2]), ("Vonnix", [], {"axis": 3}, "glu")), 0,
                               None),
    "vonnix with the channel moved": (lambda: chain([1, 8, 4, 6], tp([0, 2, 1, 3]), ("Vonnix", [], {"axis": 1}, "glu")),
                                      0, None),
    "pair without perm": (lambda: chain([1, 3, 4, 5], ("Transpose", [], {}, "tp"), ("Relu", [], {}, "relu")), 0,
                          None),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused(case):
    build, first, quant_tab = REFUSED[case]
    ir = build()
    assert_refused(ir, swap._p_swap_transpose, ir.node[first:first + 2], quant_tab)


@pytest.mark.parametrize("quant_tab,opt_level,can_fuse", [
    ({}, 2, True), ({"p": {"scale": [0.1]}}, 3, True), ({"p": {"scale": [0.1]}}, 2, False),
])
def test_fusion_guard_only_stops_a_fusable_quantized_pair(quant_tab, opt_level, can_fuse):
    ir = _produced_relu(opt_level=opt_level)
    ir.can_fuse = lambda a, b: can_fuse
    rm, add = swap._p_swap_transpose(ir, ir.node[1:3], quant_tab)
    assert [n.op_type for n in add] == ["Relu", "Transpose"]


# ---- the sub-rules called directly --------------------------------------------------------------

def _op(op_type, inputs=("x",), **attrs):
    from onnx import helper
    return helper.make_node(op_type, list(inputs), ["y"], name=op_type.lower(), **attrs)


@pytest.mark.parametrize("op_type,axis,opset,op_perm,want", [
    ("exSoftmax13", 3, 13, [0, 3, 1, 2], 1),
    ("Softmax", 1, 13, [0, 3, 1, 2], None),          # lands on 2
    ("Softmax", 1, 13, [0, 2, 3, 1], 3),
    ("Softmax", 1, 12, [0, 2, 3, 1], None),          # the 2-D reading below opset 13
    ("LogSoftmax", 1, 12, [0, 2, 3, 1], None),
    ("LpNormalization", 1, 12, [0, 2, 3, 1], 3),
    ("Softmax", 3, 13, [0, 2, 1, 3], 3),
    ("Softmax", -3, 13, [0, 2, 3, 1], 3),           # negative: normalised by the rank
    ("Softmax", None, 13, [0, 2, 1, 3], 3),          # absent: ONNX's -1
    ("exSoftmax13", None, 12, [0, 1, 3, 2], None),   # -1 lands on 2
    ("LpNormalization", None, 13, [0, 3, 1, 2], 1),
    ("Softmax", 4, 13, [0, 2, 3, 1], None),          # out of range
])
def test_softmax_axis(op_type, axis, opset, op_perm, want):
    ir = make_ir({"x": [1, 2, 3, 4]}, [], [], opset=opset)
    op = _op(op_type, **({} if axis is None else {"axis": axis}))
    assert swap._swap_transpose_softmax(ir, op, op_perm) is (want is not None)
    assert ir.get_attr(op, "axis") == (axis if want is None else want)


@pytest.mark.parametrize("axis,m_shape,o_shape,want", [
    (1, [2, 5, 3], [2, 4, 3], 2),
    (1, [2, 5, 3], [2, 3], None),          # scalar index
    (1, [2, 5, 3], [2, 2, 2, 3], None),    # 2-D indices
    (-2, [2, 5, 3], [2, 4, 3], 2),
    (None, [2, 5, 3], [2, 4, 3], 0),       # absent: 0
])
def test_gather_axis(axis, m_shape, o_shape, want):
    ir = make_ir({"x": [1]}, [], [])
    op = _op("Gather", ("x", "i"), **({} if axis is None else {"axis": axis}))
    assert swap._swap_transpose_gather(ir, op, [0, 2, 1], m_shape, o_shape) is (want is not None)
    if want is not None:
        assert ir.get_attr(op, "axis") == want


def _pad_graph(pads, extra=(), more=()):
    consts = {"pads": np.array(pads, I64)} if pads is not None else {}
    nodes = [("Pad", ["x", "pads", *extra], ["y"], {}, "pad")] + list(more)
    outs = ["y"] + [o for n in more for o in n[2]]
    return make_ir({"x": [1, 3, 4, 5], "q": [8]}, nodes, outs, consts=consts)


@pytest.mark.parametrize("pads,op_perm,want", [
    ([0, 1, 2, 0, 0, 3, 4, 0], [0, 3, 1, 2], [0, 0, 1, 2, 0, 0, 3, 4]),
    ([0, 0, 1, 2, 0, 0, 3, 4], [0, 2, 3, 1], [0, 1, 2, 0, 0, 3, 4, 0]),
    ([0] * 8, [0, 2, 3, 1], [0] * 8),                       # nothing to write
    ([0, 0, -1, 0, 0, 0, 0, 0], [0, 2, 3, 1], None),         # cropping
    ([0, 0, 1, 1], [0, 2, 3, 1], None),                      # pads over two axes
])
def test_pad_pads(pads, op_perm, want):
    ir = _pad_graph(pads)
    state = copy.deepcopy(ir.consts)
    assert swap._swap_transpose_pad(ir, ir.node[0], op_perm) is (want is not None)
    np.testing.assert_array_equal(ir.get_const("pads"), want if want is not None else state["pads"])
    assert ir.node[0].input[1] == "pads"


def test_pad_without_constant_pads_or_with_axes_is_refused():
    for op in (_op("Pad", ("x", "q")), _op("Pad", ("x",), mode="constant"),
               _op("Pad", ("x", "pads", "", "axes"))):
        ir = _pad_graph([0, 1, 0, 1, 0, 1, 0, 1])
        ir.set_const("axes", np.array([0, 1, 2, 3], I64))
        assert swap._swap_transpose_pad(ir, op, [0, 2, 3, 1]) is False
        assert list(ir.get_const("pads")) == [0, 1, 0, 1, 0, 1, 0, 1]


def test_shared_pads_constant_is_left_to_its_other_reader():
    other = ("Pad", ["z", "pads"], ["y2"], {}, "pad2")
    ir = make_ir({"x": [1, 3, 4, 5], "z": [1, 3, 4, 5]},
                 [("Transpose", ["x"], ["m"], {"perm": [0, 2, 3, 1]}, "tp"), ("Pad", ["m", "pads"], ["y"], {}, "pad"),
                  other], ["y", "y2"], consts={"pads": np.array([0, 1, 2, 0, 0, 3, 4, 0], I64)})
    swap_and_compare(ir, ["swap_transpose_pad"])
    moved = next(n for n in ir.node if n.name == "pad")
    kept = next(n for n in ir.node if n.name == "pad2")
    assert kept.input[1] == "pads" and list(ir.get_const("pads")) == [0, 1, 2, 0, 0, 3, 4, 0]
    assert moved.input[1] != "pads" and list(ir.get_const(moved.input[1])) == [0, 0, 1, 2, 0, 0, 3, 4]


@pytest.mark.parametrize("op_perm,want", [
    ([0, 1, 3, 2], True), ([0, 3, 1, 2], False), ([0, 2, 3, 1], False), ([2, 1, 0], True), ([0], False),
])
def test_batchnorm_keeps_the_channel(op_perm, want):
    assert swap._swap_transpose_bn(make_ir({"x": [1]}, [], []), _op("BatchNormalization"), op_perm) is want


@pytest.mark.parametrize("attrs,shape,op_perm,want", [
    ({"kernel_shape": [1, 1]}, [1, 3, 4, 5], [0, 1, 3, 2], True),
    ({"kernel_shape": [1, 1]}, [32, 16, 1, 8], [2, 1, 0, 3], True),    # the batch shrinks to 1
    ({"kernel_shape": [1, 1]}, [1, 16, 32, 8], [2, 1, 0, 3], False),   # the batch would grow to 32
    ({"kernel_shape": [3, 3]}, [1, 3, 4, 5], [0, 1, 3, 2], False),
    ({}, [1, 3, 4, 5], [0, 1, 3, 2], False),
    ({"kernel_shape": [1, 1]}, None, [0, 1, 3, 2], False),
    ({"kernel_shape": [1, 1]}, [1, 3, 4, 5], [0, 3, 1, 2], False),     # the channel moves
    ({"kernel_shape": [1, 1], "strides": [2, 2]}, [1, 3, 4, 5], [0, 1, 3, 2], False),
    ({"kernel_shape": [1, 1], "strides": [1, 1], "pads": [0, 0, 0, 0]}, [1, 3, 4, 5], [0, 1, 3, 2], True),
    ({"kernel_shape": [1, 1], "pads": [0, 1, 0, 1]}, [1, 3, 4, 5], [0, 1, 3, 2], False),
    ({"kernel_shape": [1, 1], "auto_pad": "SAME_UPPER"}, [1, 3, 4, 5], [0, 1, 3, 2], False),
    ({"kernel_shape": [1, 1], "auto_pad": "VALID"}, [1, 3, 4, 5], [0, 1, 3, 2], True),
])
def test_conv(attrs, shape, op_perm, want):
    ir = make_ir({"x": shape} if shape else {}, [], [])
    assert swap._swap_transpose_conv(ir, _op("Conv", ("x", "w"), **attrs), op_perm) is want


@pytest.mark.parametrize("to,tp_idx,want", [
    (TensorProto.FLOAT, 0, True), (TensorProto.FLOAT16, 0, False), (TensorProto.INT64, 0, False),
    (TensorProto.INT64, 1, True), (TensorProto.FLOAT, 1, False), (None, 1, False),
])
def test_cast_domains(to, tp_idx, want):
    op = _op("Cast", **({} if to is None else {"to": to}))
    assert swap._swap_transpose_cast(make_ir({"x": [1]}, [], []), op, tp_idx) is want


@pytest.mark.parametrize("i_dtype,o_dtype,tp_idx,want", [
    ("int8", "float16", 0, False), ("float16", "int8", 1, False), ("float16", "int8", 0, True),
    ("int8", "int16", 0, True), ("int32", "float32", 0, True), ("float32", "int4", 1, False),
    ("float32", None, 0, False),
])
def test_exdataconvert_domains(i_dtype, o_dtype, tp_idx, want):
    attrs = {k: v for k, v in (("i_dtype", i_dtype), ("o_dtype", o_dtype)) if v is not None}
    op = _op("exDataConvert", **attrs)
    assert swap._swap_transpose_exdataconvert(make_ir({"x": [1]}, [], []), op, tp_idx) is want


def test_sub_rules_answer_false_for_arguments_they_cannot_read():
    ir = make_ir({"x": [1, 3, 4, 5]}, [], [])
    sm = _op("Softmax", axis=1)
    assert swap._swap_transpose_softmax(ir, sm, [0, 2, 2, 1]) is False
    assert swap._swap_transpose_softmax(ir, sm, "perm") is False
    assert swap._swap_transpose_softmax(ir, "node", [0, 1, 2, 3]) is False
    assert swap._swap_transpose_softmax(ir, _op("Relu"), [0, 1, 2, 3]) is False
    assert swap._swap_transpose_gather(ir, _op("Gather", axis=0), [0, 1], None, [1]) is False
    assert swap._swap_transpose_cast(ir, _op("Cast", to=1), 2) is False
    assert swap._swap_transpose_conv(ir, _op("Conv", kernel_shape=[1, 1]), [0, 1, 2]) is False


def test_link_swap_nodes_renames_every_position():
    from onnx import helper
    a = helper.make_node("Add", ["x", "x"], ["m"], name="a")      # runs second after the exchange
    b = helper.make_node("Mul", ["m", "m"], ["y"], name="b")      # runs first
    ir = make_ir({"x": [2]}, [], [])
    first, second = copy.deepcopy(b), copy.deepcopy(a)
    mid_new = swap._link_swap_nodes(ir, [first, second], "x", "m", "y")
    assert mid_new.startswith("m_sw")
    assert list(first.input) == ["x", "x"] and list(first.output) == [mid_new]
    assert list(second.input) == [mid_new, mid_new] and list(second.output) == ["y"]
    assert swap._link_swap_nodes(ir, [copy.deepcopy(b), copy.deepcopy(a)], "x", "m", "y") != mid_new
