"""The rule driver on models of N repeated blocks (N = 4, 16, 64, 256), against a full rebuild per answer.

Each block holds a 3-D Relu that a rule wraps in Reshapes to four dimensions
(the node is kept and edited in place), an Abs that a rule replaces by
Max(x, -x), and a Neg-Neg pair that a rule cancels.  For every N the
benchmark runs the driver as it is (only what an answer touched is refreshed)
and, as the baseline of the same run, the driver with a full `ir.rebuild()`
after every answer.  It prints the time per block against the smallest N
(flat means linear growth) and the baseline's time against the driver's.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_driver.py [--sizes 4,16,64,256] [--repeat 3]
"""
import argparse
import copy
import os
import sys
import time
import types
from unittest import mock

from onnx import helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from conftest import make_ir  # noqa: E402
from vexa.api import driver  # noqa: E402
from vexa.api.rules.utils import Graph  # noqa: E402


def wrap_relu(ir, nodes, quant_tab={}):
    n = nodes[0]
    shape = ir.get_shape(n.input[0])
    if shape is None or len(shape) != 3:
        return [], []
    g = Graph(ir)
    n.input[0] = g.op("Reshape", n.input[0], [shape[0], shape[1], 1, shape[2]])
    n.output[0] = g.op("Reshape", None, list(shape), outputs=list(n.output))
    return [], g.nodes


def abs_as_max(ir, nodes, quant_tab={}):
    a = nodes[0]
    g = Graph(ir)
    g.op("Max", a.input[0], g.op("Neg", a.input[0]), outputs=list(a.output))
    return nodes, g.nodes


def cancel_neg(ir, nodes, quant_tab={}):
    a, b = nodes
    return nodes, [helper.make_node("Identity", [a.input[0]], list(b.output), name=b.name + "_id")]


RULES = types.ModuleType("vexa.api.rules.bench")
RULES.fuse_bench = {"cancel_neg": {"ops": ["Neg", "Neg"], "proc": cancel_neg}}
RULES.cvt_bench = {"wrap_relu": {"ops": ["Relu"], "proc": wrap_relu},
                   "abs_to_max": {"ops": ["Abs"], "proc": abs_as_max}}


def model(n):
    nodes, x = [], "x"
    for k in range(n):
        nodes += [("Relu", [x], ["r%d" % k]), ("Abs", ["r%d" % k], ["a%d" % k]),
                  ("Neg", ["a%d" % k], ["n%d" % k]), ("Neg", ["n%d" % k], ["m%d" % k]),
                  ("Sigmoid", ["m%d" % k], ["s%d" % k])]
        x = "s%d" % k
    return make_ir({"x": [1, 8, 16]}, nodes, [x])


def timed_run(base, full_rebuild):
    ir = copy.deepcopy(base)
    plain = driver.apply_answer
    patch = mock.patch.object(driver, "apply_answer", lambda ir_, ans, _t=None: plain(ir_, ans)) \
        if full_rebuild else mock.patch.object(driver, "apply_answer", plain)
    with patch:
        t0 = time.perf_counter()
        report = driver.run_rules(ir, [RULES], max_rounds=10000)
        return time.perf_counter() - t0, report.total


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="4,16,64,256")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    sizes = [int(s) for s in args.sizes.split(",")]
    rows = {}
    for n in sizes:
        base = model(n)
        fast = min(timed_run(base, False) for _ in range(args.repeat))
        slow = min(timed_run(base, True) for _ in range(args.repeat))
        assert fast[1] == slow[1]
        rows[n] = (fast[0], slow[0], fast[1], len(base.node))
    n0 = sizes[0]
    per0 = rows[n0][0] / n0
    print("rule driver over N blocks (best of %d); ratios against N = %d and against a full rebuild per answer, "
          "both of this run" % (args.repeat, n0))
    print("%5s %6s %8s %10s %12s %12s %16s" % ("N", "nodes", "answers", "driver ms", "ms / block", "block ratio",
                                              "rebuild / driver"))
    for n in sizes:
        fast, slow, fired, nodes = rows[n]
        print("%5d %6d %8d %10.1f %12.3f %12.2f %16.2f" % (n, nodes, fired, 1e3 * fast, 1e3 * fast / n,
                                                           fast / n / per0, slow / fast))
    return 0


if __name__ == "__main__":
    sys.exit(main())
