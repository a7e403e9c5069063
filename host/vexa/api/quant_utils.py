"""The host's quantization utilities.

A quantization-table entry holds `dtype`, `qtype` ("sym" or "asym"; None for
a tensor that is not quantized), `qmethod`, `scale`, `zero_point`, `min` and
`max` (activations also `ori_min`, `ori_max`): lists of built-in floats, the
zero points built-in ints, one value per tensor or per channel.

The effective type of an entry is its `qmode_dtype` when `qmode` is
"replace", else its `dtype`.  Integer codes span `get_dtype_min_max` of the
effective type whatever `qtype` says; "asym" only allows a zero point other
than 0.  A value x has the code q = clip(round(x / scale) + zero_point)
(rounding half to even) and stands for (q - zero_point) * scale.  An entry
whose `scale` list is empty (the range searches leave it so) quantizes with
the parameters that `min` and `max` give, as `cal_scale_zp` would compute
them; a missing or empty `zero_point` beside a scale means 0.
"""
import numpy as np
from onnx import helper

_INT_RANGES = {
    "int4": (-8, 7), "uint4": (0, 15),
    "int8": (-128, 127), "uint8": (0, 255),
    "int16": (-32768, 32767), "uint16": (0, 65535),
    "int32": (-2 ** 31, 2 ** 31 - 1),
}
_FLOAT_TYPES = ("float16", "float32")


def get_dtype_min_max(dtype):
    """(smallest, largest) code of an integer type text; (-65504.0, 65504.0) for "float16"."""
    if dtype in _INT_RANGES:
        return _INT_RANGES[dtype]
    if dtype == "float16":
        return -65504.0, 65504.0
    raise ValueError("get_dtype_min_max: no range known for the type %r" % (dtype,))


def _effective_type(entry):
    return entry["qmode_dtype"] if entry.get("qmode") == "replace" else entry["dtype"]


def _scale_zp_from_range(entry, dtype):
    """Scale and zero-point lists from the entry's min/max for an integer type.

    sym: the smallest scale that codes both ends, max(|min| / |qmin|, max / qmax)
    (max / qmax alone for unsigned types), zero point 0; asym: (max - min) /
    (qmax - qmin) and the zero point that puts min on qmin.  A range written
    as ((qmin - zp) * s, (qmax - zp) * s) gives s and zp back.  A span of 0
    gives the scale 1.0.
    """
    qmin, qmax = get_dtype_min_max(dtype)
    asym = entry.get("qtype") == "asym"
    scales, zps = [], []
    for lo, hi in zip(entry["min"], entry["max"]):
        lo, hi = float(lo), float(hi)
        if asym:
            s = (hi - lo) / (qmax - qmin)
            s = s if s != 0 else 1.0
            zp = int(min(max(np.round(qmin - lo / s), qmin), qmax))
        else:
            s = max(abs(lo) / -qmin, abs(hi) / qmax) if qmin < 0 else abs(hi) / qmax
            s = s if s != 0 else 1.0
            zp = 0
        scales.append(float(s))
        zps.append(zp)
    return scales, zps


def _params(entry, dtype):
    """The entry's scale and zero-point lists; derived from min/max when the scale list is empty."""
    scale = entry.get("scale")
    if not scale:
        return _scale_zp_from_range(entry, dtype)
    return scale, entry.get("zero_point") or [0] * len(scale)


def _quantized_type(entry):
    """The entry's integer type, or None when it quantizes nothing (no entry, float, unquantized)."""
    if not entry:
        return None
    dtype = _effective_type(entry)
    if dtype in _FLOAT_TYPES or entry.get("qtype", "sym") is None:
        return None
    return dtype


def _node_attr(node, key, default):
    for a in node.attribute:
        if a.name == key:
            return helper.get_attribute_value(a)
    return default


def _channel_axis(arr, node):
    """The axis per-channel parameters of `arr` run along, read by `node` (see `fake_tensor`)."""
    if arr.ndim <= 1:
        return 0
    op = node.op_type if node is not None else None
    if op == "Conv":
        return 0
    if op == "Gemm":
        return 0 if _node_attr(node, "transB", 0) else 1
    if op == "MatMul":
        return arr.ndim - 1
    return 1


def channels_first(array, node=None):
    """(the array with its channels along axis 0, a function that lays such an array out again).

    The channels are those of `fake_tensor`'s per-channel lists, in their
    order; for a ConvTranspose weight [C_in, C_out/g, ...] channel
    g*(C_out/g)+j is column j of the rows of group g.
    """
    a = np.asarray(array)
    if node is not None and node.op_type == "ConvTranspose" and a.ndim > 1:
        group = int(_node_attr(node, "group", 1))
        c_in, c_out_g, rest = a.shape[0], a.shape[1], a.shape[2:]
        if group < 1 or c_in % group:
            raise ValueError("a ConvTranspose weight of shape %s has no %d groups" % (list(a.shape), group))
        front = a.reshape((group, c_in // group, c_out_g) + rest).swapaxes(1, 2)
        front = front.reshape((group * c_out_g, c_in // group) + rest)

        def back(out):
            out = out.reshape((group, c_out_g, c_in // group) + rest).swapaxes(1, 2)
            return np.ascontiguousarray(out.reshape(a.shape))
        return front, back
    axis = _channel_axis(a, node)
    return np.moveaxis(a, axis, 0), lambda out: np.moveaxis(out, 0, axis)


def _fake_kernel(a, s, z, qmin, qmax):
    """Quantize and dequantize `a` with one scale and zero point, or one per index of axis 0."""
    from vexa.api.norbix import zindler
    zero = s == 0
    if zero.any():
        s = np.where(zero, 1.0, s)       # a zero scale codes everything as the zero point: zeros
    out = zindler.fake(a, s, z, int(qmin), int(qmax))
    if zero.any():
        if s.size > 1:
            out[zero] = 0
        else:
            out[...] = 0
    return out


def _as_vectors(scale, zp, n_channels, shape):
    s = np.asarray(scale, np.float64).reshape(-1)
    z = np.asarray(zp, np.float64).reshape(-1)
    if s.size != z.size:
        raise ValueError("%d scales but %d zero points" % (s.size, z.size))
    if s.size > 1 and s.size != n_channels:
        raise ValueError("%d scales fit no channel axis of an array of shape %s" % (s.size, list(shape)))
    return s, z


def fake_tensor(array, entry, node=None, ir=None, a=1.0, can_dump=False):
    """A new array of the same shape and dtype: `array` quantized and dequantized with the entry,
    its scale multiplied by `a`.

    Without an entry (None or empty), for an unquantized entry (`qtype` None),
    an effective type "float32" or integer data the values stay as they are;
    "float16" rounds them to float16.  Per-channel lists run along the node's
    channel axis: a Conv weight axis 0; a ConvTranspose weight [C_in, C_out/g,
    ...] by output channel; a Gemm weight axis 0 with `transB` 1, else axis 1;
    a MatMul weight its last axis; a bias (1-D) axis 0.  Without a node axis 1
    (axis 0 of a 1-D array).  A list length that fits no such axis raises
    `ValueError`.  A zero scale gives zeros.  `can_dump` has no effect.
    """
    arr = np.asarray(array)
    if not entry or arr.dtype.kind != "f":
        return arr.copy()
    if _effective_type(entry) == "float16":
        from vexa.api.norbix import zindler
        return zindler.fake_fp16(arr)
    dtype = _quantized_type(entry)
    if dtype is None:
        return arr.copy()
    qmin, qmax = get_dtype_min_max(dtype)
    scale, zp = _params(entry, dtype)
    if len(scale) <= 1:
        s, z = _as_vectors(scale, zp, 1, arr.shape)
        return _fake_kernel(arr, s * a, z, qmin, qmax)
    front, back = channels_first(arr, node)
    s, z = _as_vectors(scale, zp, front.shape[0] if front.ndim else 0, arr.shape)
    return back(_fake_kernel(front, s * a, z, qmin, qmax))


def cal_scale_zp(ir, entry):
    """Give the entry new `scale` and `zero_point` lists from its `min`, `max` and effective type
    (empty lists for a float type); the lists it held before are left as they were."""
    dtype = _effective_type(entry)
    if dtype in _FLOAT_TYPES:
        entry["scale"], entry["zero_point"] = [], []
    else:
        entry["scale"], entry["zero_point"] = _scale_zp_from_range(entry, dtype)


def simu_symmetric(array, ir, entry, sess):
    """The array as the quantized layer receives it: this host's accelerator takes
    fake-quantized values as they are, so the array itself."""
    return array


def _weight_and_activation(ir, node):
    """(weight name, activation name) of a Conv/ConvTranspose/Gemm: the weight is the constant among
    inputs 0 and 1 (input 1 when both are), the activation the other."""
    first, second = node.input[0], node.input[1]
    if second in ir.consts:
        return second, first
    if first in ir.consts:
        return first, second
    return None, None


def cal_bias(ir, node, entries):
    """Give the bias entry of a Conv, ConvTranspose or Gemm, among `entries` (the table or copies of
    its entries), new lists: scale = activation scale x weight scale per channel, zero points 0,
    type "int32" and the range of the int32 codes.  Nothing changes when the node has no bias, an
    entry is missing, a type is float, or the activation has more than one scale."""
    if node.op_type not in ("Conv", "ConvTranspose", "Gemm") or len(node.input) < 3 or not node.input[2]:
        return
    bias = node.input[2]
    w_name, x_name = _weight_and_activation(ir, node)
    if bias not in entries or w_name not in entries or x_name not in entries:
        return
    w_entry, x_entry = entries[w_name], entries[x_name]
    w_type, x_type = _quantized_type(w_entry), _quantized_type(x_entry)
    if w_type is None or x_type is None:
        return
    x_scale, _ = _params(x_entry, x_type)
    w_scale, _ = _params(w_entry, w_type)
    if len(x_scale) != 1:
        return
    scale = [float(x_scale[0]) * float(s) for s in w_scale]
    qmin, qmax = get_dtype_min_max("int32")
    b = entries[bias]
    b["dtype"] = "int32"
    b["scale"] = scale
    b["zero_point"] = [0] * len(scale)
    b["min"] = [float(qmin * s) for s in scale]
    b["max"] = [float(qmax * s) for s in scale]


def dequant_tensor(array, entry, out_dtype="float32", dtype=None):
    """(codes - zero_point) * scale in `out_dtype`, per tensor or along axis 1 (axis 0 of a 1-D
    array); `dtype` names the codes' declared type.  Without integer parameters the values as they are."""
    codes = np.asarray(array)
    qtype = _quantized_type(entry)
    if qtype is None:
        return codes.astype(out_dtype)
    scale, zp = _params(entry, qtype)
    s, z = _axis1(scale, zp, codes)
    return ((codes.astype(np.float64) - z) * s).astype(out_dtype)


def quantize_tensor(array, entry, dtype):
    """The integer codes of `array` for the entry (per tensor or along axis 1, as `fake_tensor`
    takes the lists without a node), clipped to the codes of both the entry's type and `dtype`,
    in `dtype`."""
    x = np.asarray(array, np.float64)
    qtype = _quantized_type(entry)
    if qtype is None:
        raise ValueError("quantize_tensor: the entry %r gives no integer codes" % (entry,))
    lo, hi = get_dtype_min_max(qtype)
    dlo, dhi = get_dtype_min_max(dtype)
    s, z = _axis1(*_params(entry, qtype), x)
    codes = np.where(s == 0, z, np.round(x / np.where(s == 0, 1.0, s)) + z)   # a zero scale: the zero point
    return np.clip(codes, max(lo, dlo), min(hi, dhi)).astype(dtype)


def _axis1(scale, zp, arr):
    """Scale and zero point shaped to broadcast along axis 1 (axis 0 of a 1-D array)."""
    axis = 0 if arr.ndim <= 1 else 1
    s, z = _as_vectors(scale, zp, arr.shape[axis] if arr.ndim else 0, arr.shape)
    if s.size > 1:
        shape = [1] * arr.ndim
        shape[axis] = s.size
        s, z = s.reshape(shape), z.reshape(shape)
    return s, z


def get_min_max_from_scale_zp(scale, zero_point, dtype, qtype):
    """The lists ((qmin - zp) * s, (qmax - zp) * s), element by element, for the codes of `dtype`."""
    qmin, qmax = get_dtype_min_max(dtype)
    mins = [float((qmin - int(z)) * float(s)) for s, z in zip(scale, zero_point)]
    maxs = [float((qmax - int(z)) * float(s)) for s, z in zip(scale, zero_point)]
    return mins, maxs


def apply_hybrid_cfg(ir, quant_tab, cfg, repeat_tip=False, ignore_target=True):
    """Give each tensor that `cfg["custom_quantize_layers"]` names (tensor -> precision text) that
    precision as its `dtype`, where the tensor has an entry; no entry is created.  `repeat_tip` and
    `ignore_target` are accepted (this host has one target and no tips)."""
    for name, dtype in cfg.get("custom_quantize_layers", {}).items():
        entry = quant_tab.get(name)
        if entry is not None:
            entry["dtype"] = dtype


def compute_param(ir, quant_tab, param):
    """The table's parameters again from its ranges and types: `cal_scale_zp` on every entry with a
    `qtype` and non-empty `min` and `max`, then `cal_bias` for every Conv, ConvTranspose and Gemm."""
    for entry in quant_tab.values():
        if entry.get("qtype") is not None and entry.get("min") and entry.get("max"):
            cal_scale_zp(ir, entry)
    for node in ir.node:
        if node.op_type in ("Conv", "ConvTranspose", "Gemm"):
            cal_bias(ir, node, quant_tab)
