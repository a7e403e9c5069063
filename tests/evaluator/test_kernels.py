"""The heavy operators on torch's kernels compute what their numpy forms compute: each case
evaluated both ways, in every float element type, with the element type ONNX gives."""
import numpy as np
import pytest

from conftest import evaluate, make_ir
from vexa.api.evaluator import kernels

rng = np.random.default_rng(3)

CASES = [
    # op, x shape, second operand (constant) shape or None, attrs
    ("Conv", (2, 4, 9, 8), (6, 2, 3, 3), {"group": 2, "strides": [2, 1], "dilations": [1, 2], "pads": [1, 0, 2, 1]}),
    ("Conv", (1, 3, 7, 6), (4, 3, 3, 2), {"auto_pad": "SAME_LOWER", "strides": [2, 2]}),
    ("Conv", (2, 6, 11), (6, 1, 3), {"group": 6, "pads": [2, 2]}),
    ("Conv", (1, 2, 4, 5, 6), (3, 2, 2, 3, 2), {"strides": [1, 2, 1], "dilations": [2, 1, 1], "pads": [0, 1, 0, 1, 0, 1]}),
    ("ConvTranspose", (1, 4, 5, 4), (4, 3, 3, 3), {"group": 2, "strides": [2, 3], "dilations": [1, 2],
                                                  "pads": [1, 0, 1, 2], "output_padding": [1, 0]}),
    ("ConvTranspose", (2, 3, 6), (3, 2, 4), {"strides": [2], "pads": [1, 2]}),
    ("ConvTranspose", (1, 2, 3, 4), (2, 2, 3, 3), {"strides": [2, 2], "output_shape": [8, 9]}),
    ("MaxPool", (2, 3, 8, 9), None, {"kernel_shape": [3, 2], "strides": [2, 2], "dilations": [2, 1], "pads": [1, 1, 1, 1]}),
    ("MaxPool", (1, 2, 9, 10), None, {"kernel_shape": [3, 3], "strides": [2, 2], "ceil_mode": 1, "pads": [0, 0, 1, 2]}),
    ("MaxPool", (1, 2, 11), None, {"kernel_shape": [4], "strides": [3], "ceil_mode": 1}),
    ("AveragePool", (2, 3, 8, 9), None, {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1],
                                         "count_include_pad": 1}),
    ("AveragePool", (1, 2, 9, 10), None, {"kernel_shape": [2, 3], "strides": [2, 2], "pads": [1, 1, 0, 1], "ceil_mode": 1}),
    ("AveragePool", (1, 2, 5, 6, 7), None, {"kernel_shape": [2, 2, 3], "strides": [1, 2, 2], "ceil_mode": 1}),
    ("AveragePool", (1, 2, 13), None, {"kernel_shape": [3], "strides": [2], "pads": [1, 0]}),
    ("MatMul", (2, 1, 5, 7), (3, 7, 4), {}),
    ("MatMul", (7,), (2, 7, 3), {}),
    ("Gemm", (5, 6), (4, 6), {"transB": 1, "alpha": 0.5, "beta": 2.0}),
]
TOL = {np.float16: 2e-3, np.float32: 1e-5, np.float64: 1e-12}


def one_node(op, xs, ws, attrs, dtype):
    consts = {}
    inputs = ["x"]
    if ws is not None:
        consts["w"] = rng.standard_normal(ws).astype(dtype)
        inputs.append("w")
    if op == "Gemm":
        consts["c"] = rng.standard_normal((1, ws[0])).astype(dtype)
        inputs.append("c")
    if op in ("Conv", "ConvTranspose"):
        m = ws[0] if op == "Conv" else ws[1] * attrs.get("group", 1)
        consts["b"] = rng.standard_normal(m).astype(dtype)
        inputs.append("b")
    return make_ir({"x": (list(xs), dtype)}, [(op, inputs, ["y"], attrs)], ["y"], consts)


def both_ways(ir, feeds, monkeypatch):
    used = []
    for name in ("conv", "conv_transpose", "max_pool", "window_sums", "matmul"):
        def counted(*args, _fn=getattr(kernels, name)):
            out = _fn(*args)
            used.append(out is not None)
            return out
        monkeypatch.setattr(kernels, name, counted)
    fast = evaluate(ir, feeds)["y"]
    monkeypatch.setattr(kernels, "torch", None)
    plain = evaluate(ir, feeds)["y"]
    return fast, plain, any(used)


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.float64])
@pytest.mark.parametrize("op, xs, ws, attrs", CASES)
def test_torch_kernels_compute_what_the_numpy_forms_compute(op, xs, ws, attrs, dtype, monkeypatch):
    ir = one_node(op, xs, ws, attrs, dtype)
    feeds = {"x": rng.standard_normal(xs).astype(dtype)}
    fast, plain, used = both_ways(ir, feeds, monkeypatch)
    assert used, "the torch kernel was not taken"
    assert fast.dtype == plain.dtype == dtype and fast.shape == plain.shape
    assert list(fast.shape) == ir.get_shape("y")
    tol = TOL[dtype]
    np.testing.assert_allclose(fast.astype(np.float64), plain.astype(np.float64), rtol=tol, atol=tol * 10)


@pytest.mark.parametrize("op, x, attrs, n_out", [
    ("MaxPool", np.arange(-40, 41, dtype=np.int8).reshape(1, 1, 9, 9), {"kernel_shape": [2, 2]}, 1),
    ("MaxPool", rng.standard_normal((1, 2, 6, 6)).astype(np.float32), {"kernel_shape": [2, 2], "strides": [2, 2]}, 2),
    ("Conv", np.zeros((0, 2, 5, 5), np.float32), {}, 1),
    ("MatMul", np.arange(12, dtype=np.int64).reshape(3, 4), {}, 1),
])
def test_what_torch_would_compute_otherwise_stays_with_numpy(op, x, attrs, n_out, monkeypatch):
    consts = {"w": np.ones((3, 2, 3, 3), np.float32)} if op == "Conv" else {}
    if op == "MatMul":
        consts = {"w": np.arange(8, dtype=np.int64).reshape(4, 2)}
    outs = ["y"] + ["i"] * (n_out > 1)
    ir = make_ir({"x": (list(x.shape), x.dtype)}, [(op, ["x"] + list(consts), outs, attrs)], outs, consts)
    fast, plain, used = both_ways(ir, {"x": x}, monkeypatch)
    assert not used
    np.testing.assert_array_equal(fast, plain)
    assert fast.dtype == x.dtype and list(fast.shape) == ir.get_shape("y")


def test_one_element_arrays_with_negative_strides_reach_torch():
    # a reversed CumSum of length 1 is a view with a negative stride
    ir = make_ir({"x": [1]}, [("CumSum", ["x", "ax"], ["s"], {"reverse": 1}), ("MatMul", ["s", "w"], ["y"])], ["y"],
                 consts={"ax": np.array(0, np.int64), "w": np.ones((1, 2), np.float32)})
    y = evaluate(ir, {"x": np.array([3.0], np.float32)})["y"]
    np.testing.assert_array_equal(y, [3.0, 3.0])


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("op, xs, ws, attrs", [
    ("MatMul", (3, 0), (0, 4), {}),                 # zeros of [3, 4]
    ("MatMul", (2, 1, 3, 0), (5, 0, 4), {}),
    ("MatMul", (0,), (0,), {}),                     # a 0-d zero
    ("MatMul", (0, 2, 3), (3, 4), {}),
    ("Gemm", (2, 0), (4, 0), {"transB": 1, "alpha": 1.5, "beta": 0.5}),   # the bias alone
    ("Gemm", (0, 3), (3, 4), {}),
    ("Einsum", (2, 3, 0), (2, 0, 4), {"equation": "bij,bjk->bik"}),
    ("Conv", (1, 0, 3, 3), (4, 0, 1, 1), {}),         # no input channels: the bias alone
])
def test_products_over_empty_extents(op, xs, ws, attrs, dtype):
    x = rng.standard_normal(xs).astype(dtype)
    w = rng.standard_normal(ws).astype(dtype)
    consts, ins = {"w": w}, ["x", "w"]
    wide = (x.astype(np.float64), w.astype(np.float64))
    if op == "MatMul":
        want = np.matmul(*wide)
    elif op == "Einsum":
        want = np.einsum(attrs["equation"], *wide)
    elif op == "Gemm":
        consts["c"] = rng.standard_normal((1, ws[0] if attrs.get("transB") else ws[1])).astype(dtype)
        ins.append("c")
        b = wide[1].T if attrs.get("transB") else wide[1]
        want = attrs.get("alpha", 1.0) * (wide[0] @ b) + attrs.get("beta", 1.0) * consts["c"].astype(np.float64)
    else:
        consts["c"] = rng.standard_normal(ws[0]).astype(dtype)
        ins.append("c")
        want = np.broadcast_to(consts["c"].astype(np.float64).reshape(1, -1, 1, 1), (xs[0], ws[0]) + xs[2:])
    ir = make_ir({"x": (list(xs), dtype)}, [(op, ins, ["y"], attrs)], ["y"], consts)
    got = evaluate(ir, {"x": x})["y"]
    assert got.dtype == dtype and got.shape == want.shape and list(got.shape) == ir.get_shape("y")
    np.testing.assert_allclose(got.astype(np.float64), want, rtol=TOL[dtype], atol=TOL[dtype])
