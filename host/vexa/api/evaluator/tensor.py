"""Shape and data-movement operators."""
import numpy as np

from .core import op
from .elementwise import np_dtype


def ints(a):
    return [int(v) for v in np.asarray(a).reshape(-1)]


def norm_axis(axis, rank):
    a = int(axis)
    if not -rank <= a < rank:
        raise ValueError("axis %d is out of range for rank %d" % (a, rank))
    return a + rank if a < 0 else a


@op("Reshape")
def _reshape(ctx, x, shape=None):
    target = ints(shape) if shape is not None else list(ctx.attr("shape"))
    if not ctx.attr("allowzero", 0):
        target = [x.shape[i] if v == 0 else v for i, v in enumerate(target)]
    return np.reshape(x, target)


@op("Transpose")
def _transpose(ctx, x):
    perm = ctx.attr("perm")
    return np.transpose(x, perm if perm is not None else tuple(reversed(range(x.ndim))))


@op("Flatten")
def _flatten(ctx, x):
    axis = ctx.attr("axis", 1)
    axis = axis + x.ndim if axis < 0 else axis
    rows = int(np.prod(x.shape[:axis], dtype=np.int64))
    cols = int(np.prod(x.shape[axis:], dtype=np.int64))
    return x.reshape(rows, cols)


def _axes_operand(ctx, axes_in, since=13):
    if ctx.opset >= since:
        return None if axes_in is None else ints(axes_in)
    return ctx.attr("axes")


@op("Squeeze")
def _squeeze(ctx, x, axes_in=None):
    axes = _axes_operand(ctx, axes_in)
    if axes is None:
        return np.squeeze(x)
    return np.squeeze(x, axis=tuple(norm_axis(a, x.ndim) for a in axes))


@op("Unsqueeze")
def _unsqueeze(ctx, x, axes_in=None):
    axes = _axes_operand(ctx, axes_in)
    rank = x.ndim + len(axes)
    axes = sorted(norm_axis(a, rank) for a in axes)
    if len(set(axes)) != len(axes):
        raise ValueError("Unsqueeze: repeated axes %s" % axes)
    return np.expand_dims(x, tuple(axes))


@op("Concat")
def _concat(ctx, *xs):
    return np.concatenate(xs, axis=ctx.attr("axis"))


@op("Split")
def _split(ctx, x, split=None):
    axis = norm_axis(ctx.attr("axis", 0), x.ndim)
    sizes = ints(split) if (ctx.opset >= 13 and split is not None) else ctx.attr("split")
    n = ctx.n_outputs
    if sizes is None:
        num = ctx.attr("num_outputs", n)
        dim = x.shape[axis]
        step = -(-dim // num)
        sizes = [min(step, dim - k * step) for k in range(num)]
    if sum(sizes) != x.shape[axis]:
        raise ValueError("Split sizes %s do not add up to %d" % (sizes, x.shape[axis]))
    return tuple(np.split(x, np.cumsum(sizes)[:-1], axis=axis))


@op("Slice")
def _slice(ctx, x, starts=None, ends=None, axes=None, steps=None):
    if ctx.opset < 10:
        starts, ends, axes = ctx.attr("starts"), ctx.attr("ends"), ctx.attr("axes")
        steps = None
    starts, ends = ints(starts), ints(ends)
    axes = list(range(len(starts))) if axes is None else ints(axes)
    steps = [1] * len(starts) if steps is None else ints(steps)
    sl = [slice(None)] * x.ndim
    for s, e, a, st in zip(starts, ends, axes, steps):
        a = norm_axis(a, x.ndim)
        dim = x.shape[a]
        if st == 0:
            raise ValueError("Slice: step 0")
        s = s + dim if s < 0 else s
        e = e + dim if e < 0 else e
        if st > 0:
            s, e = min(max(s, 0), dim), min(max(e, 0), dim)
        else:
            s, e = min(max(s, 0), dim - 1), min(max(e, -1), dim - 1)
        sl[a] = slice(s, None if e < 0 else e, st)
    return x[tuple(sl)]


@op("Gather")
def _gather(ctx, x, idx):
    axis = norm_axis(ctx.attr("axis", 0), x.ndim)
    return np.take(x, idx.astype(np.int64), axis=axis)


@op("GatherElements")
def _gather_elements(ctx, x, idx):
    axis = norm_axis(ctx.attr("axis", 0), x.ndim)
    if idx.ndim != x.ndim or any(i > d for k, (i, d) in enumerate(zip(idx.shape, x.shape)) if k != axis):
        raise ValueError("indices of shape %s do not fit data of shape %s" % (list(idx.shape), list(x.shape)))
    idx = idx.astype(np.int64)
    idx = np.where(idx < 0, idx + x.shape[axis], idx)
    # The indices may be shorter than the data along the other axes: those
    # positions read the leading part of the data.
    lead = tuple(slice(None) if k == axis else slice(0, n) for k, n in enumerate(idx.shape))
    return np.take_along_axis(x[lead], idx, axis=axis)


def _nd_index(data, idx, b):
    """Flattened batch form of a GatherND/ScatterND index: (batch index, per-component index arrays)."""
    bshape = data.shape[:b]
    nb = int(np.prod(bshape, dtype=np.int64))
    k = idx.shape[-1]
    ii = idx.reshape((nb, -1, k)).astype(np.int64)
    comps = [ii[..., j] for j in range(k)]
    bidx = np.arange(nb).reshape(nb, 1)
    return nb, bidx, comps


@op("GatherND")
def _gather_nd(ctx, x, idx):
    b = ctx.attr("batch_dims", 0)
    nb, bidx, comps = _nd_index(x, idx, b)
    flat = x.reshape((nb,) + x.shape[b:])
    r = flat[(bidx,) + tuple(comps)]
    return r.reshape(idx.shape[:-1] + x.shape[b + idx.shape[-1]:])


_UFUNC = {"add": np.add, "mul": np.multiply, "max": np.maximum, "min": np.minimum}


@op("ScatterND")
def _scatter_nd(ctx, x, idx, upd):
    out = np.array(x, copy=True)
    k = idx.shape[-1]
    ii = idx.reshape(-1, k).astype(np.int64)
    key = tuple(ii[:, j] for j in range(k))
    return _scatter(ctx, out, key, upd.reshape((ii.shape[0],) + x.shape[k:]))


def _scatter(ctx, out, key, upd):
    """out[key] = upd, or combined by the node's `reduction` (repeated indices accumulate)."""
    red = ctx.attr("reduction", "none")
    if red == "none":
        out[key] = upd
    else:
        _UFUNC[red].at(out, key, upd)
    return out


@op("ScatterElements", "Scatter")
def _scatter_elements(ctx, x, idx, upd):
    axis = norm_axis(ctx.attr("axis", 0), x.ndim)
    out = np.array(x, copy=True)
    idx = idx.astype(np.int64)
    idx = np.where(idx < 0, idx + x.shape[axis], idx)
    grid = list(np.indices(idx.shape, sparse=True))
    grid[axis] = idx
    return _scatter(ctx, out, tuple(grid), upd)


@op("Expand")
def _expand(ctx, x, shape):
    return np.array(np.broadcast_to(x, np.broadcast_shapes(x.shape, tuple(ints(shape)))))


@op("Tile")
def _tile(ctx, x, reps):
    return np.tile(x, ints(reps))


@op("Pad")
def _pad(ctx, x, pads=None, value=None, axes=None):
    if ctx.opset < 11:
        pads, value = ctx.attr("pads", ctx.attr("paddings")), ctx.attr("value", 0.0)
    pads = ints(pads)
    mode = ctx.attr("mode", "constant")
    r = x.ndim
    ax = list(range(r)) if axes is None else [norm_axis(a, r) for a in ints(axes)]
    n = len(ax)
    width = [[0, 0] for _ in range(r)]
    for k, a in enumerate(ax):
        width[a] = [pads[k], pads[n + k]]
    # negative pads crop
    sl = tuple(slice(max(0, -b), x.shape[i] - max(0, -e)) for i, (b, e) in enumerate(width))
    x = x[sl]
    width = [(max(0, b), max(0, e)) for b, e in width]
    if mode == "constant":
        v = 0 if value is None else np.asarray(value).reshape(-1)[0] if np.asarray(value).size else 0
        return np.pad(x, width, mode="constant", constant_values=v)
    if mode in ("reflect", "edge", "wrap"):
        return np.pad(x, width, mode=mode)
    raise ValueError("Pad: unknown mode %s" % mode)


@op("Shape")
def _shape(ctx, x):
    s = np.array(x.shape, dtype=np.int64)
    r = len(s)
    start, end = ctx.attr("start", 0), ctx.attr("end", r)
    start = min(max(start + r if start < 0 else start, 0), r)
    end = min(max(end + r if end < 0 else end, 0), r)
    return s[start:end]


@op("Size")
def _size(ctx, x):
    return np.array(x.size, dtype=np.int64)


@op("ConstantOfShape")
def _constant_of_shape(ctx, shape):
    v = ctx.attr("value")
    v = np.zeros(1, np.float32) if v is None else np.asarray(v).reshape(-1)
    return np.full(ints(shape), v[0], dtype=v.dtype)


@op("Range")
def _range(ctx, start, limit, delta):
    s, l, d = start.item(), limit.item(), delta.item()
    n = max(int(np.ceil((l - s) / d)), 0)
    return (s + d * np.arange(n)).astype(start.dtype)


@op("NonZero")
def _nonzero(ctx, x):
    return np.array(np.nonzero(np.atleast_1d(x)), dtype=np.int64)


@op("DepthToSpace")
def _depth_to_space(ctx, x):
    b = ctx.attr("blocksize")
    N, C, H, W = x.shape
    if ctx.attr("mode", "DCR") == "DCR":
        t = x.reshape(N, b, b, C // (b * b), H, W).transpose(0, 3, 4, 1, 5, 2)
    else:
        t = x.reshape(N, C // (b * b), b, b, H, W).transpose(0, 1, 4, 2, 5, 3)
    return t.reshape(N, C // (b * b), H * b, W * b)


@op("SpaceToDepth")
def _space_to_depth(ctx, x):
    b = ctx.attr("blocksize")
    N, C, H, W = x.shape
    t = x.reshape(N, C, H // b, b, W // b, b).transpose(0, 3, 5, 1, 2, 4)
    return t.reshape(N, C * b * b, H // b, W // b)


@op("Trilu")
def _trilu(ctx, x, k=None):
    k = 0 if k is None else int(np.asarray(k).reshape(-1)[0])
    return np.triu(x, k) if ctx.attr("upper", 1) else np.tril(x, k)


@op("OneHot")
def _onehot(ctx, idx, depth, values):
    d = int(np.asarray(depth).reshape(-1)[0])
    axis = ctx.attr("axis", -1)
    rank = idx.ndim + 1
    axis = axis + rank if axis < 0 else axis
    i = idx.astype(np.int64)
    i = np.where(i < 0, i + d, i)
    hot = np.expand_dims(i, axis) == np.arange(d).reshape([-1 if a == axis else 1 for a in range(rank)])
    off, on = values.reshape(-1)[0], values.reshape(-1)[1]
    return np.where(hot, on, off).astype(values.dtype)


@op("EyeLike")
def _eyelike(ctx, x):
    dt = ctx.attr("dtype")
    dtype = np_dtype(dt) if dt is not None else x.dtype
    return np.eye(x.shape[0], x.shape[1], k=ctx.attr("k", 0), dtype=dtype)


@op("Compress")
def _compress(ctx, x, cond):
    axis = ctx.attr("axis")
    return np.compress(cond.astype(bool), x, axis=axis)


@op("ReverseSequence")
def _reverse_sequence(ctx, x, lens):
    b_ax, t_ax = ctx.attr("batch_axis", 1), ctx.attr("time_axis", 0)
    T = x.shape[t_ax]
    t = np.arange(T).reshape(-1, 1)
    L = lens.astype(np.int64).reshape(1, -1)
    src = np.where(t < L, L - 1 - t, t)               # [T, B]
    shape = [1] * x.ndim
    shape[t_ax], shape[b_ax] = T, x.shape[b_ax]
    src = src if t_ax < b_ax else src.T
    src = np.broadcast_to(src.reshape(shape), x.shape)
    return np.take_along_axis(x, src, axis=t_ax)
