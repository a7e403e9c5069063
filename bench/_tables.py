"""What the rule-table benchmarks share: a module's tables with every rule
function timed, the conversion of a model of N repeated blocks measured for
each N, and the table of ratios against the first N of the same run.

Not a benchmark itself: bench_dims.py, bench_elemwise.py, ... import it.
"""
import argparse
import copy
import time
import types

from vexa.api.driver import run_rules
from _blas import blas_line

TIERS = ("fuse", "cvt", "hw")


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
