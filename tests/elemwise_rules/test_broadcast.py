"""Explicit broadcasts of two-feature operators: Expand before Div and Sub, one Reshape for parallel readers."""
import numpy as np
import pytest

import vexa.api.rules.elemwise as ew
from conftest import apply_and_compare, assert_refused, make_ir

EXPAND = ew._p_convert_mul_to_expand_mul
PARALLEL = ew._p_pre_reshape_for_parallel_math_op


def two_feature_ir(op, a, b, **settings):
    return make_ir({"a": a, "b": b}, [(op, ["a", "b"], ["y"], {}, "n")], ["y"], **settings)


# ---- Expand in front of the input of height or width 1 ------------------------------------

@pytest.mark.parametrize("op", ["Div", "Sub"])
@pytest.mark.parametrize("a,b,expanded,target", [
    ([1, 8, 1, 1], [1, 8, 16, 16], [0], [1, 8, 16, 16]),
    ([1, 8, 16, 16], [1, 8, 1, 1], [1], [1, 8, 16, 16]),
    ([1, 8, 1, 16], [1, 8, 16, 1], [0, 1], [1, 8, 16, 16]),
    ([1, 8, 1, 16], [1, 8, 1, 1], [1], [1, 8, 1, 16]),
    ([1, 1, 16, 16], [1, 8, 1, 1], [1], [1, 8, 16, 16]),
    ([1, 2, 1, 9], [1, 2, 0, 9], [0], [1, 2, 0, 9]),     # a 1 against 0 broadcasts to 0
])
def test_expand_brings_the_narrow_input_to_the_common_shape(op, a, b, expanded, target):
    ir = two_feature_ir(op, a, b)
    node = ir.node[0]
    tab = {"a": {"scale": [0.5]}, "b": {"scale": [0.25]}}
    rm, add = apply_and_compare(ir, EXPAND, [node], quant_tab=tab)
    assert rm == [] and [n.op_type for n in add] == ["Expand"] * len(expanded)
    assert [n.input[0] for n in add] == [["a", "b"][k] for k in expanded]
    for n, k in zip(add, expanded):
        assert ir.get_const(n.input[1]).tolist() == target
        assert node.input[k] == n.output[0]
        assert tab[n.output[0]] == tab[n.input[0]]
    assert ir.node[-1] is node


def test_dynamic_shapes_warn_once_and_change_nothing(log_records):
    ir = two_feature_ir("Div", [1, 8, 1, 1], [1, 8, 16, 16], dynamic_shapes=True)
    assert_refused(ir, EXPAND, [ir.node[0]])
    assert log_records == [("w", "The 'dynamic_input' function is enabled, disable convert_xxx_to_expand_xxx!")]
    ir = two_feature_ir("Div", [1, 1, 8, 8], [1, 4, 8, 8], dynamic_shapes=True)
    assert_refused(ir, EXPAND, [ir.node[0]])
    assert len(log_records) == 1


@pytest.mark.parametrize("a,b", [([1, 1, 8, 8], [1, 4, 8, 8]),          # same height and width
                                 ([1, 8, 4, 16], [1, 8, 1, 16, 1]),
                                 ([8, 1, 1], [8, 4, 4]),
                                 ([1, 8, 1, 1, 1], [1, 8, 4, 4, 1])])
def test_expand_refuses_other_shapes(a, b):
    ir = two_feature_ir("Sub", a, b)
    assert_refused(ir, EXPAND, [ir.node[0]])


def test_expand_refuses_constants_and_unknown_shapes():
    ir = make_ir({"a": [1, 8, 1, 1]}, [("Div", ["a", "c"], ["y"])], ["y"],
                 consts={"c": np.ones([1, 8, 16, 16], np.float32)})
    assert_refused(ir, EXPAND, [ir.node[0]])
    ir = two_feature_ir("Div", [1, 8, 1, 1], [1, 8, 16, 16])
    del ir.shapes["b"]
    assert_refused(ir, EXPAND, [ir.node[0]])


def test_heights_that_differ_without_a_one_are_no_broadcast():
    ir = two_feature_ir("Sub", [1, 8, 4, 16], [1, 8, 8, 16])
    ir.shapes["y"] = [1, 8, 8, 16]
    assert_refused(ir, EXPAND, [ir.node[0]])


# ---- one Reshape for the parallel readers of a low-rank tensor -------------------------------

def parallel_ir(b_shape=(16,), ops=("Add", "Mul"), out_shapes=None, extra=(), opset=13):
    """b read by one node per op, each with its own 4-D feature; `extra` adds further readers of b."""
    out_shapes = out_shapes or [[1, 8, 4, 16]] * len(ops)
    ins = {"b": list(b_shape)}
    nodes = []
    for k, (op, s) in enumerate(zip(ops, out_shapes)):
        ins["x%d" % k] = s
        nodes.append((op, ["x%d" % k, "b"], ["y%d" % k], {}, "%s%d" % (op.lower(), k)))
    nodes += list(extra)
    outs = [n[2][0] for n in nodes]
    return make_ir(ins, nodes, outs, opset=opset)


@pytest.mark.parametrize("b_shape,ops,target", [
    ([16], ("Add", "Mul"), [1, 1, 1, 16]),
    ([], ("Mul", "Mul"), [1, 1, 1, 1]),
    ([4, 16], ("Sub", "Add", "Mul"), [1, 1, 4, 16]),
])
def test_parallel_readers_share_one_reshape(b_shape, ops, target):
    ir = parallel_ir(b_shape, ops)
    members = list(ir.node)
    rm, add = apply_and_compare(ir, PARALLEL, [members[0]])
    assert rm == [] and [n.op_type for n in add] == ["Reshape"] and add[0].input[0] == "b"
    assert ir.get_const(add[0].input[1]).tolist() == target
    assert all(m.input[1] == add[0].output[0] for m in members)


def test_only_the_first_member_rewrites_and_other_types_keep_reading():
    ir = parallel_ir(ops=("Add", "Mul"))
    assert_refused(ir, PARALLEL, [ir.node[1]])
    ir = parallel_ir(ops=("Add", "Div", "Add"))
    first, div, last = ir.node
    assert_refused(ir, PARALLEL, [div])
    rm, add = apply_and_compare(ir, PARALLEL, [first])
    assert div.input[1] == "b" and first.input[1] == last.input[1] == add[0].output[0]


def test_a_zero_size_target_needs_allowzero():
    ir = parallel_ir([0], out_shapes=[[1, 8, 4, 0]] * 2)
    assert_refused(ir, PARALLEL, [ir.node[0]])
    ir = parallel_ir([0], out_shapes=[[1, 8, 4, 0]] * 2, opset=14)
    rm, add = apply_and_compare(ir, PARALLEL, [ir.node[0]])
    assert ir.get_attr(add[0], "allowzero") == 1


def parallel_refusals():
    yield "single member", parallel_ir(ops=("Add",), extra=[("Relu", ["b"], ["r"], {}, "relu")])
    yield "outputs differ", parallel_ir(ops=("Add", "Add"), out_shapes=[[1, 8, 4, 16], [1, 4, 4, 16]])
    yield "shared already 4-D", parallel_ir([1, 1, 1, 16])
    yield "both inputs shared", parallel_ir(extra=[("Relu", ["x0"], ["r"], {}, "relu")])
    yield "rank 3 output", parallel_ir(out_shapes=[[8, 4, 16]] * 2)
    yield "rank 5 output", parallel_ir(out_shapes=[[1, 1, 8, 4, 16]] * 2)
    ir = parallel_ir()
    del ir.shapes["y0"]
    yield "unknown output", ir
    ir = make_ir({"a": [16], "b": [1, 8, 4, 16], "c": [1, 8, 4, 16]},
                 [("Sum", ["a", "b", "c"], ["y"], {}, "s"), ("Add", ["b", "a"], ["z"], {}, "add")], ["y", "z"])
    yield "three inputs", ir


REFUSALS = list(parallel_refusals())


@pytest.mark.parametrize("ir", [c[1] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_parallel_refusals(ir):
    assert_refused(ir, PARALLEL, [ir.node[0]])


# ---- one channel widened through a Conv of ones (Sub) ---------------------------------------------

SUB_CONV = ew._p_convert_sub_to_conv_sub


@pytest.mark.parametrize("a,b,pos,c,dtype", [
    ([1, 1, 3, 3], [1, 9, 3, 3], 0, 9, np.float32),
    ([1, 16, 8, 8], [1, 1, 8, 8], 1, 16, np.float32),
    ([2, 1, 4, 1], [1, 6, 1, 5], 0, 6, np.float16),
])
def test_sub_widens_the_one_channel_input(a, b, pos, c, dtype):
    ir = make_ir({"a": (a, dtype), "b": (b, dtype)}, [("Sub", ["a", "b"], ["y"], {}, "n")], ["y"])
    sub = ir.node[0]
    tab = {"ab"[pos]: {"scale": [0.1], "zero_point": [0]}}
    rm, add = apply_and_compare(ir, SUB_CONV, [sub], quant_tab=tab, atol=1e-3)
    assert rm == [] and [n.op_type for n in add] == ["Conv"]
    conv = add[0]
    assert conv.input[0] == "ab"[pos] and sub.input[pos] == conv.output[0] and sub.input[1 - pos] == "ab"[1 - pos]
    w = ir.get_const(conv.input[1])
    assert w.shape == (c, 1, 1, 1) and w.dtype == np.dtype(dtype) and (w == 1).all()
    assert ir.get_attr(conv, "kernel_shape") == [1, 1] and len(conv.attribute) == 1
    assert tab[conv.output[0]] == tab["ab"[pos]]


def sub_conv_refusals():
    yield "same channels", [1, 4, 3, 3], [1, 4, 3, 3], np.float32
    yield "both one", [1, 1, 3, 3], [1, 1, 3, 3], np.float32
    yield "3 and 8", [1, 3, 3, 3], [1, 8, 3, 3], np.float32
    yield "zero channels", [1, 1, 3, 3], [1, 0, 3, 3], np.float32
    yield "integers", [1, 1, 3, 3], [1, 9, 3, 3], np.int32
    yield "3-D", [1, 3, 3], [9, 3, 3], np.float32
    yield "5-D", [1, 1, 3, 3, 1], [1, 9, 3, 3, 1], np.float32


@pytest.mark.parametrize("a,b,dtype", [c[1:] for c in sub_conv_refusals()], ids=[c[0] for c in sub_conv_refusals()])
def test_sub_widening_refusals(a, b, dtype):
    ir = make_ir({"a": (a, dtype), "b": (b, dtype)}, [("Sub", ["a", "b"], ["y"])], ["y"])
    assert_refused(ir, SUB_CONV, [ir.node[0]], {"a": {"scale": [1.0]}})


def test_sub_widening_needs_two_typed_features():
    ir = make_ir({"a": [1, 1, 3, 3]}, [("Sub", ["a", "c"], ["y"])], ["y"], consts={"c": np.ones([1, 9, 3, 3], np.float32)})
    assert_refused(ir, SUB_CONV, [ir.node[0]])
    ir = make_ir({"a": [1, 1, 3, 3], "b": [1, 9, 3, 3]}, [("Sub", ["a", "b"], ["y"])], ["y"])
    del ir.dtypes["a"]
    assert_refused(ir, SUB_CONV, [ir.node[0]])
    ir = make_ir({"a": [1, 1, 3, 3], "b": [1, 9, 3, 3]}, [("Sub", ["a", "b"], ["y"])], ["y"])
    del ir.shapes["b"]
    assert_refused(ir, SUB_CONV, [ir.node[0]])


# ---- one-channel Mul in pixel or channel form --------------------------------------------------------

PIXEL = ew._p_convert_mul_to_channel_pixel_mul


def mul_ir(a, b, dtype=np.float32, opset=13, **settings):
    return make_ir({"a": (a, dtype), "b": (b, dtype)}, [("Mul", ["a", "b"], ["y"], {}, "M")], ["y"], opset=opset,
                   **settings)


@pytest.mark.parametrize("a,b,settings,form", [
    ([1, 8, 32, 32], [1, 1, 32, 32], dict(npu_target="m5"), "pixel"),
    ([1, 8, 64, 64], [1, 1, 64, 64], dict(npu_target="m5"), "channel"),
    ([1, 8, 64, 64], [1, 1, 64, 64], dict(npu_target="k7"), "pixel"),
    ([1, 8, 8, 8], [1, 1, 8, 8], dict(npu_target="k7", do_quantization=True), "channel"),
    ([1, 1, 8, 8], [1, 8, 8, 8], dict(npu_target="k7", qat=True), "channel"),
    ([1, 1, 1, 1], [1, 8, 64, 64], dict(npu_target="m5"), "pixel"),      # the size test reads input 0
    ([1, 1, 64, 64], [1, 8, 1, 1], dict(npu_target="m6"), "channel"),
])
def test_one_channel_mul_forms(a, b, settings, form):
    ir = mul_ir(a, b, **settings)
    mul = ir.node[0]
    pos = 0 if a[1] == 1 else 1
    one, full = (a, b) if pos == 0 else (b, a)
    tab = {"ab"[pos]: {"scale": [0.2]}}
    rm, add = apply_and_compare(ir, PIXEL, [mul], quant_tab=tab)
    assert rm == [] and len(add) == 1 and mul.input[pos] == add[0].output[0] and add[0].input[0] == "ab"[pos]
    node = add[0]
    if form == "pixel":
        assert (node.op_type, node.name, list(node.output)) == ("Reshape", "M_2reshape", ["M_reshape"])
        assert node.input[1] == "M_2reshape_shape" and ir.get_const(node.input[1]).tolist() == one[2:]
        assert "M_reshape" not in tab
    else:
        assert (node.op_type, node.name, list(node.output)) == ("Conv", "M_conv", ["Mwhere_conv_out"])
        assert node.input[1] == "M_mul_weight" and ir.get_const("M_mul_weight").shape == (full[1], 1, 1, 1)
        assert ir.get_attr(node, "kernel_shape") == [1, 1]
        assert tab["Mwhere_conv_out"] == tab["ab"[pos]]


def test_channel_form_takes_floats_only():
    ir = mul_ir([1, 8, 8, 8], [1, 1, 8, 8], np.int32, do_quantization=True)
    assert_refused(ir, PIXEL, [ir.node[0]])
    ir = mul_ir([1, 8, 8, 8], [1, 1, 8, 8], np.float16, do_quantization=True)
    rm, add = apply_and_compare(ir, PIXEL, [ir.node[0]], atol=1e-3)
    assert ir.get_const(add[0].input[1]).dtype == np.float16


def test_taken_names_are_left_intact():
    ir = make_ir({"a": [1, 8, 64, 64], "b": [1, 1, 64, 64]},
                 [("Relu", ["b"], ["M_mul_weight"], {}, "r"), ("Mul", ["a", "M_mul_weight"], ["y"], {}, "M")], ["y"])
    rm, add = apply_and_compare(ir, PIXEL, [ir.node[1]])
    assert add[0].input[1] != "M_mul_weight" and "M_mul_weight" not in ir.consts
    ir = make_ir({"a": [1, 8, 4, 4], "b": [1, 1, 4, 4]},
                 [("Relu", ["b"], ["M_reshape"], {}, "r"), ("Mul", ["a", "M_reshape"], ["y"], {}, "M")], ["y"])
    rm, add = apply_and_compare(ir, PIXEL, [ir.node[1]])
    assert add[0].output[0] != "M_reshape" and add[0].input[0] == "M_reshape"


def test_a_zero_size_map_needs_allowzero():
    ir = mul_ir([1, 8, 0, 4], [1, 1, 0, 4])
    assert_refused(ir, PIXEL, [ir.node[0]])
    ir = mul_ir([1, 8, 0, 4], [1, 1, 0, 4], opset=14)
    rm, add = apply_and_compare(ir, PIXEL, [ir.node[0]])
    assert ir.get_attr(add[0], "allowzero") == 1


@pytest.mark.parametrize("a,b", [([1, 8, 4, 4], [1, 8, 4, 4]), ([1, 4, 4, 4], [1, 8, 4, 4]),
                                 ([2, 8, 4, 4], [2, 1, 4, 4]), ([8, 4, 4], [1, 4, 4]), ([1, 8, 4, 4, 1], [1, 1, 4, 4, 1])])
def test_pixel_channel_refusals(a, b):
    ir = mul_ir(a, b)
    assert_refused(ir, PIXEL, [ir.node[0]])
