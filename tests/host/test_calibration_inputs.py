"""Calibration inputs: the list file, loading samples, preprocessing them."""
import os

import cv2
import numpy as np
import pytest

from vexa.api.quant_utils import dequant_tensor, fake_tensor
from vexa.api.vexa_utils import get_input_img, get_input_paths, preprocess_input


def test_list_file(tmp_path):
    (tmp_path / "sub").mkdir()
    lst = tmp_path / "sub" / "list.txt"
    lst.write_text("a.npy  b.npy\n\n   \n/abs/c.npy\td.npy\n")
    assert get_input_paths(str(lst)) == [[str(tmp_path / "sub" / "a.npy"), str(tmp_path / "sub" / "b.npy")],
                                         ["/abs/c.npy", str(tmp_path / "sub" / "d.npy")]]
    empty = tmp_path / "empty.txt"
    empty.write_text("\n  \n")
    with pytest.raises(ValueError, match="empty.txt"):
        get_input_paths(str(empty))


@pytest.fixture
def png(tmp_path):
    """A 6 x 8 RGB picture whose red channel rises along the width; written as BGR by OpenCV."""
    rgb = np.zeros((6, 8, 3), np.uint8)
    rgb[..., 0] = np.arange(8) * 30
    rgb[..., 1] = 100
    rgb[..., 2] = 7
    path = str(tmp_path / "pic.png")
    cv2.imwrite(path, rgb[..., ::-1])
    return path, rgb


@pytest.mark.parametrize("layout, shape, rgb2bgr", [
    ("nchw", [1, 3, 6, 8], False), ("nchw", [1, 3, 6, 8], True),
    ("nhwc", [1, 6, 8, 3], False), ("nchw", [1, 3, 3, 4], False),
])
def test_images_load_in_colour_order_layout_and_size(png, layout, shape, rgb2bgr):
    path, rgb = png
    img = get_input_img(path, "nchw", shape, layout, rgb2bgr)
    assert img.dtype == np.float32 and list(img.shape) == shape
    want = rgb[..., ::-1] if rgb2bgr else rgb
    h, w = (shape[2], shape[3]) if layout == "nchw" else (shape[1], shape[2])
    want = cv2.resize(want, (w, h), interpolation=cv2.INTER_LINEAR).astype(np.float32)
    want = want.transpose(2, 0, 1)[None] if layout == "nchw" else want[None]
    np.testing.assert_array_equal(img, want)


def test_npy_samples_and_repeats(tmp_path):
    x = np.arange(24, dtype=np.float32)
    np.save(tmp_path / "x.npy", x)
    got = get_input_img(str(tmp_path / "x.npy"), "nchw", [1, 2, 3, 4], "nchw", False, 4)
    assert got.shape == (4, 2, 3, 4) and all(np.array_equal(g, x.reshape(2, 3, 4)) for g in got)
    flat = get_input_img(str(tmp_path / "x.npy"), "nchw", [1, 24], "nchw", False)
    assert flat.shape == (1, 24)


@pytest.mark.parametrize("make, shape, match", [
    (lambda d: np.save(d / "bad.npy", np.arange(5.0)), [1, 2, 3], "bad.npy"),             # 5 values for 6
    (lambda d: np.save(d / "bad.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True), [1], "bad.npy"),
    (lambda d: (d / "bad.png").write_bytes(b"not a picture"), [1, 3, 2, 2], "bad.png"),
    (lambda d: (d / "bad.txt").write_text("1 2 3"), [1, 3], "bad.txt"),
])
def test_bad_samples_are_refused(tmp_path, make, shape, match):
    make(tmp_path)
    name = [f for f in os.listdir(tmp_path) if f.startswith("bad")][0]
    with pytest.raises(ValueError, match=match):
        get_input_img(str(tmp_path / name), "nchw", shape, "nchw", False)


def test_preprocess_float_path(rng):
    img = rng.random((1, 3, 4, 5)).astype(np.float32) * 255
    mean, std = [120.0, 110.0, 100.0], [60.0, 50.0, 40.0]
    got = preprocess_input(img, "nchw", mean, std, "float32")
    want = (img - np.array(mean, np.float32).reshape(1, 3, 1, 1)) / np.array(std, np.float32).reshape(1, 3, 1, 1)
    np.testing.assert_allclose(got, want, rtol=1e-6)
    hwc = img.transpose(0, 2, 3, 1)
    np.testing.assert_allclose(preprocess_input(hwc[0], "nhwc", mean, std, "float16"),   # batch added, float16
                               want.transpose(0, 2, 3, 1).astype(np.float16), rtol=1e-3)
    assert preprocess_input(hwc[0], "nhwc", mean, std, "float16").dtype == np.float16
    for none in (None, []):
        got = preprocess_input(img, "nchw", none, none, "uint8")
        assert got.dtype == np.float32 and np.array_equal(got, img)


def test_preprocess_quantized_path(rng):
    img = rng.standard_normal((1, 3, 4, 5)).astype(np.float32)
    entry = {"dtype": "int8", "qtype": "asym", "scale": [0.02], "zero_point": [-3], "min": [-2.5], "max": [2.6]}
    float_path = preprocess_input(img, "nchw", None, None, "int8")
    codes = preprocess_input(img, "nchw", None, None, "int8", entry)
    assert codes.dtype == np.int8
    back = dequant_tensor(codes, entry, "float32", "int8")
    inside = np.abs(float_path) < 2.5
    assert np.abs(back - float_path)[inside].max() <= 0.01 + 1e-6
    np.testing.assert_array_equal(preprocess_input(img, "nchw", None, None, "float32", entry),
                                  fake_tensor(float_path, entry))
    for none in (None, {}):
        np.testing.assert_array_equal(preprocess_input(img, "nchw", None, None, "float32", none), float_path)
