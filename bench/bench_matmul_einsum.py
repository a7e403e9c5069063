"""Constants the Einsum forms build, against the numpy expression for the same array.

Two large constants are built through the rules, as a host converting a model
would: the 8192 by 8192 triangle of a CumSum over an axis of 8192 and the
one-hot tensor of a GatherElements with constant indices (data [8, 2048],
indices [8, 2048] along axis 1: [8, 2048, 2048]).  Each rule call, graph
bookkeeping included, is timed against the numpy expression that gives the
same array in the same run (`np.tril` of ones; identity rows picked by the
indices), and the ratio rule / numpy is printed.  Goal: at most 1.5 for both.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_matmul_einsum.py [--quick] [--repeat 3]

`--quick` builds small constants once (no goal is judged).
"""
import argparse
import gc
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import vexa.api.rules.matmul as mm  # noqa: E402
from conftest import make_ir  # noqa: E402
from _blas import blas_line  # noqa: E402


def cumsum_ir(n):
    return make_ir({"x": [1, n]}, [("CumSum", ["x", "ax"], ["y"], {}, "c")], ["y"],
                   consts={"ax": np.array(1, np.int64)})


def gather_ir(rows, size, picks, rng):
    indices = rng.integers(-size, size, (rows, picks)).astype(np.int64)
    ir = make_ir({"x": [rows, size]}, [("GatherElements", ["x", "i"], ["y"], {"axis": 1}, "g")], ["y"],
                 consts={"i": indices})
    return ir, indices


def timed(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
        del out
    return best


def rule_time(make, rule, repeat):
    """The best time of one rule call on a fresh graph (the graph is built outside the timing)."""
    best = float("inf")
    for _ in range(repeat):
        ir = make()
        gc.collect()
        t0 = time.perf_counter()
        answer = rule(ir, [ir.node[0]])
        best = min(best, time.perf_counter() - t0)
        assert answer[1], "the rule refused"
        del answer, ir
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(blas_line())
    n, rows, size = (512, 4, 256) if args.quick else (8192, 8, 2048)
    repeat = 1 if args.quick else args.repeat
    rng = np.random.default_rng(0)
    rule = mm._p_convert_accumulate_op_to_einsum
    t_rule = rule_time(lambda: cumsum_ir(n), rule, repeat)
    t_np = timed(lambda: np.tril(np.ones((n, n), np.float32)), repeat)
    print("CumSum constant %d x %d: rule %.3f s, np.tril %.3f s, ratio %.2f (goal <= 1.5)"
          % (n, n, t_rule, t_np, t_rule / t_np))

    ir, indices = gather_ir(rows, size, size, rng)
    t_rule = rule_time(lambda: gather_ir(rows, size, size, np.random.default_rng(0))[0],
                       mm._p_gatherelements_to_einsum, repeat)
    eye = lambda: np.eye(size, dtype=np.float32)[indices]  # noqa: E731
    t_np = timed(eye, repeat)
    print("one-hot constant [%d, %d, %d]: rule %.3f s, identity rows %.3f s, ratio %.2f (goal <= 1.5)"
          % (rows, size, size, t_rule, t_np, t_rule / t_np))


if __name__ == "__main__":
    main()
