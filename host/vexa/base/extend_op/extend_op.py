"""The host's extended-operator registry and its fake quantization.

A node of an extended type `T` is handled by the module
`vexa.base.extend_op.T`, which defines `T_shape_infer(ir, node, in_shapes,
in_dtypes)` and `T_infer(ir, node, inputs, inters, quant_tab)`.

A few types are the host's own (the rules create them or meet them in source
models, and no module implements them): they are evaluated here, with the
same two call forms.
"""
import importlib
import re

import numpy as np
from scipy import special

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


def _functions(op_type):
    """(shape_infer, infer) of a type: the host's own, or its module's; None when there is none."""
    own = HOST_TYPES.get(op_type)
    if own is not None:
        return own
    mod = operator_module(op_type)
    if mod is None:
        return None
    return getattr(mod, op_type + "_shape_infer"), getattr(mod, op_type + "_infer")


def known_type(op_type):
    """Whether the registry evaluates the type (the host's own, or a module's)."""
    return _functions(op_type) is not None


def node_shape_infer(ir, node):
    """(out_shapes, out_dtypes) of an extended node from its inputs' recorded shapes; None when unknown."""
    fns = _functions(node.op_type)
    if fns is None:
        return None
    names = list(node.input)
    while names and not names[-1]:
        names.pop()     # trailing absent inputs are not inputs at all
    in_shapes = [ir.get_shape(i) for i in names]
    in_dtypes = [ir.get_dtype(i) for i in names]
    return fns[0](ir, node, in_shapes, in_dtypes)


def node_infer(ir, node, inputs, inters, quant_tab):
    """Output arrays of an extended node; None when the type has neither a module nor a host evaluation."""
    fns = _functions(node.op_type)
    if fns is None:
        return None
    return fns[1](ir, node, inputs, inters, quant_tab)


def inter_name(node, tag):
    """The name under which an intermediate of a node is recorded and looked up in quant_tab."""
    return "%s_%s" % (node.name, tag)


def fake_quant(arr, tag, ir, node, inters, quant_tab, dtype=None, qtype=None):
    """Record the intermediate and, when quant_tab holds an entry for it, quantize and dequantize it.

    The entry quantizes as the host's `fake_tensor` does without a node (one
    scale, or one per channel of axis 1; codes over the whole range of the
    type; empty lists derived from `min`/`max`); `dtype` and `qtype` given
    here take the place of the entry's.  Without an entry the array passes
    unchanged.
    """
    name = inter_name(node, tag)
    if inters is not None:
        inters[name] = arr
    entry = (quant_tab or {}).get(name)
    if not entry:
        return arr
    if dtype is not None or qtype is not None:
        entry = dict(entry)
        if dtype is not None:
            entry["dtype"], entry["qmode"] = dtype, None
        if qtype is not None:
            entry["qtype"] = qtype
    from vexa.api.quant_utils import fake_tensor
    return fake_tensor(arr, entry)


# ---- the host's own types -------------------------------------------------------
def _same_shape_infer(ir, node, in_shapes, in_dtypes):
    return [in_shapes[0]], [in_dtypes[0]]


def _elementwise(fn):
    """A host type computing fn(ir, node, x) on its first input, in float32 for float16 data."""
    def infer(ir, node, inputs, inters, quant_tab):
        x = np.asarray(inputs[0])
        xf = x.astype(np.float32) if x.dtype == np.float16 else x
        return [np.asarray(fn(ir, node, xf)).astype(x.dtype, copy=False)]
    return _same_shape_infer, infer


def _attr(ir, node, key, default):
    v = ir.get_attr(node, key)
    return default if v is None else v


def _softmax13(ir, node, x):
    axis = _attr(ir, node, "axis", -1)
    if x.size == 0:
        return x.copy()
    e = np.exp(x - np.max(x, axis=axis, keepdims=True))
    return e / np.sum(e, axis=axis, keepdims=True)


def _gelu(ir, node, x):
    return 0.5 * x * (1.0 + special.erf(x / np.sqrt(2.0)))


def _swish(ir, node, x):
    return x * special.expit(x * _attr(ir, node, "beta", 1.0) + _attr(ir, node, "gamma", 0.0))


def _mish(ir, node, x):
    return x * np.tanh(np.logaddexp(0, x))


def _hardswish(ir, node, x):
    return x * np.clip(x / 6.0 + 0.5, 0, 1)


def _logit(ir, node, x):
    eps = ir.get_attr(node, "eps")
    if eps is not None:
        x = np.clip(x, eps, 1 - eps)
    return np.log(x / (1 - x))


def _layer_norm_infer(ir, node, inputs, inters, quant_tab):
    """exLayerNorm: normalizes over the trailing len(normalized_shape) axes, then weight and bias."""
    x = np.asarray(inputs[0])
    xf = x.astype(np.float32) if x.dtype == np.float16 else x
    k = len(_attr(ir, node, "normalized_shape", [x.shape[-1]]))
    axes = tuple(range(x.ndim - k, x.ndim))
    eps = _attr(ir, node, "eps", 1e-5)
    m = np.mean(xf, axis=axes, keepdims=True)
    v = np.mean(np.square(xf - m), axis=axes, keepdims=True)
    y = (xf - m) / np.sqrt(v + eps)
    if _attr(ir, node, "elementwise_affine", 1) and len(inputs) > 1:
        if inputs[1] is not None:
            y = y * inputs[1]
        if len(inputs) > 2 and inputs[2] is not None:
            y = y + inputs[2]
    return [y.astype(x.dtype, copy=False)]


def _mean_variance_infer(ir, node, inputs, inters, quant_tab):
    """Ombrelaalization: (x - E[x]) / sqrt(E[x^2] - E[x]^2 + eps) over `axes`, reduced axes kept; the
    variance is clamped at 0 first.  Then weight and bias when elementwise_affine is set."""
    x = np.asarray(inputs[0])
    xf = x.astype(np.float32) if x.dtype == np.float16 else x
    axes = ir.get_attr(node, "axes")
    if axes is None:
        raise ValueError("Ombrelaalization %s has no axes" % node.name)
    axes = tuple(int(a) for a in axes)
    eps = _attr(ir, node, "eps", 1e-5)
    m = np.mean(xf, axis=axes, keepdims=True)
    var = np.maximum(np.mean(np.square(xf), axis=axes, keepdims=True) - np.square(m), 0)
    y = (xf - m) / np.sqrt(var + eps)
    if _attr(ir, node, "elementwise_affine", 0):
        y = y * inputs[1] + inputs[2]
    return [y.astype(x.dtype, copy=False)]


_INT_RANGES = {"int4": (-8, 7, np.int8), "int8": (-128, 127, np.int8), "int16": (-32768, 32767, np.int16),
               "int32": (-2 ** 31, 2 ** 31 - 1, np.int32)}


def _convert_dtype(ir, node, fallback):
    o = ir.get_attr(node, "o_dtype")
    if o in _INT_RANGES:
        return np.dtype(_INT_RANGES[o][2])
    if o in ("float16", "float32", "float64"):
        return np.dtype(o)
    return fallback


def _data_convert_shape_infer(ir, node, in_shapes, in_dtypes):
    return [in_shapes[0]], [_convert_dtype(ir, node, in_dtypes[0])]


def _data_convert_infer(ir, node, inputs, inters, quant_tab):
    """exDataConvert: the values in the element type `o_dtype`; integer targets round and saturate."""
    x = np.asarray(inputs[0])
    o = ir.get_attr(node, "o_dtype")
    if o in _INT_RANGES:
        lo, hi, t = _INT_RANGES[o]
        return [np.clip(np.round(x), lo, hi).astype(t)]
    return [x.astype(_convert_dtype(ir, node, x.dtype))]


HOST_TYPES = {
    "exSoftmax13": _elementwise(_softmax13),
    "exGelu": _elementwise(_gelu),
    "exSwish": _elementwise(_swish),
    "exMish": _elementwise(_mish),
    "exHardSwish": _elementwise(_hardswish),
    "exLogit": _elementwise(_logit),
    "exLayerNorm": (_same_shape_infer, _layer_norm_infer),
    "Ombrelaalization": (_same_shape_infer, _mean_variance_infer),
    "exDataConvert": (_data_convert_shape_infer, _data_convert_infer),
}
