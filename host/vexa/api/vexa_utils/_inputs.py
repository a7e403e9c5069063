"""Calibration inputs: the list file, loading one sample of an input, preprocessing it.

A list file names one calibration sample per non-empty line: the sample's
files, one per model input in the order of the inputs' `idx`, separated by
whitespace; relative paths are taken from the list file's folder.
"""
import os

import numpy as np

_IMAGE_EXTENSIONS = (".jpg", ".jpeg", ".png", ".bmp")
_FLOAT_TYPES = ("float16", "float32", "float64")


def get_input_paths(dataset):
    """Per sample of the list file `dataset`, the list of its files (index: an input's `idx`)."""
    base = os.path.dirname(os.path.abspath(dataset))
    samples = []
    with open(dataset) as f:
        for line in f:
            files = line.split()
            if files:
                samples.append([p if os.path.isabs(p) else os.path.join(base, p) for p in files])
    if not samples:
        raise ValueError("get_input_paths: the list file %s names no calibration sample" % dataset)
    return samples


def _spatial(shape, layout):
    """(channels, height, width) of a 4-D input shape in the given layout."""
    if shape is None or len(shape) != 4:
        raise ValueError("an image input needs a 4-D shape, got %s" % (shape,))
    if layout == "nhwc":
        return shape[3], shape[1], shape[2]
    return shape[1], shape[2], shape[3]


def _read_image(path, shape, layout, rgb2bgr):
    import cv2
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        raise ValueError("get_input_img: cannot read the image %s" % path)
    c, h, w = _spatial(shape, layout)
    if c != 3:
        raise ValueError("get_input_img: the image %s has 3 channels, the input takes %d" % (path, c))
    if not rgb2bgr:
        img = cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
    img = cv2.resize(img, (int(w), int(h)), interpolation=cv2.INTER_LINEAR).astype(np.float32)
    return img.transpose(2, 0, 1)[None] if layout != "nhwc" else img[None]


def get_input_img(path, src_layout, shape, layout, rgb2bgr, n=1):
    """One sample of a model input, batch first.

    `.npy`: the array (read without pickles) reshaped to `shape`.  Images
    (`.jpg`, `.png`, `.bmp`): read with OpenCV, BGR kept when `rgb2bgr` is
    true and turned to RGB otherwise, resized to the spatial size of
    `shape`, float32, NCHW for `layout` "nchw" and NHWC for "nhwc".  With
    `n` > 1 the sample is repeated n times along the first axis.
    `src_layout` is the layout the callers name for the files ("nchw").
    """
    ext = os.path.splitext(str(path))[1].lower()
    if ext == ".npy":
        try:
            arr = np.load(path, allow_pickle=False)
        except (OSError, ValueError) as e:
            raise ValueError("get_input_img: cannot read %s: %s" % (path, e)) from e
        if shape is not None:
            if int(np.prod(shape, dtype=np.int64)) != arr.size:
                raise ValueError("get_input_img: %s holds %d values, the input's shape %s takes %d"
                                 % (path, arr.size, list(shape), int(np.prod(shape, dtype=np.int64))))
            arr = arr.reshape(shape)
    elif ext in _IMAGE_EXTENSIONS:
        arr = _read_image(str(path), shape, layout, rgb2bgr)
    else:
        raise ValueError("get_input_img: %s is neither a .npy file nor an image" % path)
    return np.repeat(arr, n, axis=0) if n > 1 else arr


def _per_channel(values, x, axis):
    v = np.asarray(values, x.dtype).reshape(-1)
    if v.size <= 1:
        return v.reshape(())
    shape = [1] * x.ndim
    shape[axis] = v.size
    return v.reshape(shape)


def preprocess_input(img, layout, mean, std, dtype, entry=None):
    """The model input of one loaded sample.

    Float path: (img - mean) / std per channel along the layout's channel axis
    (axis 1 for "nchw", the last for "nhwc"; `mean`/`std` None or empty mean 0
    and 1), in `dtype` when that is a float type, else float32.  A 3-D image
    (its channel axis holding 3 values) gets its batch axis.  Quantized path,
    with a non-empty entry: for a declared "int8" or "uint8" input the integer
    codes in that type (scale and zero point as `fake_tensor` takes them), for
    any other type the float path's array fake-quantized with the entry.
    """
    from vexa.api.quant_utils import fake_tensor, quantize_tensor
    x = np.asarray(img)
    if x.ndim == 3 and layout in ("nchw", "nhwc") and x.shape[0 if layout == "nchw" else -1] == 3:
        x = x[None]
    out_type = dtype if dtype in _FLOAT_TYPES else "float32"
    x = x.astype(np.float64 if out_type == "float64" else np.float32)
    axis = -1 if layout == "nhwc" else min(1, x.ndim - 1)
    if mean is not None and len(mean):
        x = x - _per_channel(mean, x, axis)
    if std is not None and len(std):
        x = x / _per_channel(std, x, axis)
    x = x.astype(out_type)
    if not entry:
        return x
    if dtype in ("int8", "uint8"):
        return quantize_tensor(x, entry, dtype)
    return fake_tensor(x, entry)
