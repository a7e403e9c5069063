"""The mask-Cast rule on masks whose ancestry is a ladder of d diamonds (d = 8 to 32).

The rule traces the boolean Cast in front of a masked softmax back to the model
inputs through Cast, Reshape, Unsqueeze, Squeeze and Transpose nodes.  Each
diamond forks a tensor into a Transpose and a Squeeze -> Cast and joins them in
a Reshape, so a walk that follows every path meets 2^d of them.  For each d the
benchmark times the rule on that ladder and on a plain chain of as many nodes
(the baseline, measured in the same run) and prints the ratio; it should stay
flat (below 3) as d grows.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_halvrin_trace.py [--quick]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import vexa.api.rules.active as active  # noqa: E402
from conftest import make_ir  # noqa: E402
from _blas import blas_line  # noqa: E402


def ladder(d):
    """d diamonds from the model input mk, then the boolean Cast and the masked softmax."""
    nodes, x = [], "mk"
    for k in range(d):
        nodes += [("Transpose", [x], ["a%d" % k], {"perm": [0, 1, 2, 3]}, "ta%d" % k),
                  ("Squeeze", [x], ["q%d" % k], {}, "sq%d" % k),
                  ("Cast", ["q%d" % k], ["c%d" % k], {"to": 7}, "ci%d" % k),
                  ("Reshape", ["a%d" % k, "c%d" % k], ["r%d" % k], {}, "rs%d" % k)]
        x = "r%d" % k
    return finish(nodes, x)


def chain(n):
    """A plain chain of n pass-through nodes."""
    nodes, x = [], "mk"
    for k in range(n):
        nodes.append(("Transpose", [x], ["t%d" % k], {"perm": [0, 1, 2, 3]}, "t%d" % k))
        x = "t%d" % k
    return finish(nodes, x)


def finish(nodes, x):
    nodes = nodes + [("Cast", [x], ["b"], {"to": 9}, "cast"),
                     ("Halvrin", ["s", "b"], ["y"], {"axis": 3, "mask_value": 1}, "h")]
    # shapes are not inferred through the ladder's data-dependent Reshapes: record what the rule needs
    ir = make_ir({"mk": [1, 1, 1, 8], "s": [1, 2, 4, 8]}, nodes, [("y", [1, 2, 4, 8])], opt_level=3)
    return ir, ir.node[-1]


def best_time(ir, node, number):
    from vexa.api.vexa_log import VEXALog
    best = None
    with VEXALog.capture():
        for _ in range(number):
            t0 = time.perf_counter()
            rm, add = active._p_fuse_bool_op_to_halvrin(ir, [node])
            dt = time.perf_counter() - t0
            assert rm, "the rule refused"
            best = dt if best is None else min(best, dt)
    return best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer depths and repeats")
    args = ap.parse_args(argv)
    print(blas_line())
    depths, number = ([8, 16], 3) if args.quick else ([8, 16, 24, 32], 7)
    print("mask-Cast trace over a ladder of d diamonds against a chain of as many nodes (best of %d)" % number)
    print("%4s %7s %12s %12s %8s" % ("d", "nodes", "ladder us", "chain us", "ratio"))
    worst = 0.0
    for d in depths:
        ir, h = ladder(d)
        n = len(ir.node) - 2
        t_ladder = best_time(ir, h, number)
        ir_c, h_c = chain(n)
        t_chain = best_time(ir_c, h_c, number)
        ratio = t_ladder / t_chain
        worst = max(worst, ratio)
        print("%4d %7d %12.1f %12.1f %8.2f" % (d, n, 1e6 * t_ladder, 1e6 * t_chain, ratio))
    print("largest ratio %.2f (target: below 3 at every depth)" % worst)
    return 0


if __name__ == "__main__":
    sys.exit(main())
