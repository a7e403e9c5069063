"""Random small graphs of the operators the element-wise tables match, converted by the whole tables.

Each case is a chain of one to four steps on a 3-D or 4-D tensor, with random
shapes and constants (seeded): constant and feature Add, Mul, Sub and Div of
broadcastable shapes, a BatchNormalization of identity statistics followed
by a constant Add or Mul, Neg, Reciprocal, Sum, a 0/1 mask And between
Casts, and a float16 stretch dividing by constants too small to invert in
float16.  The driver runs fuse_elemwise, cvt_elemwise and hw_elemwise to a
fixed point; nothing may raise, and the converted graph must compute what
the original computed.
"""
import numpy as np
import pytest

import random_chain
from conftest import assert_pipeline_fixed_point, assert_same_function, drive, random_feeds
from random_chain import grow

CASES = 200
MAX_ROUNDS = 60
PIPELINE_SHARE = 4        # every 4th graph also goes through the whole conversion pipeline


class Chain(random_chain.Chain):
    """The shared step-by-step graph in float32, with 0/1 mask inputs."""

    def __init__(self, rng):
        super().__init__(rng, consts=random_chain.FLOATS_IN_CHAIN_TYPE)
        self.masks = []

    def input(self, shape, dtype=np.float32, mask=False):
        n = super().input(shape, dtype, base="mask" if mask else "in")
        if mask:
            self.masks.append(n)
        return n


def narrowed(c, s):
    """A shape that broadcasts to s: some axes 1, maybe fewer leading axes, maybe a scalar."""
    r = c.rng.random()
    if r < 0.15:
        return []
    if r < 0.35 and len(s) >= 2:                       # per channel
        return [1, s[1]] + [1] * (len(s) - 2)
    shape = [d if c.rng.random() < 0.6 else 1 for d in s]
    if c.rng.random() < 0.2:
        shape = shape[1:]
    return shape


def g_const_binary(c, x, s):
    op = c.pick(["Add", "Mul", "Sub", "Div"])
    shape = narrowed(c, s)
    value = c.floats(shape, "replaced" if op == "Div" else "normal")
    if c.rng.random() < 0.3:                          # all equal: shrinkable
        value = np.full(shape, value.reshape(-1)[0] if value.size else 1.5, np.float32)
    ins = [x, c.const(value)]
    if op in ("Add", "Mul") and c.rng.random() < 0.4:
        ins.reverse()
    return c.op(op, ins), list(np.broadcast_shapes(tuple(s), tuple(shape)))


def g_const_chain(c, x, s):
    """Two constant Adds or Muls in a row (the folds)."""
    op = c.pick(["Add", "Mul"])
    for _ in range(2):
        shape = narrowed(c, s)
        x = c.op(op, [x, c.const(c.floats(shape) * 0.5 + (1 if op == "Mul" else 0))])
        s = list(np.broadcast_shapes(tuple(s), tuple(shape)))
    return x, s


def g_feature_binary(c, x, s):
    op = c.pick(["Add", "Mul", "Sub", "Div"])
    if len(s) == 4 and c.rng.random() < 0.5:
        # one side of height or width 1, or of one channel
        other = list(s)
        k = c.pick([1, 2, 3])
        other[k] = 1
        if s[k] == 1:
            other[1] = 1
    else:
        other = narrowed(c, s) if c.rng.random() < 0.7 else list(s)
    y = c.input(other)
    if op == "Div":
        y = c.op("Add", [c.op("Abs", [y]), c.const(np.float32(0.5))])
    ins = [x, y] if op == "Div" or c.rng.random() < 0.5 else [y, x]
    return c.op(op, ins), list(np.broadcast_shapes(tuple(s), tuple(other)))


def g_mul_add(c, x, s):
    if len(s) < 3:
        return None
    ch = [1, s[1]] + [1] * (len(s) - 2) if len(s) == 4 else []
    t = c.op("Mul", [x, c.const(c.floats(ch) + 2)])
    return c.op("Add", [t, c.const(c.floats(ch))]), s


def g_batchnorm(c, x, s):
    if len(s) < 3:
        return None
    ch = s[1]
    ins = [x, c.const(c.floats([ch]) + 2), c.const(c.floats([ch])), c.const(np.zeros(ch, np.float32)),
           c.const(np.ones(ch, np.float32))]
    y = c.op("BatchNormalization", ins)
    for _ in range(int(c.rng.integers(1, 3))):
        shape = c.pick([[], [1, ch, 1, 1] if len(s) == 4 else [], [1] * len(s)])
        y = c.op(c.pick(["Add", "Mul"]), [y, c.const(c.floats(shape) + 1)])
    return y, s


def g_unary(c, x, s):
    op = c.pick(["Neg", "Reciprocal"])
    if op == "Reciprocal":
        x = c.op("Add", [c.op("Abs", [x]), c.const(np.float32(0.5))])
    return c.op(op, [x]), s


def g_sum(c, x, s):
    ins = [x] + [c.input(narrowed(c, s)) for _ in range(int(c.rng.integers(1, 4)))]
    out = s
    for n in ins[1:]:
        out = list(np.broadcast_shapes(tuple(out), tuple(c.inputs[n][0])))
    return c.op("Sum", ins), out


def g_mask_and(c, x, s):
    """x * float(bool(mask) and constant): a 0/1 mask through Casts and a constant And."""
    m = c.input(s, mask=True)
    b = c.op("Cast", [m], to=9)
    if c.rng.random() < 0.3:        # two masks: the boolean And of two features
        other = narrowed(c, s)
        a = c.op("And", [b, c.op("Cast", [c.input(other, mask=True)], to=9)])
        out = np.broadcast_shapes(tuple(s), tuple(other))
    else:
        keep = c.rng.random(narrowed(c, s)) < 0.7
        a = c.op("And", [b, c.const(keep)] if c.rng.random() < 0.7 else [c.const(keep), b])
        out = np.broadcast_shapes(tuple(s), keep.shape)
    f = c.op("Cast", [a], to=1)
    return c.op("Mul", [x, f]), list(out)


def g_half_div(c, x, s):
    """A float16 stretch dividing by a constant some of whose elements have no float16 reciprocal
    (below about 1.5e-5 in magnitude); the dividend is scaled down so the quotient fits."""
    shape = narrowed(c, s)
    d = np.where(c.rng.random(shape) < 0.5, c.pick([1e-5, 1.2e-5, -1.4e-5]), c.floats(shape, "replaced"))
    half = {}
    for value in (d, 0.05):
        half[c.name("c")] = np.asarray(value, np.float16)
    c.consts.update(half)
    d_name, scale = half
    q = c.op("Div", [c.op("Mul", [c.op("Cast", [x], to=10), scale]), d_name])
    return c.op("Mul", [c.op("Cast", [q], to=1), c.const(np.float32(1e-4))]), list(np.broadcast_shapes(tuple(s), d.shape))


GENERATORS = [g_const_binary, g_const_chain, g_feature_binary, g_mul_add, g_batchnorm, g_unary, g_sum, g_mask_and,
              g_half_div]


def random_graph(seed):
    rng = np.random.default_rng(seed)
    c = Chain(rng)
    rank = int(rng.choice([3, 4, 4, 4]))
    shape = [1] + [int(d) for d in rng.integers(1, 6, size=rank - 1)]
    if rank == 4 and rng.random() < 0.7:
        shape[1] = int(rng.integers(2, 9))
    x = c.input(shape)
    x, shape = grow(c, x, shape, GENERATORS, int(rng.integers(1, 5)))
    return c.graph([x]), c.masks


@pytest.mark.parametrize("seed", range(CASES))
def test_elemwise_tables_keep_random_graphs_computing_the_same(seed):
    ir, masks = random_graph(seed)
    if seed % PIPELINE_SHARE == 0:
        assert_pipeline_fixed_point(ir)
    original = ir.deepcopy()
    feeds = random_feeds(original, seed)
    rng = np.random.default_rng(seed)
    for m in masks:                 # the masks the And rewrite serves hold 0 and 1
        feeds[m] = (rng.random(feeds[m].shape) < 0.5).astype(np.float32)
    report = drive(ir, ["vexa.api.rules.elemwise"], max_rounds=MAX_ROUNDS)
    assert not report.bound_reached, str(report)
    assert_same_function(original, ir, feeds, atol=1e-4, rtol=1e-3)
