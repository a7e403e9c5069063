"""Evaluator cases the conformance data leaves out, against torch and numpy."""
import numpy as np
import pytest
import torch
import torch.nn.functional as F

from conftest import evaluate, make_ir
from vexa.api.evaluator import EvaluationError

rng = np.random.default_rng(0)


def run1(op, inputs, attrs=None, consts=None, opset=13, n_out=1):
    """Evaluate one node; inputs: name -> array (graph inputs), consts: name -> array."""
    names = list(inputs) + list(consts or {})
    outs = ["y%d" % k for k in range(n_out)]
    ir = make_ir({k: (list(v.shape), v.dtype) for k, v in inputs.items()}, [(op, names, outs, attrs or {})],
                 outs, consts, opset=opset)
    got = evaluate(ir, inputs)
    return [got[o] for o in outs] if n_out > 1 else got["y0"]


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a))


CONV = [
    # x shape, w shape, attrs (group, strides, dilations, pads)
    ((1, 4, 9, 8), (6, 2, 3, 3), {"group": 2, "strides": [2, 1], "dilations": [1, 2], "pads": [1, 0, 2, 1]}),
    ((2, 6, 7), (6, 1, 3), {"group": 6, "strides": [2], "pads": [1, 1]}),
    ((1, 2, 4, 5, 6), (4, 2, 2, 3, 2), {"strides": [1, 2, 1], "dilations": [2, 1, 1]}),
]


@pytest.mark.parametrize("xs, ws, attrs", CONV)
def test_conv_against_torch(xs, ws, attrs):
    x = rng.standard_normal(xs).astype(np.float32)
    w = rng.standard_normal(ws).astype(np.float32)
    b = rng.standard_normal(ws[0]).astype(np.float32)
    n = len(xs) - 2
    pads = attrs.get("pads", [0] * 2 * n)
    xp = np.pad(x, [(0, 0), (0, 0)] + [(pads[i], pads[n + i]) for i in range(n)])
    conv = {1: F.conv1d, 2: F.conv2d, 3: F.conv3d}[n]
    want = conv(t(xp), t(w), t(b), stride=attrs.get("strides", 1), dilation=attrs.get("dilations", 1),
                groups=attrs.get("group", 1)).numpy()
    got = run1("Conv", {"x": x}, attrs, {"w": w, "b": b})
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("xs, ws, attrs", [
    ((1, 4, 5, 4), (4, 3, 3, 3), {"group": 2, "strides": [2, 3], "dilations": [1, 2], "pads": [1, 0, 1, 2],
                                  "output_padding": [1, 0]}),
    ((2, 3, 6), (3, 2, 4), {"strides": [2], "pads": [1, 2]}),
])
def test_conv_transpose_against_torch(xs, ws, attrs):
    x = rng.standard_normal(xs).astype(np.float32)
    w = rng.standard_normal(ws).astype(np.float32)
    n = len(xs) - 2
    pads = attrs["pads"]
    fn = {1: F.conv_transpose1d, 2: F.conv_transpose2d}[n]
    full = fn(t(x), t(w), stride=attrs["strides"], dilation=attrs.get("dilations", 1), groups=attrs.get("group", 1),
              output_padding=attrs.get("output_padding", 0)).numpy()
    want = full[(slice(None), slice(None)) + tuple(slice(pads[i], full.shape[2 + i] - pads[n + i]) for i in range(n))]
    # torch crops symmetric pads only; the asymmetric crop above is the definition
    if all(pads[i] == pads[n + i] for i in range(n)):
        sym = fn(t(x), t(w), stride=attrs["strides"], padding=pads[:n], dilation=attrs.get("dilations", 1),
                 groups=attrs.get("group", 1), output_padding=attrs.get("output_padding", 0)).numpy()
        np.testing.assert_allclose(want, sym, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(run1("ConvTranspose", {"x": x}, attrs, {"w": w}), want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("op, attrs", [
    ("MaxPool", {"kernel_shape": [3, 2], "strides": [2, 2], "dilations": [2, 1], "pads": [1, 1, 1, 1]}),
    ("MaxPool", {"kernel_shape": [3, 3], "strides": [2, 2], "ceil_mode": 1}),
    ("AveragePool", {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1], "count_include_pad": 1}),
    ("AveragePool", {"kernel_shape": [2, 3], "strides": [2, 2], "pads": [1, 1, 0, 1]}),
    ("AveragePool", {"kernel_shape": [3, 3], "strides": [2, 2], "ceil_mode": 1}),
])
def test_pooling_against_torch(op, attrs):
    x = rng.standard_normal((2, 3, 8, 9)).astype(np.float32)
    k, s = attrs["kernel_shape"], attrs["strides"]
    pads = attrs.get("pads", [0, 0, 0, 0])
    ceil = bool(attrs.get("ceil_mode", 0))
    if op == "MaxPool":
        xp = np.pad(x, [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])], constant_values=-np.inf)
        want = F.max_pool2d(t(xp), k, s, dilation=attrs.get("dilations", 1), ceil_mode=ceil).numpy()
    elif attrs.get("count_include_pad") or pads == [0, 0, 0, 0]:
        assert pads[:2] == pads[2:]
        want = F.avg_pool2d(t(x), k, s, padding=pads[:2], ceil_mode=ceil, count_include_pad=True).numpy()
        if ceil:   # the window hanging over the end counts only what it covers
            want = F.avg_pool2d(t(x), k, s, ceil_mode=True, count_include_pad=False).numpy()
    else:
        xp = np.pad(x, [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])])
        ones = np.pad(np.ones_like(x), [(0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])])
        want = (F.avg_pool2d(t(xp), k, s, divisor_override=1) / F.avg_pool2d(t(ones), k, s, divisor_override=1)).numpy()
    np.testing.assert_allclose(run1(op, {"x": x}, attrs), want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("p, axis", [(2, -1), (1, 1), (2, 0)])
def test_lp_normalization(p, axis):
    x = rng.standard_normal((3, 4, 5)).astype(np.float32)
    want = F.normalize(t(x), p=p, dim=axis, eps=0).numpy()
    np.testing.assert_allclose(run1("LpNormalization", {"x": x}, {"p": p, "axis": axis}), want, rtol=1e-5)


@pytest.mark.parametrize("x_shape, idx_shape, axis", [
    ((3, 4), (2, 4), 0), ((3, 4), (2, 3), 0), ((3, 4), (3, 2), 1), ((2, 3, 4), (1, 5, 2), 1),
    ((2, 3, 4), (2, 2, 6), -1),
])
def test_gather_elements_with_indices_smaller_than_the_data(x_shape, idx_shape, axis):
    x = rng.standard_normal(x_shape).astype(np.float32)
    a = axis % len(x_shape)
    idx = rng.integers(-x_shape[a], x_shape[a], size=idx_shape).astype(np.int64)
    want = np.empty(idx_shape, np.float32)
    for pos in np.ndindex(*idx_shape):
        src = list(pos)
        src[a] = idx[pos] % x_shape[a]
        want[pos] = x[tuple(src)]
    got = run1("GatherElements", {"x": x}, {"axis": axis}, consts={"i": idx})
    np.testing.assert_array_equal(got, want)


def test_integer_division_and_mod_follow_onnx():
    a = np.array([7, -7, 7, -7, 6], np.int32)
    b = np.array([2, 2, -2, -2, 3], np.int32)
    assert run1("Div", {"a": a, "b": b}).tolist() == [3, -3, -3, 3, 2]          # truncation towards zero
    assert run1("Mod", {"a": a, "b": b}).tolist() == [1, 1, -1, -1, 0]          # sign of the divisor
    assert run1("Mod", {"a": a, "b": b}, {"fmod": 1}).tolist() == [1, -1, 1, -1, 0]


def test_bitwise_operators():
    a = np.array([[12, -3, 0]], np.int32)
    b = np.array([[10], [-1]], np.int32)
    import operator
    for op, fn in [("BitwiseAnd", operator.and_), ("BitwiseOr", operator.or_), ("BitwiseXor", operator.xor)]:
        want = [[fn(x, y) for x in a[0].tolist()] for y in b[:, 0].tolist()]     # broadcast [1,3] x [2,1]
        assert run1(op, {"a": a, "b": b}).tolist() == want, op
    assert run1("BitwiseNot", {"a": np.array([0, 5], np.uint8)}).tolist() == [255, 250]


def test_float16_stays_float16():
    x = rng.standard_normal((1, 2, 4, 4)).astype(np.float16)
    w = rng.standard_normal((3, 2, 3, 3)).astype(np.float16)
    for op, attrs, consts in [("Conv", {"pads": [1, 1, 1, 1]}, {"w": w}), ("Softmax", {"axis": 1}, None),
                              ("ReduceMean", {"axes": [2, 3]}, None), ("Sigmoid", {}, None)]:
        assert run1(op, {"x": x}, attrs, consts).dtype == np.float16, op


def test_softmaxes_of_zero_size_tensors_are_empty():
    x = np.zeros((0, 3, 2), np.float32)
    for op, attrs in [("Softmax", {"axis": 0}), ("LogSoftmax", {"axis": 0}), ("Hardmax", {"axis": 0}),
                      ("Softmax", {"axis": -1}), ("exSoftmax13", {"axis": 0})]:
        y = run1(op, {"x": x}, attrs)
        assert y.shape == (0, 3, 2) and y.dtype == np.float32, op


def test_opset_forms_of_split_and_reductions():
    x = rng.standard_normal((2, 6)).astype(np.float32)
    a, b = run1("Split", {"x": x}, {"axis": 1, "split": [2, 4]}, opset=11, n_out=2)
    assert a.shape == (2, 2) and b.shape == (2, 4)
    a, b = run1("Split", {"x": x}, {"axis": 1}, {"s": np.array([5, 1], np.int64)}, n_out=2)
    assert a.shape == (2, 5) and b.shape == (2, 1)
    np.testing.assert_allclose(run1("ReduceSum", {"x": x}, {"axes": [1], "keepdims": 0}, opset=11), x.sum(1), rtol=1e-6)
    np.testing.assert_allclose(run1("ReduceSum", {"x": x}, {"keepdims": 0}, {"ax": np.array([0], np.int64)}),
                               x.sum(0), rtol=1e-6)


def test_evaluation_errors_name_the_node():
    ir = make_ir({"x": [2]}, [("Relu", ["x"], ["y"]), ("Gather", ["x", "i"], ["z"], {}, "g")], ["y", "z"],
                 {"i": np.array([5], np.int64)})
    with pytest.raises(EvaluationError, match="no value fed for graph input"):
        evaluate(ir, {})
    with pytest.raises(EvaluationError, match="node g \\(Gather\\)"):
        evaluate(ir, {"x": np.zeros(2, np.float32)})
