"""The host's extended-operator registry and its fake quantization.

A node of an extended type `T` is handled by the module
`vexa.base.extend_op.T`, which defines `T_shape_infer(ir, node, in_shapes,
in_dtypes)` and `T_infer(ir, node, inputs, inters, quant_tab)`.
"""
import importlib
import re

import numpy as np

_TYPE_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def operator_module(op_type):
    """The module of an extended type, or None when there is none."""
    if not isinstance(op_type, str) or not _TYPE_NAME.match(op_type) or op_type == "extend_op":
        return None
    try:
        mod = importlib.import_module("vexa.base.extend_op." + op_type)
    except ImportError:
        return None
    if not hasattr(mod, op_type + "_infer"):
        return None
    return mod


def node_shape_infer(ir, node):
    """(out_shapes, out_dtypes) of an extended node from its inputs' recorded shapes; None when unknown."""
    mod = operator_module(node.op_type)
    if mod is None:
        return None
    in_shapes = [ir.get_shape(i) for i in node.input]
    in_dtypes = [ir.get_dtype(i) for i in node.input]
    return getattr(mod, node.op_type + "_shape_infer")(ir, node, in_shapes, in_dtypes)


def node_infer(ir, node, inputs, inters, quant_tab):
    """Output arrays of an extended node; None when the type has no module."""
    mod = operator_module(node.op_type)
    if mod is None:
        return None
    return getattr(mod, node.op_type + "_infer")(ir, node, inputs, inters, quant_tab)


def inter_name(node, tag):
    """The name under which an intermediate of a node is recorded and looked up in quant_tab."""
    return "%s_%s" % (node.name, tag)


def _qrange(dtype, qtype):
    bits = {"int4": 4, "int8": 8, "int16": 16, "int32": 32}.get(str(dtype))
    if bits is None:
        return None
    if qtype == "asym":
        return 0, 2 ** bits - 1
    return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1


def fake_quant(arr, tag, ir, node, inters, quant_tab, dtype=None, qtype=None):
    """Record the intermediate and, when quant_tab holds an entry for it, quantize and dequantize it.

    The entry's `scale` and `zero_point` (lists, one per tensor or per channel
    of axis 1) and `dtype` decide; `dtype` and `qtype` given here take the place
    of the entry's.  Without an entry the array passes unchanged.
    """
    name = inter_name(node, tag)
    if inters is not None:
        inters[name] = arr
    entry = (quant_tab or {}).get(name)
    if not entry or "scale" not in entry:
        return arr
    rng = _qrange(dtype or entry.get("dtype", "int8"), qtype or entry.get("qtype", "sym"))
    if rng is None:
        return arr
    scale = np.asarray(entry["scale"], dtype=np.float64)
    zp = np.asarray(entry.get("zero_point", [0] * scale.size), dtype=np.float64)
    a = np.asarray(arr)
    if scale.size > 1 and a.ndim >= 2 and a.shape[1] == scale.size:
        shape = [1] * a.ndim
        shape[1] = scale.size
        scale, zp = scale.reshape(shape), zp.reshape(shape)
    else:
        scale, zp = scale.reshape(-1)[0], zp.reshape(-1)[0]
    q = np.clip(np.round(a / scale) + zp, rng[0], rng[1])
    return ((q - zp) * scale).astype(a.dtype)
