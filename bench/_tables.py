"""What the rule-table benchmarks share: a model of N repeated blocks, a
module's tables with every rule function timed, the conversion of that model
measured for each N, and the table of ratios against the first N of the same
run.

    def block(k, x, nodes, consts):
        t, const = _tables.block_names(k, consts)
        nodes.append(("Mul", [x, const("scale", np.full([1, 8, 1, 1], 0.5, np.float32))], [t("out")], {}, t("mul_n")))
        return t("out")

    def model(n):
        return _tables.repeated_blocks(n, block, [1, 8, 6, 6])

    sys.exit(_tables.main(module, model, __doc__))

Not a benchmark itself: bench_dims.py, bench_elemwise.py, ... import it.
"""
import argparse
import copy
import time
import types

import numpy as np

from vexa.api.driver import run_rules
from _blas import blas_line
from conftest import make_ir

TIERS = ("fuse", "cvt", "hw")


def block_names(k, consts=None, dtype=None):
    """The names of block k: t(s) is the tensor or node "b<k>_<s>"; const(s, v[, dtype]) stores v (as
    `dtype`, by default the one given here, else v's own) as the constant "b<k>_k_<s>" and returns its name."""
    def t(s):
        return "b%d_%s" % (k, s)

    def const(s, v, dtype=dtype):
        consts[t("k_" + s)] = np.asarray(v, dtype)
        return t("k_" + s)

    return t, const


def repeated_blocks(n, block, shape, **settings):
    """The graph object of n blocks in a row on the float32 input "x" of `shape`: block(k, x, nodes, consts)
    appends block k reading x and returns its output, the last of which the graph gives out."""
    nodes, consts = [], {}
    x = "x"
    for k in range(n):
        x = block(k, x, nodes, consts)
    return make_ir({"x": shape}, nodes, [x], consts=consts, **settings)


def timed_tables(module, clock):
    """A stand-in for the rule module whose tables call its rule functions under a clock."""
    def wrap(proc):
        def timed(ir, nodes, quant_tab=None):
            t0 = time.perf_counter()
            try:
                return proc(ir, nodes) if quant_tab is None else proc(ir, nodes, quant_tab)
            finally:
                clock["seconds"] += time.perf_counter() - t0
                clock["calls"] += 1
        return timed

    short = module.__name__.rsplit(".", 1)[-1]
    stand_in = types.SimpleNamespace(__name__=module.__name__)
    for tier in TIERS:
        table = getattr(module, "%s_%s" % (tier, short), None)
        if isinstance(table, dict):
            setattr(stand_in, "%s_%s" % (tier, short),
                    {key: dict(entry, proc=wrap(entry["proc"])) for key, entry in table.items()})
    return stand_in


def measure(module, model, n, repeat):
    """The best of `repeat` conversions of model(n): times, rule calls and what the driver did."""
    best = None
    base = model(n)
    for _ in range(repeat):
        ir = copy.deepcopy(base)
        clock = {"seconds": 0.0, "calls": 0}
        stand_in = timed_tables(module, clock)
        t0 = time.perf_counter()
        report = run_rules(ir, [stand_in], max_rounds=100000)
        total = time.perf_counter() - t0
        row = dict(total=total, rules=clock["seconds"], calls=clock["calls"], fired=report.total,
                   rounds=report.rounds, bound=report.bound_reached)
        if best is None or row["total"] < best["total"]:
            best = row
    return best


def main(module, model, doc, argv=None):
    """Parse the benchmark's arguments, measure every size and print the ratios."""
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="sizes 1, 4, 16 and one run each")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", default="1,4,16,64")
    args = ap.parse_args(argv)
    print(blas_line())
    sizes = [1, 4, 16] if args.quick else [int(s) for s in args.sizes.split(",")]
    repeat = 1 if args.quick else args.repeat
    rows = {n: measure(module, model, n, repeat) for n in sizes}
    base_n = sizes[0]
    base = rows[base_n]
    per_block0 = base["total"] / base_n
    per_call0 = base["rules"] / max(base["calls"], 1)
    short = module.__name__.rsplit(".", 1)[-1]
    print("%s tables over N repeated blocks (best of %d); ratios against N = %d of this run" % (short, repeat, base_n))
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
