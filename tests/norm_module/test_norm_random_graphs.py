"""Random normalization graphs converted by the whole norm tables.

Each case holds one to three normalizations as frameworks export them (the ONNX
operators, exLayerNorm, the decomposed layer, RMS, pixel, Lp and mean-variance
forms, Doravel with a constant Mul or Add behind it, Reshapes around a Doravel)
with random ranks, sizes, axes, epsilons, scales and operand orders, on float32
or float16 data; each reads the graph input or, in float32, an earlier x / norm(x)
result.  Some operands are exchanged, some inner tensors are read by the model's
user, a constant may serve two nodes, and some entries are switched off so that
the ones they shadow run.  The driver runs fuse_norm and cvt_norm to a fixed point;
nothing may raise, and the converted graph must compute what the original did:
within 1e-5 + 1e-4 |y| in float32, 2e-2 + 2e-2 |y| in float16.

Inputs lie away from zero (|x| in [0.5, 2]).  The rewrites that approximate (the
epsilon moved under the root, an epsilon added where the root had none, max(rms, lo)
taken as sqrt(mean + lo^2)) are built on the graph input only, where their error
stays far below the tolerance; each case lists those it holds.
"""
import numpy as np
import onnx
import pytest

from conftest import assert_pipeline_fixed_point, assert_same_function, drive, evaluate
from norm_support import NORM
from random_chain import Chain

CASES = 400
MAX_ROUNDS = 40
PIPELINE_SHARE = 4        # every 4th graph also goes through the whole conversion pipeline
# Entries that an earlier one shadows on the same subgraph run when a user switches the earlier one off.
SHADOWING = [(), (), ("replace_torch_layernorm", "replace_torch_layernorm2", "replace_torch_layernorm3",
                          "replace_tf_mean_variance_norm"), ("bypass_norm", "replace_rms_norm4")]
ONNX_TYPE = {np.dtype(np.float32): onnx.TensorProto.FLOAT, np.dtype(np.float16): onnx.TensorProto.FLOAT16}


class NormChain(Chain):
    def __init__(self, rng, opset, dtype):
        super().__init__(rng, opset, dtype)
        self.approx = []        # the approximating rewrites this case may meet
        self.fresh = True       # the step being built reads the graph input itself

    def eps(self):
        # float16 holds no epsilon below its subnormals: a slice of one element would give 0 / 0
        return float(self.pick([1e-5, 1e-5, 1e-6, 1e-12, 1e-3] if self.dtype == np.float32 else [1e-5, 1e-3]))

    def huge(self, values):
        """Upper bounds that leave the data alone: beyond float16's range, its infinity."""
        return values if self.dtype == np.float32 else [np.inf]

    def centred_size(self):
        """The least slice a centred form (layer, instance, mean-variance) reduces.  Over one element its
        statistics are exactly zero.  In float16 the host evaluates Doravel in float16: over a few elements
        that hardly vary, the rounded mean (and the "mean_var" mode's E[x^2] - E[x]^2) leaves few bits of
        the deviations, while the operators it replaces compute in float32."""
        return 2 if self.dtype == np.float32 else 8

    def spell(self, axes, rank):
        """The axes as an exporter may write them: some counted from the end."""
        return [a - rank if self.coin(0.3) else a for a in axes]

    def axes(self, shape, min_size=1, choices=None):
        """Reduction axes (non-negative, ascending) spanning at least min_size elements, or None."""
        r = len(shape)
        if choices is None:
            choices = [[r - 1], [r - 1], [int(self.rng.integers(r))]]
            if r >= 3:
                choices += [[1], [r - 2, r - 1], list(range(1, r))]
        choices = [sorted(set(a)) for a in choices if np.prod([shape[i] for i in a]) >= min_size]
        return self.pick(choices) if choices else None

    def reduce(self, op, x, axes, rank, keepdims=1):
        attrs = {} if keepdims is None else {"keepdims": keepdims}
        axes = self.spell(axes, rank)
        if op == "ReduceSum" and self.opset >= 13:
            return self.op(op, [x, self.const(np.array(axes, np.int64), np.int64)], **attrs)
        return self.op(op, [x], axes=axes, **attrs)

    def keepdims(self, shape, axes, p=0.1):
        """1 (sometimes left to its default), or 0 where the reduced result still broadcasts onto the data."""
        if self.coin(p):
            kept = [d for i, d in enumerate(shape) if i not in axes]
            try:
                if list(np.broadcast_shapes(tuple(kept), tuple(shape))) == list(shape):
                    return 0
            except ValueError:
                pass
        return None if self.coin(0.2) else 1

    def affine(self, shape, axes, kind=None, bias=False):
        """A gamma (or beta) constant: per channel, over the trailing axes, one value, or the identity."""
        r = len(shape)
        kind = kind or self.pick(["channel", "trailing", "scalar", "identity"])
        if kind == "channel" and r >= 2:
            dims = [shape[1]] + [1] * (r - 2)
            if self.coin(0.4):
                dims = [1] + dims
        elif kind == "scalar":
            dims = self.pick([[], [1]])
        else:
            dims = list(shape[min(axes):]) if self.coin(0.5) else [shape[-1]]
        if kind == "identity":
            return self.const(np.zeros(dims) if bias else np.ones(dims))
        if bias:
            return self.const(self.rng.standard_normal(dims))
        return self.const(self.rng.uniform(0.5, 2, dims))


# Each generator takes the chain, the current tensor and its shape and returns the new tensor and shape,
# or None where it does not apply.

def g_instance_norm(c, x, s):
    if len(s) < 3 or np.prod(s[2:]) < c.centred_size():
        return None
    ch = s[1]
    ins = [x, c.const(c.rng.uniform(0.5, 2, [ch])), c.const(c.rng.standard_normal([ch]))]
    attrs = {"epsilon": c.eps()} if c.coin(0.8) else {}
    return c.op("InstanceNormalization", ins, **attrs), s


def g_layer_norm(c, x, s):
    if c.opset < 17:
        return None
    r = len(s)
    attrs = {}
    spans = [a for a in range(r) if np.prod(s[a:]) >= c.centred_size()]
    if not spans:
        return None
    if r - 1 in spans and c.coin(0.2):
        a = r - 1                   # left to ONNX's default, the last axis
    else:
        a = c.pick(spans)
        attrs["axis"] = c.spell([a], r)[0]
    if c.coin(0.7):
        attrs["epsilon"] = c.eps()
    ins = [x, c.const(c.rng.uniform(0.5, 2, s[a:]))]
    if c.coin(0.7):
        ins.append(c.const(c.rng.standard_normal(s[a:])))
    return c.op("LayerNormalization", ins, **attrs), s


def g_lp_norm(c, x, s):
    attrs = {}
    if c.coin(0.8):
        attrs["axis"] = c.spell([int(c.rng.integers(len(s)))], len(s))[0]
    if c.coin(0.8):
        attrs["p"] = int(c.pick([1, 2]))
    return c.op("LpNormalization", [x], **attrs), s


def g_exlayernorm(c, x, s):
    spans = [k for k in range(1, len(s) + 1) if np.prod(s[len(s) - k:]) >= c.centred_size()]
    if not spans:
        return None
    tail = s[len(s) - c.pick(spans):]
    attrs = {"normalized_shape": tail}
    if c.coin(0.7):
        attrs["eps"] = c.eps()
    affine = c.pick([None, 0, 1, 1])
    if affine is not None:
        attrs["elementwise_affine"] = affine
    ins = [x, c.const(c.rng.uniform(0.5, 2, tail)), c.const(c.rng.standard_normal(tail))]
    return c.op("exLayerNorm", ins, **attrs), s


def stats(c, x, s, axes, square=None, var_axes=None, sub_swap=False, div_swap=False, recip=False, eps=None):
    """mean, centring, square, variance, epsilon, root, division: returns (normalized, mean, root)."""
    r = len(s)
    m = c.reduce("ReduceMean", x, axes, r, c.keepdims(s, axes))
    d = c.op("Sub", [m, x] if sub_swap else [x, m])
    square = square or c.pick(["pow", "mul", "cast"])
    sq_in = c.op("Cast", [d], to=ONNX_TYPE[c.dtype]) if square == "cast" else d
    q = c.op("Mul", [sq_in, sq_in]) if square == "mul" else c.op("Pow", [sq_in, c.const(2.0)])
    va = var_axes or axes
    v = c.reduce("ReduceMean", q, va, r, c.keepdims(s, va))
    sd = c.op("Sqrt", [c.op("Add", c.pair(v, c.const(np.full(c.pick([[], [1]]), eps or c.eps()))))])
    if recip:
        return sd, m, d
    return c.op("Div", [sd, d] if div_swap else [d, sd]), m, sd


def perturbed_axes(c, s, axes):
    """Now and then a variance over other axes than the mean's."""
    if c.coin(0.1):
        other = c.axes(s, c.centred_size())
        if other is not None and other != axes:
            return other
    return None


def g_layer_decomposed(c, x, s):
    axes = c.axes(s, c.centred_size())
    if axes is None:
        return None
    y, _, _ = stats(c, x, s, axes, var_axes=perturbed_axes(c, s, axes), sub_swap=c.coin(0.08),
                    div_swap=c.fresh and c.coin(0.08))
    if c.coin(0.6):
        y = c.op("Mul", c.pair(y, c.affine(s, axes)))
        if c.coin(0.7):
            y = c.op("Add", c.pair(y, c.affine(s, axes, bias=True)))
    return y, s


def g_mean_variance(c, x, s):
    """The PyTorch form with its weight and bias: ... Div, Mul w, Add b."""
    if len(s) < 2:
        return None
    axes = c.axes(s, c.centred_size(), [[1]] if c.coin() else None)
    if axes is None:
        return None
    y, _, _ = stats(c, x, s, axes, square="pow", sub_swap=c.coin(0.08),
                    div_swap=c.fresh and c.coin(0.08))
    kind = c.pick(["channel", "channel", "scalar", "trailing"])
    y = c.op("Mul", c.pair(y, c.affine(s, axes, kind)))
    return c.op("Add", c.pair(c.affine(s, axes, kind, bias=True), y)), s


def g_tf_mean_variance(c, x, s):
    """The twelve-operator form: x * g + (beta - m * g), g = gamma / sqrt(var + eps)."""
    if len(s) < 2:
        return None
    axes = c.axes(s, c.centred_size(), [[1]] if c.coin(0.7) else None)
    if axes is None:
        return None
    # x g - m g cancels where a slice hardly varies (g = gamma / sqrt(eps)): a larger epsilon keeps the
    # original graph's own rounding below the tolerance
    eps = c.pick([1e-3, 1e-2]) if c.dtype == np.float32 else 0.1
    sd, m, _ = stats(c, x, s, axes, square="mul", var_axes=perturbed_axes(c, s, axes), sub_swap=c.coin(0.3),
                     recip=True, eps=eps)
    rc = c.op("Reciprocal", [sd]) if c.coin() else c.op("Div", [c.const(1.0), sd])
    kind = c.pick(["channel", "channel", "scalar"])
    g = c.op("Mul", c.pair(rc, c.affine(s, axes, kind)))
    beta = c.affine(s, axes, kind, bias=True)
    mark = len(c.nodes)
    px = c.op("Mul", c.pair(x, g))
    pm = c.op("Mul", c.pair(m, g))
    o = c.op("Sub", [beta, pm])
    if c.coin():        # the exporter's other order: the offset before the data product
        c.nodes[mark:] = [c.nodes[mark + 1], c.nodes[mark + 2], c.nodes[mark]]
    return c.op("Add", c.pair(px, o)), s


def rms_axes(c, s):
    return c.pick([[len(s) - 1], [len(s) - 1], c.axes(s)])


def g_rms(c, x, s):
    r = len(s)
    axes = rms_axes(c, s)
    form = c.pick(["7", "7", "8", "6", "5", "3", "expand"])
    if form == "3":
        me = c.op("Add", c.pair(c.reduce("ReduceMean", c.op("Mul", [x, x]), axes, r), c.const([c.eps()])))
        return c.op("Mul", c.pair(x, c.op("Pow", [me, c.const(-0.5)]))), s
    sq = c.op("Mul", [x, x]) if form == "5" else c.op("Pow", [x, c.const(2.0)])
    me = c.op("Add", c.pair(c.reduce("ReduceMean", sq, axes, r), c.const([c.eps()])))
    root = c.op("Sqrt", [me])
    if form == "expand":
        return c.op("Div", [x, c.op("Expand", [root, c.const(np.array(s, np.int64), np.int64)])]), s
    y = c.op("Mul", c.pair(x, c.op("Div", [c.const(1.0), root])))
    if form == "8":
        y = c.op("Cast", [y], to=ONNX_TYPE[c.dtype])
    if form in ("7", "8"):
        w = c.affine(s, axes, c.pick(["trailing", "trailing", "channel", "scalar"]))
        if c.coin(0.15):
            w = c.input(c.consts.pop(w).shape)      # a computed weight
        y = c.op("Mul", c.pair(y, w))
    return y, s


def g_rms_walk(c, x, s):
    """The free form the ReduceMean and ReduceSum entries walk down from the reduction."""
    r = len(s)
    axes = rms_axes(c, s)
    op = c.pick(["ReduceMean", "ReduceSum"])
    sq = c.op("Mul", [x, x]) if c.coin() else c.op("Pow", [x, c.const(2.0)])
    t = c.reduce(op, sq, axes, r)
    if c.coin(0.7) or not c.fresh:  # on a computed input the epsilon stays exact
        t = c.op("Add", c.pair(t, c.const([c.eps()])))
    else:
        c.approx.append("epsilon 1e-5 added under a root that had none")
    root = c.pick(["sqrt", "pow0.5", "pow-0.5"])
    num = x
    if c.coin(0.3):
        num = c.op("Mul", c.pair(x, c.affine(s, axes, "trailing")))
    if root == "sqrt":
        r_ = c.op("Sqrt", [t])
    else:
        r_ = c.op("Pow", [t, c.const(0.5 if root == "pow0.5" else -0.5)])
    if root == "pow-0.5":
        return c.op("Mul", c.pair(r_, num)), s
    return c.op("Div", [r_, num] if c.fresh and c.coin(0.05) else [num, r_]), s


def g_rms_clip(c, x, s):
    """sqrt(sum(x^2)) / sqrt(n), clipped below: on the graph input only."""
    if not c.fresh:
        return None
    r = len(s)
    axes = rms_axes(c, s)
    n = int(np.prod([s[a] for a in axes]))
    rt = c.op("Sqrt", [c.reduce("ReduceSum", c.op("Mul", [x, x]), axes, r)])
    rs = c.op("Mul", c.pair(rt, c.const(1 / np.sqrt(n))))
    lo = c.pick([1e-3, 1e-4, 1e-6, 0.0])
    ins = [rs, c.const(lo)] + ([c.const(c.pick(c.huge([65537.0, 1e10])))] if c.coin(0.3) else [])
    c.approx.append("max(rms, lo) as sqrt(mean + lo^2)")
    return c.op("Div", [x, c.op("Clip", ins)]), s


def g_pixel(c, x, s):
    r = len(s)
    axes = c.axes(s)
    if c.coin() or not c.fresh:
        keepdims = int(c.pick([0, 1]))
        t = c.reduce("ReduceSum", c.op("Pow", [x, c.const(2.0)]), axes, r, keepdims)
        inv = c.op("Div", [c.const(1.0), c.op("Sqrt", [c.op("Add", c.pair(t, c.const([c.eps()])))])])
        kept = [1 if i in axes else d for i, d in enumerate(s)]
        f = c.op("Reshape", [inv, c.const(np.array(kept, np.int64), np.int64)])
        return c.op("Mul", c.pair(x, f)), s
    # on the graph input only: the epsilon moves under the root
    n = c.reduce("ReduceL2", x, axes, r)
    c.approx.append("epsilon moved under the root")
    return c.op("Div", [x, c.op("Add", c.pair(c.const([1e-6]), n))]), s


def g_lp_reduce(c, x, s):
    r = len(s)
    axes = c.axes(s)
    n = c.reduce(c.pick(["ReduceL2", "ReduceL1"]), x, axes, r)
    if c.coin():
        ins = [n, c.const(1e-12)] + ([c.const(c.pick(c.huge([1e10])))] if c.coin() else [])
        n = c.op("Expand", [c.op("Clip", ins), c.const(np.array(s, np.int64), np.int64)])
    return c.op("Div", [x, n]), s


def g_lp_torch(c, x, s):
    r = len(s)
    axes = [r - 1] if c.coin() else c.axes(s)
    p1, p2 = c.pick([(2.0, 0.5), (2.0, 0.5), (1.0, 1.0)])
    t = c.op("Pow", [c.op("Abs", [x]), c.const(p1)])
    n = c.op("Pow", [c.reduce("ReduceSum", t, axes, r), c.const(p2)])
    lo = c.const(c.pick([1e-12, 1e-6]))
    if c.coin(0.4):
        scaled = c.op("Mul", c.pair(n, c.const(c.rng.uniform(0.5, 3))))
        return c.op("Div", [x, c.op("Clip", [scaled, lo])]), s
    clip = c.op("Clip", [n, lo])
    return c.op("Div", [x, c.op("Expand", [clip, c.const(np.array(s, np.int64), np.int64)])]), s


def doravel(c, x, scale=None, bias=None):
    ins = [x] + ([scale] if scale else []) + ([bias] if bias else [])
    return c.op("Doravel", ins, mode=c.pick(["layer", "layer", "rms", "pixel", "l2", "l1"]), eps=c.eps(), axes=[1])


def channel_affine(c, channels):
    """Maybe a scale of shape [1, C, 1, 1], and with it maybe a bias."""
    ch = [1, channels, 1, 1]
    scale = c.const(c.rng.uniform(0.5, 2, ch)) if c.coin() else None
    bias = c.const(c.rng.standard_normal(ch)) if scale and c.coin(0.3) else None
    return scale, bias


def g_doravel_fold(c, x, s):
    if len(s) != 4:
        return None
    y = doravel(c, x, *channel_affine(c, s[1]))
    ch = [1, s[1], 1, 1]
    dims = c.pick([ch, ch, ch, [s[1], 1, 1], [1, 1, 1, 1], [s[3]]])
    if c.coin():
        return c.op("Mul", c.pair(y, c.const(c.rng.uniform(0.5, 2, dims)))), s
    return c.op("Add", c.pair(y, c.const(c.rng.standard_normal(dims)))), s


def batch_reshape(c, x, s):
    """x of [N, C, H, W] reshaped to [k, N C H W / k, 1, 1] for a k dividing N C other than N, or None."""
    if len(s) != 4:
        return None
    ks = [k for k in range(2, s[0] * s[1] + 1) if (s[0] * s[1]) % k == 0 and k != s[0]]
    if not ks:
        return None
    k = c.pick(ks)
    mid = [k, int(np.prod(s)) // k, 1, 1]
    return c.op("Reshape", [x, c.const(np.array(mid, np.int64), np.int64)]), mid


def g_reshape_doravel_reshape(c, x, s):
    step = batch_reshape(c, x, s)
    if step is None:
        return None
    y = doravel(c, step[0], c.const(np.full([1], c.rng.uniform(0.5, 2))) if c.coin(0.3) else None)
    return c.op("Reshape", [y, c.const(np.array(s, np.int64), np.int64)]), s


def g_reshape_doravel(c, x, s):
    """A Reshape that changes the batch, then a Doravel over its channels."""
    step = batch_reshape(c, x, s)
    if step is None:
        return None
    t, mid = step
    return doravel(c, t, *channel_affine(c, mid[1])), mid


# the twelve-operator form and the folds, whose cases are few, twice
GENERATORS = [g_instance_norm, g_layer_norm, g_lp_norm, g_exlayernorm, g_layer_decomposed, g_mean_variance,
              g_tf_mean_variance, g_tf_mean_variance, g_rms, g_rms_walk, g_rms_clip, g_pixel, g_lp_reduce,
              g_lp_torch, g_doravel_fold, g_doravel_fold, g_reshape_doravel_reshape, g_reshape_doravel]


# The x / norm(x) forms: their result is a well-conditioned input for another such form, and they may read
# one.  The centred forms read the graph input only: where a slice hardly varies, centring magnifies the
# rounding of what came before.
CONDITIONED = {g_lp_norm, g_lp_reduce, g_lp_torch, g_rms, g_rms_walk, g_rms_clip, g_pixel}


def random_graph(seed):
    rng = np.random.default_rng(seed)
    dtype = np.float16 if rng.random() < 0.2 else np.float32
    c = NormChain(rng, int(rng.choice([12, 13, 17])), dtype)
    rank = int(rng.integers(2, 6))
    shape = [int(d) for d in rng.integers(1, 5, size=rank)]
    shape[-1] = int(rng.integers(2, 17))
    x0 = c.input(shape)
    # one to three normalizations, each reading the graph input or, for an x / norm(x) form in float32, an
    # earlier such result (a centred form would magnify the rounding of what came before)
    steps = int(rng.integers(1, 4))
    results, read = [], set()
    tries = 0
    while len(results) < steps and tries < 50:
        tries += 1
        gen = c.pick(GENERATORS)
        sources = [(x0, shape)]
        if gen in CONDITIONED and c.dtype == np.float32:
            sources += [(t, ts) for t, ts, g in results if g in CONDITIONED]
        x, s = sources[-1] if len(sources) > 1 and c.coin(0.5) else sources[0]
        c.fresh = x == x0
        step = gen(c, x, list(s))
        if step is None:
            continue
        read.add(x)
        results.append((step[0], step[1], gen))
    ends = [t for t, _, _ in results if t not in read]
    # some inner results are read by the model's user too, and one constant may serve two nodes
    inner = [o for desc in c.nodes for o in desc[2] if o not in ends]
    outputs = [o for o in inner if rng.random() < 0.04] + ends
    for o in inner:
        if rng.random() < 0.04:
            outputs.append(c.op("Identity", [o]))
    floats = sorted(n for n, v in c.consts.items() if v.dtype == c.dtype and np.isfinite(v).all())
    if floats and rng.random() < 0.2:
        outputs.append(c.op("Identity", [c.pick(floats)]))
    c.disabled = list(SHADOWING[int(rng.integers(len(SHADOWING)))])
    return c.graph(outputs, npu_target=str(rng.choice(["m6", "k7", "plux"]))), c


def feeds_for(c, seed):
    rng = np.random.default_rng(seed)
    return {n: (rng.choice([-1, 1], size=shape) * rng.uniform(0.5, 2, size=shape)).astype(dtype)
            for n, (shape, dtype) in c.inputs.items()}


@pytest.mark.parametrize("seed", range(CASES))
def test_norm_tables_keep_random_graphs_computing_the_same(seed):
    ir, chain = random_graph(seed)
    if seed % PIPELINE_SHARE == 0:
        assert_pipeline_fixed_point(ir)
    original = ir.deepcopy()
    feeds = feeds_for(chain, seed)
    tol = dict(atol=1e-5, rtol=1e-4) if chain.dtype == np.float32 else dict(atol=2e-2, rtol=2e-2)
    try:
        assert all(np.isfinite(v).all() for v in evaluate(original, feeds).values())
        report = drive(ir, [NORM], tiers=("fuse", "cvt"), disable_rules=chain.disabled, max_rounds=MAX_ROUNDS)
        assert not report.bound_reached, str(report)
        assert_same_function(original, ir, feeds=feeds, **tol)
    except Exception:
        print("approximations: %s" % (chain.approx or "none"))
        print(onnx.helper.printable_graph(original.to_model().graph))
        raise
