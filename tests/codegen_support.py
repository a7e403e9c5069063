"""Shared pieces of the demo generator's tests: a small model with an image input and an array
input, its base object, and input files."""
import os

import cv2
import numpy as np

from conftest import make_ir


def two_input_ir(out_names=("y", "k"), **settings):
    """img and x, both [1, 3, 6, 10]: y = img * 0.5 + x (float32), k = ArgMax(img, axis=1) (int64)."""
    y, k = out_names
    return make_ir({"img": [1, 3, 6, 10], "x": [1, 3, 6, 10]},
                   [("Mul", ["img", "half"], ["m"]), ("Add", ["m", "x"], [y]),
                    ("ArgMax", ["img"], [k], {"axis": 1, "keepdims": 0})],
                   [y, k], consts={"half": np.array(0.5, np.float32)}, **settings)


def base_of(ir, mean=None, std=None, **args):
    """The host's base object for `ir`, with per-input `mean` and `std` and the given args."""
    from vexa.api.vexa_base import VEXABase, make_attrs
    attrs = make_attrs(ir)
    for name, values in (mean or {}).items():
        attrs[name]["mean"] = values
    for name, values in (std or {}).items():
        attrs[name]["std"] = values
    return VEXABase(ir, attrs, args)


def write_picture(path, h, w, seed=0):
    bgr = np.random.default_rng(seed).integers(0, 256, (h, w, 3)).astype(np.uint8)
    assert cv2.imwrite(str(path), bgr)
    return str(path)


def write_array(path, array):
    with open(str(path), "wb") as f:
        np.save(f, array)
    return str(path)


def stored_feeds(ir, folder, stored):
    """The graph inputs from the stored input files, in the graph inputs' element types."""
    return {name: np.load(os.path.join(folder, "data", "inputs", f)).astype(ir.get_dtype(name))
            for name, f in zip(ir.inputs, stored)}



