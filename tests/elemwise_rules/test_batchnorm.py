"""Per-channel scale and shift as BatchNormalization: a constant Mul followed by a constant Add."""
import numpy as np
import pytest

import vexa.api.rules.elemwise as ew
from conftest import apply_and_compare, assert_refused, make_ir

MUL_ADD = ew._p_replace_mul_add_by_bn


def mul_add_ir(x_shape, m, a, dtype=np.float32, mul_const_first=False, add_const_first=False):
    m, a = np.asarray(m), np.asarray(a)
    mul_in = ["m", "x"] if mul_const_first else ["x", "m"]
    add_in = ["a", "t"] if add_const_first else ["t", "a"]
    return make_ir({"x": (x_shape, dtype)},
                   [("Mul", mul_in, ["t"], {}, "mul"), ("Add", add_in, ["y"], {}, "add")], ["y"],
                   consts={"m": m, "a": a})


def channel(shape, seed=1, dtype=np.float32):
    return np.random.default_rng(seed).uniform(0.5, 2.0, shape).astype(dtype)


@pytest.mark.parametrize("x_shape,m,a,dtype", [
    ([1, 8, 16, 16], channel([1, 8, 1, 1]), channel([1, 8, 1, 1], 2), np.float32),
    ([2, 8, 5, 5], channel([8, 1, 1]), channel([8, 1, 1], 2), np.float32),
    ([1, 8, 4, 4], np.float32(1.5), channel([1, 8, 1, 1], 2), np.float32),
    ([1, 8, 4, 4], channel([1, 8, 1, 1]), np.array([0.25], np.float32), np.float32),
    ([1, 8, 32], np.array([3.0], np.float32), np.float32(-1.0), np.float32),
    ([2, 4, 3, 2, 2], np.float64(2.0), np.array([[1.0]]), np.float64),
    ([1, 8, 6, 6], channel([1, 8, 1, 1], dtype=np.float16), channel([1, 8, 1, 1], 2, np.float16), np.float16),
])
def test_mul_add_becomes_one_batchnorm(x_shape, m, a, dtype):
    ir = mul_add_ir(x_shape, m, a, dtype)
    mul, add = ir.node
    c = x_shape[1]
    rm, new = apply_and_compare(ir, MUL_ADD, [mul, add], atol=1e-2 if dtype == np.float16 else 1e-5)
    assert rm == [mul, add] and [n.op_type for n in new] == ["BatchNormalization"]
    bn = new[0]
    assert bn.name == "mul_2bn" and list(bn.output) == ["y"] and bn.input[0] == "x"
    scale, bias, mean, var = (ir.get_const(i) for i in bn.input[1:])
    np.testing.assert_array_equal(scale, np.broadcast_to(np.asarray(m).reshape(-1), [c]))
    np.testing.assert_array_equal(bias, np.broadcast_to(np.asarray(a).reshape(-1), [c]))
    assert mean.tolist() == [0] * c and var.tolist() == [1] * c
    assert {v.dtype for v in (scale, bias, mean, var)} == {np.dtype(dtype)}
    assert (ir.get_attr(bn, "epsilon"), ir.get_attr(bn, "momentum")) == (0.0, 1.0)


def refusals():
    c8 = channel([1, 8, 1, 1])
    yield "shapes differ", mul_add_ir([1, 8, 4, 4], c8, channel([8, 1, 1]))
    yield "per width", mul_add_ir([1, 8, 4, 16], channel([1, 1, 1, 16]), channel([1, 1, 1, 16]))
    yield "not per channel", mul_add_ir([1, 8, 2, 4], channel([1, 8, 2, 1]), channel([1, 8, 2, 1]))
    yield "other channel count", mul_add_ir([1, 8, 4, 4], channel([1, 4, 1, 1]), channel([1, 4, 1, 1]))
    yield "mul by ones", mul_add_ir([1, 8, 4, 4], np.ones([1, 8, 1, 1], np.float32), c8)
    yield "add of zeros", mul_add_ir([1, 8, 4, 4], c8, np.zeros([1, 8, 1, 1], np.float32))
    yield "integers", mul_add_ir([1, 8, 4, 4], np.full([1, 8, 1, 1], 2), np.full([1, 8, 1, 1], 3), np.int64)
    yield "types differ", mul_add_ir([1, 8, 4, 4], np.float32(2.0), np.float16(1.0))
    yield "mul constant first", mul_add_ir([1, 8, 4, 4], c8, c8, mul_const_first=True)
    yield "add constant first", mul_add_ir([1, 8, 4, 4], c8, c8, add_const_first=True)
    yield "rank 2", mul_add_ir([4, 8], np.float32(2.0), np.float32(1.0))
    ir = mul_add_ir([1, 8, 4, 4], c8, c8)
    del ir.shapes["x"]
    yield "unknown shape", ir
    # a per-channel constant on three dimensions meets axis 2 or the batch axis, not the channel
    yield "[1,C,1,1] on 3-D", mul_add_ir([1, 8, 32], c8, c8)
    yield "[C,1,1] on 3-D", mul_add_ir([8, 8, 32], channel([8, 1, 1]), channel([8, 1, 1]))
    # a single value of more dimensions than x widens the output
    yield "single value of rank 4 on 3-D", mul_add_ir([1, 8, 32], np.full([1, 1, 1, 1], 2.0, np.float32),
                                                      np.float32(1.0))


REFUSALS = list(refusals())


@pytest.mark.parametrize("ir", [c[1] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_mul_add_refusals(ir):
    assert_refused(ir, MUL_ADD, list(ir.node))
