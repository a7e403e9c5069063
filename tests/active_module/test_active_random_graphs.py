"""Random activation and softmax graphs converted by the whole activation tables.

Each case chains one to three patterns that the tables match (GELU, Swish,
HardSwish, Softplus and Mish forms, log-sigmoid, gated linear units, clamp
chains, PRelu, written-out and masked softmax, Abs), with random shapes,
constants and operand orders, on float32, float16 or (for the clamps) integer
data; some inner tensors are also read by the model's user.  The driver runs
fuse_active and cvt_active to a fixed point; nothing may raise, and the
converted graph must compute what the original did (within the tolerance of
the rewrites that approximate).
"""
import math

import numpy as np
import onnx
import pytest

import random_chain
from conftest import assert_pipeline_fixed_point, assert_same_function, drive, random_feeds
from random_chain import grow, halved

CASES = 300
MAX_ROUNDS = 40
PIPELINE_SHARE = 4        # every 4th graph also goes through the whole conversion pipeline


class Chain(random_chain.Chain):
    def __init__(self, rng, opset, dtype):
        super().__init__(rng, opset, dtype)
        self.atol = 1e-5 if self.dtype == np.float32 else 2e-2
        self.masks = {}      # float mask inputs fed 0 or 1, with a 1 in each row of the last axis

    @property
    def floating(self):
        return self.dtype.kind == "f"

    def scalar_shape(self, rank):
        return self.pick([(), (1,), (1,) * rank])

    def scalar(self, value, rank):
        return self.const(np.full(self.scalar_shape(rank), value))


# Each generator takes the chain, the current tensor and its shape and returns the new tensor and
# shape, or None where it does not apply.

def g_gelu_erf(c, x, s):
    if not c.floating:
        return None
    r = len(s)
    half = c.scalar(0.5, r)
    d = c.op("Div", [x, c.scalar(math.sqrt(2), r)])
    a = c.op("Add", [c.op("Erf", [d]), c.scalar(1.0, r)])
    form = int(c.rng.integers(3))
    if form == 0:
        return c.op("Mul", [c.op("Mul", [x, half]), a]), s
    if form == 1:
        return c.op("Mul", c.pair(x, c.op("Mul", c.pair(a, half)))), s
    return c.op("Mul", c.pair(c.op("Mul", [x, a]), half)), s


def g_gelu_tanh(c, x, s):
    if not c.floating:
        return None
    r = len(s)
    k_cube = c.scalar(c.pick([0.044715, 0.044715, 0.05]), r)
    k_scale = c.scalar(math.sqrt(2 / math.pi), r)
    if c.coin():      # eight operators
        h = c.op("Mul", [x, c.scalar(0.5, r)])
        cube = c.op("Pow", [x, c.scalar(3.0, r)])
        inner = c.op("Add", [x, c.op("Mul", [cube, k_cube])])
        t = c.op("Add", [c.op("Tanh", [c.op("Mul", [inner, k_scale])]), c.scalar(1.0, r)])
        return c.op("Mul", [h, t]), s
    sq = c.op("Mul", [x, x])
    cube = c.op("Mul", c.pair(x, sq))
    inner = c.op("Add", c.pair(x, c.op("Mul", c.pair(cube, k_cube))))
    t = c.op("Add", c.pair(c.op("Tanh", [c.op("Mul", c.pair(inner, k_scale))]), c.scalar(1.0, r)))
    return c.op("Mul", c.pair(c.op("Mul", c.pair(t, x)), c.scalar(0.5, r))), s


def g_swish(c, x, s):
    if not c.floating:
        return None
    form = c.pick(["plain", "scaled", "offset"])
    src = x
    if form != "plain":
        per_channel = len(s) >= 2 and s[1] > 1 and c.coin(0.2)
        value = c.rng.uniform(-2, 2, [1, s[1]] + [1] * (len(s) - 2)) if per_channel else c.rng.uniform(-2, 2)
        src = c.op("Mul" if form == "scaled" else "Add", [x, c.const(value)])
    return c.op("Mul", c.pair(x, c.op("Sigmoid", [src]))), s


def g_hardswish(c, x, s):
    if not c.floating:
        return None
    r = len(s)
    if c.coin(0.3):
        alpha = c.pick([1 / 6, 1 / 6, 0.2])
        return c.op("Mul", c.pair(x, c.op("HardSigmoid", [x], alpha=alpha))), s
    clip = c.op("Clip", [c.op("Add", [x, c.scalar(c.pick([3.0, 3.0, 2.5]), r)]), c.const(0.0), c.const(6.0)])
    sixth = c.scalar(c.pick([1 / 6, 1 / 6, 0.1666]), r)
    if c.coin():
        return c.op("Mul", [c.op("Mul", [x, clip]), sixth]), s
    return c.op("Mul", [x, c.op("Mul", c.pair(clip, sixth))]), s


def g_softplus(c, x, s):
    if not c.floating:
        return None
    r = len(s)
    if c.coin():
        return c.op("Log", [c.op("Add", c.pair(c.op("Exp", [x]), c.scalar(c.pick([1.0, 1.0, 2.0]), r)))]), s
    return c.op("Mul", c.pair(x, c.op("Tanh", [c.op("Softplus", [x])]))), s


def g_log_sigmoid(c, x, s):
    # first in the chain only: the dropped constant costs about c / sigmoid(x)
    if not c.floating or c.nodes:
        return None
    value = c.pick([0.0, 1e-7, 1e-6, 1e-3, -0.5])
    y = c.op("Log", [c.op("Add", c.pair(c.op("Sigmoid", [x]), c.scalar(value, len(s))))])
    if 0 < value <= 1e-4:
        c.atol = max(c.atol, 1e-4)
    return y, s


def g_glu(c, x, s):
    if not c.floating:
        return None
    step = halved(c, s)
    if step is None:
        return None
    a, out = step
    if c.coin(0.3):
        return c.op("Vonnix", [x], axis=a), out
    axis = a - len(s) if c.coin(0.3) else a
    first, second = c.op("Split", [x], n_out=2, axis=axis)
    return c.op("Mul", c.pair(first, c.op("Sigmoid", [second]))), out


def g_relu_pair(c, x, s):
    return c.op("Relu", [c.op("Relu", [x])]), s


def bound(c, lo, hi):
    if c.floating:
        return c.const(np.float64(c.rng.uniform(lo, hi)))
    return c.const(int(c.rng.integers(int(lo), int(hi) + 1)))


def g_clip_relu(c, x, s):
    lo, hi = bound(c, -3, 1), bound(c, -1, 6)
    if c.coin(0.2):
        return c.op("Relu", [c.op("Clip", [x, lo])]), s
    return c.op("Relu", [c.op("Clip", [x, lo, hi])]), s


def g_two_clips(c, x, s):
    first = c.op("Clip", [x, bound(c, -4, 1), bound(c, 0, 5)])
    return c.op("Clip", [first, bound(c, -4, 1), bound(c, 0, 5)]), s


def g_min_max(c, x, s):
    a, b = bound(c, -2, 6), bound(c, -4, 3)
    if c.coin():
        return c.op("Max", c.pair(c.op("Min", c.pair(x, a)), b)), s
    return c.op("Min", c.pair(c.op("Max", c.pair(x, b)), a)), s


def g_min_relu(c, x, s):
    a = bound(c, -2, 6)
    if c.coin():
        return c.op("Relu", [c.op("Min", c.pair(x, a))]), s
    return c.op("Min", c.pair(c.op("Relu", [x]), a)), s


def g_compare_where(c, x, s):
    op = c.pick(["Greater", "GreaterOrEqual", "Less", "LessOrEqual"])
    a = bound(c, -3, 3)
    assigned = a if c.coin(0.8) else bound(c, -3, 3)
    cond = c.op(op, [x, a])
    return c.op("Where", [cond, assigned, x]), s


def g_prelu(c, x, s):
    if not c.floating or len(s) < 2:
        return None
    shape = c.pick([(), (s[-1],), [s[1]] + [1] * (len(s) - 2)])
    slope = c.rng.uniform(0.05, 0.5, shape)
    neg = c.op("Mul", [c.const(c.pick([-1.0, -1.0, -0.5])), x])
    scaled = c.op("Mul", [c.op("Relu", [neg]), c.const(-slope)])
    return c.op("Add", [c.op("Relu", [x]), scaled]), s


def reduce_node(c, op, x, axis):
    if op == "ReduceSum" and c.opset >= 13:
        return c.op(op, [x, c.const(np.array([axis], np.int64), np.int64)], keepdims=1)
    return c.op(op, [x], axes=[axis], keepdims=1)


def g_softmax_written(c, x, s):
    if not c.floating or not s:
        return None
    axis = len(s) - 1 if c.coin() else int(c.rng.integers(len(s)))
    if c.coin(0.5) and c.coin(0.5):
        axis -= len(s)
    if c.coin():
        m = reduce_node(c, "ReduceMax", x, axis)
        e = c.op("Exp", [c.op("Sub", [x, m])])
    else:
        e = c.op("Exp", [x])
    return c.op("Div", [e, reduce_node(c, "ReduceSum", e, axis)]), s


def g_softmax(c, x, s):
    if not c.floating or not s:
        return None
    return c.op(c.pick(["Softmax", "Softmax", "exSoftmax13"]), [x], axis=-1), s


def g_where_mask(c, x, s):
    if not c.floating or len(s) not in (4, 5):
        return None
    if len(s) == 4:
        mask = [1, 1, 1, s[3]] if c.coin(0.8) else [1, 1, s[2], s[3]]
        axis = 3
    else:   # a four-dimensional mask that the Where broadcasts on five-dimensional scores
        mask = c.pick([[1, 1, 1, s[4]], [1, 1, 1, 1], [1, 1, s[3], 1]])
        axis = c.pick([3, 3, 4, -1])
    big = c.scalar(c.pick([-1e4, -1e9, -5.0]), 4)
    w = c.op("Where", [c.input(mask, np.bool_)] + ([big, x] if c.coin() else [x, big]))
    return c.op(c.pick(["Softmax", "exSoftmax13"]), [w], axis=axis), s


def g_conv_mask(c, x, s):
    if not c.floating or len(s) != 4:
        return None
    m = c.input([1, 1, s[2], s[3]])
    c.masks[m] = True
    w = c.pick([20.0, 30.0, 10.0])
    conv = c.op("Conv", [m, c.const(np.full((1, 1, 1, 1), w)), c.const(np.full((1,), -w if c.coin() else w))],
                kernel_shape=[1, 1])
    y = c.op("Add", c.pair(x, conv))
    if c.coin(0.3):
        y = c.op("Transpose", [y], perm=[0, 1, 3, 2])
        s = [s[0], s[1], s[3], s[2]]
    return c.op(c.pick(["Softmax", "exSoftmax13"]), [y], axis=3), s


def g_abs(c, x, s):
    return c.op("Abs", [x]), s


FLOAT_GENERATORS = [g_gelu_erf, g_gelu_tanh, g_swish, g_hardswish, g_softplus, g_log_sigmoid, g_glu, g_prelu,
                    g_softmax_written, g_softmax, g_where_mask, g_conv_mask, g_abs]
CLAMP_GENERATORS = [g_relu_pair, g_clip_relu, g_two_clips, g_min_max, g_min_relu, g_compare_where]
APPROXIMATE = {"g_gelu_tanh": 2e-3}


def random_graph(seed):
    rng = np.random.default_rng(seed)
    kind = rng.random()
    dtype = np.float16 if kind < 0.15 else (np.int32 if kind < 0.22 else np.float32)
    # Relu takes integers from opset 14 on
    c = Chain(rng, 14 if np.dtype(dtype).kind == "i" else int(rng.choice([12, 13, 14])), dtype)
    rank = int(rng.choice([1, 2, 3, 4, 4, 4, 5, 6]))
    shape = [int(d) for d in rng.integers(1, 5, size=rank)]
    if rank == 4:
        shape[3] = int(rng.integers(2, 9))
    x = c.input(shape)
    generators = CLAMP_GENERATORS if not c.floating else FLOAT_GENERATORS + CLAMP_GENERATORS
    steps = int(rng.integers(1, 4))
    done = 0
    if c.floating and rank == 5 and c.coin(0.8):
        # a masked softmax whose mask has a lower rank than the scores
        x, shape = g_where_mask(c, x, shape)
        done += 1

    def approximates(gen):
        c.atol = max(c.atol, APPROXIMATE.get(gen.__name__, 0))

    x, shape = grow(c, x, shape, generators, steps, tries=50, done=done, applied=approximates)
    # some inner results are read by the model's user too, and one constant may serve two nodes
    inner = [o for desc in c.nodes[:-1] for o in desc[2]]
    outputs = [o for o in inner if rng.random() < 0.08] + [x]
    for o in inner:
        if rng.random() < 0.08:
            outputs.append(c.op("Identity", [o]))
    if c.consts and rng.random() < 0.2:
        shared = c.pick(sorted(c.consts))
        if c.consts[shared].size == 1 and c.consts[shared].dtype == c.dtype:
            c.nodes.append(("Add" if c.floating else "Max", [x, shared], ["shared_out"], {}, "shared_reader"))
            outputs.append("shared_out")
    return c.graph(outputs, opt_level=int(rng.choice([2, 3])), npu_target=str(rng.choice(["m6", "k7", "plux"]))), c


def feeds_for(ir, c, seed):
    feeds = random_feeds(ir, seed)
    rng = np.random.default_rng(seed)
    for name, arr in feeds.items():
        if arr.dtype.kind in "iu":
            feeds[name] = rng.integers(-20, 20, size=arr.shape).astype(arr.dtype)
        if name in c.masks:
            m = rng.random(arr.shape) < 0.5
            m[..., 0] = True
            m[..., 0, :] = True
            feeds[name] = m.astype(arr.dtype)
    return feeds


@pytest.mark.filterwarnings("ignore:overflow encountered", "ignore:invalid value encountered",
                            "ignore:divide by zero encountered")
@pytest.mark.parametrize("seed", range(CASES))
def test_active_tables_keep_random_graphs_computing_the_same(seed):
    ir, chain = random_graph(seed)
    if seed % PIPELINE_SHARE == 0:
        assert_pipeline_fixed_point(ir)
    original = ir.deepcopy()
    feeds = feeds_for(original, chain, seed)
    try:
        report = drive(ir, ["vexa.api.rules.active"], tiers=("fuse", "cvt"), max_rounds=MAX_ROUNDS)
        assert not report.bound_reached, str(report)
        assert_same_function(original, ir, feeds=feeds, atol=chain.atol, rtol=chain.atol)
    except Exception:
        print(onnx.helper.printable_graph(original.to_model().graph))
        raise
