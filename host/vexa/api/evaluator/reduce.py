"""Reductions, ArgMax/ArgMin, TopK, CumSum."""
import numpy as np

from .core import op
from .elementwise import like, _f


def _axes(ctx, x, axes_in):
    """The reduced axes as a tuple, or None for 'all', or () for 'none' (noop_with_empty_axes)."""
    as_input = ctx.opset >= (13 if ctx.node.op_type == "ReduceSum" else 18)
    axes = (None if axes_in is None else [int(v) for v in np.asarray(axes_in).reshape(-1)]) if as_input \
        else ctx.attr("axes")
    if not axes:
        return () if ctx.attr("noop_with_empty_axes", 0) else tuple(range(x.ndim))
    return tuple(a + x.ndim if a < 0 else a for a in axes)


def _reduce(fn, post=None, pre=None):
    def impl(ctx, x, axes_in=None):
        axes = _axes(ctx, x, axes_in)
        keep = bool(ctx.attr("keepdims", 1))
        xf = _f(x)
        if pre is not None:
            xf = pre(xf)
        if not axes:
            r = xf
        else:
            r = fn(xf, axis=axes, keepdims=keep)
        if post is not None and axes:
            r = post(r)
        return like(x, r)
    return impl


def _logsumexp(x, axis, keepdims):
    m = np.max(x, axis=axis, keepdims=True)
    m = np.where(np.isfinite(m), m, 0)
    r = np.log(np.sum(np.exp(x - m), axis=axis, keepdims=True)) + m
    return r if keepdims else np.squeeze(r, axis=axis)


op("ReduceSum")(_reduce(np.sum))
op("ReduceMean")(_reduce(np.mean))
op("ReduceMax")(_reduce(np.max))
op("ReduceMin")(_reduce(np.min))
op("ReduceProd")(_reduce(np.prod))
op("ReduceL1")(_reduce(np.sum, pre=np.abs))
op("ReduceL2")(_reduce(np.sum, pre=np.square, post=np.sqrt))
op("ReduceSumSquare")(_reduce(np.sum, pre=np.square))
op("ReduceLogSum")(_reduce(np.sum, post=np.log))
op("ReduceLogSumExp")(_reduce(_logsumexp))


def _arg(fn):
    def impl(ctx, x):
        axis = ctx.attr("axis", 0)
        axis = axis + x.ndim if axis < 0 else axis
        if ctx.attr("select_last_index", 0):
            r = x.shape[axis] - 1 - fn(np.flip(x, axis=axis), axis=axis)
        else:
            r = fn(x, axis=axis)
        r = r.astype(np.int64)
        return np.expand_dims(r, axis) if ctx.attr("keepdims", 1) else r
    return impl


op("ArgMax")(_arg(np.argmax))
op("ArgMin")(_arg(np.argmin))


def _sort_key(x, largest):
    if not largest:
        return x
    if x.dtype.kind == "u":
        return np.iinfo(x.dtype).max - x
    if x.dtype.kind == "i":
        return -x.astype(np.int64)
    return -x


@op("TopK")
def _topk(ctx, x, k=None):
    k = int(np.asarray(k).reshape(-1)[0]) if ctx.opset >= 10 else int(ctx.attr("k"))
    axis = ctx.attr("axis", -1)
    axis = axis + x.ndim if axis < 0 else axis
    largest = bool(ctx.attr("largest", 1))
    if not 0 <= k <= x.shape[axis]:
        raise ValueError("TopK: k = %d is outside [0, %d]" % (k, x.shape[axis]))
    # a stable sort keeps equal values in index order, as TopK wants
    order = np.argsort(_sort_key(x, largest), axis=axis, kind="stable")
    idx = np.take(order, np.arange(k), axis=axis).astype(np.int64)
    return np.take_along_axis(x, idx, axis=axis), idx


@op("CumSum")
def _cumsum(ctx, x, axis):
    axis = int(np.asarray(axis).reshape(-1)[0])
    axis = axis + x.ndim if axis < 0 else axis
    rev, excl = ctx.attr("reverse", 0), ctx.attr("exclusive", 0)
    y = np.flip(x, axis) if rev else x
    c = np.cumsum(y, axis=axis, dtype=x.dtype)
    if excl:
        c = c - y
    return np.flip(c, axis) if rev else c
