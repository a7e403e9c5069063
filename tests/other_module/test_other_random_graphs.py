"""Random small graphs of the patterns the other tables match, converted by the whole tables.

Each case chains one to three patterns (seeded): a channel Concat of two to
four inputs feeding a Conv, a Conv whose output a channel Split cuts, and a
ScatterND with constant slice indices along a random axis, with random
shapes, kernels, strides, pads, groups and biases.  The driver runs
fuse_other, cvt_other and hw_other to a fixed point; nothing may raise, and
the converted graph must compute what the original computed.
"""
import numpy as np
import pytest

from conftest import assert_pipeline_fixed_point, assert_same_function, drive, random_feeds
from random_chain import AS_GIVEN, Chain, grow

CASES = 150
PIPELINE_SHARE = 4        # every 4th graph also goes through the whole conversion pipeline


def conv_attrs(c, h, w):
    k = int(c.pick([1, 3])) if min(h, w) >= 3 else 1
    s = int(c.pick([1, 2]))
    p = int(c.pick([0, 1])) if k == 3 else 0
    out = [(h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1]
    attrs = {"kernel_shape": [k, k], "strides": [s, s], "pads": [p, p, p, p]}
    return attrs, k, out


def g_concat_conv(c, x, s):
    n, h, w = s[0], s[2], s[3]
    ins = [x] + [c.input([n, int(c.rng.integers(1, 20)), h, w]) for _ in range(int(c.rng.integers(1, 4)))]
    if c.rng.random() < 0.3:
        ins.reverse()
    chs = [s[1] if i == x else c.inputs[i][0][1] for i in ins]
    cat = c.op("Concat", ins, axis=c.pick([1, -3]))
    attrs, k, hw = conv_attrs(c, h, w)
    group = 1
    if c.rng.random() < 0.2 and sum(chs) % 2 == 0:
        group = 2
    out_c = int(c.rng.integers(1, 9)) * group
    conv_in = [cat, c.const(c.floats([out_c, sum(chs) // group, k, k]))]
    if c.rng.random() < 0.6:
        conv_in.append(c.const(c.floats([out_c])))
    if group != 1 or c.rng.random() < 0.3:
        attrs["group"] = group
    return c.op("Conv", conv_in, **attrs), [n, out_c] + hw


def g_conv_split(c, x, s):
    n, cin, h, w = s
    attrs, k, hw = conv_attrs(c, h, w)
    group = 2 if c.rng.random() < 0.2 and cin % 2 == 0 else 1
    parts = [int(v) for v in c.rng.integers(1, 6, size=int(c.rng.integers(2, 4)))]
    out_c = sum(parts)
    if group == 2 and out_c % 2:
        parts[0] += 1
        out_c += 1
    conv_in = [x, c.const(c.floats([out_c, cin // group, k, k]))]
    if c.rng.random() < 0.6:
        conv_in.append(c.const(c.floats([out_c])))
    if group != 1:
        attrs["group"] = group
    y = c.op("Conv", conv_in, **attrs)
    pieces = c.op("Split", [y, c.const(np.array(parts, np.int64))], n_out=len(parts), axis=c.pick([1, -3]))
    keep = int(c.rng.integers(len(parts)))
    c.outputs += [p for i, p in enumerate(pieces) if i != keep]
    return pieces[keep], [n, parts[keep]] + hw


def g_scatter(c, x, s):
    rank = len(s)
    a = int(c.rng.integers(rank))
    m = int(c.rng.integers(a + 1, rank + 1))          # coordinates per tuple
    lead = list(s[:m])
    u = int(c.rng.integers(1, s[a] + 1))
    lead[a] = u
    pos = np.stack(np.meshgrid(*[np.arange(d) for d in lead], indexing="ij"), axis=-1).astype(np.int64)
    at = c.rng.integers(-s[a], s[a], size=u)
    pos[..., a] = at[pos[..., a]]
    upd = c.input(lead + list(s[m:]))
    return c.op("ScatterND", [x, c.const(pos), upd], reduction="none"), s


GENERATORS = [g_concat_conv, g_conv_split, g_scatter]


def random_graph(seed):
    rng = np.random.default_rng(seed)
    c = Chain(rng, 16, consts=AS_GIVEN)
    shape = [1, int(rng.integers(1, 12)), int(rng.integers(2, 8)), int(rng.integers(2, 8))]
    x = c.input(shape)
    x, shape = grow(c, x, shape, GENERATORS, int(rng.integers(1, 4)), stop=lambda s: min(s) < 1)
    return c.graph([x] + c.outputs)


@pytest.mark.parametrize("seed", range(CASES))
def test_other_tables_keep_random_graphs_computing_the_same(seed):
    ir = random_graph(seed)
    if seed % PIPELINE_SHARE == 0:
        assert_pipeline_fixed_point(ir)
    original = ir.deepcopy()
    feeds = random_feeds(original, seed)
    report = drive(ir, ["vexa.api.rules.other"], max_rounds=60)
    assert not report.bound_reached, str(report)
    assert_same_function(original, ir, feeds, atol=1e-4, rtol=1e-3)
