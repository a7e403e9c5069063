"""Torch's CPU kernels for the evaluator's heavy operators.

Each function computes what the ONNX operator defines, on float32 or float64
arrays of one element type, or answers None where torch's kernel would not
compute exactly that (other element types, other ranks, empty tensors); the
caller then takes its numpy form.  The callers compute float16 in float32
and round back, as everywhere in the evaluator.
"""
import numpy as np

# torch is imported the first time a kernel is asked for (it takes a second and
# a few hundred MB); None when it is not there: the numpy forms stand alone.
_UNSET = object()
torch = _UNSET
F = None


def _load():
    global torch, F
    if torch is _UNSET:
        try:
            import torch as _torch
            import torch.nn.functional as _F
        except ImportError as e:
            # an interruption (Ctrl-C) inside a native module's initialisation comes back as the
            # ImportError it caused: it is raised again, and torch is tried again next time
            cause = _interruption(e)
            if cause is not None:
                raise cause
            torch = None
        else:
            torch, F = _torch, _F
    return torch


def _interruption(e):
    """The KeyboardInterrupt (or subclass) among the causes of the exception `e`, or None."""
    seen = set()
    while e is not None and id(e) not in seen:
        if isinstance(e, KeyboardInterrupt):
            return e
        seen.add(id(e))
        e = e.__cause__ or e.__context__
    return None

_FLOAT = (np.dtype(np.float32), np.dtype(np.float64))
_CONV = {1: "conv1d", 2: "conv2d", 3: "conv3d"}
_CONV_T = {1: "conv_transpose1d", 2: "conv_transpose2d", 3: "conv_transpose3d"}
_MAX_POOL = {1: "max_pool1d", 2: "max_pool2d", 3: "max_pool3d"}


def usable(*arrays, ranks=(3, 4, 5)):
    """Whether torch takes these arrays: torch is there, one float element type, no empty one."""
    if _load() is None:
        return False
    dt = arrays[0].dtype
    return (dt in _FLOAT and all(a.dtype == dt and a.size > 0 for a in arrays)
            and (ranks is None or arrays[0].ndim in ranks))


def _t(a):
    a = np.ascontiguousarray(a)
    # torch takes no negative stride, which numpy keeps on a contiguous array of
    # one element (a reversed CumSum of length 1)
    if not a.flags.writeable or any(s < 0 for s in a.strides):
        a = a.copy()
    return torch.from_numpy(a)


def _pad_arg(pb, pe):
    """F.pad's argument for pads per spatial axis (the last axis first)."""
    out = []
    for b, e in zip(reversed(pb), reversed(pe)):
        out += [b, e]
    return out


def conv(x, w, b, strides, dil, pb, pe, group):
    """An N-D convolution (1 to 3 spatial axes) with the pads given per side, or None."""
    n = x.ndim - 2
    if not usable(x, w, *([b] if b is not None else [])) or w.ndim != x.ndim or min(pb + pe) < 0:
        return None
    if group < 1 or x.shape[1] % group or w.shape[0] % group or w.shape[1] * group != x.shape[1]:
        return None
    xt = _t(x)
    if pb == pe:
        padding = list(pb)
    else:
        xt = F.pad(xt, _pad_arg(pb, pe))
        padding = [0] * n
    if any(xt.shape[2 + i] + 2 * padding[i] < (w.shape[2 + i] - 1) * dil[i] + 1 for i in range(n)):
        return None
    with torch.no_grad():
        y = getattr(F, _CONV[n])(xt, _t(w), None if b is None else _t(b), stride=list(strides),
                                 padding=padding, dilation=list(dil), groups=group)
    return y.numpy()


def conv_transpose(x, w, strides, dil, group):
    """The full output of a transposed convolution, (in - 1) * stride + (k - 1) * dilation + 1
    per spatial axis, without pads, output padding or bias; or None."""
    n = x.ndim - 2
    if not usable(x, w) or w.ndim != x.ndim or group < 1 or x.shape[1] % group or w.shape[0] != x.shape[1]:
        return None
    with torch.no_grad():
        y = getattr(F, _CONV_T[n])(_t(x), _t(w), stride=list(strides), dilation=list(dil), groups=group)
    return y.numpy()


def max_pool(xp, kernel, strides, dil, out):
    """Window maxima of an already padded input, the first `out` windows per axis; or None."""
    n = xp.ndim - 2
    if not usable(xp):
        return None
    with torch.no_grad():
        y = getattr(F, _MAX_POOL[n])(_t(xp), list(kernel), list(strides), 0, list(dil))
    return y.numpy()[(slice(None), slice(None)) + tuple(slice(0, o) for o in out)]


def window_sums(xp, kernel, strides, out):
    """Window sums of an already padded input, the first `out` windows per axis; or None."""
    n = xp.ndim - 2
    if not usable(xp):
        return None
    xt = _t(xp)
    with torch.no_grad():
        if n == 1:   # as 2-D: torch has no divisor for 1-D pooling
            y = F.avg_pool2d(xt.unsqueeze(2), [1, kernel[0]], [1, strides[0]], divisor_override=1).squeeze(2)
        else:
            fn = F.avg_pool2d if n == 2 else F.avg_pool3d
            y = fn(xt, list(kernel), list(strides), divisor_override=1)
    return y.numpy()[(slice(None), slice(None)) + tuple(slice(0, o) for o in out)]


def matmul(a, b):
    """numpy.matmul of two float arrays of one element type; or None."""
    if not usable(a, b, ranks=None) or a.ndim == 0 or b.ndim == 0:
        return None
    with torch.no_grad():
        return torch.matmul(_t(a), _t(b)).numpy()
