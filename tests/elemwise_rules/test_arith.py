"""Single-operator rewrites: Neg, Reciprocal, Sub by a constant, Sum, Expand and Div by a constant."""
import numpy as np
import pytest

import vexa.api.rules.elemwise as ew
from conftest import apply_and_compare, assert_refused, make_ir


def unary_ir(op, shape, dtype=np.float32, opset=13):
    return make_ir({"x": (shape, dtype)}, [(op, ["x"], ["y"], {}, "n")], ["y"], opset=opset)


def const_of(ir, node, pos):
    return ir.get_const(node.input[pos])


# ---- Neg and Reciprocal ---------------------------------------------------------------

@pytest.mark.parametrize("dtype,opset", [(np.float32, 13), (np.float16, 13), (np.int64, 13), (np.int8, 14)])
def test_neg_becomes_mul_by_minus_one_of_the_input_type(dtype, opset):
    ir = unary_ir("Neg", [2, 3, 4], dtype, opset)
    neg = ir.node[0]
    rm, add = apply_and_compare(ir, ew._p_convert_neg_to_mul, [neg])
    assert rm == [neg] and [n.op_type for n in add] == ["Mul"]
    mul = add[0]
    assert mul.name == "n" and list(mul.input)[0] == "x" and list(mul.output) == ["y"]
    c = const_of(ir, mul, 1)
    assert c.shape == () and c.dtype == np.dtype(dtype) and c == -1


@pytest.mark.parametrize("dtype,dividend", [(np.float32, np.float32), (np.float16, np.float16),
                                            (np.float64, np.float64)])
def test_reciprocal_becomes_div_of_one(dtype, dividend):
    ir = unary_ir("Reciprocal", [1, 8, 3], dtype)
    nodes = [ir.node[0]]
    rm, add = apply_and_compare(ir, ew._p_convert_reciprocal_to_div, nodes, atol=1e-3)
    assert rm is nodes and [n.op_type for n in add] == ["Div"]
    div = add[0]
    assert div.name == "n" and div.input[1] == "x" and list(div.output) == ["y"]
    one = const_of(ir, div, 0)
    assert one.shape == () and one.dtype == np.dtype(dividend) and one == 1


def test_reciprocal_of_an_untyped_tensor_divides_a_float32_one():
    ir = unary_ir("Reciprocal", [4])
    del ir.dtypes["x"]
    rm, add = ew._p_convert_reciprocal_to_div(ir, [ir.node[0]])
    assert ir.get_const(add[0].input[0]).dtype == np.float32


# ---- Sub by a constant, Sum ------------------------------------------------------------

def test_sub_by_a_constant_adds_its_negation():
    c = np.array([[1.5], [-2.0]], np.float32)
    ir = make_ir({"x": [3, 2, 4]}, [("Sub", ["x", "c"], ["y"], {}, "S")], ["y"], consts={"c": c})
    sub = ir.node[0]
    rm, add = apply_and_compare(ir, ew._p_convert_sub_to_add, [sub])
    assert rm == [sub] and len(add) == 1
    a = add[0]
    assert (a.op_type, a.name, a.input[0], list(a.output)) == ("Add", "S_2add", "x", ["y"])
    np.testing.assert_array_equal(ir.get_const(a.input[1]), -c)
    assert ir.get_const("c").tolist() == c.tolist()


@pytest.mark.parametrize("n", [2, 3, 4])
def test_sum_becomes_a_left_fold_of_adds(n):
    ins = {"x%d" % k: [2, 3] if k % 2 else [3] for k in range(n)}
    ir = make_ir(ins, [("Sum", list(ins), ["y"], {}, "S")], ["y"])
    s = ir.node[0]
    rm, add = apply_and_compare(ir, ew._p_convert_sum_to_add, [s])
    assert rm == [s] and [a.op_type for a in add] == ["Add"] * (n - 1)
    assert [a.name for a in add] == ["S_2add%d" % k for k in range(1, n)]
    assert list(add[0].input) == ["x0", "x1"]
    for k in range(1, n - 1):
        assert list(add[k].input) == [add[k - 1].output[0], "x%d" % (k + 1)]
    assert list(add[-1].output) == ["y"]


def test_names_already_taken_give_fresh_ones():
    # a tensor named like the first Add: the Add takes another name and the graph computes the same
    ir = make_ir({"a": [4], "b": [4], "c": [4]},
                 [("Relu", ["a"], ["S_2add1"], {}, "r"), ("Sum", ["S_2add1", "b", "c"], ["y"], {}, "S")], ["y"])
    rm, add = apply_and_compare(ir, ew._p_convert_sum_to_add, [ir.node[1]])
    assert add[0].name != "S_2add1" and add[1].name == "S_2add2"
    assert ir.node[0].output[0] == "S_2add1" and list(add[0].input) == ["S_2add1", "b"]


# ---- Expand and Div ----------------------------------------------------------------------

@pytest.mark.parametrize("x_shape,target,dtype", [([1, 3, 1, 1], [1, 3, 4, 4], np.float32),
                                                  ([3, 1], [2, 1, 4], np.float16),
                                                  ([1, 5], [5], np.int32)])
def test_expand_becomes_mul_by_ones(x_shape, target, dtype):
    ir = make_ir({"x": (x_shape, dtype)}, [("Expand", ["x", "s"], ["y"], {}, "E")], ["y"],
                 consts={"s": np.array(target, np.int64)})
    ex = ir.node[0]
    rm, add = apply_and_compare(ir, ew._p_convert_expand_to_mul, [ex])
    assert rm == [ex] and [(a.op_type, a.name, list(a.output)) for a in add] == [("Mul", "E", ["y"])]
    ones = const_of(ir, add[0], 1)
    assert ones.shape == tuple(target) and ones.dtype == np.dtype(dtype) and (ones == 1).all()


@pytest.mark.parametrize("divisor", [np.array([2.0, 4.0], np.float32), np.array([[0.5], [-3.0], [0.25]], np.float16),
                                     np.float32(8.0), np.array([0.0, -0.0], np.float32),
                                     np.array([0.0, -0.0], np.float16), np.array([2e-5, 65504.0], np.float16)])
def test_div_by_a_constant_multiplies_by_its_reciprocal(divisor):
    ir = make_ir({"x": ([2, 3, 2], divisor.dtype.type)}, [("Div", ["x", "d"], ["y"], {}, "div_7")], ["y"],
                 consts={"d": divisor})
    div = ir.node[0]
    with np.errstate(divide="ignore", invalid="ignore"):
        # float16: the reciprocal and the product each round once
        rtol = 5e-3 if divisor.dtype == np.float16 else 1e-4
        rm, add = apply_and_compare(ir, ew._p_convert_div_to_mul, [div], atol=1e-3, rtol=rtol)
    assert rm == [div] and [(a.op_type, a.name, list(a.output)) for a in add] == [("Mul", "div_7_2mul", ["y"])]
    m = const_of(ir, add[0], 1)
    assert m.dtype == divisor.dtype and m.shape == np.shape(divisor)
    with np.errstate(divide="ignore"):
        np.testing.assert_array_equal(m, (1 / divisor).astype(divisor.dtype))


# ---- refusals -------------------------------------------------------------------------------

def sub_ir(a_const, b_const, op="Sub"):
    ins, consts = {}, {}
    for name, is_const in (("a", a_const), ("b", b_const)):
        if is_const:
            consts[name] = np.ones([2, 3], np.float32)
        else:
            ins[name] = [2, 3]
    return make_ir(ins, [(op, ["a", "b"], ["y"])], ["y"], consts=consts)


def untyped(ir, name="x"):
    del ir.dtypes[name]
    return ir


def refusal_cases():
    yield "sub const-feature", sub_ir(True, False), ew._p_convert_sub_to_add
    yield "sub const-const", sub_ir(True, True), ew._p_convert_sub_to_add
    yield "sub feature-feature", sub_ir(False, False), ew._p_convert_sub_to_add
    yield "div const-feature", sub_ir(True, False, "Div"), ew._p_convert_div_to_mul
    yield "div const-const", sub_ir(True, True, "Div"), ew._p_convert_div_to_mul
    yield "div feature-feature", sub_ir(False, False, "Div"), ew._p_convert_div_to_mul
    for dtype in (np.int64, np.uint8):
        ir = make_ir({"x": ([4], dtype)}, [("Div", ["x", "d"], ["y"])], ["y"], consts={"d": np.array([2], dtype)})
        yield "div by %s" % np.dtype(dtype), ir, ew._p_convert_div_to_mul
    # 1 / c overflows in c's type: the product would read inf where the quotient is finite
    for label, d in (("float16 1e-5", np.array([2.0, 1e-5], np.float16)),
                     ("float16 -1.4e-5", np.float16(-1.4e-5)),
                     ("float32 subnormal", np.array([1e-39, 0.0], np.float32)),
                     ("float64 subnormal", np.float64(5e-324))):
        ir = make_ir({"x": ([2, 2], d.dtype.type)}, [("Div", ["x", "d"], ["y"])], ["y"], consts={"d": d})
        yield "div by %s" % label, ir, ew._p_convert_div_to_mul
    yield "sum of one", make_ir({"x": [4]}, [("Sum", ["x"], ["y"])], ["y"]), ew._p_convert_sum_to_add
    yield "neg untyped", untyped(unary_ir("Neg", [4])), ew._p_convert_neg_to_mul
    # Mul takes 8- and 16-bit integers only from opset 14
    yield "neg int8 opset 13", unary_ir("Neg", [4], np.int8), ew._p_convert_neg_to_mul
    ir = make_ir({"x": [1, 3, 1, 1], "s": ([4], np.int64)}, [("Expand", ["x", "s"], ["y"])], ["y"])
    yield "expand computed shape", ir, ew._p_convert_expand_to_mul

    def expand(dtype=np.float32, target=(1, 3, 4, 4), opset=13):
        return make_ir({"x": ([1, 3, 1, 1], dtype)}, [("Expand", ["x", "s"], ["y"])], ["y"],
                       consts={"s": np.array(target, np.int64)}, opset=opset)
    yield "expand untyped", untyped(expand()), ew._p_convert_expand_to_mul
    yield "expand bool", expand(np.bool_, opset=14), ew._p_convert_expand_to_mul
    yield "expand uint8 opset 13", expand(np.uint8), ew._p_convert_expand_to_mul
    yield "expand negative size", expand(target=(1, 3, -1, 4)), ew._p_convert_expand_to_mul


CASES = list(refusal_cases())


@pytest.mark.parametrize("ir,rule", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusals_leave_the_graph_alone(ir, rule):
    assert_refused(ir, rule, [ir.node[0]], {"y": {"scale": [1.0]}})


def test_a_rule_handed_no_node_refuses():
    ir = unary_ir("Neg", [4])
    assert ew._p_convert_neg_to_mul(ir, []) == ([], [])
