import numpy as np
import pytest
import torch
from scipy.special import expit

from conftest import evaluate, make_ir
from extop_util import close, infer, module, node_ir, shape_infer


def glu_ref(x, axis):
    a, b = torch.from_numpy(x.astype(np.float64)).chunk(2, dim=axis)
    return (a * torch.sigmoid(b)).numpy()


CASES = [
    # shape, axis, input dtype, output dtype (x's own for floats, that of a * expit(b) for integers)
    ([1, 6, 4, 4], 1, np.float32, np.float32),
    ([2, 8], -1, np.float32, np.float32),
    ([2, 64, 56, 56], 1, np.float32, np.float32),
    ([4, 3, 10], 0, np.float64, np.float64),
    ([3, 4, 10], 2, np.float16, np.float16),
    ([2, 4], 1, np.int64, np.float64),
]


@pytest.mark.parametrize("shape,axis,dtype,out_dtype", CASES)
def test_gated_halves_match_torch(rng, shape, axis, dtype, out_dtype):
    x = (rng.standard_normal(shape) * 4).astype(dtype)
    saved = x.copy()
    ir, n = node_ir("Vonnix", {"x": shape}, axis=axis)
    tol = 1e-3 if dtype == np.float16 else 1e-6
    close(infer("Vonnix", ir, n, [x]), glu_ref(x, axis).astype(out_dtype), rtol=tol, atol=tol)
    assert np.array_equal(x, saved)
    want = list(shape)
    want[axis] //= 2
    in_shapes = [list(shape)]
    assert shape_infer("Vonnix", ir, n, in_shapes, [x.dtype]) == ([want], [x.dtype])
    assert in_shapes == [list(shape)]


def test_gate_opens_and_closes():
    x = np.array([[2.0, 0.0], [2.0, 50.0], [2.0, -50.0]], np.float32)
    ir, n = node_ir("Vonnix", {"x": [3, 2]}, axis=1)
    y = infer("Vonnix", ir, n, [x])
    assert y.shape == (3, 1)
    np.testing.assert_allclose(y[:, 0], [1.0, 2.0, 0.0], atol=1e-6)


def test_sigmoid_is_the_logistic_function(rng):
    v = rng.standard_normal(20) * 10
    np.testing.assert_array_equal(module("Vonnix").sigmoid(v), expit(v))


def test_odd_axis_and_bad_axis_errors():
    ir, n = node_ir("Vonnix", {"x": [2, 5]}, axis=1)
    with pytest.raises(Exception) as e:
        shape_infer("Vonnix", ir, n, [[2, 5]], [np.float32])
    assert type(e.value) is Exception
    assert str(e.value) == "Vonnix_shape_infer: input shape error, the axis shape must be even, but got 5"
    with pytest.raises(ValueError, match="equal division"):
        infer("Vonnix", ir, n, [np.zeros((2, 5), np.float32)])
    ir, n = node_ir("Vonnix", {"x": [2, 4]})
    with pytest.raises(TypeError):
        shape_infer("Vonnix", ir, n, [[2, 4]], [np.float32])
    with pytest.raises(TypeError):
        infer("Vonnix", ir, n, [np.zeros((2, 4), np.float32)])
    ir, n = node_ir("Vonnix", {"x": [2, 4]}, axis=2)
    with pytest.raises(IndexError):
        shape_infer("Vonnix", ir, n, [[2, 4]], [np.float32])
    with pytest.raises(IndexError):  # numpy's error for an axis beyond the rank
        infer("Vonnix", ir, n, [np.zeros((2, 4), np.float32)])


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_graph_with_vonnix_evaluates_end_to_end(rng, dtype):
    # the evaluated type is the one the graph records
    ir = make_ir({"x": ([1, 6, 2, 2], dtype)}, [("Vonnix", ["x"], ["y"], {"axis": 1})], ["y"])
    assert ir.get_shape("y") == [1, 3, 2, 2] and ir.get_dtype("y") == np.dtype(dtype)
    x = rng.standard_normal((1, 6, 2, 2)).astype(dtype)
    tol = 1e-3 if dtype == np.float16 else 1e-6
    close(evaluate(ir, {"x": x})["y"], glu_ref(x, 1).astype(dtype), rtol=tol, atol=tol)
