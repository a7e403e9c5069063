"""Resize and Upsample, one axis at a time (the interpolations are separable)."""
import numpy as np

from .core import op
from .elementwise import like


def _source_coords(mode, out_len, in_len, scale, roi_lo, roi_hi):
    """Source coordinate of every output position along one axis.

    The resized length in the formulas is `scale * in_len`, which differs
    from the integer output length when `scales` (not `sizes`) are given.
    """
    x = np.arange(out_len, dtype=np.float64)
    length = scale * in_len
    if mode == "half_pixel":
        return (x + 0.5) / scale - 0.5
    if mode == "pytorch_half_pixel":
        return (x + 0.5) / scale - 0.5 if length > 1 else np.full(out_len, -0.5)
    if mode == "align_corners":
        return np.zeros(out_len) if length == 1 else x * (in_len - 1) / (length - 1)
    if mode == "asymmetric":
        return x / scale
    if mode == "tf_half_pixel_for_nn":
        return (x + 0.5) / scale
    if mode == "tf_crop_and_resize":
        if length > 1:
            return roi_lo * (in_len - 1) + x * (roi_hi - roi_lo) * (in_len - 1) / (length - 1)
        return np.full(out_len, 0.5 * (roi_lo + roi_hi) * (in_len - 1))
    raise ValueError("Resize: unknown coordinate_transformation_mode %s" % mode)


def _nearest(xo, nearest_mode):
    if nearest_mode == "round_prefer_floor":
        return np.ceil(xo - 0.5)
    if nearest_mode == "round_prefer_ceil":
        return np.floor(xo + 0.5)
    if nearest_mode == "floor":
        return np.floor(xo)
    if nearest_mode == "ceil":
        return np.ceil(xo)
    raise ValueError("Resize: unknown nearest_mode %s" % nearest_mode)


def _cubic(t, a):
    t = np.abs(t)
    return np.where(t <= 1, ((a + 2) * t - (a + 3)) * t * t + 1,
                    np.where(t < 2, ((a * t - 5 * a) * t + 8 * a) * t - 4 * a, 0.0))


def _taps(xo, in_len, mode, nearest_mode, a, exclude):
    """(indices [out, taps], weights [out, taps]) of one axis."""
    if mode == "nearest":
        idx = np.clip(_nearest(xo, nearest_mode).astype(np.int64), 0, in_len - 1)
        return idx[:, None], np.ones((len(xo), 1))
    i0 = np.floor(xo)
    t = xo - i0
    if mode == "linear":
        offs = np.array([0, 1])
        w = np.stack([1 - t, t], axis=1)
    elif mode == "cubic":
        offs = np.array([-1, 0, 1, 2])
        w = np.stack([_cubic(t + 1, a), _cubic(t, a), _cubic(1 - t, a), _cubic(2 - t, a)], axis=1)
    else:
        raise ValueError("Resize: unknown mode %s" % mode)
    idx = i0.astype(np.int64)[:, None] + offs[None, :]
    if exclude:
        w = np.where((idx < 0) | (idx >= in_len), 0.0, w)
        w = w / np.sum(w, axis=1, keepdims=True)
    return np.clip(idx, 0, in_len - 1), w


def resize(x, out_shape, scales, mode, ctm, nearest_mode, a, exclude, extrap, roi):
    y = x.astype(np.float64)
    outside = None
    for ax in range(x.ndim):
        in_len, out_len = x.shape[ax], int(out_shape[ax])
        if in_len == out_len and scales[ax] == 1.0 and ctm != "tf_crop_and_resize":
            continue
        lo, hi = (roi[ax], roi[x.ndim + ax]) if roi is not None and len(roi) == 2 * x.ndim else (0.0, 1.0)
        xo = _source_coords(ctm, out_len, in_len, scales[ax], lo, hi)
        idx, w = _taps(xo, in_len, mode, nearest_mode, a, exclude)
        taken = np.take(y, idx, axis=ax)               # axis ax becomes [out, taps]
        shape = [1] * taken.ndim
        shape[ax], shape[ax + 1] = w.shape
        y = np.sum(taken * w.reshape(shape), axis=ax + 1)
        if ctm == "tf_crop_and_resize":
            off = (xo < 0) | (xo > in_len - 1)
            mshape = [1] * x.ndim
            mshape[ax] = out_len
            off = off.reshape(mshape)
            outside = off if outside is None else (outside | off)
    if outside is not None:
        y = np.where(outside, extrap, y)
    if x.dtype.kind in "iu":
        y = np.round(y)
    return like(x, y)


@op("Resize")
def _resize(ctx, x, roi=None, scales=None, sizes=None):
    if ctx.opset < 11:
        scales, roi, sizes = roi, None, None
        ctm = "asymmetric"
        nearest_mode = "floor"
    else:
        ctm = ctx.attr("coordinate_transformation_mode", "half_pixel")
        nearest_mode = ctx.attr("nearest_mode", "round_prefer_floor")
    mode = ctx.attr("mode", "nearest")
    r = x.ndim
    if sizes is not None and np.asarray(sizes).size:
        out = [int(v) for v in np.asarray(sizes).reshape(-1)]
        axes = ctx.attr("axes")
        if axes is not None:
            full = list(x.shape)
            for k, a in enumerate(axes):
                full[a] = out[k]
            out = full
        sc = [out[i] / x.shape[i] for i in range(r)]
    else:
        sc = [float(v) for v in np.asarray(scales).reshape(-1)]
        out = [int(np.floor(x.shape[i] * sc[i])) for i in range(r)]
    roi = None if roi is None or not np.asarray(roi).size else [float(v) for v in np.asarray(roi).reshape(-1)]
    return resize(x, out, sc, mode, ctm, nearest_mode, ctx.attr("cubic_coeff_a", -0.75),
                  bool(ctx.attr("exclude_outside", 0)), ctx.attr("extrapolation_value", 0.0), roi)


@op("Upsample")
def _upsample(ctx, x, scales=None):
    sc = ctx.attr("scales") if scales is None else [float(v) for v in np.asarray(scales).reshape(-1)]
    out = [int(np.floor(x.shape[i] * sc[i])) for i in range(x.ndim)]
    return resize(x, out, sc, ctx.attr("mode", "nearest"), "asymmetric", "floor", -0.75, False, 0.0, None)
