import numpy as np
import pytest

from conftest import evaluate, make_ir
from extop_util import infer, node_ir, shape_infer


def windows_ref(x, mode, nw, ws):
    """The rearrangement written element by element on the flattened plane."""
    nh, nww = nw
    sh, sw = ws
    B, C = x.shape[:2]
    flat = x.reshape(B, C, -1)
    i, j, a, b = np.meshgrid(np.arange(nh), np.arange(nww), np.arange(sh), np.arange(sw), indexing="ij")
    k = (i * nww + j).ravel()
    p = (a * sw + b).ravel()
    if mode == "partition":
        src = ((i * sh + a) * (nww * sw) + j * sw + b).ravel()
    else:  # partition_num_first
        src = ((a * nh + i) * (sw * nww) + b * nww + j).ravel()
    out = np.empty((B, C, nh * nww, sh * sw), x.dtype)
    out[:, :, k, p] = flat[:, :, src]
    return out


CASES = [
    # mode, x shape, num_windows, window_sizes, dtype
    ("partition", [2, 3, 4, 6], [2, 3], [2, 2], np.float32),
    ("partition", [1, 96, 56, 56], [8, 8], [7, 7], np.float32),
    ("partition", [1, 2, 5, 7], [1, 1], [5, 7], np.int8),
    ("partition_num_first", [2, 3, 4, 6], [2, 3], [2, 2], np.float16),
    ("partition_num_first", [1, 4, 14, 14], [2, 2], [7, 7], np.float64),
    ("partition", [1, 2, 2, 12], [2, 3], [2, 2], np.int64),  # rows cut as if they held Nw*Sw pixels
    ("partition_num_first", [1, 2, 12, 2], [2, 3], [2, 2], np.float32),
]


@pytest.mark.parametrize("mode,shape,nw,ws,dtype", CASES)
def test_partition_modes_match_the_element_mapping(rng, mode, shape, nw, ws, dtype):
    x = (rng.standard_normal(shape) * 50).astype(dtype)
    ir, node = node_ir("Plinsk", {"x": shape}, mode=mode, window_sizes=ws, num_windows=nw)
    y = infer("Plinsk", ir, node, [x])
    want = windows_ref(x, mode, nw, ws)
    assert y.dtype == x.dtype and np.array_equal(y, want)
    shapes, dtypes = shape_infer("Plinsk", ir, node, [shape], [x.dtype])
    assert shapes == [list(want.shape)] and dtypes == [x.dtype]


def test_documented_windows(rng):
    x = np.arange(4 * 6).reshape(1, 1, 4, 6)
    pixel = lambda r, c: 6 * r + c
    attrs = dict(window_sizes=[2, 2], num_windows=[2, 3])
    ir, node = node_ir("Plinsk", {"x": [1, 1, 4, 6]}, mode="partition", **attrs)
    assert infer("Plinsk", ir, node, [x])[0, 0, 1].tolist() == [pixel(0, 2), pixel(0, 3), pixel(1, 2), pixel(1, 3)]
    ir, node = node_ir("Plinsk", {"x": [1, 1, 4, 6]}, mode="partition_num_first", **attrs)
    assert infer("Plinsk", ir, node, [x])[0, 0, 1].tolist() == [pixel(0, 1), pixel(0, 4), pixel(2, 1), pixel(2, 4)]


@pytest.mark.parametrize("shape,nw,ws", [([1, 8, 4, 6], [2, 3], [2, 2]), ([2, 3, 15, 8], [3, 1], [5, 8])])
def test_reverse_undoes_partition(rng, shape, nw, ws):
    x = rng.standard_normal(shape).astype(np.float32)
    attrs = dict(window_sizes=ws, num_windows=nw)
    ir, part = node_ir("Plinsk", {"x": shape}, mode="partition", **attrs)
    w = infer("Plinsk", ir, part, [x])
    ir2, rev = node_ir("Plinsk", {"x": list(w.shape)}, mode="reverse", **attrs)
    assert np.array_equal(infer("Plinsk", ir2, rev, [w]), x)
    assert shape_infer("Plinsk", ir2, rev, [list(w.shape)], [np.float32])[0] == [shape]


def test_strided_input_is_read_as_its_values(rng):
    base = rng.standard_normal((1, 4, 8, 12)).astype(np.float32)
    x = base[:, :, ::2, ::2]
    ir, node = node_ir("Plinsk", {"x": [1, 4, 4, 6]}, mode="partition", window_sizes=[2, 3], num_windows=[2, 2])
    y = infer("Plinsk", ir, node, [x])
    assert np.array_equal(y, windows_ref(np.ascontiguousarray(x), "partition", [2, 2], [2, 3]))
    assert np.array_equal(base[:, :, ::2, ::2], x)  # input untouched


@pytest.mark.parametrize("mode", ["Partition", "window", None])
def test_unsupported_mode_raises_in_both_functions(mode):
    attrs = dict(window_sizes=[2, 2], num_windows=[2, 3])
    if mode is not None:
        attrs["mode"] = mode
    ir, node = node_ir("Plinsk", {"x": [1, 1, 4, 6]}, **attrs)
    with pytest.raises(ValueError, match="^Unsupported mode: %s$" % mode):
        shape_infer("Plinsk", ir, node, [[1, 1, 4, 6]], [np.float32])
    with pytest.raises(ValueError, match="^Unsupported mode: %s$" % mode):
        infer("Plinsk", ir, node, [np.zeros((1, 1, 4, 6), np.float32)])


def test_malformed_inputs_raise_python_errors():
    ir, node = node_ir("Plinsk", {"x": [1, 4, 6]}, mode="bad", window_sizes=[2, 2], num_windows=[2, 3])
    # the rank is checked before the mode
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 4, got 3\)"):
        shape_infer("Plinsk", ir, node, [[1, 4, 6]], [np.float32])
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 4\)"):
        infer("Plinsk", ir, node, [np.zeros((1, 1, 1, 4, 6))])
    ir, node = node_ir("Plinsk", {"x": [1, 1, 4, 6]}, mode="partition", num_windows=[2, 3])
    with pytest.raises(TypeError):
        shape_infer("Plinsk", ir, node, [[1, 1, 4, 6]], [np.float32])
    with pytest.raises(TypeError):
        infer("Plinsk", ir, node, [np.zeros((1, 1, 4, 6))])
    # element counts that do not fit the windows: numpy's reshape error
    ir, node = node_ir("Plinsk", {"x": [1, 1, 4, 6]}, mode="partition", window_sizes=[2, 2], num_windows=[2, 2])
    assert shape_infer("Plinsk", ir, node, [[1, 1, 4, 6]], [np.float32])[0] == [[1, 1, 4, 4]]
    with pytest.raises(ValueError, match="cannot reshape"):
        infer("Plinsk", ir, node, [np.zeros((1, 1, 4, 6))])


def test_shape_inference_hands_back_new_lists():
    ir, node = node_ir("Plinsk", {"x": [1, 8, 6, 4]}, mode="reverse", window_sizes=[2, 2], num_windows=[2, 3])
    in_shapes, in_dtypes = [[1, 8, 6, 4]], [np.dtype(np.float32)]
    shapes, dtypes = shape_infer("Plinsk", ir, node, in_shapes, in_dtypes)
    assert shapes == [[1, 8, 4, 6]]
    dtypes.append("extra")
    assert in_dtypes == [np.dtype(np.float32)] and in_shapes == [[1, 8, 6, 4]]


def test_graph_with_plinsk_evaluates_end_to_end(rng):
    ir = make_ir({"x": [1, 8, 4, 6]},
                 [("Plinsk", ["x"], ["w"], dict(mode="partition", window_sizes=[2, 2], num_windows=[2, 3])),
                  ("Relu", ["w"], ["y"])], ["y"])
    assert ir.get_shape("w") == [1, 8, 6, 4]
    x = rng.standard_normal((1, 8, 4, 6)).astype(np.float32)
    y = evaluate(ir, {"x": x})["y"]
    assert np.array_equal(y, np.maximum(windows_ref(x, "partition", [2, 3], [2, 2]), 0))
