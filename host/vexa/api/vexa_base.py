"""The host's base object: the input metadata of a graph.

`make_attrs(ir)` gives the `attrs` of `inputs_meta` as the host builds them
from a graph: every graph input and output name mapped to an entry with
`is_output` (False for an input, True for an output) and `idx` (its position
among the inputs, or among the outputs, from 0); inputs also `shape` (the
recorded shape), `layout` ("nchw"), `rgb2bgr` (False), `mean` and `std`
(empty lists) and `dtype` (the element type's name).
"""
import numpy as np


def make_attrs(ir):
    attrs = {}
    for k, name in enumerate(ir.inputs):
        dtype = ir.get_dtype(name)
        attrs[name] = {"is_output": False, "idx": k, "shape": ir.get_shape(name), "layout": "nchw",
                       "rgb2bgr": False, "mean": [], "std": [],
                       "dtype": None if dtype is None else np.dtype(dtype).name}
    for k, name in enumerate(ir.outputs):
        attrs[name] = {"is_output": True, "idx": k}
    return attrs
