"""A MatMul by a constant vector: B becomes a column and a Reshape drops the extra axis."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import apply_and_compare, assert_refused, make_ir
from vexa.api.model_check import full_check

rule = mm._p_convert_matmul_to_matmul_reshape


def vec_ir(a=(4, 8), b=(8,), b_const=True, opset=13, b_value=None):
    consts = {"b": np.arange(np.prod(b), dtype=np.float32).reshape(b) if b_value is None else b_value} \
        if b_const else {}
    inputs = {"a": list(a)} if b_const else {"a": list(a), "b": list(b)}
    return make_ir(inputs, [("MatMul", ["a", "b"], ["y"], {}, "mm")], ["y"], consts=consts, opset=opset)


def test_constant_vector_becomes_a_column():
    ir = vec_ir()
    m = ir.node[0]
    rm, add = apply_and_compare(ir, rule, [m])
    assert rm == [] and [n.op_type for n in add] == ["Reshape"]
    rs = add[0]
    assert list(rs.output) == ["y"] and m.input[1] == "b" and m.output[0] == rs.input[0] != "y"
    assert ir.get_const("b").shape == (8, 1) and ir.get_const(rs.input[1]).tolist() == [4]
    assert ir.get_shape(m.output[0]) == [4, 1]
    full_check(ir.to_model())


@pytest.mark.parametrize("opset", [13, 14])
def test_zero_rows_stay_a_product(opset):
    ir = vec_ir(a=(0, 8), opset=opset)
    assert_refused(ir, rule, [ir.node[0]])


def test_shared_vector_gets_a_column_of_its_own():
    ir = make_ir({"a": [4, 8], "c": [3, 8]},
                 [("MatMul", ["a", "b"], ["y"], {}, "mm"), ("MatMul", ["c", "b"], ["z"], {}, "mm2")], ["y", "z"],
                 consts={"b": np.linspace(-1, 1, 8, dtype=np.float32)})
    m = ir.node[0]
    apply_and_compare(ir, rule, [m])
    assert m.input[1] != "b" and ir.get_const(m.input[1]).shape == (8, 1)
    assert ir.get_const("b").shape == (8,)
    m2 = next(n for n in ir.node if n.name == "mm2")
    apply_and_compare(ir, rule, [m2])    # the second reader, now alone, keeps the name
    assert m2.input[1] == "b" and ir.get_const("b").shape == (8, 1)
    full_check(ir.to_model())


@pytest.mark.parametrize("case", [
    dict(b_const=False),                          # a feature map
    dict(a=(2, 4, 8)),                            # A of three dimensions
    dict(a=(8,)),                                 # a dot product of two vectors
    dict(b=(8, 1)),                               # B two-dimensional
    dict(drop="a"), dict(drop="b"), dict(drop="y"),
    dict(empty="y"),
    # the constant does not hold what its recorded shape says
    dict(b_value=np.ones(6, np.float32)),
])
def test_refusals(case):
    drop, empty = case.pop("drop", None), case.pop("empty", None)
    ir = vec_ir(**case)
    if drop:
        ir.shapes.pop(drop)
    if empty:
        ir.shapes[empty] = []
    if "b_value" in case:
        ir.shapes["b"] = [8]
    assert_refused(ir, rule, [ir.node[0]])
