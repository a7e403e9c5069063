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


# ---- Add and Mul folded into a BatchNormalization --------------------------------------------

FOLD = ew._p_fuse_add_into_bn


def bn_ir(op, const, c=4, x_shape=None, mean=None, var=None, computed=(), extra=(), outputs=("y",), inputs=None):
    """x -> BatchNormalization(scale s, bias b, mean, var) -> t -> op(t, k) -> y; `computed` names parameters fed as inputs."""
    rng = np.random.default_rng(3)
    x_shape = x_shape or [2, c, 3, 3]
    params = {"s": rng.uniform(0.5, 2, c).astype(np.float32), "b": rng.standard_normal(c).astype(np.float32),
              "mean": np.zeros(c, np.float32) if mean is None else np.asarray(mean, np.float32),
              "var": np.ones(c, np.float32) if var is None else np.asarray(var, np.float32)}
    ins = {"x": x_shape, **(inputs or {})}
    consts = {"k": np.asarray(const, np.float32)}
    for name, v in params.items():
        if name in computed:
            ins[name] = [c]
        else:
            consts[name] = v
    nodes = [("BatchNormalization", ["x", "s", "b", "mean", "var"], ["t"], {}, "bn"),
             (op, ["t", "k"], ["y"], {}, "op")] + list(extra)
    return make_ir(ins, nodes, list(outputs), consts=consts)


def channel4(shape):
    return np.arange(1, 5, dtype=np.float32).reshape(shape) * 0.75


@pytest.mark.parametrize("op,const", [
    ("Add", 0.5), ("Add", channel4([1, 4, 1, 1])), ("Mul", channel4([1, 4, 1, 1])), ("Mul", channel4([4, 1, 1])),
    ("Mul", np.full([1, 1, 1, 1], 3.0)), ("Add", np.full([1, 1, 1], -2.0)),
])
def test_add_and_mul_fold_into_the_normalization(op, const):
    ir = bn_ir(op, const)
    bn, node = ir.node
    s, b = ir.get_const("s").copy(), ir.get_const("b").copy()
    rm, add = apply_and_compare(ir, FOLD, [bn, node])
    assert rm == [node] and add == [] and list(bn.output) == ["y"]
    k = np.asarray(const, np.float32).reshape(-1)
    if op == "Add":
        np.testing.assert_allclose(ir.get_const("b"), b + k)
        np.testing.assert_array_equal(ir.get_const("s"), s)
    else:
        np.testing.assert_allclose(ir.get_const("s"), s * k)
        np.testing.assert_allclose(ir.get_const("b"), b * k)
    assert {ir.get_const(n).dtype for n in ("s", "b")} == {np.dtype(np.float32)}


def test_one_channel_takes_a_single_value_of_any_shape():
    ir = bn_ir("Mul", np.full([1, 1, 1], 2.0), c=1)
    apply_and_compare(ir, FOLD, list(ir.node))


def test_an_add_folds_beside_a_computed_scale_while_a_mul_does_not():
    ir = bn_ir("Add", channel4([1, 4, 1, 1]), computed=("s",))
    apply_and_compare(ir, FOLD, list(ir.node))
    ir = bn_ir("Mul", channel4([1, 4, 1, 1]), computed=("s",))
    assert_refused(ir, FOLD, list(ir.node))


def fold_refusals():
    for shape in ([4], [1, 4], [1, 1, 1, 4]):
        yield "constant %s" % shape, bn_ir("Mul", channel4(shape))
    yield "nonzero mean", bn_ir("Add", 0.5, mean=[0, 0, 0.1, 0])
    yield "variance 0.99", bn_ir("Add", 0.5, var=[1, 0.99, 1, 1])
    yield "computed mean", bn_ir("Add", 0.5, computed=("mean",))
    yield "computed bias", bn_ir("Add", 0.5, computed=("b",))
    # the output is read by another node, or is a graph output
    yield "second reader", bn_ir("Add", 0.5, extra=[("Relu", ["t"], ["r"], {}, "relu")], outputs=("y", "r"))
    yield "graph output", bn_ir("Add", 0.5, outputs=("y", "t"))
    # [C,1,1] against a 3-D output meets the batch axis; a single value of rank 4 widens a 3-D output
    yield "[C,1,1] on 3-D", bn_ir("Mul", channel4([4, 1, 1]), x_shape=[4, 4, 5])
    yield "[1,1,1,1] on 3-D", bn_ir("Add", np.full([1, 1, 1, 1], 2.0), x_shape=[2, 4, 5])
    yield "[1,C,1,1] on 5-D", bn_ir("Add", channel4([1, 4, 1, 1]), x_shape=[1, 4, 2, 2, 2])


FOLD_REFUSALS = list(fold_refusals())


@pytest.mark.parametrize("ir", [c[1] for c in FOLD_REFUSALS], ids=[c[0] for c in FOLD_REFUSALS])
def test_fold_refusals(ir):
    assert_refused(ir, FOLD, list(ir.node[:2]), {"b": {"scale": [1.0]}})


def test_shared_parameters_are_written_under_fresh_names():
    # the scale and bias constants are read by a second normalization, which keeps computing with them
    ir = bn_ir("Mul", channel4([1, 4, 1, 1]),
               extra=[("BatchNormalization", ["z", "s", "b", "mean", "var"], ["w"], {}, "bn2")],
               outputs=("y", "w"), inputs={"z": [1, 4, 2, 2]})
    bn, node, bn2 = ir.node
    s, b = ir.get_const("s").copy(), ir.get_const("b").copy()
    tab = {"s": {"scale": [0.5]}}
    apply_and_compare(ir, FOLD, [bn, node], quant_tab=tab)
    assert bn.input[1] not in ("s", "b") and bn.input[2] not in ("s", "b")
    assert list(bn2.input[1:3]) == ["s", "b"]
    np.testing.assert_array_equal(ir.get_const("s"), s)
    np.testing.assert_array_equal(ir.get_const("b"), b)
    assert tab[bn.input[1]] == tab["s"]


def test_one_tensor_as_scale_and_bias():
    c = 4
    ir = make_ir({"x": [1, c, 2, 2]}, [("BatchNormalization", ["x", "p", "p", "m", "v"], ["t"], {}, "bn"),
                                       ("Mul", ["t", "k"], ["y"], {}, "op")], ["y"],
                 consts={"p": np.full(c, 1.5, np.float32), "m": np.zeros(c, np.float32), "v": np.ones(c, np.float32),
                         "k": channel4([1, 4, 1, 1])})
    apply_and_compare(ir, FOLD, list(ir.node))
