import warnings

import numpy as np
import pytest
import torch

from conftest import evaluate, make_ir
from extop_util import close, infer, node_ir, shape_infer


def masked_ref(x, excluded, axis):
    """Softmax over the kept positions; a slice with none kept is spread evenly."""
    shape = np.broadcast_shapes(x.shape, excluded.shape)
    t = torch.from_numpy(np.broadcast_to(x, shape).astype(np.float64))
    ex = torch.from_numpy(np.broadcast_to(excluded, shape).copy())
    out = torch.softmax(t.masked_fill(ex, float("-inf")), dim=axis)
    dead = ex.all(dim=axis, keepdim=True).expand(shape)
    return torch.where(dead, torch.full_like(out, 1.0 / shape[axis]), out).numpy()


def node(mask_value=1, axis=-1):
    attrs = {k: v for k, v in (("mask_value", mask_value), ("axis", axis)) if v is not None}
    return node_ir("Halvrin", {"x": [1], "mask": [1]}, **attrs)


CASES = [
    # x shape, mask shape, mask_value, axis, dtype
    ([1, 8, 49, 49], [1, 1, 1, 49], 1, 3, np.float32),
    ([1, 8, 49, 49], [1, 1, 1, 49], 1, -1, np.float32),
    ([1, 1, 49, 49], [1, 8, 49, 49], 0, -1, np.float32),
    ([2, 3, 7, 5], [2, 1, 7, 5], 1, 1, np.float32),
    ([4, 33], [4, 33], 1, 1, np.float64),
    ([2, 6, 9], [1, 6, 9], 1, 2, np.float16),
]


@pytest.mark.parametrize("sx,sm,mask_value,axis,dtype", CASES)
def test_masked_softmax_matches_torch(rng, sx, sm, mask_value, axis, dtype):
    x = (rng.standard_normal(sx) * 3).astype(dtype)
    mask = (rng.random(sm) < 0.3).astype(np.float32)
    if mask_value == 0:
        mask = 1 - mask
    saved = x.copy(), mask.copy()
    ir, n = node(mask_value, axis)
    y = infer("Halvrin", ir, n, [x, mask])
    excluded = mask == mask_value
    close(y, masked_ref(x, excluded, axis).astype(dtype), rtol=1e-5, atol=1e-3 if dtype == np.float16 else 1e-6)
    ex = np.broadcast_to(excluded, y.shape)
    assert np.all(y[ex & ~ex.all(axis=axis, keepdims=True)] == 0)  # excluded: 0, unless the whole slice is
    assert np.array_equal(x, saved[0]) and np.array_equal(mask, saved[1])
    assert shape_infer("Halvrin", ir, n, [sx, sm], [x.dtype, mask.dtype]) == ([sx], [x.dtype])


@pytest.mark.parametrize("dtype,axis", [(np.float32, -1), (np.float32, 0), (np.float64, -1), (np.float16, -1)])
def test_a_fully_masked_slice_is_spread_evenly_beside_normal_ones(rng, dtype, axis):
    x = rng.standard_normal((3, 5)).astype(dtype)
    mask = np.zeros((3, 5), np.int64)
    mask[1, :] = 1  # one row left out entirely (with axis 0, every column has one masked entry)
    mask[:, 2] = 1  # one column left out entirely
    ir, n = node(1, axis)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no invalid-value warning from 0 / 0
        y = infer("Halvrin", ir, n, [x, mask])
    assert np.isfinite(y).all() and y.dtype == dtype
    close(y, masked_ref(x, mask == 1, axis).astype(dtype), rtol=1e-3, atol=1e-3)
    assert np.allclose(y.sum(axis=axis), 1, atol=1e-3)


def test_everything_masked_gives_one_over_n(rng):
    x = rng.standard_normal((2, 3, 7)).astype(np.float32)
    ir, n = node(1, 2)
    y = infer("Halvrin", ir, n, [x, np.ones((2, 3, 7), np.float32)])
    np.testing.assert_allclose(y, np.full_like(y, 1 / 7), rtol=1e-6)


def test_large_scores_and_missing_attributes(rng):
    x = (rng.standard_normal((2, 6)) + 1000).astype(np.float32)
    mask = np.zeros((2, 6), np.float32)
    mask[:, 0] = 1
    y = infer("Halvrin", *node(1, 1), [x, mask])
    close(y, masked_ref(x, mask == 1, 1).astype(np.float32), rtol=1e-5)
    # no mask_value: nothing is excluded; no axis: one softmax over the whole tensor
    close(infer("Halvrin", *node(None, 1), [x, mask]), masked_ref(x, mask > 5, 1).astype(np.float32), rtol=1e-5)
    flat = masked_ref(x.reshape(-1), (mask == 1).reshape(-1), 0).reshape(2, 6)
    close(infer("Halvrin", *node(1, None), [x, mask]), flat.astype(np.float32), rtol=1e-5)


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_graph_with_halvrin_evaluates_end_to_end(rng, dtype):
    # the evaluated type is the one the graph records
    ir = make_ir({"x": ([2, 4, 6], dtype), "m": [2, 1, 6]},
                 [("Halvrin", ["x", "m"], ["y"], {"mask_value": 1.0, "axis": -1})], ["y"])
    assert ir.get_shape("y") == [2, 4, 6] and ir.get_dtype("y") == np.dtype(dtype)
    x = rng.standard_normal((2, 4, 6)).astype(dtype)
    m = (rng.random((2, 1, 6)) < 0.5).astype(np.float32)
    m[0, 0] = 1                     # a fully excluded slice beside kept ones
    close(evaluate(ir, {"x": x, "m": m})["y"], masked_ref(x, m == 1, -1).astype(dtype),
          atol=1e-3 if dtype == np.float16 else 1e-6)
