"""Random small graphs of Transposes and Reshapes around the operators the swap tables match.

Each case (seeded, a fixed number of them) chains a few steps on a tensor of
three to five dimensions: layout changes (Transposes, Reshapes that merge,
split, add or drop axes) between element-wise operators with constants (some
constants read by a second node too), activations, the softmaxes, Gather,
Slice, Pad, 1x1 Conv, BatchNormalization, Cast, Expand, Trazzek, Doravel,
Vonnix, reductions, Concat, ScatterND, two-branch Adds, Add then MatMul and
Conv-Reshape-Transpose runs.  Some tensors are graph outputs too, some nodes
are marked to move up, the optimisation level and the quantization table
vary, and the host's fusion answer is a seeded choice.

The swap tables run through the driver (alone, and after dims as the
conversion tool orders them), and the two rules in no table are applied
directly to the graph's adjacent pairs.  Nothing may raise, the driver must
reach a fixed point within its bound (a graph that flips between two forms
is a failure), and every converted graph computes what the original did and
passes ONNX's full check.
"""
import copy

import numpy as np
import pytest

import vexa.api.rules.dims as dims
import vexa.api.rules.swap as swap
import random_chain
from conftest import (apply_answer, assert_pipeline_fixed_point, assert_same_function, check_converted,
                      random_feeds)
from random_chain import halved, side_outputs
from vexa.api.driver import run_rules

DRIVER_CASES = 300
DIMS_CASES = 100
DIRECT_CASES = 150
MAX_ROUNDS = 20
PIPELINE_SHARE = 4        # every 4th graph also goes through the whole conversion pipeline
I64 = np.int64


class Chain(random_chain.Chain):
    """The shared step-by-step graph; constants keep the element type they are given, and some are read by a
    second node too."""

    def __init__(self, rng, opset, dtype):
        super().__init__(rng, opset, dtype, consts=random_chain.AS_GIVEN, negative_axis=0.25)

    def const(self, value, share=True):
        n = super().const(value)
        if share and self.coin(0.15):
            self.second_reader(n)
        return n

    def second_reader(self, c):
        """Another node reads the constant: an Identity whose result the graph gives out."""
        out = self.name("side")
        self.nodes.append(("Identity", [c], [out], {}, self.name("id_")))
        self.outputs.append(out)

    def ints(self, values):
        return self.const(np.array(values, I64))


def broadcast_of(c, s):
    """A shape that broadcasts to s: each axis s[i] or 1, leading axes maybe dropped."""
    return random_chain.broadcast_of(c, s, keep=0.5, drop=0.25)


def random_perm(c, rank):
    while True:
        p = [int(v) for v in c.rng.permutation(rank)]
        if p != list(range(rank)) or rank == 1:
            return p


# ---- layout steps ------------------------------------------------------------------------------------

def g_transpose(c, x, s):
    p = random_perm(c, len(s))
    return c.op("Transpose", [x], perm=p), [s[i] for i in p]


def reshape_target(c, s):
    """A regrouping of s: adjacent axes merged, one split, a 1 put in or taken out."""
    t = list(s)
    kind = c.pick(["merge", "split", "one_in", "one_out", "merge", "split"])
    if kind == "merge" and len(t) > 2:
        i = int(c.rng.integers(len(t) - 1))
        t[i:i + 2] = [t[i] * t[i + 1]]
    elif kind == "split":
        cands = [i for i, d in enumerate(t) if d > 1 and any(d % f == 0 for f in (2, 3))]
        if not cands or len(t) > 5:
            return None
        i = c.pick(cands)
        f = 2 if t[i] % 2 == 0 else 3
        t[i:i + 1] = [f, t[i] // f] if c.coin(0.5) else [t[i] // f, f]
    elif kind == "one_in" and len(t) < 6:
        t.insert(int(c.rng.integers(len(t) + 1)), 1)
    elif kind == "one_out" and 1 in t and len(t) > 2:
        t.pop(t.index(1))
    else:
        return None
    return t


def reshape_to(c, x, s, t):
    written = list(t)
    if 0 not in s and c.coin(0.1):
        written[int(c.rng.integers(len(t)))] = -1
    attrs = {"allowzero": 1} if 0 in t and c.opset >= 14 else {}
    return c.op("Reshape", [x, c.ints(written)], **attrs), list(t)


def g_reshape(c, x, s):
    if 0 in s and c.opset < 14:
        return None
    t = reshape_target(c, s)
    return None if t is None else reshape_to(c, x, s, t)


# ---- operators ---------------------------------------------------------------------------------------

def g_unary(c, x, s):
    op = c.pick(["Relu", "Sigmoid", "Tanh", "Elu", "LeakyRelu", "Clip", "Exp", "exGelu", "exSwish", "exMish"])
    if op == "LeakyRelu":
        return c.op(op, [x], alpha=0.1), s
    if op == "Clip":
        lo, hi = np.array(-0.5, c.dtype), np.array(0.7, c.dtype)
        return c.op(op, [x, c.const(lo, share=False), c.const(hi, share=False)]), s
    return c.op(op, [x]), s


def g_binary_const(c, x, s):
    op = c.pick(["Add", "Sub", "Mul", "Div"])
    k = c.const(c.floats(broadcast_of(c, s), "shifted" if op == "Div" else "normal"))
    ins = [k, x] if c.coin(0.3) else [x, k]
    if op == "Div" and ins[0] == k:
        ins = [x, k]
    return c.op(op, ins), s


def g_binary_input(c, x, s):
    """The operator's other operand is a tensor of the graph, not a constant."""
    y = c.input(broadcast_of(c, s))
    ins = [x, y] if c.coin(0.6) else [y, x]
    return c.op(c.pick(["Add", "Mul"]), ins), s


def g_prelu(c, x, s):
    if len(s) < 2:
        return None
    slope = [1] * len(s)
    slope[1] = s[1]
    if c.coin(0.3):
        slope = [1]
    return c.op("PRelu", [x, c.const(c.floats(slope[1:] if len(slope) > 1 and c.coin(0.3) else slope))]), s


def g_softmax(c, x, s):
    op = c.pick(["Softmax", "exSoftmax13", "LogSoftmax"])
    return (c.op(op, [x]) if c.coin(0.2) else c.op(op, [x], axis=c.axis(len(s)))), s


def g_lpnorm(c, x, s):
    return c.op("LpNormalization", [x], axis=c.axis(len(s)), p=c.pick([1, 2])), s


def g_gather(c, x, s):
    a = c.axis(len(s))
    if s[a] == 0:
        return None
    if c.coin(0.15):                       # a scalar index drops the axis
        out = list(s)
        del out[a % len(s)]
        return c.op("Gather", [x, c.ints(int(c.rng.integers(-s[a], s[a])))], axis=a), out
    n = int(c.rng.integers(1, s[a] + 2))
    idx = c.rng.integers(-s[a], s[a], size=n) if c.coin(0.3) else c.rng.integers(0, s[a], size=n)
    out = list(s)
    out[a % len(s)] = n
    attrs = {} if a == 0 and c.coin(0.5) else {"axis": a}
    return c.op("Gather", [x, c.ints(idx)], **attrs), out


def g_slice(c, x, s):
    axes = sorted({int(v) for v in c.rng.choice(len(s), size=int(c.rng.integers(1, 3)), replace=True)})
    if c.coin(0.3):
        axes = axes[::-1]
    out = list(s)
    starts, ends, steps = [], [], []
    for a in axes:
        d = s[a]
        st = int(c.rng.integers(0, max(d, 1)))
        en = int(c.rng.integers(st + 1, d + 2)) if d else 1
        step = 1 if c.coin(0.8) else 2
        starts.append(st)
        ends.append(en)
        steps.append(step)
        out[a] = len(range(*slice(st, en, step).indices(d)))
    written = [a - len(s) if c.coin(0.25) else a for a in axes]
    ins = [x, c.ints(starts), c.ints(ends), c.ints(written)]
    if c.coin(0.5) or any(v != 1 for v in steps):
        ins.append(c.ints(steps))
    return c.op("Slice", ins), out


def g_pad(c, x, s):
    r = len(s)
    pads = [int(v) for v in c.rng.integers(0, 2, size=2 * r)]
    out = [s[i] + pads[i] + pads[r + i] for i in range(r)]
    mode = c.pick(["constant", "constant", "edge"])
    if mode == "edge" and 0 in s:
        mode = "constant"
    return c.op("Pad", [x, c.ints(pads)], mode=mode), out


def g_conv(c, x, s):
    if len(s) != 4 or s[1] == 0 or 0 in s:
        return None
    n, ch, h, w = s
    group = 2 if ch % 2 == 0 and c.coin(0.2) else 1
    co = int(c.rng.integers(1, 5)) * group
    attrs = {"kernel_shape": [1, 1]}
    stride = 2 if c.coin(0.15) else 1
    if stride != 1:
        attrs["strides"] = [stride, stride]
    pad = 1 if c.coin(0.1) else 0
    if pad:
        attrs["pads"] = [pad] * 4
    if group != 1:
        attrs["group"] = group
    ins = [x, c.const(c.floats([co, ch // group, 1, 1]) / 2)]
    if c.coin(0.6):
        ins.append(c.const(c.floats([co])))
    hw = [(d + 2 * pad - 1) // stride + 1 for d in (h, w)]
    return c.op("Conv", ins, **attrs), [n, co] + hw


def g_bn(c, x, s):
    if len(s) < 3:
        return None
    ch = s[1]
    var = (np.abs(c.floats([ch])) + 0.5).astype(c.dtype)
    ins = [x, c.const(c.floats([ch])), c.const(c.floats([ch])), c.const(c.floats([ch])), c.const(var)]
    return c.op("BatchNormalization", ins, epsilon=1e-5), s


def g_cast(c, x, s):
    to = c.pick([np.float32, np.float16, np.float64]) if c.dtype != np.float16 else c.pick([np.float16, np.float32])
    from onnx import mapping
    y = c.op("Cast", [x], to=int(mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(to)]))
    c.dtype = to
    return y, s


def g_expand(c, x, s):
    ones = [i for i, d in enumerate(s) if d == 1]
    if not ones:
        return None
    t = list(s)
    t[c.pick(ones)] = int(c.rng.integers(2, 4))
    return c.op("Expand", [x, c.ints(t)]), t


def g_reduce(c, x, s):
    axes = sorted({int(v) for v in c.rng.choice(len(s), size=int(c.rng.integers(1, 3)))})
    keep = 1 if c.coin(0.7) else 0
    out = [1 if i in axes else d for i, d in enumerate(s)] if keep else [d for i, d in enumerate(s) if i not in axes]
    if not out:
        return None
    attrs = {} if keep and c.coin(0.3) else {"keepdims": keep}
    if c.coin(0.5):
        return c.op("ReduceSum", [x, c.ints(axes)], **attrs), out
    return c.op("ReduceMean", [x], axes=axes, **attrs), out


def g_concat(c, x, s):
    a = c.axis(len(s))
    other = list(s)
    other[a % len(s)] = int(c.rng.integers(1, 3))
    k = c.const(c.floats(other))
    out = list(s)
    out[a % len(s)] += other[a % len(s)]
    return c.op("Concat", [x, k] if c.coin(0.5) else [k, x], axis=a), out


def to_4d(c, x, s, want):
    """x brought to the 4-D shape `want` (same element count) by a Reshape, unless it has it."""
    if list(s) == list(want):
        return x
    return reshape_to(c, x, s, want)[0]


def factor(c, n):
    """n as (a, b) with a * b == n, a random split."""
    divs = [d for d in range(1, n + 1) if n % d == 0]
    a = c.pick(divs)
    return a, n // a


def g_trazzek(c, x, s):
    size = int(np.prod(s))
    if size == 0 or size > 512:
        return None
    b, rest = factor(c, size) if c.coin(0.5) else (1, size)
    k, m = factor(c, rest)
    x = to_4d(c, x, s, [b, k, 1, m])
    n = int(c.rng.integers(1, 5))
    if c.coin(0.6):
        ins, out = [x, c.const(c.floats([c.pick([1, b]), k, 1, n]))], [b, m, 1, n]
    else:
        ins, out = [c.const(c.floats([c.pick([1, b]), k, 1, n])), x], [b, n, 1, m]
    attrs = {}
    if c.coin(0.4):
        ins.append(c.const(c.floats([1, out[1], 1, out[3]] if c.coin(0.5) else [1, 1, 1, out[3]])))
        attrs["c_type"] = c.pick(["add", "mul"])
    return c.op("Trazzek", ins, **attrs), out


def g_doravel(c, x, s):
    if len(s) != 4 or 0 in s:
        return None
    axes = c.pick([[1], [1, 2, 3], [-3, -2, -1]])
    ins = [x]
    if c.coin(0.7):
        ins += [c.const(c.floats(broadcast_of(c, s))), c.const(c.floats([1, s[1], 1, 1]))]
    return c.op("Doravel", ins, axes=axes, mode=c.pick(["layer", "rms", "l2"]), eps=1e-5), s


def g_vonnix(c, x, s):
    step = halved(c, s)
    if step is None:
        return None
    a, out = step
    return c.op("Vonnix", [x], axis=a), out


def g_scatter(c, x, s):
    """A ScatterND whose data and updates come through Transposes (or Reshapes standing for them)."""
    if len(s) != 4 or 0 in s or int(np.prod(s)) > 256:
        return None
    p = random_perm(c, 4)
    mid = [s[i] for i in p]
    d = c.op("Transpose", [x], perm=p)
    k = c.pick([1, 3, 4])
    grid = np.stack(np.meshgrid(*[np.arange(v) for v in mid[:k]], indexing="ij"), axis=-1).reshape(-1, k)
    grid = grid[c.rng.permutation(len(grid))].reshape(mid[:k] + [k])
    inv = [int(v) for v in np.argsort(p)]
    u = c.input([mid[i] for i in inv])
    if c.coin(0.5):
        v = c.op("Transpose", [u], perm=p)
    else:
        v = c.op("Reshape", [u, c.ints(mid)])   # a different layout unless p moves only 1s
    return c.op("ScatterND", [d, c.const(grid.astype(I64)), v]), mid


def g_branch_add(c, x, s):
    """A Reshape read by two branches that an Add joins again, often reshaped back."""
    t = reshape_target(c, s)
    if t is None:
        return None
    r, t = reshape_to(c, x, s, t)

    def branch():
        kind = c.pick(["none", "mul", "add", "mul_gather"])
        if kind == "none":
            return r, t
        y = c.op("Mul" if kind != "add" else "Add", [r, c.const(c.floats(broadcast_of(c, t)))])
        if kind == "mul_gather" and t[-1] > 0:
            y = c.op("Gather", [y, c.ints(list(range(t[-1]))[::-1])], axis=len(t) - 1)
        return y, t

    (a, _), (b, _) = branch(), branch()
    if a == b:                                # two empty branches: r + r
        b = c.op("Mul", [r, c.const(c.floats(broadcast_of(c, t)))])
    y = c.op("Add", [a, b])
    if c.coin(0.6):
        return reshape_to(c, y, t, s)
    return y, t


def g_add_matmul(c, x, s):
    if s[-1] == 0:
        return None
    k = s[-1]
    cshape = [s[-2] if len(s) > 1 and c.coin(0.4) else 1, k if c.coin(0.6) else 1]
    y = c.op("Add", [x, c.const(c.floats(cshape))] if c.coin(0.7) else [c.const(c.floats(cshape)), x])
    n = int(c.rng.integers(1, 5))
    return c.op("MatMul", [y, c.const(c.floats([k, n]))]), s[:-1] + [n]


def g_conv_reshape_transpose(c, x, s):
    size = int(np.prod(s))
    if size == 0 or size > 256:
        return None
    b, ch = factor(c, size)
    x = to_4d(c, x, s, [b, ch, 1, 1])
    h1, h2 = int(c.rng.integers(1, 4)), int(c.rng.integers(1, 4))
    co = h1 * h2
    y = c.op("Conv", [x, c.const(c.floats([co, ch, 1, 1]) / 2), c.const(c.floats([co]))], kernel_shape=[1, 1])
    r = c.op("Reshape", [y, c.ints([b, h1, h2, 1])])
    p = c.pick([[1, 2, 3, 0], [2, 1, 3, 0], [0, 1, 3, 2]])
    sh = [b, h1, h2, 1]
    return c.op("Transpose", [r], perm=p), [sh[i] for i in p]


LAYOUT = [g_transpose, g_transpose, g_reshape]
OPERATORS = [g_unary, g_binary_const, g_binary_const, g_binary_input, g_prelu, g_softmax, g_lpnorm, g_gather,
             g_slice, g_pad, g_conv, g_bn, g_cast, g_expand, g_reduce, g_concat, g_trazzek, g_doravel, g_vonnix,
             g_scatter, g_branch_add, g_add_matmul, g_conv_reshape_transpose]


def g_transpose_inverse(c, x, s, p):
    inv = [int(v) for v in np.argsort(p)]
    return c.op("Transpose", [x], perm=inv), [s[i] for i in inv]


def sandwich(c, x, s, operators):
    """A Transpose or Reshape, one or two operators, then (mostly) the layout change undone."""
    rank = len(s)
    if c.coin(0.6):
        p = random_perm(c, rank)
        x, s = c.op("Transpose", [x], perm=p), [s[i] for i in p]
        undo = "transpose"
    else:
        step = g_reshape(c, x, s)
        if step is None:
            return None
        before = s
        x, s = step
        undo = "reshape"
    want, tries = int(c.rng.integers(1, 3)), 0
    while want and tries < 10:
        tries += 1
        step = c.pick(operators)(c, x, s)
        if step is not None:
            x, s = step
            want -= 1
    if not c.coin(0.7) or len(s) != rank:
        return x, s
    if undo == "transpose":
        return g_transpose_inverse(c, x, s, p)
    if int(np.prod(s)) != int(np.prod(before)) or (0 in s and c.opset < 14):
        return x, s
    return reshape_to(c, x, s, before) if list(s) != list(before) else (x, s)


def random_graph(seed, operators=OPERATORS):
    rng = np.random.default_rng(seed)
    c = Chain(rng, int(rng.choice([13, 14, 17])), np.float16 if rng.random() < 0.1 else np.float32)
    rank = int(rng.choice([3, 4, 4, 4, 4, 4, 5]))
    shape = [int(rng.choice([1, 2, 3, 4, 6])) for _ in range(rank)]
    if rng.random() < 0.05:
        shape[int(rng.integers(rank))] = 0
        c.opset = max(c.opset, 14)           # a Reshape says a 0 it means from opset 14 on
    x = c.input(shape)
    steps = int(rng.integers(2, 5))
    done = tries = 0
    while done < steps and tries < 40:
        tries += 1
        r = rng.random()
        if r < 0.6:
            step = sandwich(c, x, shape, operators)
        elif r < 0.8:
            step = c.pick(operators)(c, x, shape)
        else:
            step = c.pick(LAYOUT)(c, x, shape)
        if step is None:
            continue
        x, shape = step
        done += 1
        if len(shape) < 2 or len(shape) > 6 or int(np.prod(shape)) > 2048:
            break
    outputs = side_outputs(c, 0.1, exclude=c.outputs)
    ir = c.graph([x] + c.outputs + outputs, opt_level=int(rng.choice([1, 2, 3])))
    check_converted(ir)                      # the graph as built is valid
    for n in ir.node:
        if rng.random() < 0.15:
            ir.set_swap_up(n.name)
    return ir


def quant_table(ir, rng):
    """Empty, or entries for a few of the graph's tensors."""
    if rng.random() < 0.5:
        return {}
    names = [o for n in ir.node for o in n.output]
    return {t: {"scale": [0.05], "zero_point": [0], "dtype": "int8"} for t in names if rng.random() < 0.5} or \
        {names[0]: {"scale": [0.05], "zero_point": [0], "dtype": "int8"}}


def seeded_can_fuse(ir, rng):
    ir.can_fuse = lambda *args, **kwargs: bool(rng.random() < 0.5)


def tolerance(ir):
    low = any(ir.get_dtype(t) == np.float16 for n in ir.node for t in n.output if ir.get_dtype(t) is not None)
    return (2e-2, 2e-2) if low else (1e-4, 1e-3)


def convert(ir, modules, seed):
    rng = np.random.default_rng(50_000 + seed)
    seeded_can_fuse(ir, rng)
    report = run_rules(ir, modules, quant_tab=quant_table(ir, rng), max_rounds=MAX_ROUNDS)
    assert not report.bound_reached and report.fixed_point, "the tables flip the graph between forms:\n%s\n%s" % (
        report, report.warning)
    check_converted(ir)
    return report


def assert_computes_as(original, ir, seed):
    atol, rtol = tolerance(original)
    assert_same_function(original, ir, random_feeds(original, seed), atol=atol, rtol=rtol)


@pytest.mark.filterwarnings("ignore:overflow encountered", "ignore:invalid value encountered")
@pytest.mark.parametrize("seed", range(DRIVER_CASES))
def test_swap_tables_keep_random_graphs_computing_the_same(seed):
    ir = random_graph(seed)
    if seed % PIPELINE_SHARE == 0:
        assert_pipeline_fixed_point(ir)
    original = copy.deepcopy(ir)
    convert(ir, [swap], seed)
    assert_computes_as(original, ir, seed)


@pytest.mark.filterwarnings("ignore:overflow encountered", "ignore:invalid value encountered")
@pytest.mark.parametrize("seed", range(DIMS_CASES))
def test_dims_then_swap_keep_random_graphs_computing_the_same(seed):
    ir = random_graph(100_000 + seed)
    if seed % PIPELINE_SHARE == 0:
        assert_pipeline_fixed_point(ir)
    original = copy.deepcopy(ir)
    convert(ir, [dims, swap], seed)
    assert_computes_as(original, ir, seed)


def adjacent_pairs(ir, first=None, second=None):
    """(node, its output's only reader) pairs, optionally of the given types."""
    pairs = []
    for n in list(ir.node):
        if not n.output or (first and n.op_type != first):
            continue
        readers = ir.next_nodes(n.output[0])
        if len(readers) == 1 and (second is None or readers[0].op_type == second):
            pairs.append((n, readers[0]))
    return pairs


def apply_directly(ir, original, rule, pairs, rng, seed):
    """The rule on each pair still in the graph; every answer applied and checked at once."""
    applied = 0
    for a, b in pairs:
        live = {id(n) for n in ir.node}
        if id(a) not in live or id(b) not in live or b not in ir.next_nodes(a.output[0]):
            continue
        answer = rule(ir, [a, b]) if rng.random() < 0.5 else rule(ir, [a, b], quant_table(ir, rng))
        assert isinstance(answer, tuple) and len(answer) == 2
        if not answer[0] and not answer[1]:
            continue
        apply_answer(ir, answer)
        assert_computes_as(original, ir, seed)
        applied += 1
    return applied


@pytest.mark.filterwarnings("ignore:overflow encountered", "ignore:invalid value encountered")
@pytest.mark.parametrize("seed", range(DIRECT_CASES))
def test_rules_in_no_table_applied_to_adjacent_pairs(seed):
    ir = random_graph(200_000 + seed)
    original = copy.deepcopy(ir)
    rng = np.random.default_rng(300_000 + seed)
    seeded_can_fuse(ir, rng)
    apply_directly(ir, original, swap._p_swap_two_op, adjacent_pairs(ir), rng, seed)
    apply_directly(ir, original, swap._p_swap_add_matmul, adjacent_pairs(ir, "Add", "MatMul"), rng, seed)
    check_converted(ir)
