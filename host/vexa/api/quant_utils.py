"""The host's quantization utilities.

A quantization-table entry holds `dtype`, `qtype` ("sym" or "asym"; None for
a tensor that is not quantized), `qmethod`, `scale`, `zero_point`, `min` and
`max` (activations also `ori_min`, `ori_max`): lists of built-in floats, the
zero points built-in ints, one value per tensor or per channel.

The effective type of an entry is its `qmode_dtype` when `qmode` is
"replace", else its `dtype`.  Integer codes span `get_dtype_min_max` of the
effective type whatever `qtype` says; "asym" only allows a zero point other
than 0.  An entry whose `scale` and `zero_point` lists are empty (the range
searches leave them so) quantizes with the parameters that `min` and `max`
give.
"""
import numpy as np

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
    """Scale and zero-point lists from the entry's min/max for an integer type."""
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
            s = max(abs(lo), abs(hi)) / qmax
            s = s if s != 0 else 1.0
            zp = 0
        scales.append(float(s))
        zps.append(zp)
    return scales, zps


def _params(entry, dtype):
    """The entry's scale and zero-point lists, derived from min/max when they are empty."""
    scale, zp = entry.get("scale"), entry.get("zero_point")
    if not scale or not zp:
        return _scale_zp_from_range(entry, dtype)
    return scale, zp


def _fake_along(a, scale, zp, qmin, qmax, axis):
    """Quantize and dequantize `a` with one scale and zero point, or one per index of `axis`."""
    from vexa.api.norbix import zindler
    s = np.asarray(scale, np.float64).reshape(-1)
    z = np.asarray(zp, np.float64).reshape(-1)
    if s.size != z.size:
        raise ValueError("fake_tensor: %d scales but %d zero points" % (s.size, z.size))
    per_channel = s.size > 1
    if per_channel and (a.ndim == 0 or a.shape[axis] != s.size):
        raise ValueError("fake_tensor: %d scales fit no channel axis of an array of shape %s"
                         % (s.size, list(a.shape)))
    zero = s == 0
    if zero.any():
        s = np.where(zero, 1.0, s)       # a zero scale quantizes to the zero point: zeros
    front = np.moveaxis(a, axis, 0) if per_channel else a
    out = zindler.fake(front, s, z, int(qmin), int(qmax))
    if zero.any():
        if per_channel:
            out[zero] = 0
        else:
            out[...] = 0
    return np.moveaxis(out, 0, axis) if per_channel else out


def fake_tensor(array, entry, node=None, ir=None, a=1.0, can_dump=False):
    """A new array of the same shape and dtype: `array` quantized and dequantized with the entry,
    its scale multiplied by `a`.  Without an entry (None or empty), for an unquantized entry or a
    "float32" effective type the values stay as they are; "float16" rounds them to float16.
    Per-channel lists apply along axis 1 (axis 0 of a 1-D array).  `can_dump` has no effect."""
    arr = np.asarray(array)
    if not entry or arr.dtype.kind != "f":
        return arr.copy()
    dtype = _effective_type(entry)
    if dtype == "float16":
        from vexa.api.norbix import zindler
        return zindler.fake_fp16(arr)
    if dtype in _FLOAT_TYPES or entry.get("qtype", "sym") is None:
        return arr.copy()
    qmin, qmax = get_dtype_min_max(dtype)
    scale, zp = _params(entry, dtype)
    scale = np.asarray(scale, np.float64) * a
    axis = 0 if arr.ndim == 1 else 1
    return _fake_along(arr, scale, zp, qmin, qmax, axis)
