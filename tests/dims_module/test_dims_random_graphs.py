"""Random small graphs of the operators the dims tables match, converted by the whole dims tables.

Each case is a chain of one to three operators on a tensor of one to six
dimensions, with random shapes, attributes and constants (seeded); some
tensors have a dimension of extent 0, some chains end in a zero-dimensional
result, and some intermediate tensors are graph outputs too.  The driver runs
fuse_dims, cvt_dims and hw_dims (all keys, or a random subset of them) to a
fixed point; nothing may raise, and the converted graph must compute what the
original computed and pass ONNX's full check.
"""
import numpy as np
import onnx
import pytest

import random_chain
from conftest import assert_pipeline_fixed_point, assert_same_function, drive, random_feeds
from random_chain import broadcast_of, g_transpose, grow, halved, side_outputs

CASES = 300
MAX_ROUNDS = 20
PIPELINE_SHARE = 4        # every 4th graph also goes through the whole conversion pipeline


class Chain(random_chain.Chain):
    """The shared step-by-step graph; constants keep the element type they are given."""

    def __init__(self, rng, opset, dtype):
        super().__init__(rng, opset, dtype, consts=random_chain.AS_GIVEN)

    def scalar(self, v):
        return self.const(np.array(v, self.dtype))


# Each generator takes the chain, the current tensor and its shape, and returns
# the new tensor and its shape, or None where it does not apply.

def g_unary(c, x, s):
    op = c.pick(["Relu", "Sigmoid", "Tanh", "Sin", "Cos", "Atan", "Floor", "Erf", "Softplus", "LeakyRelu", "Elu"])
    return c.op(op, [x]), s


def g_clip(c, x, s):
    return c.op("Clip", [x, c.scalar(-0.5), c.scalar(0.7)]), s


def g_binary_const(c, x, s):
    op = c.pick(["Add", "Sub", "Mul", "Div", "Max", "Min"])
    value = c.floats(broadcast_of(c, s), c.pick(["normal", "equal", "channel"]))
    if op == "Div":
        value = np.where(np.abs(value) < 0.5, 1.5, value).astype(c.dtype)
    ins = [x, c.const(value)]
    if op in ("Sub", "Div") and c.rng.random() < 0.5:
        ins.reverse()
        if op == "Div":
            return None
    return c.op(op, ins), list(np.broadcast_shapes(tuple(s), value.shape))


def g_binary_input(c, x, s):
    op = c.pick(["Add", "Mul", "Sub"])
    other = broadcast_of(c, s) if c.rng.random() < 0.7 else list(s)
    ins = [x, c.input(other)]
    if c.rng.random() < 0.5:
        ins.reverse()
    return c.op(op, ins), list(np.broadcast_shapes(tuple(s), tuple(other)))


def g_compare(c, x, s):
    op = c.pick(["Greater", "Less", "Equal"])
    value = c.floats(broadcast_of(c, s), c.pick(["normal", "equal"]))
    if op == "Equal":
        value = np.zeros_like(value)
    cond = c.op(op, [x, c.const(value)])
    out = list(np.broadcast_shapes(tuple(s), value.shape))
    return c.op("Where", [cond, x, c.scalar(0.25)]), out


def g_pow(c, x, s):
    return c.op("Pow", [x, c.scalar(2.0)]), s


def g_softmax(c, x, s):
    if not s:
        return None
    op = c.pick(["Softmax", "LogSoftmax", "exSoftmax13", "exSoftmax13"])
    a = c.axis(len(s))
    if s[a] == 0:
        return None
    return c.op(op, [x], axis=a), s


def g_reduce(c, x, s):
    if not s:
        return None
    r = len(s)
    n = int(c.rng.integers(1, r + 1)) if c.rng.random() < 0.3 else 1
    axes = sorted(int(a) for a in c.rng.choice(r, size=n, replace=False))
    # Max and Min have nothing to answer over no elements.
    empty = any(s[a] == 0 for a in axes)
    op = c.pick(["ReduceSum", "ReduceMean", "ReduceL2"] + ([] if empty else ["ReduceMax", "ReduceMin", "ReduceLogSumExp"]))
    keep = int(c.rng.integers(2))
    written = [a - r if c.rng.random() < 0.3 else a for a in axes]
    if op == "ReduceSum":
        y = c.op(op, [x, c.const(np.array(written, np.int64))], keepdims=keep)
    else:
        y = c.op(op, [x], axes=written, keepdims=keep)
    out = [1 if i in axes else d for i, d in enumerate(s)] if keep else [d for i, d in enumerate(s) if i not in axes]
    return y, out


def g_argmax(c, x, s):
    if not s:
        return None
    op = c.pick(["ArgMax", "ArgMin"])
    a = c.axis(len(s))
    if s[a] == 0:
        return None
    keep = int(c.rng.integers(2))
    y = c.op(op, [x], axis=a, keepdims=keep)
    for _ in range(int(c.rng.integers(1, 3))):
        y = c.op("Cast", [y], to=onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(c.dtype)])
    an = a % len(s)
    return y, [1 if i == an else d for i, d in enumerate(s)] if keep else [d for i, d in enumerate(s) if i != an]


def g_gather(c, x, s):
    if not s:
        return None
    a = c.axis(len(s))
    d = s[a]
    if d == 0:
        return None
    idx_shape = c.pick([[], [2], [3], [2, 2], [1, 3]])
    idx = c.rng.integers(-d, d, size=idx_shape).astype(np.int64)
    y = c.op("Gather", [x, c.const(idx)], axis=a)
    an = a % len(s)
    return y, s[:an] + list(idx_shape) + s[an + 1:]


def g_gathernd(c, x, s):
    if not s or s[0] == 0:
        return None
    m = int(c.rng.integers(1, 4))
    idx = c.rng.integers(0, s[0], size=(m, 1)).astype(np.int64)
    return c.op("GatherND", [x, c.const(idx)]), [m] + s[1:]


def g_reshape(c, x, s):
    if len(s) >= 2 and c.rng.random() < 0.5:
        i = int(c.rng.integers(len(s) - 1))           # merge two neighbours
        out = s[:i] + [s[i] * s[i + 1]] + s[i + 2:]
    else:
        i = int(c.rng.integers(len(s) + 1))           # insert a 1 or split an even axis
        if i < len(s) and s[i] % 2 == 0 and s[i] > 2:
            out = s[:i] + [2, s[i] // 2] + s[i + 1:]
        else:
            out = s[:i] + [1] + s[i:]
    if len(out) > 6:
        return None
    if 0 in out:
        # A 0 in the target is a size only with allowzero.
        if c.opset < 14:
            return None
        return c.op("Reshape", [x, c.const(np.array(out, np.int64))], allowzero=1), out
    return c.op("Reshape", [x, c.const(np.array(out, np.int64))]), out


def g_flatten(c, x, s):
    a = int(c.rng.integers(len(s) + 1))
    return c.op("Flatten", [x], axis=a), [int(np.prod(s[:a])), int(np.prod(s[a:]))]


def g_tile(c, x, s):
    if not s:
        return None
    reps = [int(c.rng.integers(2, 4)) if (d == 1 or c.rng.random() < 0.15) and c.rng.random() < 0.6 else 1 for d in s]
    return c.op("Tile", [x, c.const(np.array(reps, np.int64))]), [d * k for d, k in zip(s, reps)]


def g_expand(c, x, s):
    target = [int(c.rng.integers(2, 4)) if d == 1 and c.rng.random() < 0.7 else d for d in s]
    if c.rng.random() < 0.3 and len(target) < 6:
        target = [int(c.rng.integers(1, 3))] + target
    return c.op("Expand", [x, c.const(np.array(target, np.int64))]), target


def g_expand_merge(c, x, s):
    """An Expand of one axis followed by a Reshape that merges it with its neighbour."""
    if len(s) < 2 or len(s) > 5 or 0 in s:
        return None
    i = int(c.rng.integers(len(s) - 1))
    j = i + int(c.rng.integers(2))                    # the axis made 1 and broadcast
    src = list(s)
    src[j] = 1
    y = c.op("ReduceMax", [x], axes=[j], keepdims=1) if s[j] != 1 else x
    target = list(src)
    target[j] = int(c.rng.integers(2, 4))
    y = c.op("Expand", [y, c.const(np.array(target, np.int64))])
    out = target[:i] + [target[i] * target[i + 1]] + target[i + 2:]
    return c.op("Reshape", [y, c.const(np.array(out, np.int64))]), out


def g_concat(c, x, s):
    if not s:
        return None
    a = c.axis(len(s))
    other = list(s)
    other[a % len(s)] = int(c.rng.integers(1, 3))
    ins = [x, c.const(c.floats(other))]
    if c.rng.random() < 0.5:
        ins.reverse()
    out = list(s)
    out[a % len(s)] += other[a % len(s)]
    return c.op("Concat", ins, axis=a), out


def g_split(c, x, s):
    step = halved(c, s, empty=True)
    if step is None:
        return None
    a, out = step
    p, q = c.op("Split", [x], n_out=2, axis=a)
    return c.op(c.pick(["Add", "Mul"]), [p, q]), out


def g_slice(c, x, s):
    big = [i for i, d in enumerate(s) if d > 1]
    if not big:
        return None
    a = c.pick(big)
    start = int(c.rng.integers(s[a] - 1))
    end = int(c.rng.integers(start + 1, s[a] + 1))
    out = list(s)
    out[a] = end - start
    ins = [x, c.const(np.array([start], np.int64)), c.const(np.array([end], np.int64)), c.const(np.array([a], np.int64))]
    return c.op("Slice", ins), out


def g_pad(c, x, s):
    if not s:
        return None
    pads = [int(c.rng.integers(2)) for _ in range(2 * len(s))]
    out = [d + pads[i] + pads[i + len(s)] for i, d in enumerate(s)]
    return c.op("Pad", [x, c.const(np.array(pads, np.int64))], mode="constant"), out


def g_matmul(c, x, s):
    if not s:
        return None
    k = int(c.rng.integers(1, 4))
    w = c.floats(([s[-1], k]) if c.rng.random() < 0.7 else (s[:-2] + [s[-1], k] if len(s) >= 2 else [s[-1], k]))
    out = (list(np.broadcast_shapes(tuple(s[:-2]), w.shape[:-2])) + ([s[-2]] if len(s) >= 2 else []) + [k])
    return c.op("MatMul", [x, c.const(w)]), out


def g_conv(c, x, s):
    if len(s) not in (3, 4):
        return None
    cin, cout = s[1], int(c.rng.integers(1, 4))
    k = [1] * (len(s) - 2) if c.rng.random() < 0.5 else [max(1, min(3, d)) for d in s[2:]]
    if any(d < kk for d, kk in zip(s[2:], k)):
        return None
    w = c.floats([cout, cin] + k)
    return c.op("Conv", [x, c.const(w)], kernel_shape=k), [s[0], cout] + [d - kk + 1 for d, kk in zip(s[2:], k)]


def g_batchnorm(c, x, s):
    if len(s) < 2:
        return None
    ch = s[1]
    ins = [x, c.const(c.floats([ch])), c.const(c.floats([ch])), c.const(c.floats([ch])),
           c.const(np.abs(c.floats([ch])) + 0.5)]
    return c.op("BatchNormalization", ins), s


def g_topk(c, x, s):
    if not s:
        return None
    a = c.axis(len(s))
    if s[a] == 0:
        return None
    k = int(c.rng.integers(1, s[a] + 1))
    vals, _ = c.op("TopK", [x, c.const(np.array([k], np.int64))], n_out=2, axis=a)
    out = list(s)
    out[a % len(s)] = k
    return vals, out


def g_scalar(c, x, s):
    """A zero-dimensional result: one element of a 1-D tensor, or the sum of every element."""
    if len(s) == 1 and s[0] > 0 and c.rng.random() < 0.6:
        return c.op("Gather", [x, c.const(np.array(int(c.rng.integers(-s[0], s[0])), np.int64))]), []
    if not s:
        return None
    return c.op("ReduceSum", [x, c.const(np.arange(len(s), dtype=np.int64))], keepdims=0), []


GENERATORS = [g_unary, g_clip, g_binary_const, g_binary_input, g_compare, g_pow, g_softmax, g_reduce, g_argmax,
              g_gather, g_gathernd, g_transpose, g_reshape, g_flatten, g_tile, g_expand, g_expand_merge, g_concat,
              g_split, g_slice, g_pad, g_matmul, g_conv, g_batchnorm, g_topk]


def random_graph(seed):
    rng = np.random.default_rng(seed)
    # Zero extents in Reshape targets mean different things before and after opset 14.
    c = Chain(rng, int(rng.choice([13, 14, 17])), np.float16 if rng.random() < 0.15 else np.float32)
    rank = int(rng.integers(1, 7))
    shape = [int(d) for d in rng.integers(1, 5, size=rank)]
    if rank == 4 and rng.random() < 0.5:
        shape[1] = int(rng.integers(2, 9))
    if rng.random() < 0.15:
        shape[int(rng.integers(rank))] = 0
    x = c.input(shape)
    x, shape = grow(c, x, shape, GENERATORS, int(rng.integers(1, 4)),
                    stop=lambda s: int(np.prod(s)) > 4096 or len(s) > 6)
    if shape and rng.random() < 0.25:
        x, shape = g_scalar(c, x, shape)
    # Some intermediate results are read by the model's user too.
    return c.graph(side_outputs(c, 0.15) + [x])


def keys_matching(ir):
    """The keys whose pattern starts with an operator type of the graph."""
    from vexa.api.rules import dims
    types = {n.op_type for n in ir.node}
    return [k for table in (dims.fuse_dims, dims.cvt_dims, dims.hw_dims) for k, e in table.items() if e["ops"][0] in types]


@pytest.mark.filterwarnings("ignore:Mean of empty slice", "ignore:invalid value encountered")
@pytest.mark.parametrize("seed", range(CASES))
def test_dims_tables_keep_random_graphs_computing_the_same(seed):
    ir = random_graph(seed)
    if seed % PIPELINE_SHARE == 0:
        assert_pipeline_fixed_point(ir)
    original = ir.deepcopy()
    feeds = random_feeds(original, seed)
    rng = np.random.default_rng(10_000 + seed)
    # A rule run without its companions must keep the graph's outputs too.
    keys = None if rng.random() < 0.5 else [k for k in keys_matching(ir) if rng.random() < 0.5]
    report = drive(ir, ["vexa.api.rules.dims"], keys=keys, max_rounds=MAX_ROUNDS)
    assert not report.bound_reached and report.fixed_point, "%s\n%s" % (report, report.warning)
    # float16 results of a rewritten computation may round apart by a few units of their last place
    tol = 2e-2 if original.get_dtype(original.inputs[0]) == np.float16 else 1e-3
    assert_same_function(original, ir, feeds, atol=tol / 10, rtol=tol)
