"""Random small graphs of what the matmul tables match, converted by the whole matmul tables.

Each case is a chain of one to three steps on a tensor of one to five
dimensions (seeded shapes, attributes and constants): MatMul of every rank
with constant and computed operands and tied weights, MatMul between
Transposes, Trazzek with a constant Mul in front and a Mul, Add or
Transpose behind, Gemm with its
attributes present and absent, Einsum of one to three inputs, ReduceSum,
ReduceMean and CumSum, GatherElements, attention blocks with masks and scales
(MatMul and Softmax, or Trazzek and exSoftmax13 on target "k7"), channel
shuffles behind a Conv (grouped or not), products wider than 8192, and Mul,
Add, Transpose, Reshape and Split around them.  The driver runs fuse_matmul,
cvt_matmul and hw_matmul to a fixed point; nothing may raise (but the
documented assertion of the Trazzek Mul and Add fold), the round bound must
not be reached, and the converted graph must compute what the original
computed (atol and rtol 1e-3: long float32 sums; 5e-2 for float16 graphs)
and pass ONNX's full check, and no convolution it holds may read more than
8192 channels.  Some graphs are float16, some hold a dimension
of extent 0.
"""
import numpy as np
import pytest

import random_chain
from conftest import assert_pipeline_fixed_point, assert_same_function, drive, random_feeds
from random_chain import g_transpose, grow, halved, side_outputs

CASES = 300
MAX_ROUNDS = 60
PIPELINE_SHARE = 4        # every 4th graph also goes through the whole conversion pipeline
TOL = dict(atol=1e-3, rtol=1e-3)
HALF_TOL = dict(atol=5e-2, rtol=5e-2)
FOLD_ASSERTION = "The number of constants in "
MAX_CHANNELS = 8192


class Chain(random_chain.Chain):
    """The shared step-by-step graph, with weights and operands that are constants or inputs."""

    def weight(self, shape):
        return self.const(self.rng.standard_normal(shape) / np.sqrt(max(1, shape[0] if shape else 1)))

    def operand(self, shape, const_share=0.6):
        return self.weight(shape) if self.rng.random() < const_share else self.input(shape)

    def reshape(self, x, target):
        """A Reshape to `target`; a 0 in it is a size only with allowzero (opset 14 on), else None."""
        if 0 not in target:
            return self.op("Reshape", [x, self.const(target, np.int64)])
        if self.opset < 14:
            return None
        return self.op("Reshape", [x, self.const(target, np.int64)], allowzero=1)

    def small(self, lo=1, hi=5):
        return int(self.rng.integers(lo, hi))


def flat2(c, x, s):
    """x as a matrix [rows, last] (a Reshape where it is not one already)."""
    if len(s) == 2:
        return x, s
    rows = int(np.prod(s[:-1])) if len(s) > 1 else 1
    shape = [rows, s[-1] if s else 1]
    y = c.reshape(x, shape)
    return (y, shape) if y else (None, None)


def g_matmul(c, x, s):
    """x @ B, B of rank 1 to 4 (constant or computed), or A @ x."""
    n = c.small()
    if c.rng.random() < 0.2:
        return c.op("MatMul", [x, c.operand([s[-1]])]), s[:-1]
    rank = c.small(1, 4) if len(s) >= 2 else 1
    batch = [] if rank < 3 or len(s) < 3 else [c.pick([1, s[-3]])]
    b_shape = batch + [s[-1], n]
    b = c.operand(b_shape)
    if c.rng.random() < 0.15 and len(s) >= 2:           # the weight tied to a second product
        tied = c.op("MatMul", [c.input(s), b])
        c.outputs.append(tied)
    y = c.op("MatMul", [x, b])
    out = list(np.broadcast_shapes(tuple(s[:-2]), tuple(batch))) + s[-2:-1] + [n]
    return y, out


def g_matmul_left(c, x, s):
    if len(s) < 2:
        return None
    m = c.small()
    a = c.operand([m, s[-2]])
    return c.op("MatMul", [a, x]), s[:-2] + [m, s[-1]]


def g_gemm(c, x, s):
    x, s = flat2(c, x, s)
    if x is None:
        return None
    m, k = s
    n = c.small()
    attrs = {}
    ta, tb = int(c.rng.integers(2)), int(c.rng.integers(2))
    if ta:
        x = c.op("Transpose", [x], perm=[1, 0])
    if c.rng.random() < 0.5 or ta:
        attrs["transA"] = ta
    if c.rng.random() < 0.5 or tb:
        attrs["transB"] = tb
    for key in ("alpha", "beta"):
        if c.rng.random() < 0.3:
            attrs[key] = float(c.pick([0.5, 1.0, 2.0]))
    ins = [x, c.operand([n, k] if tb else [k, n], 0.8)]
    if c.rng.random() < 0.6:
        ins.append(c.operand(c.pick([[n], [1, n], [m, n], []]), 0.8))
    return c.op("Gemm", ins, **attrs), [m, n]


def g_einsum(c, x, s):
    if c.opset < 12 or not s or len(s) > 4:
        return None
    letters = "abcdefgh"[:len(s)]
    kind = c.small(1, 4)
    if kind == 1:
        out = "".join(ch for ch in c.rng.permutation(list(letters)) if c.rng.random() < 0.7)
        return c.op("Einsum", [x], equation="%s->%s" % (letters, out)), [s[letters.index(ch)] for ch in out]
    # contract the last letter with one or two new operands
    k, new = letters[-1], "xyz"
    terms, ins, sizes = [], [], {ch: d for ch, d in zip(letters, s)}
    for i in range(kind - 1):
        sizes[new[i]] = c.small()
        term = (k if i == 0 else new[i - 1]) + new[i]
        terms.append(term)
        ins.append(c.operand([sizes[ch] for ch in term]))
    out = letters[:-1] + new[kind - 2]
    eq = ",".join([letters] + terms) + "->" + out
    return c.op("Einsum", [x] + ins, equation=eq), [sizes[ch] for ch in out]


def g_reduce(c, x, s):
    if not s:
        return None
    op = c.pick(["ReduceSum", "ReduceMean", "CumSum"])
    if op == "CumSum" and c.dtype == np.float16 and c.opset < 14:
        return None                         # CumSum takes float16 from opset 14
    if op == "CumSum":
        a = int(c.rng.integers(len(s)))
        attrs = {k: int(c.rng.integers(2)) for k in ("exclusive", "reverse") if c.rng.random() < 0.5}
        return c.op("CumSum", [x, c.const(a - len(s) if c.rng.random() < 0.3 else a, np.int64)], **attrs), s
    r = len(s)
    axes = sorted(int(a) for a in c.rng.choice(r, size=c.small(1, r + 1), replace=False))
    if r == 4 and c.rng.random() < 0.3:
        axes = [2, 3]
    keep = int(c.rng.integers(2))
    if op == "ReduceSum" and c.opset >= 13:
        y = c.op(op, [x, c.const(axes, np.int64)], keepdims=keep)
    else:
        y = c.op(op, [x], axes=axes, keepdims=keep)
    return y, [1 if i in axes else d for i, d in enumerate(s)] if keep else [d for i, d in enumerate(s) if i not in axes]


def g_gather_elements(c, x, s):
    if not s or 0 in s:
        return None
    a = int(c.rng.integers(len(s)))
    shape = list(s)
    shape[a] = c.small()
    idx = c.rng.integers(-s[a], s[a], shape)
    return c.op("GatherElements", [x, c.const(idx, np.int64)], axis=a - len(s) if c.rng.random() < 0.3 else a), shape


def g_attention(c, x, s):
    """softmax(q k^T * scale + mask) v over x [.., L, D], as MatMul-Softmax or Trazzek-exSoftmax13."""
    if len(s) < 2 or len(s) > 4 or 0 in s:
        return None
    if len(s) < 4 and c.coin(0.7):      # heads: [1, (1,) L, D]
        s = [1] * (4 - len(s)) + s
        x = c.reshape(x, s)
    L, D = s[-2], s[-1]
    k = c.op("MatMul", [x, c.weight([D, D])])
    v = c.op("MatMul", [x, c.weight([D, D])])
    kt = c.op("Transpose", [k], perm=list(range(len(s) - 2)) + [len(s) - 1, len(s) - 2])
    scores = c.op("MatMul", [x, kt])
    if c.rng.random() < 0.5:
        scores = c.op("Add", [scores, c.const(np.where(c.rng.random((L, L)) < 0.2, -1e4, 0.0))])
    if c.rng.random() < 0.7:
        scores = c.op(c.pick(["Mul", "Div"]), [scores, c.const(c.pick([0.125, 8.0, 0.5]))])
    probs = c.op("Softmax", [scores], axis=-1)
    return c.op("MatMul", [probs, v]), s


def g_trazzek_attention(c, x, s):
    """The lowered form on x [L, D]: Trazzek, Mul, exSoftmax13 (over dimension 3), Trazzek."""
    if len(s) != 2 or 0 in s:
        return None
    L, D = s
    q = c.op("Reshape", [c.op("Transpose", [x], perm=[1, 0]), c.const([1, D, 1, L], np.int64)])
    scores = c.op("Trazzek", [q, q])                                    # [1, L, 1, L]
    scores = c.op("Mul", [scores, c.const(0.25)])
    probs = c.op("exSoftmax13", [scores], axis=3)
    keys_first = c.op("Transpose", [probs], perm=[0, 3, 2, 1])         # [1, L (keys), 1, L (queries)]
    values = c.op("Reshape", [x, c.const([1, L, 1, D], np.int64)]) if c.rng.random() < 0.5 else c.weight([1, L, 1, D])
    y = c.op("Trazzek", [keys_first, values])                           # [1, L, 1, D]
    return c.op("Reshape", [y, c.const([L, D], np.int64)]), [L, D]


def g_trazzek(c, x, s):
    """x [k, m] as a product [1, k, 1, m] . [1, k, 1, n], with a constant Mul in front and a Mul, Add or
    Transpose [0, 3, 2, 1] behind, then back to two dimensions."""
    if len(s) != 2 or 0 in s:
        return None
    k, m = s
    n = c.small()
    a = c.reshape(x, [1, k, 1, m])
    if c.coin(0.3):
        a = c.op("Mul", [a, c.const(c.rng.standard_normal(c.pick([[], [1, 1, 1, m]])))])
    ins = [a, c.operand([1, k, 1, n], 0.7)]
    out = [1, m, 1, n]
    if c.coin(0.2):                 # the operands the other way round
        ins.reverse()
        out = [1, n, 1, m]
    y = c.op("Trazzek", ins)
    tail = c.pick(["Mul", "Add", "Transpose", None])
    if tail == "Transpose":
        y = c.op("Transpose", [y], perm=[0, 3, 2, 1])
        out = [out[0], out[3], out[2], out[1]]
    elif tail:
        y = c.op(tail, [y, c.const(c.rng.standard_normal(c.pick([[], [1, 1, 1, out[3]], out])))])
    return c.reshape(y, [out[1], out[3]]), [out[1], out[3]]


def g_transposed_matmul(c, x, s):
    """A MatMul between Transposes of its last two axes: (x^T W)^T, or (x^T y^T)."""
    if len(s) < 2:
        return None
    r = len(s)
    swap = list(range(r - 2)) + [r - 1, r - 2]
    xt = c.op("Transpose", [x], perm=swap)
    n = c.small()
    if c.coin():
        y = c.op("MatMul", [xt, c.operand([s[-2], n])])
        return c.op("Transpose", [y], perm=swap), s[:-2] + [n, s[-1]]
    other = c.op("Transpose", [c.input(s[:-2] + [n, s[-2]])], perm=swap)
    return c.op("MatMul", [xt, other]), s[:-2] + [s[-1], n]


def g_conv_shuffle(c, x, s):
    """A Conv, then its channels shuffled by Reshape, Transpose, Reshape."""
    if len(s) != 4 or 0 in s:
        return None
    groups = c.pick([1, 1, 2])
    cin = s[1]
    if cin % groups:
        return None
    cout = 2 * c.small(1, 4) * groups
    y = c.op("Conv", [x, c.weight([cout, cin // groups, 1, 1])], kernel_shape=[1, 1], group=groups)
    g = 2
    r = c.op("Reshape", [y, c.const([s[0], g, cout // g] + s[2:], np.int64)])
    t = c.op("Transpose", [r], perm=[0, 2, 1, 3, 4])
    return c.op("Reshape", [t, c.const([s[0], cout] + s[2:], np.int64)]), [s[0], cout] + s[2:]


def g_wide(c, x, s):
    """A product over more than 8192 input channels, with small m and n, added to x's branch."""
    k = 8192 + c.small(1, 40)
    m, n = c.small(1, 3), c.small(1, 3)
    y = c.op("MatMul", [c.input([m, k]), c.operand([k, n], 0.8)])
    c.outputs.append(y)
    return None


def g_elementwise(c, x, s):
    op = c.pick(["Mul", "Add"])
    shape = c.pick([[], s[-1:], s]) if s else []
    other = c.const(c.rng.standard_normal(shape)) if c.rng.random() < 0.7 else c.input(shape)
    ins = [x, other] if c.rng.random() < 0.7 else [other, x]
    return c.op(op, ins), list(np.broadcast_shapes(tuple(s), tuple(shape)))


def g_reshape(c, x, s):
    if len(s) >= 2 and c.rng.random() < 0.5:
        i = int(c.rng.integers(len(s) - 1))
        out = s[:i] + [s[i] * s[i + 1]] + s[i + 2:]
    else:
        i = int(c.rng.integers(len(s) + 1))
        out = s[:i] + [1] + s[i:]
    if len(out) > 5:
        return None
    y = c.reshape(x, out)
    return (y, out) if y else None


def g_split(c, x, s):
    step = halved(c, s)
    if step is None:
        return None
    a, out = step
    attrs = {"axis": a}
    ins = [x]
    if c.opset >= 13:
        ins.append(c.const([s[a] // 2, s[a] // 2], np.int64))
    else:
        attrs["split"] = [s[a] // 2, s[a] // 2]
    p, q = c.op("Split", ins, n_out=2, **attrs)
    return c.op(c.pick(["Add", "Mul"]), [p, q]), out


GENERATORS = [g_matmul, g_matmul, g_matmul_left, g_transposed_matmul, g_gemm, g_gemm, g_einsum, g_einsum, g_reduce,
              g_gather_elements, g_attention, g_trazzek_attention, g_trazzek, g_trazzek, g_conv_shuffle, g_wide,
              g_elementwise, g_transpose, g_reshape, g_split]


def random_graph(seed):
    rng = np.random.default_rng(seed)
    c = Chain(rng, int(rng.choice([12, 13, 14])), np.float16 if rng.random() < 0.15 else np.float32)
    rank = int(rng.integers(1, 6))
    shape = [int(d) for d in rng.integers(1, 5, size=rank)]
    if rank == 4 and rng.random() < 0.5:
        shape[1] = int(rng.choice([2, 4, 6]))
    if rng.random() < 0.1:
        shape[int(rng.integers(rank))] = 0
    x = c.input(shape)
    x, shape = grow(c, x, shape, GENERATORS, int(rng.integers(1, 4)), tries=50,
                    stop=lambda s: int(np.prod(s)) > 4096 or len(s) > 5 or not s)
    if not c.nodes:
        c.op("Relu", [x])
        x = c.nodes[-1][2][0]
    outputs = side_outputs(c, 0.1) + c.outputs + [x]
    outputs = list(dict.fromkeys(outputs))
    target = "k7" if any(d[0] in ("Trazzek", "exSoftmax13") for d in c.nodes) or rng.random() < 0.3 else "m6"
    return c.graph(outputs, npu_target=target)


@pytest.mark.parametrize("seed", range(CASES))
def test_matmul_tables_keep_random_graphs_computing_the_same(seed):
    ir = random_graph(seed)
    if seed % PIPELINE_SHARE == 0:
        assert_pipeline_fixed_point(ir)
    original = ir.deepcopy()
    feeds = random_feeds(original, seed)
    try:
        report = drive(ir, ["vexa.api.rules.matmul"], max_rounds=MAX_ROUNDS)
    except AssertionError as e:
        if str(e).startswith(FOLD_ASSERTION):
            return
        raise
    assert not report.bound_reached, str(report)
    half = any(np.dtype(t) == np.float16 for t in original.dtypes.values())
    assert_same_function(original, ir, feeds=feeds, **(HALF_TOL if half else TOL))
    # the accelerator's convolutions take at most 8192 input channels, and none is made of a product
    # over an empty extent (a Conv over no channels, which runtimes refuse)
    for n in ir.node:
        if n.op_type == "Conv" and ir.get_shape(n.input[0]):
            assert ir.get_shape(n.input[0])[1] <= MAX_CHANNELS, "%s reads %s" % (n.name, ir.get_shape(n.input[0]))
        if n.op_type == "Conv":
            shapes = [ir.get_shape(t) for t in list(n.input) + list(n.output) if t]
            assert not any(s and 0 in s for s in shapes), "%s over %s" % (n.name, shapes)


@pytest.mark.parametrize("seed", [148, 243])
def test_a_product_behind_a_transpose_of_its_batch_of_1_reaches_the_pipeline_fixed_point(seed):
    """Trazzek -> Transpose that puts a batch of 1 after the width -> Reshape: the product's exchange
    and the Reshape-Transpose exchange took each other back until the conversion saw a repeat."""
    from vexa.tools.convert import convert
    ir = random_graph(seed)
    original = ir.deepcopy()
    report = convert(ir, check=False)[1]
    assert report.fixed_point, report.warning
    half = any(np.dtype(t) == np.float16 for t in original.dtypes.values())
    assert_same_function(original, ir, feeds=random_feeds(original, seed), **(HALF_TOL if half else TOL))
    assert_pipeline_fixed_point(original)
