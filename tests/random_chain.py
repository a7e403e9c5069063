"""A graph written step by step for the randomised rule tests: fresh names, constants, inputs and nodes in the
compact form `make_model` takes, and the random choices the generators make."""
import numpy as np


class Chain:
    def __init__(self, rng, opset, dtype):
        self.rng, self.opset, self.dtype = rng, opset, np.dtype(dtype)
        self.nodes, self.consts, self.inputs = [], {}, {}
        self.k = 0

    def name(self, base):
        self.k += 1
        return "%s%d" % (base, self.k)

    def const(self, value, dtype=None):
        n = self.name("c")
        self.consts[n] = np.asarray(value, self.dtype if dtype is None else dtype)
        return n

    def input(self, shape, dtype=None):
        n = self.name("in")
        self.inputs[n] = (list(shape), self.dtype if dtype is None else dtype)
        return n

    def op(self, op_type, ins, n_out=1, **attrs):
        outs = [self.name("t") for _ in range(n_out)]
        self.nodes.append((op_type, list(ins), outs, attrs, self.name(op_type.lower() + "_")))
        return outs[0] if n_out == 1 else outs

    def pick(self, seq):
        return seq[int(self.rng.integers(len(seq)))]

    def coin(self, p=0.5):
        return self.rng.random() < p

    def pair(self, a, b):
        return [a, b] if self.coin() else [b, a]
