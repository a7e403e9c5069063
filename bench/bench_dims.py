"""Converting a model of N repeated blocks with the dims tables (N = 1, 4, 16, 64).

Each block holds operators that the dims tables rewrite (Tile, a Mul by an
all-equal constant, ReduceSum, ReduceL2, Expand, a 3-D Relu, exSoftmax13 over
axis 2, a channel Gather).  For every N the benchmark measures the whole
conversion through the host's driver and the time spent inside the rule
functions, and prints both against the N = 1 run of the same process: the
conversion per block should stay flat (linear growth) and so should the time
per rule call.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_dims.py [--repeat 3] [--sizes 1,4,16,64] [--quick]
"""
import argparse
import copy
import os
import sys
import time
import types

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import vexa.api.rules.dims as dims  # noqa: E402
from conftest import make_ir  # noqa: E402
from vexa.api.driver import run_rules  # noqa: E402

C, H, W = 8, 6, 6


def block(k, x, nodes, consts):
    """One block from x [1, C, H, W] back to [1, C, H, W]; returns its output name."""
    def t(s):
        return "b%d_%s" % (k, s)

    def const(s, v):
        consts[t("k_" + s)] = np.asarray(v)
        return t("k_" + s)

    nodes += [
        ("Tile", [x, const("reps", np.array([1, 1, 1, 1], np.int64))], [t("tile")], {}, t("tile_n")),
        ("Mul", [t("tile"), const("scale", np.full((1, C, H, W), 0.5, np.float32))], [t("mul")], {}, t("mul_n")),
        ("ReduceSum", [t("mul"), const("axes", np.array([2], np.int64))], [t("sum")], {"keepdims": 1}, t("sum_n")),
        ("ReduceL2", [t("sum")], [t("l2")], {"axes": [3], "keepdims": 1}, t("l2_n")),
        ("Expand", [t("l2"), const("shape", np.array([1, C, H, W], np.int64))], [t("exp")], {}, t("exp_n")),
        ("Reshape", [t("exp"), const("flat", np.array([1, C, H * W], np.int64))], [t("flat")], {}, t("flat_n")),
        ("Relu", [t("flat")], [t("relu")], {}, t("relu_n")),
        ("Reshape", [t("relu"), const("back", np.array([1, C, H, W], np.int64))], [t("back")], {}, t("back_n")),
        ("Add", [t("back"), x], [t("add")], {}, t("add_n")),
        ("exSoftmax13", [t("add")], [t("sm")], {"axis": 2}, t("sm_n")),
        ("Gather", [t("sm"), const("idx", np.array(list(range(C))[::-1], np.int64))], [t("out")], {"axis": 1},
         t("gather_n")),
    ]
    return t("out")


def model(n):
    nodes, consts = [], {}
    x = "x"
    for k in range(n):
        x = block(k, x, nodes, consts)
    return make_ir({"x": [1, C, H, W]}, nodes, [x], consts=consts)


class Timed:
    """The dims tables with every rule function wrapped in a timer."""

    def __init__(self):
        self.calls = 0
        self.seconds = 0.0
        self.module = types.SimpleNamespace(__name__="vexa.api.rules.dims")
        for table in ("fuse_dims", "cvt_dims", "hw_dims"):
            wrapped = {}
            for key, entry in getattr(dims, table).items():
                e = dict(entry)
                e["proc"] = self.wrap(entry["proc"])
                wrapped[key] = e
            setattr(self.module, table, wrapped)

    def wrap(self, proc):
        def timed(ir, nodes, quant_tab=None):
            t0 = time.perf_counter()
            try:
                return proc(ir, nodes) if quant_tab is None else proc(ir, nodes, quant_tab)
            finally:
                self.seconds += time.perf_counter() - t0
                self.calls += 1
        return timed


def measure(n, repeat):
    best = None
    base = model(n)
    for _ in range(repeat):
        ir = copy.deepcopy(base)
        timed = Timed()
        t0 = time.perf_counter()
        report = run_rules(ir, [timed.module], max_rounds=100000)
        total = time.perf_counter() - t0
        row = dict(total=total, rules=timed.seconds, calls=timed.calls, fired=report.total, rounds=report.rounds,
                   bound=report.bound_reached)
        if best is None or row["total"] < best["total"]:
            best = row
    return best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", default="1,4,16,64")
    ap.add_argument("--quick", action="store_true", help="N = 1, 4, 8 once each (a few seconds)")
    args = ap.parse_args(argv)
    if args.quick:
        args.sizes, args.repeat = "1,4,8", 1
    sizes = [int(s) for s in args.sizes.split(",")]
    rows = {n: measure(n, args.repeat) for n in sizes}
    base_n = sizes[0]
    base = rows[base_n]
    per_block0 = base["total"] / base_n
    per_call0 = base["rules"] / max(base["calls"], 1)
    print("dims tables over N repeated blocks (best of %d); ratios against N = %d of this run" % (args.repeat, base_n))
    print("%5s %8s %8s %7s %10s %12s %14s %12s %14s" % (
        "N", "fired", "calls", "rounds", "total ms", "ms / block", "block ratio", "us / call", "call ratio"))
    for n in sizes:
        r = rows[n]
        per_block = r["total"] / n
        per_call = r["rules"] / max(r["calls"], 1)
        print("%5d %8d %8d %7d %10.1f %12.2f %14.2f %12.1f %14.2f%s" % (
            n, r["fired"], r["calls"], r["rounds"], 1e3 * r["total"], 1e3 * per_block, per_block / per_block0,
            1e6 * per_call, per_call / per_call0, "  (round bound reached)" if r["bound"] else ""))
    last = sizes[-1]
    print("conversion time grows %.2fx from N = %d to N = %d (%.0fx more blocks); rules take %.0f%% of it at N = %d"
          % (rows[last]["total"] / base["total"], base_n, last, last / base_n,
             100.0 * rows[last]["rules"] / rows[last]["total"], last))
    return 0


if __name__ == "__main__":
    sys.exit(main())
