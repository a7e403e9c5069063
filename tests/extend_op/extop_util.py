"""Helpers of the extended-operator tests.

    ir, node = node_ir("Plinsk", {"x": [1, 8, 4, 6]}, mode="partition", ...)
    y = infer("Plinsk", ir, node, [x])       # the module's <type>_infer, empty inters and table
"""
import importlib

import numpy as np
import pytest

from conftest import make_ir


def node_ir(op_type, inputs, **attrs):
    """A graph object holding one node `n0` of `op_type` that reads `inputs` (name -> shape or (shape, dtype))."""
    ir = make_ir(inputs, [(op_type, list(inputs), ["y"], attrs, "n0")], ["y"])
    return ir, ir.node[0]


def module(op_type):
    return importlib.import_module("vexa.base.extend_op." + op_type)


def infer(op_type, ir, node, inputs, inters=None, quant_tab=None):
    res = getattr(module(op_type), op_type + "_infer")(ir, node, inputs, {} if inters is None else inters,
                                                        {} if quant_tab is None else quant_tab)
    assert isinstance(res, list) and len(res) == 1
    return res[0]


def shape_infer(op_type, ir, node, in_shapes, in_dtypes):
    return getattr(module(op_type), op_type + "_shape_infer")(ir, node, in_shapes, in_dtypes)


def close(got, want, rtol=1e-5, atol=1e-6):
    """Same shape and dtype, values within tolerance."""
    want = np.asarray(want)
    assert got.shape == want.shape, (got.shape, want.shape)
    assert got.dtype == want.dtype, (got.dtype, want.dtype)
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol)
