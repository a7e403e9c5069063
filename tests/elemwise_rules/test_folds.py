"""Constant folds of two Add or Mul operators, and all-equal constants shrunk to one element."""
import numpy as np
import pytest

import vexa.api.rules.elemwise as ew
from conftest import apply_and_compare, assert_refused, make_ir

FUSE = ew._p_fuse_two_elemwise
SHRINK = ew._p_shrink_elemwise_op_const


def chain_ir(op, c0, c1, x_shape=(1, 4, 3, 3), second_const_first=False, extra=(), outputs=("y",), inputs=None):
    second = ["c1", "t"] if second_const_first else ["t", "c1"]
    nodes = [(op, ["x", "c0"], ["t"], {}, "first"), (op, second, ["y"], {}, "second")] + list(extra)
    ins = {"x": list(x_shape), **(inputs or {})}
    return make_ir(ins, nodes, list(outputs), consts={"c0": np.asarray(c0), "c1": np.asarray(c1)})


# ---- two folds ------------------------------------------------------------------------------

@pytest.mark.parametrize("op,c0,c1,folded", [
    ("Add", np.float32(2), np.float32(3), np.float32(5)),
    ("Mul", np.arange(1, 5, dtype=np.float32).reshape(1, 4, 1, 1), np.float32(0.5),
     np.arange(1, 5, dtype=np.float32).reshape(1, 4, 1, 1) * 0.5),
    ("Add", np.float32(65000), np.float32(504), np.float32(65504)),      # the float16 bound itself folds
    ("Add", np.float32(-65000), np.float32(-504), np.float32(-65504)),
])
@pytest.mark.parametrize("const_first", [False, True])
def test_two_constants_fold_into_the_second(op, c0, c1, folded, const_first):
    ir = chain_ir(op, c0, c1, second_const_first=const_first)
    first, second = ir.node
    rm, add = apply_and_compare(ir, FUSE, [first, second])
    assert rm == [first] and add == []
    c_pos, v_pos = (0, 1) if const_first else (1, 0)
    assert second.input[c_pos] == "c1" and second.input[v_pos] == "x"
    np.testing.assert_array_equal(ir.get_const("c1"), folded)


@pytest.mark.parametrize("op,c0,c1", [("Mul", 300.0, 300.0), ("Add", -65000.0, -505.0), ("Add", 65504.0, 1.0)])
def test_folds_beyond_the_float16_range_are_refused(op, c0, c1):
    ir = chain_ir(op, np.float32(c0), np.float32(c1))
    assert_refused(ir, FUSE, list(ir.node))


def test_an_operator_other_than_add_or_mul_logs_an_error(log_records):
    ir = chain_ir("Sub", np.float32(1), np.float32(2))
    assert_refused(ir, FUSE, list(ir.node))
    assert log_records == [("e", "Not support Sub!")]


def test_a_first_operator_without_a_constant_is_refused():
    ir = make_ir({"x": [4], "z": [4]}, [("Add", ["x", "z"], ["t"]), ("Add", ["t", "c1"], ["y"])], ["y"],
                 consts={"c1": np.float32(1)})
    assert_refused(ir, FUSE, list(ir.node))


# ---- shrinking ----------------------------------------------------------------------------------

@pytest.mark.parametrize("op,x_shape,const,dtype", [
    ("Add", [1, 32, 8, 8], np.full([1, 32, 1, 1], 0.5, np.float32), np.float32),
    ("Mul", [2, 3], np.full([2, 3], 7, np.int64), np.int64),
    ("Mul", [2, 8], np.array([-0.0, 0.0, 0.0, -0.0, 0.0, 0.0, 0.0, 0.0], np.float32), np.float32),
])
def test_all_equal_constants_shrink_to_one_element(op, x_shape, const, dtype):
    ir = make_ir({"x": (x_shape, dtype)}, [(op, ["x", "c"], ["y"], {}, "n")], ["y"], consts={"c": const})
    node = ir.node[0]
    rm, add = apply_and_compare(ir, SHRINK, [node])
    assert rm == [node] and len(add) == 1 and add[0] is not node
    assert add[0].SerializeToString() == node.SerializeToString()
    c = ir.get_const("c")
    assert c.shape == (1,) * const.ndim and c.dtype == const.dtype
    assert c.reshape(-1)[0] == const.reshape(-1)[0]
    assert np.signbit(c.reshape(-1)[0]) == np.signbit(const.reshape(-1)[0])


@pytest.mark.parametrize("x_shape,const", [
    ([1, 1, 8, 8], np.full([1, 32, 8, 8], 0.5, np.float32)),       # the feature is narrower than the output
    ([1, 32, 8, 8], np.full([1, 1, 1, 1], 0.5, np.float32)),       # one element already
    ([1, 32, 8, 8], np.float32(2)),
    ([2, 3], np.array([1, 1, 2], np.float32)),
    ([2, 3], np.full([3], np.nan, np.float32)),
])
def test_shrinking_refusals(x_shape, const):
    ir = make_ir({"x": x_shape}, [("Mul", ["x", "c"], ["y"])], ["y"], consts={"c": const})
    assert_refused(ir, SHRINK, [ir.node[0]])


def test_shrinking_needs_a_constant():
    ir = make_ir({"x": [2, 3], "z": [2, 3]}, [("Mul", ["x", "z"], ["y"])], ["y"])
    assert_refused(ir, SHRINK, [ir.node[0]])


# ---- shared tensors stay as they were ----------------------------------------------------------------

def test_a_first_output_read_elsewhere_is_not_folded():
    ir = chain_ir("Add", np.float32(2), np.float32(3), extra=[("Relu", ["t"], ["r"], {}, "relu")],
                  outputs=("y", "r"))
    assert_refused(ir, FUSE, list(ir.node[:2]))
    ir = chain_ir("Add", np.float32(2), np.float32(3), outputs=("y", "t"))
    assert_refused(ir, FUSE, list(ir.node))


def test_a_shared_second_constant_is_folded_under_a_fresh_name():
    tab = {"c1": {"scale": [0.1]}}
    ir = chain_ir("Mul", np.float32(2), np.float32(3), extra=[("Mul", ["z", "c1"], ["w"], {}, "other")],
                  outputs=("y", "w"), inputs={"z": [3]})
    first, second, other = ir.node
    apply_and_compare(ir, FUSE, [first, second], quant_tab=tab)
    assert second.input[1] != "c1" and float(ir.get_const(second.input[1])) == 6.0
    assert float(ir.get_const("c1")) == 3.0 and other.input[1] == "c1"
    assert tab[second.input[1]] == tab["c1"]


def test_a_shared_constant_is_shrunk_into_a_fresh_one():
    c = np.full([1, 4, 1, 1], 0.5, np.float32)
    ir = make_ir({"x": [1, 4, 2, 2], "z": [1, 4, 1, 1]},
                 [("Add", ["x", "c"], ["y"], {}, "n"), ("Mul", ["z", "c"], ["w"], {}, "other")], ["y", "w"],
                 consts={"c": c})
    node, other = ir.node
    rm, add = apply_and_compare(ir, SHRINK, [node])
    assert add[0].input[1] != "c" and ir.get_const(add[0].input[1]).shape == (1, 1, 1, 1)
    assert ir.get_const("c").shape == (1, 4, 1, 1) and other.input[1] == "c"
