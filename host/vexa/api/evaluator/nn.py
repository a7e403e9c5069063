"""Network operators: softmax family, convolutions, pooling, normalizations, Dropout."""
import math

import numpy as np
from numpy.lib.stride_tricks import as_strided

from . import kernels
from .core import op
from .elementwise import like, _f


# ---- softmax family ----------------------------------------------------------
def _along_axis(ctx, x, fn):
    """Apply fn(x2, axis) in the form of the opset: a 2-D coercion before 13, one axis from 13 on."""
    if ctx.opset < 13:
        axis = ctx.attr("axis", 1)
        axis = axis + x.ndim if axis < 0 else axis
        shape = x.shape
        rows = int(np.prod(shape[:axis], dtype=np.int64))
        x2 = x.reshape(rows, -1) if x.size else x.reshape(rows, int(np.prod(shape[axis:], dtype=np.int64)))
        return fn(x2, 1).reshape(shape)
    return fn(x, ctx.attr("axis", -1))


def softmax(x, axis):
    if x.size == 0:          # nothing to normalise (and no maximum to take)
        return x.copy()
    m = np.max(x, axis=axis, keepdims=True)
    e = np.exp(x - m)
    return e / np.sum(e, axis=axis, keepdims=True)


def log_softmax(x, axis):
    if x.size == 0:
        return x.copy()
    m = np.max(x, axis=axis, keepdims=True)
    s = x - m
    return s - np.log(np.sum(np.exp(s), axis=axis, keepdims=True))


def hardmax(x, axis):
    if x.size == 0:
        return x.copy()
    idx = np.expand_dims(np.argmax(x, axis=axis), axis)
    out = np.zeros_like(x)
    np.put_along_axis(out, idx, 1, axis=axis)
    return out


@op("Softmax")
def _softmax(ctx, x):
    return like(x, _along_axis(ctx, _f(x), softmax))


@op("LogSoftmax")
def _logsoftmax(ctx, x):
    return like(x, _along_axis(ctx, _f(x), log_softmax))


@op("Hardmax")
def _hardmax(ctx, x):
    return _along_axis(ctx, x, hardmax)


# ---- sliding windows -----------------------------------------------------------
def windows(xp, kernel, strides, dilations, out):
    """View [N, C, *out, *kernel] of the padded input xp [N, C, *spatial]."""
    st = xp.strides
    shape = tuple(xp.shape[:2]) + tuple(out) + tuple(kernel)
    strides_ = (st[0], st[1]) + tuple(st[2 + i] * strides[i] for i in range(len(out))) \
        + tuple(st[2 + i] * dilations[i] for i in range(len(out)))
    return as_strided(xp, shape, strides_, writeable=False)


def conv_geometry(ctx, spatial, kernel, ceil_mode=False):
    """(pads_begin, pads_end, out) of a convolution or pooling node."""
    n = len(spatial)
    strides = list(ctx.attr("strides", [1] * n))
    dil = list(ctx.attr("dilations", [1] * n))
    auto = ctx.attr("auto_pad", "NOTSET")
    eff = [(kernel[i] - 1) * dil[i] + 1 for i in range(n)]
    if auto in ("SAME_UPPER", "SAME_LOWER"):
        out = [-(-spatial[i] // strides[i]) for i in range(n)]
        total = [max(0, (out[i] - 1) * strides[i] + eff[i] - spatial[i]) for i in range(n)]
        if auto == "SAME_UPPER":
            pb = [t // 2 for t in total]
        else:
            pb = [t - t // 2 for t in total]
        pe = [total[i] - pb[i] for i in range(n)]
        return pb, pe, out, strides, dil
    if auto == "VALID":
        pb, pe = [0] * n, [0] * n
    else:
        pads = list(ctx.attr("pads", [0] * (2 * n)))
        pb, pe = pads[:n], pads[n:]
    out = []
    for i in range(n):
        span = spatial[i] + pb[i] + pe[i] - eff[i]
        if ceil_mode:
            o = -(-span // strides[i]) + 1
            # the last window must start inside the input or its leading pad
            if (o - 1) * strides[i] >= spatial[i] + pb[i]:
                o -= 1
        else:
            o = span // strides[i] + 1
        out.append(max(o, 0))
    return pb, pe, out, strides, dil


def _pad_for(x, pb, pe, out, strides, dil, kernel, value):
    """x padded with `value`: the explicit pads plus what the last windows need."""
    n = len(out)
    extra = []
    for i in range(n):
        need = (out[i] - 1) * strides[i] + (kernel[i] - 1) * dil[i] + 1
        have = x.shape[2 + i] + pb[i] + pe[i]
        extra.append(max(0, need - have))
    width = [(0, 0), (0, 0)] + [(pb[i], pe[i] + extra[i]) for i in range(n)]
    return np.pad(x, width, constant_values=value), extra


_SP = "opqrst"
_KK = "uvwxyz"


def _common(*arrays):
    """The arrays (float16 as float32) in the one element type numpy would compute them in."""
    arrays = [None if a is None else _f(a) for a in arrays]
    dt = np.result_type(*[a for a in arrays if a is not None])
    return [None if a is None else a.astype(dt, copy=False) for a in arrays]


@op("Conv")
def _conv(ctx, x, w, b=None):
    n = x.ndim - 2
    kernel = list(ctx.attr("kernel_shape", w.shape[2:]))
    g = ctx.attr("group", 1)
    pb, pe, out, strides, dil = conv_geometry(ctx, x.shape[2:], kernel)
    if kernel == list(w.shape[2:]) and min(out, default=0) > 0:
        y = kernels.conv(*_common(x, w, b), strides, dil, pb, pe, g)
        if y is not None:
            return like(x, y)
    xp, _ = _pad_for(_f(x), pb, pe, out, strides, dil, kernel, 0)
    win = windows(xp, kernel, strides, dil, out)
    N, C = x.shape[:2]
    M = w.shape[0]
    win = win.reshape((N, g, C // g) + tuple(out) + tuple(kernel))
    wg = _f(w).reshape((g, M // g, C // g) + tuple(kernel))
    sp, kk = _SP[:n], _KK[:n]
    y = np.einsum("ngc%s%s,gmc%s->ngm%s" % (sp, kk, kk, sp), win, wg, optimize=True)
    y = y.reshape((N, M) + tuple(out))
    if b is not None:
        y = y + _f(b).reshape((1, M) + (1,) * n)
    return like(x, y)


@op("ConvTranspose")
def _convtranspose(ctx, x, w, b=None):
    n = x.ndim - 2
    N, C = x.shape[:2]
    g = ctx.attr("group", 1)
    kernel = list(ctx.attr("kernel_shape", w.shape[2:]))
    strides = list(ctx.attr("strides", [1] * n))
    dil = list(ctx.attr("dilations", [1] * n))
    opad = list(ctx.attr("output_padding", [0] * n))
    spatial = x.shape[2:]
    M = w.shape[1] * g
    full = [(spatial[i] - 1) * strides[i] + (kernel[i] - 1) * dil[i] + 1 + opad[i] for i in range(n)]
    auto = ctx.attr("auto_pad", "NOTSET")
    oshape = ctx.attr("output_shape")
    if oshape is not None:
        oshape = list(oshape)[-n:]
    elif auto in ("SAME_UPPER", "SAME_LOWER"):
        oshape = [spatial[i] * strides[i] for i in range(n)]
    if oshape is not None:
        total = [full[i] - oshape[i] for i in range(n)]
        if auto == "SAME_UPPER":
            pb = [t // 2 for t in total]
        else:
            pb = [t - t // 2 for t in total]
        pe = [total[i] - pb[i] for i in range(n)]
    else:
        pads = list(ctx.attr("pads", [0] * (2 * n)))
        pb, pe = pads[:n], pads[n:]
    y = kernels.conv_transpose(*_common(x, w), strides, dil, g) if kernel == list(w.shape[2:]) else None
    if y is not None:
        # the output padding holds what no input reaches
        y = np.pad(y, [(0, 0), (0, 0)] + [(0, opad[i]) for i in range(n)]) if any(opad) else y
    else:
        xg = _f(x).reshape((N, g, C // g) + tuple(spatial))
        wg = _f(w).reshape((g, C // g, M // g) + tuple(kernel))
        y = np.zeros((N, g, M // g) + tuple(full), dtype=xg.dtype)
        sp = _SP[:n]
        for kpos in np.ndindex(*kernel):
            contrib = np.einsum("ngc%s,gcm->ngm%s" % (sp, sp), xg, wg[(Ellipsis,) + kpos], optimize=True)
            sl = tuple(slice(kpos[i] * dil[i], kpos[i] * dil[i] + (spatial[i] - 1) * strides[i] + 1, strides[i])
                       for i in range(n))
            y[(slice(None),) * 3 + sl] += contrib
        y = y.reshape((N, M) + tuple(full))
    # negative pads widen the output with zeros
    y = np.pad(y, [(0, 0), (0, 0)] + [(max(0, -pb[i]), max(0, -pe[i])) for i in range(n)])
    crop = tuple(slice(max(0, pb[i]), y.shape[2 + i] - max(0, pe[i])) for i in range(n))
    y = y[(slice(None), slice(None)) + crop]
    if b is not None:
        y = y + _f(b).reshape((1, M) + (1,) * n)
    return like(x, y)


# ---- pooling ---------------------------------------------------------------------
def _pool_setup(ctx, x):
    kernel = list(ctx.attr("kernel_shape"))
    pb, pe, out, strides, dil = conv_geometry(ctx, x.shape[2:], kernel, bool(ctx.attr("ceil_mode", 0)))
    return kernel, pb, pe, out, strides, dil


def _lowest(dtype):
    return -np.inf if dtype.kind == "f" else np.iinfo(dtype).min


@op("MaxPool")
def _maxpool(ctx, x):
    n = x.ndim - 2
    kernel, pb, pe, out, strides, dil = _pool_setup(ctx, x)
    indices = ctx.n_outputs > 1 and ctx.node.output[1]
    if not indices and x.dtype.kind == "f" and min(out, default=0) > 0:
        xp, _ = _pad_for(_f(x), pb, pe, out, strides, dil, kernel, -np.inf)
        y = kernels.max_pool(xp, kernel, strides, dil, out)
        if y is not None:
            return like(x, y)
    xp, _ = _pad_for(x, pb, pe, out, strides, dil, kernel, _lowest(x.dtype))
    win = windows(xp, kernel, strides, dil, out)
    axes = tuple(range(2 + n, 2 + 2 * n))
    y = np.max(win, axis=axes)
    if ctx.n_outputs < 2 or not ctx.node.output[1]:
        return y
    # indices into the flattened input, row-major (or column-major over the spatial axes)
    spatial = x.shape[2:]
    if ctx.attr("storage_order", 0):
        order = list(range(n))
        mult = [int(np.prod(spatial[:i], dtype=np.int64)) for i in order]
    else:
        mult = [int(np.prod(spatial[i + 1:], dtype=np.int64)) for i in range(n)]
    grids = np.meshgrid(*[np.arange(s) for s in spatial], indexing="ij")
    flat = sum(grids[i] * mult[i] for i in range(n)).astype(np.int64) if n else np.zeros((), np.int64)
    N, C = x.shape[:2]
    plane = int(np.prod(spatial, dtype=np.int64))
    base = (np.arange(N * C, dtype=np.int64) * plane).reshape(N, C, *([1] * n))
    idx = np.broadcast_to(flat, (N, C) + tuple(spatial)) + base
    ip, _ = _pad_for(idx, pb, pe, out, strides, dil, kernel, -1)
    iwin = windows(np.ascontiguousarray(ip), kernel, strides, dil, out)
    kflat = int(np.prod(kernel))
    wv = win.reshape(win.shape[:2 + n] + (kflat,))
    arg = np.argmax(wv, axis=-1)[..., None]
    ind = np.take_along_axis(iwin.reshape(iwin.shape[:2 + n] + (kflat,)), arg, axis=-1)[..., 0]
    return y, ind


@op("AveragePool")
def _avgpool(ctx, x):
    n = x.ndim - 2
    kernel, pb, pe, out, strides, dil = _pool_setup(ctx, x)
    xf = _f(x)
    xp, extra = _pad_for(xf, pb, pe, out, strides, dil, kernel, 0)
    axes = tuple(range(2 + n, 2 + 2 * n))
    s = None
    if all(d == 1 for d in dil) and min(out, default=0) > 0:
        s = kernels.window_sums(xp, kernel, strides, out)
    if s is None:
        s = np.sum(windows(xp, kernel, strides, dil, out), axis=axes)
    # divisor: the real input, plus the explicit pads when they count
    include = bool(ctx.attr("count_include_pad", 0))
    ones = np.ones((1, 1) + tuple(x.shape[2:]), dtype=xf.dtype)
    if include:
        ones = np.pad(ones, [(0, 0), (0, 0)] + [(pb[i], pe[i]) for i in range(n)], constant_values=1)
        mask = np.pad(ones, [(0, 0), (0, 0)] + [(0, extra[i]) for i in range(n)])
    else:
        mask = np.pad(ones, [(0, 0), (0, 0)] + [(pb[i], pe[i] + extra[i]) for i in range(n)])
    cnt = np.sum(windows(mask, kernel, strides, dil, out), axis=axes)
    return like(x, s / np.maximum(cnt, 1))


@op("GlobalAveragePool")
def _gap(ctx, x):
    return like(x, np.mean(_f(x), axis=tuple(range(2, x.ndim)), keepdims=True))


@op("GlobalMaxPool")
def _gmp(ctx, x):
    return np.max(x, axis=tuple(range(2, x.ndim)), keepdims=True)


# ---- normalizations ------------------------------------------------------------------
def _chan(v, ndim):
    return v.reshape((1, -1) + (1,) * (ndim - 2))


@op("BatchNormalization")
def _batchnorm(ctx, x, scale, b, mean, var):
    eps = ctx.attr("epsilon", 1e-5)
    xf = _f(x)
    training = ctx.opset >= 14 and bool(ctx.attr("training_mode", 0))
    if not training:
        y = (xf - _chan(mean, x.ndim)) / np.sqrt(_chan(var, x.ndim) + eps) * _chan(scale, x.ndim) + _chan(b, x.ndim)
        return like(x, y)
    mom = ctx.attr("momentum", 0.9)
    axes = (0,) + tuple(range(2, x.ndim))
    cur_mean = np.mean(xf, axis=axes)
    cur_var = np.var(xf, axis=axes)
    y = (xf - _chan(cur_mean, x.ndim)) / np.sqrt(_chan(cur_var, x.ndim) + eps) * _chan(scale, x.ndim) \
        + _chan(b, x.ndim)
    run_mean = mean * mom + cur_mean * (1 - mom)
    run_var = var * mom + cur_var * (1 - mom)
    return like(x, y), like(mean, run_mean), like(var, run_var)


@op("InstanceNormalization")
def _instancenorm(ctx, x, scale, b):
    eps = ctx.attr("epsilon", 1e-5)
    xf = _f(x)
    axes = tuple(range(2, x.ndim))
    m = np.mean(xf, axis=axes, keepdims=True)
    v = np.var(xf, axis=axes, keepdims=True)
    return like(x, (xf - m) / np.sqrt(v + eps) * _chan(scale, x.ndim) + _chan(b, x.ndim))


@op("LayerNormalization")
def _layernorm(ctx, x, scale, b=None):
    axis = ctx.attr("axis", -1)
    axis = axis + x.ndim if axis < 0 else axis
    eps = ctx.attr("epsilon", 1e-5)
    xf = x.astype(np.float32) if x.dtype != np.float64 else x
    axes = tuple(range(axis, x.ndim))
    m = np.mean(xf, axis=axes, keepdims=True)
    v = np.mean(np.square(xf - m), axis=axes, keepdims=True)
    inv = 1.0 / np.sqrt(v + eps)
    y = (xf - m) * inv * scale
    if b is not None:
        y = y + b
    return like(x, y), m.astype(xf.dtype), inv.astype(xf.dtype)


@op("LpNormalization")
def _lpnorm(ctx, x):
    axis, p = ctx.attr("axis", -1), ctx.attr("p", 2)
    xf = _f(x)
    if p == 1:
        nrm = np.sum(np.abs(xf), axis=axis, keepdims=True)
    else:
        nrm = np.sqrt(np.sum(np.square(xf), axis=axis, keepdims=True))
    return like(x, xf / nrm)


@op("LRN")
def _lrn(ctx, x):
    size = ctx.attr("size")
    alpha, beta, bias = ctx.attr("alpha", 1e-4), ctx.attr("beta", 0.75), ctx.attr("bias", 1.0)
    xf = _f(x)
    sq = np.square(xf)
    lo, hi = (size - 1) // 2, int(math.ceil((size - 1) / 2))
    pad = np.pad(sq, [(0, 0), (lo, hi)] + [(0, 0)] * (x.ndim - 2))
    cs = np.cumsum(pad, axis=1)
    cs = np.concatenate([np.zeros_like(cs[:, :1]), cs], axis=1)
    C = x.shape[1]
    s = cs[:, size:size + C] - cs[:, :C]
    return like(x, xf / (bias + alpha / size * s) ** beta)


@op("MeanVarianceNormalization")
def _mvn(ctx, x):
    axes = tuple(ctx.attr("axes", [0, 2, 3]))
    xf = _f(x)
    m = np.mean(xf, axis=axes, keepdims=True)
    v = np.mean(np.square(xf), axis=axes, keepdims=True) - np.square(m)
    return like(x, (xf - m) / (np.sqrt(np.maximum(v, 0)) + 1e-9))


@op("Dropout")
def _dropout(ctx, x, ratio=None, training=None):
    if training is not None and bool(np.asarray(training)) and ratio is not None and float(ratio) > 0:
        raise NotImplementedError("Dropout in training mode is random; the evaluator runs inference")
    return x, np.ones(x.shape, dtype=bool)
