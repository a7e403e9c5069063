"""The clean-ups after the rules against the size of the graph.

A graph of N blocks in a row, each a run of what the rank rules and the
layout builders leave behind: a Reshape pair that cancels around a Relu, a
chain of three Reshapes, two Transpose pairs that compose, one that
cancels, an Identity, an identity Reshape and one whose target a Shape node
of the graph input computes (21 nodes a block, 9 left after the clean-ups:
the Shape node is folded into a constant, which goes once nothing reads
it).  A second graph folds shape arithmetic as exporters write it, one block
after the other: a Transpose, the target of the Reshape after it computed
from the Transpose's shape (Shape, Gather, Unsqueeze, Concat), and a Relu;
each target is known only once the one before has folded and the shapes
after it were inferred again (7 nodes a block, 2 left).  N = 16, 64, 256,
1024 (about 21,500 and 7,200 nodes); the time per node of `run_cleanups`
and its ratio to N = 16 of the same run.  Goal: at most 1.5 at N = 1024
(linear growth), for both.  Times are the process's CPU time in the
clean-ups only; the better of two rounds counts.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_cleanup.py [--quick]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _tables  # noqa: E402
from conftest import make_ir  # noqa: E402
from vexa.api.cleanup import run_cleanups  # noqa: E402


def blocks(n):
    nodes, consts = [], {"s_flat": np.array([1, 24, 4], np.int64), "s_back": np.array([1, 8, 3, 4], np.int64),
                         "s_a": np.array([8, 12], np.int64), "s_b": np.array([96], np.int64),
                         "s_c": np.array([1, 8, 12], np.int64), "s_same": np.array([1, 8, 3, 4], np.int64)}
    x = "x"
    for k in range(n):
        t, _ = _tables.block_names(k)
        nodes += [
            ("Reshape", [x, "s_flat"], [t("r1")]), ("Reshape", [t("r1"), "s_back"], [t("r2")]),
            ("Relu", [t("r2")], [t("relu")]),
            ("Reshape", [t("relu"), "s_a"], [t("r3")]), ("Reshape", [t("r3"), "s_b"], [t("r4")]),
            ("Reshape", [t("r4"), "s_c"], [t("r5")]), ("Sigmoid", [t("r5")], [t("sig")]),
            ("Reshape", [t("sig"), "s_back"], [t("r6")]),
            ("Transpose", [t("r6")], [t("t1")], {"perm": [0, 2, 3, 1]}),
            ("Transpose", [t("t1")], [t("t2")], {"perm": [0, 2, 1, 3]}), ("Tanh", [t("t2")], [t("tanh")]),
            ("Transpose", [t("tanh")], [t("t3")], {"perm": [0, 2, 1, 3]}),
            ("Transpose", [t("t3")], [t("t4")], {"perm": [0, 3, 1, 2]}),
            ("Identity", [t("t4")], [t("id")]), ("Reshape", [t("id"), "s_same"], [t("same")]),
            ("Shape", ["x"], [t("shape")]), ("Reshape", [t("same"), t("shape")], [t("same2")]),
            ("Abs", [t("same2")], [t("abs")]),
            ("Transpose", [t("abs")], [t("t5")], {"perm": [0, 1, 3, 2]}),
            ("Transpose", [t("t5")], [t("t6")], {"perm": [0, 1, 3, 2]}), ("Neg", [t("t6")], [t("out")]),
        ]
        x = t("out")
    nodes.append(("Relu", [x], ["y"]))
    return make_ir({"x": [1, 8, 3, 4]}, nodes, ["y"], consts=consts)


def shape_chain(n):
    nodes, x = [], "x"
    consts = {"zero": np.array(0, np.int64), "ax": np.array([0], np.int64), "m1": np.array([-1], np.int64)}
    for k in range(n):
        t, _ = _tables.block_names(k)
        nodes += [("Transpose", [x], [t("tp")], {"perm": [1, 0]}), ("Shape", [t("tp")], [t("shape")]),
                  ("Gather", [t("shape"), "zero"], [t("d0")]), ("Unsqueeze", [t("d0"), "ax"], [t("d0u")]),
                  ("Concat", [t("d0u"), "m1"], [t("target")], {"axis": 0}),
                  ("Reshape", [t("tp"), t("target")], [t("r")]), ("Relu", [t("r")], [t("out")])]
        x = t("out")
    return make_ir({"x": [2, 6]}, nodes, [x], consts=consts)


GRAPHS = (("clean-up blocks", blocks, 9), ("folded shape arithmetic", shape_chain, 2))


def timed(build, n, rounds):
    best = None
    for _ in range(rounds):
        ir = build(n)
        size = len(ir.node)
        t0 = time.process_time()
        counts = run_cleanups(ir)
        t = time.process_time() - t0
        best = t if best is None else min(best, t)
    return size, len(ir.node), counts.total, best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, a few seconds")
    args = ap.parse_args(argv)
    sizes = [4, 16, 64] if args.quick else [16, 64, 256, 1024]
    for title, build, left_per_block in GRAPHS:
        rows = [(n,) + timed(build, n, 1 if args.quick else 2) for n in sizes]
        ref = rows[0][4] / rows[0][1]
        print(title)
        print("%6s %7s %7s %10s %9s %12s %8s" % ("N", "nodes", "left", "clean-ups", "cpu s", "us / node", "ratio"))
        for n, size, left, total, t in rows:
            print("%6d %7d %7d %10d %9.3f %12.2f %8.2f" % (n, size, left, total, t, 1e6 * t / size, t / size / ref))
            assert left == left_per_block * n + (build is blocks), "block %d: %d nodes left" % (n, left)
        ratio = rows[-1][4] / rows[-1][1] / ref
        verdict = "(quick run: goals are judged by the full run)" if args.quick else (
            "goal met" if ratio <= 1.5 else "GOAL MISSED (at most 1.5)")
        print("N = %d: %.2f  %s" % (rows[-1][0], ratio, verdict))
    return 0

if __name__ == "__main__":
    sys.exit(main())
