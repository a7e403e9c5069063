import numpy as np
import pytest

from conftest import evaluate, make_ir
from extop_util import close, infer, node_ir, shape_infer


def product_ref(A, B):
    """sum_t A[b, t, 0, i] * B[b, t, 0, j], a batch of 1 repeated."""
    a, b = A[:, :, 0, :], B[:, :, 0, :]
    batch = max(a.shape[0], b.shape[0])
    a = np.broadcast_to(a, (batch,) + a.shape[1:])
    b = np.broadcast_to(b, (batch,) + b.shape[1:])
    return np.einsum("bkm,bkn->bmn", a, b)[:, :, None, :]


def node(c_type=None, n_in=2, shape_a=(1, 1, 1, 1), shape_b=(1, 1, 1, 1)):
    ins = {"a": list(shape_a), "b": list(shape_b)}
    if n_in == 3:
        ins["c"] = [1]
    attrs = {} if c_type is None else {"c_type": c_type}
    return node_ir("Trazzek", ins, **attrs)


CASES = [
    # A shape, B shape, C shape or None, c_type, dtypes (A, B, C)
    ([1, 3, 1, 2], [4, 3, 1, 5], None, None, (np.float32, np.float32)),
    ([4, 3, 1, 2], [1, 3, 1, 5], None, None, (np.float32, np.float32)),
    ([16, 64, 1, 64], [16, 64, 1, 64], None, None, (np.float32, np.float32)),
    ([3, 1, 1, 7], [3, 1, 1, 9], None, None, (np.float64, np.float64)),  # k = 1: outer products
    ([2, 37, 1, 19], [2, 37, 1, 23], None, "add", (np.float16, np.float32)),
    ([1, 200, 1, 70], [2, 200, 1, 33], None, None, (np.float32, np.float64)),
    ([2, 5, 1, 4], [2, 5, 1, 6], [1, 4, 1, 1], "mul", (np.float32, np.float32, np.float32)),
    ([2, 5, 1, 4], [2, 5, 1, 6], [1, 4, 1, 6], "add", (np.float32, np.float32, np.float64)),
    ([1, 5, 1, 4], [1, 5, 1, 6], [2, 4, 1, 6], "add", (np.float32, np.float32, np.float32)),
    ([2, 6, 1, 3], [2, 6, 1, 3], None, None, (np.float16, np.float16)),
    ([2, 6, 1, 3], [2, 6, 1, 3], [3], "mul", (np.int32, np.int32, np.int32)),
    # zero-size operands: no rows, no columns, nothing contracted
    ([2, 5, 1, 0], [2, 5, 1, 3], None, None, (np.float32, np.float32)),
    ([1, 0, 1, 4], [3, 0, 1, 2], None, None, (np.float32, np.float32)),
    ([2, 5, 1, 4], [1, 5, 1, 0], None, None, (np.float32, np.float32)),
]


@pytest.mark.parametrize("sa,sb,sc,c_type,dtypes", CASES)
def test_product_matches_the_formula(rng, sa, sb, sc, c_type, dtypes):
    A = (rng.standard_normal(sa) * 3).astype(dtypes[0])
    B = (rng.standard_normal(sb) * 3).astype(dtypes[1])
    inputs = [A, B]
    want = product_ref(A, B)
    if sc is not None:
        C = (rng.standard_normal(sc) * 3).astype(dtypes[2])
        inputs.append(C)
        want = want + C if c_type == "add" else want * C
    saved = [x.copy() for x in inputs]
    ir, n = node(c_type, len(inputs), sa, sb)
    tol = 1e-2 if np.float16 in dtypes else 1e-4
    close(infer("Trazzek", ir, n, inputs), want, rtol=tol, atol=tol)
    assert all(np.array_equal(x, s) for x, s in zip(inputs, saved))
    # shape inference: A's batch unless it is 1, A's dtype, C ignored
    batch = sa[0] if sa[0] != 1 else sb[0]
    shapes = [list(sa), list(sb)] + ([list(sc)] if sc else [])
    in_dtypes = [np.dtype(d) for d in dtypes]
    assert shape_infer("Trazzek", ir, n, shapes, in_dtypes) == ([[batch, sa[3], 1, sb[3]]], in_dtypes[:1])


def test_transposed_and_strided_operands_are_read_as_their_values(rng):
    A = rng.standard_normal((2, 1, 8, 6)).astype(np.float32).transpose(0, 2, 1, 3)  # [2, 8, 1, 6], not contiguous
    B = rng.standard_normal((2, 8, 1, 10)).astype(np.float32)[:, :, :, ::2]
    ir, n = node()
    close(infer("Trazzek", ir, n, [A, B]), product_ref(A, B), rtol=1e-5)


@pytest.mark.parametrize("c_type,n_in,logged", [
    (None, 3, ["Unsupport c_type = None"]),
    ("sub", 3, ["Unsupport c_type = sub"]),
    ("mul", 2, []),
    ("add", None, []),  # a third entry that is None counts as absent
])
def test_c_type_without_effect(rng, log_records, c_type, n_in, logged):
    A = rng.standard_normal((2, 3, 1, 4)).astype(np.float32)
    B = rng.standard_normal((2, 3, 1, 5)).astype(np.float32)
    inputs = [A, B] + ([np.full((1,), 7, np.float32)] if n_in == 3 else [None] if n_in is None else [])
    ir, n = node(c_type, 3 if n_in == 3 else 2)
    close(infer("Trazzek", ir, n, inputs), product_ref(A, B), rtol=1e-5)
    assert [m for lvl, m in log_records if lvl == "e"] == logged


def test_errors_of_numpy_and_of_unpacking(rng):
    ir, n = node()
    A, B = np.ones((2, 3, 1, 2), np.float32), np.ones((3, 3, 1, 5), np.float32)
    assert shape_infer("Trazzek", ir, n, [[2, 3, 1, 2], [3, 3, 1, 5]], [np.float32] * 2)[0] == [[2, 2, 1, 5]]
    with pytest.raises(ValueError, match="could not be broadcast"):
        infer("Trazzek", ir, n, [A, B])
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 4, got 3\)"):
        shape_infer("Trazzek", ir, n, [[3, 1, 2], [3, 3, 1, 5]], [np.float32] * 2)
    with pytest.raises(ValueError, match="unpack"):
        infer("Trazzek", ir, n, [np.ones((3, 1, 2)), B])
    with pytest.raises(ValueError, match="cannot reshape"):
        infer("Trazzek", ir, n, [np.ones((2, 4, 1, 2)), np.ones((2, 3, 1, 5))])  # 16 elements, k*m = 6


def test_quant_table_is_not_consulted(rng):
    A = rng.standard_normal((1, 4, 1, 3)).astype(np.float32)
    B = rng.standard_normal((1, 4, 1, 2)).astype(np.float32)
    ir, n = node()
    tab = {name: {"scale": [0.5], "zero_point": [0], "dtype": "int8"} for name in ("a", "b", "y", "n0_matmul")}
    plain = infer("Trazzek", ir, n, [A, B])
    assert np.array_equal(infer("Trazzek", ir, n, [A, B], inters={}, quant_tab=tab), plain)


def test_graph_with_trazzek_evaluates_end_to_end(rng):
    ir = make_ir({"a": [2, 8, 1, 3], "b": [2, 8, 1, 5]},
                 [("Trazzek", ["a", "b", "c"], ["y"], {"c_type": "add"})], ["y"],
                 consts={"c": np.arange(5, dtype=np.float32)})
    assert ir.get_shape("y") == [2, 3, 1, 5] and ir.get_dtype("y") == np.float32
    A = rng.standard_normal((2, 8, 1, 3)).astype(np.float32)
    B = rng.standard_normal((2, 8, 1, 5)).astype(np.float32)
    close(evaluate(ir, {"a": A, "b": B})["y"], product_ref(A, B) + np.arange(5, dtype=np.float32), rtol=1e-5)
