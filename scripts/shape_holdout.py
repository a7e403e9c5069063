#!/usr/bin/env python3
"""Generated valid models with exporters' shape arithmetic, converted in worker processes.

Each seed gives one graph (tests/shape_graphs.py) whose input's extents are fixed in the file, given
at load or open.  A graph counts once it passes ONNX's full check and evaluates to the extents it was
built for; it is then loaded and converted, the written model checked in full, evaluated against
the original, loaded again and converted once more.  Printed: the graphs that count, then the graphs
whose process was killed, whose written model fails the full check (and apart, those that fail it
only through ONNX's extent 1 for a reversing Slice of an empty axis), whose written model converts
further; besides them the graphs whose load or conversion raised and whose outputs differ.  Each
graph with an outcome is listed with its seed (`--list`).

    PYTHONPATH=build/python /usr/bin/python3 scripts/shape_holdout.py [-n 2000] [--first 0] [--workers 4]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import shape_graphs  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-n", type=int, default=2000, help="graphs (default 2000)")
    ap.add_argument("--first", type=int, default=0, help="the first seed (default 0)")
    ap.add_argument("--workers", type=int, default=4, help="worker processes (default 4)")
    ap.add_argument("--list", action="store_true", help="list every graph with an outcome")
    args = ap.parse_args(argv)
    counts, faults = shape_graphs.run(range(args.first, args.first + args.n), workers=args.workers)
    print("graphs %d (of %d generated; %d not valid)" % (counts["graphs"], args.n, counts[shape_graphs.INVALID]))
    print("  killed                        %d" % counts[shape_graphs.KILLED])
    print("  written model fails the check %d (apart: %d only through a reversing Slice of an empty axis)"
          % (counts[shape_graphs.CHECK], counts[shape_graphs.APART]))
    print("  written model converts further %d" % counts[shape_graphs.FURTHER])
    print("  raised %d, outputs differ %d" % (counts[shape_graphs.RAISED], counts[shape_graphs.DIFFERS]))
    if args.list:
        for seed, outcomes, notes in faults:
            print("seed %d: %s" % (seed, ", ".join(outcomes)))
            for note in notes:
                print("    %s" % note)
    return 0 if all(set(outcomes) == {shape_graphs.APART} for _, outcomes, _ in faults) else 1


if __name__ == "__main__":
    sys.exit(main())
