"""The three normalisation operators: Doravel (by mode), Ombrela (mean-variance) and Ketrune (RMS)."""
import numpy as np
import pytest
import torch

from conftest import evaluate, make_ir
from extop_util import close, infer, node_ir, shape_infer


def norm_ref(x, mode, axes, eps):
    """The documented formulas in float64 torch, the variance as the mean of squared deviations."""
    t = torch.from_numpy(x.astype(np.float64))
    dims = tuple(a % x.ndim for a in axes)
    mean = lambda v: v.mean(dim=dims, keepdim=True)
    total = lambda v: v.sum(dim=dims, keepdim=True)
    if mode in ("layer", "mean_var"):
        c = t - mean(t)
        return (c / torch.sqrt(mean(c * c) + eps)).numpy()
    if mode == "rms":
        return (t / torch.sqrt(mean(t * t) + eps)).numpy()
    if mode == "pixel":
        return (t / torch.sqrt(total(t * t) + eps)).numpy()
    if mode == "l1":
        return (t / torch.clamp(total(t.abs()), min=eps)).numpy()
    if mode == "l2":
        return (t / torch.clamp(torch.sqrt(total(t * t)), min=eps)).numpy()
    if mode == "std":
        c = t - mean(t)
        return torch.sqrt(mean(c * c) + eps).expand(t.shape).numpy()
    raise ValueError(mode)


def doravel(mode, axes, eps=1e-5, n_in=1, target="m6"):
    ins = dict(list({"x": [1], "w": [1], "b": [1]}.items())[:n_in])
    ir, n = node_ir("Doravel", ins, mode=mode, axes=axes, eps=eps)
    ir.npu_target = target
    return ir, n


DORAVEL = [
    # mode, x shape, axes, weight shape, bias shape, dtype
    ("layer", [1, 197, 768], [-1], [768], [768], np.float32),
    ("layer", [2, 8, 5, 5], [2, 3], [8, 1, 1], [8, 1, 1], np.float32),
    ("layer", [2, 8, 5, 5], [1], [1, 8, 1, 1], None, np.float32),
    ("layer", [3, 4, 5], [0, 2], None, None, np.float32),  # axes that are not neighbours
    ("rms", [2, 10, 6], [2], [6], None, np.float32),
    ("rms", [2, 10, 6], [1, 2], [10, 6], [6], np.float64),
    ("mean_var", [3, 4, 5], [1, 2], None, None, np.float32),
    ("mean_var", [3, 4, 5], [-1], [5], [5], np.float16),
    ("pixel", [2, 6, 3, 3], [1], None, None, np.float32),
    ("l1", [4, 7], [1], [7], [7], np.float32),
    ("l2", [4, 7], [-1], None, None, np.float64),
    ("l2", [4, 7], [0], [7], None, np.float32),
    ("std", [2, 3, 4], [2], None, [1], np.float32),
    ("layer", [2, 16], [1], [16], [16], "mixed"),  # float32 x, float64 weight: float64 out
]


@pytest.mark.parametrize("mode,shape,axes,ws,bs,dtype", DORAVEL)
def test_doravel_modes_match_the_formulas(rng, mode, shape, axes, ws, bs, dtype):
    x_dtype, w_dtype = (np.float32, np.float64) if dtype == "mixed" else (dtype, dtype)
    x = (rng.standard_normal(shape) * 2 + 0.5).astype(x_dtype)
    inputs, want = [x], norm_ref(x, mode, axes, 1e-5)
    weight = rng.standard_normal(ws).astype(w_dtype) if ws else np.ones(1, w_dtype)
    if ws or bs:
        inputs.append(weight)
        want = want * weight
    if bs:
        bias = rng.standard_normal(bs).astype(w_dtype)
        inputs.append(bias)
        want = want + bias
    saved = [a.copy() for a in inputs]
    ir, n = doravel(mode, axes, 1e-5, len(inputs))
    out_dtype = np.result_type(*[a.dtype for a in inputs])
    tol = 1e-2 if dtype == np.float16 else 1e-5
    close(infer("Doravel", ir, n, inputs), want.astype(out_dtype), rtol=tol, atol=tol)
    assert all(np.array_equal(a, s) for a, s in zip(inputs, saved))


@pytest.mark.parametrize("mode,want", [
    ("l1", 0.0), ("l2", 0.0), ("rms", 0.0), ("pixel", 0.0), ("layer", 3.0)])  # 3.0: the bias
def test_zero_and_single_element_slices(mode, want):
    x = np.zeros((2, 4), np.float32) if mode != "layer" else np.full((2, 1), 5.0, np.float32)
    ir, n = doravel(mode, [1], 1e-6, 3)
    y = infer("Doravel", ir, n, [x, np.ones(1, np.float32), np.full(1, want, np.float32)])
    assert np.array_equal(y, np.full_like(x, want))


def test_small_norms_l2_divides_by_eps_pixel_by_the_root():
    x = np.full((1, 4), 1e-4, np.float32)  # norm 2e-4 below eps
    l2 = infer("Doravel", *doravel("l2", [1], 1e-2), [x])
    pixel = infer("Doravel", *doravel("pixel", [1], 1e-2), [x])
    np.testing.assert_allclose(l2, x / 1e-2, rtol=1e-5)
    np.testing.assert_allclose(pixel, x / np.sqrt(4e-8 + 1e-2), rtol=1e-5)


# Constant slices where rounding makes mean(x^2) - mean(x)^2 negative: without
# the clamp at 0 the square root of a negative number gives NaN.
CONSTANT = [
    # shape, axes, dtype, value, eps
    ([2, 7], [1], np.float64, 0.7, 1e-20),           # adjacent axes: the native kernel
    ([10, 2, 100], [0, 2], np.float32, 1.1, 1e-8),   # axes apart: the numpy formula
]


@pytest.mark.parametrize("shape,axes,dtype,value,eps", CONSTANT)
def test_mean_var_variance_is_clamped_at_zero(shape, axes, dtype, value, eps):
    x = np.full(shape, value, dtype)
    m = x.mean(axis=tuple(axes), keepdims=True)
    assert ((x * x).mean(axis=tuple(axes), keepdims=True) - m * m + eps < 0).all()  # the fixture hits the fault
    for y in (infer("Doravel", *doravel("mean_var", axes, eps), [x]),
              infer("Ombrela", *node_ir("Ombrela", {"x": shape}, axes=axes, eps=eps), [x])):
        assert np.isfinite(y).all()
        np.testing.assert_allclose(y, 0, atol=2e-2)


@pytest.fixture
def recorded_fake_quant(monkeypatch):
    from vexa.base.extend_op import extend_op
    calls = []

    def fake_quant(arr, tag, ir, node, inters, quant_tab, **kw):
        calls.append((tag, kw))
        return arr + 1 if tag == "y" else arr
    monkeypatch.setattr(extend_op, "fake_quant", fake_quant)
    return calls


def test_m5_layer_fake_quantizes_three_intermediates(rng, recorded_fake_quant):
    x = rng.standard_normal((2, 3, 8)).astype(np.float32)
    w, b = rng.standard_normal(8).astype(np.float32), rng.standard_normal(8).astype(np.float32)
    y = infer("Doravel", *doravel("layer", [-1], 1e-5, 3, target="m5"), [x, w, b])
    kw = {"dtype": "int16", "qtype": "sym"}
    assert recorded_fake_quant == [("xu", kw), ("recip", kw), ("y", kw)]
    close(y, ((norm_ref(x, "layer", [-1], 1e-5) + 1) * w + b).astype(np.float32), rtol=1e-5, atol=1e-5)
    # another mode on m5, or layer on another target: no fake quantization
    infer("Doravel", *doravel("rms", [-1], 1e-5, 1, target="m5"), [x])
    infer("Doravel", *doravel("layer", [-1], 1e-5, 1, target="m6"), [x])
    assert len(recorded_fake_quant) == 3


def test_m5_layer_with_the_host_fake_quant(rng):
    x = rng.standard_normal((2, 8)).astype(np.float32)
    ir, n = doravel("layer", [-1], 1e-5, 1, target="m5")
    inters = {}
    y = infer("Doravel", ir, n, [x], inters=inters)
    assert sorted(inters) == ["n0_recip", "n0_xu", "n0_y"]
    close(y, norm_ref(x, "layer", [-1], 1e-5).astype(np.float32), rtol=1e-4, atol=1e-5)


def test_doravel_errors():
    x = np.ones((2, 3), np.float32)
    with pytest.raises(UnboundLocalError):
        infer("Doravel", *doravel("batch", [1]), [x])
    ir, n = node_ir("Doravel", {"x": [2, 3]}, mode="layer", eps=1e-5)
    with pytest.raises(TypeError):
        infer("Doravel", ir, n, [x])
    ir, n = node_ir("Doravel", {"x": [2, 3]}, mode="rms", axes=[1])
    with pytest.raises(TypeError):
        infer("Doravel", ir, n, [x])


OMBRELA = [
    # x shape, axes, affine attribute, inputs, dtype
    ([2, 8, 5, 5], [2, 3], 1, 3, np.float32),
    ([2, 8, 5, 5], [-1, -2], 1, 3, np.float64),
    ([4, 6, 3], [1], 0, 3, np.float32),       # false: weight and bias ignored
    ([4, 6, 3], [0, 2], None, 1, np.float32),  # absent reads as false
    ([3, 5], [1], 1, 3, np.float16),
]


@pytest.mark.parametrize("shape,axes,affine,n_in,dtype", OMBRELA)
def test_ombrela_matches_mean_variance(rng, shape, axes, affine, n_in, dtype):
    x = (rng.standard_normal(shape) * 3 + 1).astype(dtype)
    w = rng.standard_normal(shape[-1:]).astype(dtype)
    b = rng.standard_normal(shape[-1:]).astype(dtype)
    attrs = {"axes": axes, "eps": 1e-5}
    if affine is not None:
        attrs["elementwise_affine"] = affine
    ir, n = node_ir("Ombrela", {"x": shape}, **attrs)
    want = norm_ref(x, "mean_var", axes, 1e-5)
    if affine:
        want = want * w + b
    tol = 1e-2 if dtype == np.float16 else 1e-5
    close(infer("Ombrela", ir, n, [x, w, b][:n_in]), want.astype(dtype), rtol=tol, atol=tol)


def test_ombrela_affine_needs_both_inputs():
    ir, n = node_ir("Ombrela", {"x": [2, 3]}, axes=[1], eps=1e-5, elementwise_affine=1)
    with pytest.raises(IndexError):
        infer("Ombrela", ir, n, [np.ones((2, 3), np.float32), np.ones(3, np.float32)])


@pytest.mark.parametrize("shape,ws,dtype", [([2, 197, 768], [768], np.float32), ([3, 4, 1], [1], np.float32),
                                            ([5, 9], [9], np.float64), ([2, 6], [2, 1], np.float32),
                                            ([4, 8], [8], np.float16)])
def test_ketrune_rms_over_the_last_axis(rng, shape, ws, dtype):
    x = (rng.standard_normal(shape) * 2).astype(dtype)
    w = rng.standard_normal(ws).astype(dtype)
    x[0, ...] = 0  # an all-zero row gives 0
    ir, n = node_ir("Ketrune", {"x": shape, "w": ws}, eps=1e-6)
    y = infer("Ketrune", ir, n, [x, w])
    want = (norm_ref(x, "rms", [-1], 1e-6) * w).astype(np.result_type(x, w))
    tol = 1e-2 if dtype == np.float16 else 1e-5
    close(y, want, rtol=tol, atol=tol)
    assert not y[0].any()


def test_ketrune_errors():
    ir, n = node_ir("Ketrune", {"x": [2, 3], "w": [3]}, eps=1e-6)
    with pytest.raises(IndexError):
        infer("Ketrune", ir, n, [np.ones((2, 3), np.float32)])
    ir, n = node_ir("Ketrune", {"x": [2, 3], "w": [3]})
    with pytest.raises(TypeError):
        infer("Ketrune", ir, n, [np.ones((2, 3), np.float32), np.ones(3, np.float32)])


@pytest.mark.parametrize("op", ["Doravel", "Ombrela", "Ketrune"])
def test_shape_inference_copies_every_input_entry(op):
    ir, n = node_ir(op, {"x": [2, 3], "w": [3], "b": [3]}, mode="layer", axes=[1], eps=1e-5)
    in_shapes, in_dtypes = [[2, 3], [3], [3]], [np.dtype(np.float32), np.dtype(np.float16), np.dtype(np.float64)]
    shapes, dtypes = shape_infer(op, ir, n, in_shapes, in_dtypes)
    assert shapes == in_shapes and dtypes == in_dtypes
    assert shapes is not in_shapes and dtypes is not in_dtypes


def test_graph_with_doravel_evaluates_end_to_end(rng):
    ir = make_ir({"x": [1, 10, 16]}, [("Doravel", ["x", "w", "b"], ["y"], {"mode": "layer", "axes": [-1], "eps": 1e-5})],
                 ["y"], consts={"w": np.full(16, 2, np.float32), "b": np.ones(16, np.float32)})
    assert ir.get_shape("y") == [1, 10, 16]
    x = rng.standard_normal((1, 10, 16)).astype(np.float32)
    close(evaluate(ir, {"x": x})["y"], (norm_ref(x, "layer", [-1], 1e-5) * 2 + 1).astype(np.float32))
