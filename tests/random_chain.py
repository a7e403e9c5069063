"""A graph written step by step for the randomised rule tests: fresh names, constants, inputs and nodes in the
compact form `make_model` takes, the random choices the generators make, and the loop that chains them.

    c = Chain(rng, opset, dtype)
    x = c.input(shape)
    x, shape = grow(c, x, shape, GENERATORS, steps)
    ir = c.graph(side_outputs(c, 0.1) + [x])

A generator takes the chain, the current tensor and its shape, and returns the new tensor and its shape, or
None where it does not apply.  The names a chain gives are "in<k>", "c<k>", "t<k>" and "<op_type>_<k>" with
one counter, so the same seed builds the same graph with the same names."""
import numpy as np

from conftest import make_ir

# How `Chain.const` types the values it is given: every constant in the chain's element type (unless the
# call names another), floating constants only, or each value as given.
CHAIN_TYPE, FLOATS_IN_CHAIN_TYPE, AS_GIVEN = "chain", "floats", "given"


class Chain:
    def __init__(self, rng, opset=13, dtype=np.float32, consts=CHAIN_TYPE, negative_axis=0.3):
        self.rng, self.opset, self.dtype = rng, opset, np.dtype(dtype)
        self.const_types = consts
        self.negative_axis = negative_axis      # how often `axis` counts from the end
        self.nodes, self.consts, self.inputs = [], {}, {}
        self.outputs = []                       # tensors the graph gives out besides its result
        self.k = 0

    def name(self, base):
        self.k += 1
        return "%s%d" % (base, self.k)

    def const(self, value, dtype=None):
        n = self.name("c")
        if self.const_types == CHAIN_TYPE:
            value = np.asarray(value, self.dtype if dtype is None else dtype)
        else:
            value = np.asarray(value)
            if self.const_types == FLOATS_IN_CHAIN_TYPE and value.dtype.kind == "f":
                value = value.astype(self.dtype)
        self.consts[n] = value
        return n

    def input(self, shape, dtype=None, base="in"):
        n = self.name(base)
        self.inputs[n] = (list(shape), self.dtype if dtype is None else dtype)
        return n

    def op(self, op_type, ins, n_out=1, **attrs):
        outs = [self.name("t") for _ in range(n_out)]
        self.nodes.append((op_type, list(ins), outs, attrs, self.name(op_type.lower() + "_")))
        return outs[0] if n_out == 1 else outs

    def graph(self, outputs, **settings):
        """The graph object of what was built, giving out `outputs` (settings as GraphIR takes them)."""
        return make_ir(self.inputs, self.nodes, outputs, consts=self.consts, opset=self.opset, **settings)

    def pick(self, seq):
        return seq[int(self.rng.integers(len(seq)))]

    def coin(self, p=0.5):
        return self.rng.random() < p

    def pair(self, a, b):
        return [a, b] if self.coin() else [b, a]

    def axis(self, rank):
        a = int(self.rng.integers(rank))
        return a - rank if self.coin(self.negative_axis) else a

    def floats(self, shape, kind="normal"):
        """Standard normal values of the chain's type.  "equal": one value throughout; "channel": one value
        per channel (axis 1) where there is one; "replaced": magnitudes below 0.5 replaced by 1.5;
        "shifted": every value moved 0.5 further from zero."""
        r = self.rng
        if kind == "equal":
            return np.full(shape, r.standard_normal(), self.dtype)
        if kind == "channel" and len(shape) >= 2:
            v = r.standard_normal(shape[1]).astype(self.dtype).reshape([1, -1] + [1] * (len(shape) - 2))
            return np.broadcast_to(v, shape).astype(self.dtype)
        v = r.standard_normal(shape)
        if kind == "shifted":
            v = np.sign(v + 1e-9) * (0.5 + np.abs(v))
        v = v.astype(self.dtype)
        if kind == "replaced":
            v = np.where(np.abs(v) < 0.5, 1.5, v).astype(self.dtype)
        return v


def grow(c, x, shape, generators, steps, tries=None, done=0, stop=None, applied=None):
    """Chain `steps` generators picked at random (counting `done` already made) onto x; a generator that
    does not apply is passed over, at most `tries` picks are made, and the chain ends early once
    `stop(shape)` holds.  `applied(generator)` hears of each generator that made a step.  Returns the
    last tensor and its shape."""
    picks = 0
    while done < steps and (tries is None or picks < tries):
        picks += 1
        gen = c.pick(generators)
        step = gen(c, x, shape)
        if step is None:
            continue
        if applied is not None:
            applied(gen)
        x, shape = step
        done += 1
        if stop is not None and stop(shape):
            break
    return x, shape


def side_outputs(c, p, exclude=()):
    """Each output of every node but the last, with chance p, that the model's user reads too."""
    return [o for desc in c.nodes[:-1] for o in desc[2] if c.rng.random() < p and o not in exclude]


def broadcast_of(c, s, keep=0.6, drop=0.3):
    """A shape that broadcasts to s: each axis s[i] (chance `keep`) or 1, leading axes dropped (chance `drop`)."""
    shape = [d if c.coin(keep) else 1 for d in s]
    return shape[int(c.rng.integers(len(shape) + 1)) if c.coin(drop) else 0:]


def halved(c, s, empty=False):
    """An axis of even extent (of extent 0 too where `empty`) and s with that axis halved, or None."""
    even = [i for i, d in enumerate(s) if d % 2 == 0 and (empty or d > 0)]
    if not even:
        return None
    a = c.pick(even)
    out = list(s)
    out[a] //= 2
    return a, out


def g_transpose(c, x, s):
    if len(s) < 2:
        return None
    perm = [int(p) for p in c.rng.permutation(len(s))]
    return c.op("Transpose", [x], perm=perm), [s[p] for p in perm]
