"""Random convolution networks with planted zero filters, pruned end to end: nothing raises, and the pruned
graph computes what the original computed."""
import time

import numpy as np
import pytest

from conftest import assert_same_function
import vexa.api.tessik as t
from tessik_support import Net

F = np.float32
SEEDS = 60
BUDGET = 40.0        # seconds for all seeds together


class RandomNet:
    """Blocks that keep one current tensor of `ch` channels at 5 x 5."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.net = Net({"x": [1, 3, 5, 5]}, seed=seed)
        self.cur, self.ch = "x", 3
        self.extra_outputs = []

    def zeros(self, n):
        k = int(self.rng.integers(0, n // 2 + 1))
        return sorted(self.rng.choice(n, k, replace=False).tolist())

    def conv(self, x, cin, cout, group=1, op="Conv", computed_bias=False, zero_in=None):
        k = int(self.rng.choice([1, 3]))
        zero = self.zeros(cout)
        # input columns no filter reads (which may disagree with what the producer can lose)
        if zero_in is None:
            zero_in = self.zeros(cin) if group == 1 and self.rng.random() < 0.3 else ()
        out = self.net.conv(x, cin, cout, zero_out=zero, zero_in=zero_in, group=group, k=k, op=op,
                            bias=computed_bias or bool(self.rng.random() < 0.8))
        ins = self.net.nodes[-1][1]
        w = self.net.consts[ins[1]]
        w *= np.float32(1.0 / np.sqrt(w[0].size))
        if computed_bias:
            # a bias that stays computed: a graph input through an Abs, computed before the Conv
            b_in = self.net._name("b_in")
            self.net.inputs[b_in] = [cout]
            del self.net.consts[ins[2]]
            ins[2] = self.net.node("Abs", [b_in])
            self.net.nodes[-1], self.net.nodes[-2] = self.net.nodes[-2], self.net.nodes[-1]
        return out

    def step(self):
        r, c = self.rng, self.ch
        kind = r.choice(["conv", "conv", "grouped", "depthwise", "transpose", "bn", "relu", "clip", "prelu",
                         "residual", "concat", "split", "add3", "reciprocal", "pad1", "reshape", "mul",
                         "computed_bias", "bn_conv"])
        n = self.net
        if kind in ("conv", "computed_bias"):
            cout = int(r.choice([4, 6, 8]))
            self.cur, self.ch = self.conv(self.cur, c, cout, computed_bias=kind == "computed_bias"), cout
        elif kind == "grouped" and c % 2 == 0:
            g = int(r.choice([g for g in (2, c // 2, c) if g > 1 and c % g == 0]))
            cout = g * int(r.choice([1, 2]))
            self.cur, self.ch = self.conv(self.cur, c, cout, group=g), cout
        elif kind == "depthwise":
            self.cur = self.conv(self.cur, c, c, group=c)
        elif kind == "transpose":
            g = 2 if c % 2 == 0 and r.random() < 0.5 else 1
            cout = int(r.choice([4, 6]))
            self.cur, self.ch = self.conv(self.cur, c, cout, group=g, op="ConvTranspose"), cout
        elif kind in ("bn", "bn_conv"):
            z = self.zeros(c)
            self.cur = n.bn(self.cur, c, zero_bias=z, zero_mean=z[: len(z) // 2], zero_scale=z[len(z) // 2:])
            if kind == "bn_conv":
                cout = int(r.choice([4, 6, 8]))
                self.cur, self.ch = self.conv(self.cur, c, cout, zero_in=self.zeros(c)), cout
        elif kind == "relu":
            self.cur = n.relu(self.cur)
        elif kind == "clip":
            self.cur = n.node("Clip", [self.cur, n.const(np.array(0.0, F)), n.const(np.array(6.0, F))])
        elif kind == "prelu":
            self.cur = n.node("PRelu", [self.cur, n.const(r.uniform(0.1, 0.5, (c, 1, 1)).astype(F))])
        elif kind == "residual":
            b = n.relu(self.conv(self.cur, c, c))
            self.cur = n.node("Add", [self.cur, self.conv(b, c, c)])
        elif kind == "concat":
            a, b = int(r.choice([2, 4])), int(r.choice([2, 4]))
            self.cur = n.node("Concat", [self.conv(self.cur, c, a), self.conv(self.cur, c, b)], {"axis": 1})
            self.ch = a + b
        elif kind == "split" and c >= 2:
            first = int(r.integers(1, c))
            o1, o2 = n.node("Split", [self.cur, n.const(np.array([first, c - first]))], {"axis": 1}, n_out=2)
            cout = int(r.choice([4, 6]))
            self.cur = n.node("Add", [self.conv(o1, first, cout), self.conv(o2, c - first, cout)])
            self.ch = cout
        elif kind == "add3":
            self.cur = n.node("Add", [self.cur, n.const(np.array(3.0, F))])
        elif kind == "reciprocal":
            inv = n.node("Reciprocal", [self.cur])
            self.cur = n.node("Clip", [inv, n.const(np.array(-10.0, F)), n.const(np.array(10.0, F))])
        elif kind == "pad1":
            pads = n.const(np.array([0, 0, 1, 1, 0, 0, 1, 1]))
            p = n.node("Pad", [self.cur, pads, n.const(np.array(1.0, F))])
            self.cur = n.node("MaxPool", [p], {"kernel_shape": [3, 3]})
        elif kind == "reshape":
            flat = n.node("Reshape", [self.cur, n.const(np.array([1, c, 25]))])
            self.cur = n.node("Reshape", [flat, n.const(np.array([0, 0, 5, 5]))])
        elif kind == "mul":
            k = r.standard_normal((1, c, 1, 1)).astype(F)
            k[0, self.zeros(c)] = 0
            self.cur = n.node("Mul", [self.cur, n.const(k)])
        if r.random() < 0.1:
            self.extra_outputs.append(self.cur)

    def build(self):
        for _ in range(int(self.rng.integers(3, 9))):
            self.step()
        out = self.conv(self.cur, self.ch, 3)
        outs = [out] + [o for o in self.extra_outputs if o != "x"]
        return self.net.ir(list(dict.fromkeys(outs)))


@pytest.mark.filterwarnings("ignore:divide by zero")
def test_random_networks():
    start = time.perf_counter()
    cut = ran = 0
    for seed in range(SEEDS):
        if time.perf_counter() - start > BUDGET:
            break
        ran += 1
        ir = RandomNet(seed).build()
        out = ir.deepcopy()
        try:
            pruned = t.tessik(out)
            assert_same_function(ir, out, feeds=None)
        except Exception as e:  # name the seed that broke
            raise AssertionError("seed %d: %s" % (seed, e)) from e
        cut += bool(pruned)
    assert cut >= ran // 4, "too few of the %d networks had anything cut (%d)" % (ran, cut)
