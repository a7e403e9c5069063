"""Conversion time against the size of the graph, with every rule module present.

- The sample transformer block (models/transformer_block.onnx) repeated N
  times, N = 1, 4, 16, 64, 256 (about 12,300 nodes at 256): time per node
  and its ratio to N = 4 of the same run.  Goal: at most 1.5 at N = 256.
- Chains of small element-wise nodes (runs of 49 unary and binary operators
  closed by a residual Add): 1,000 and 50,000 nodes, time per node and the
  ratio of the two.  Goal: at most 1.5.
- At N = 4, the time per node in all and outside the rule calls (the driver's own work:
  matching, applying answers, refreshing maps and shapes), best of five conversions each.
  The time in all is that of conversions as they run; the time inside the rule calls is
  taken in further conversions by a wrapper around the driver's call, on the
  performance counter (the process clock costs a system call, a microsecond per call
  with the wrapper's own work, which would count as the driver's), and the time outside
  is the difference.  Goals: at most 0.5 and 0.1 ms.
- Memory: a fresh process loads a model from its file and converts it; its
  peak resident size above what it held after its imports, against the size
  of the file, for the largest transformer model (nodes, few weights) and
  for the ResNet-18-sized network of bench_evaluator.py (weights).  Goal for
  the latter: at most 3.

Times are the process's CPU time in the driver only (loading and writing are
not in them).  The machines are shared and noisy: in each of two rounds every
size converts as many nodes as the largest (a smaller graph several times),
so that all sizes are measured over spans of about the same length, and the
better round counts.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_driver.py [--quick]
"""
import argparse
import copy
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from conftest import make_ir  # noqa: E402
from vexa.api.driver import run_rules  # noqa: E402
from vexa.api.ir_graph import GraphIR  # noqa: E402
from vexa.tools.convert import present_rule_modules  # noqa: E402
from _blas import blas_line  # noqa: E402

BLOCK = os.path.join(HERE, "..", "models", "transformer_block.onnx")


def repeated_blocks(n, path=BLOCK):
    """The model of `path` (one input, one output of the same shape) repeated n times in a row."""
    m = onnx.load(path)
    g = m.graph
    x, out = g.input[0].name, g.output[0].name
    nodes, inits, cur = [], [], x
    for k in range(n):
        def ren(s, k=k, cur=cur):
            return s if not s else (cur if s == x else "b%d/%s" % (k, s))
        for init in g.initializer:
            t = copy.deepcopy(init)
            t.name = ren(init.name)
            inits.append(t)
        for nd in g.node:
            c = copy.deepcopy(nd)
            c.name = "b%d/%s" % (k, nd.name)
            c.input[:] = [ren(i) for i in nd.input]
            c.output[:] = [ren(o) for o in nd.output]
            nodes.append(c)
        cur = ren(out)
    y = copy.deepcopy(g.output[0])
    y.name = cur
    model = helper.make_model(helper.make_graph(nodes, "blocks", list(g.input), [y], initializer=inits),
                              opset_imports=m.opset_import)
    model.ir_version = m.ir_version
    return model


CHAIN_OPS = ["Relu", "Sigmoid", "Abs", "Neg", "Tanh", "Add", "Mul", "Neg", "Neg", "Softplus"]


def chains(total, length=50):
    """About `total` element-wise nodes on [1, 8, 16]: runs of length - 1 operators, each closed by
    an Add of the run's input (a residual), one after the other."""
    nodes, consts, x, k = [], {}, "x", 0
    while len(nodes) + length <= total:
        start = x
        for j in range(length - 1):
            op, out = CHAIN_OPS[j % len(CHAIN_OPS)], "t%d" % k
            if op in ("Add", "Mul"):
                consts["c%d" % k] = np.full([1, 8, 16], 0.5, np.float32)
                nodes.append((op, [x, "c%d" % k], [out]))
            else:
                nodes.append((op, [x], [out]))
            x, k = out, k + 1
        out = "t%d" % k
        nodes.append(("Add", [start, x], [out]))
        x, k = out, k + 1
    return make_ir({"x": [1, 8, 16]}, nodes, [x], consts=consts)


def timed(makers, rounds, mods, largest):
    """{size: (best seconds of the driver per conversion, nodes before, rule applications)}.

    In a round every size converts as much graph as the largest does (a graph
    of a quarter of the size four times, ...), so that each measures over a
    span of about the same length and sees the same load of the machine; and
    every round goes through all sizes, so a burst of load spreads over them.
    The time is the process's CPU time in the driver, the best round counts.
    """
    best = {}
    for _ in range(rounds):
        for size, make in makers.items():
            spent = 0.0
            times = max(1, largest // size)
            for _ in range(times):
                ir = make()
                nodes = len(ir.node)
                t0 = time.process_time()
                report = run_rules(ir, mods)
                spent += time.process_time() - t0
                if report.bound_reached:
                    raise RuntimeError("the driver reached its round bound")
            dt = spent / times
            if size not in best or dt < best[size][0]:
                best[size] = (dt, nodes, report.total)
    return best


def split_at(model, mods, rounds):
    """(best CPU seconds of a conversion, best seconds spent inside the rule calls of a conversion,
    the number of rule calls, nodes before).  The conversions in all run unwrapped; the rule calls
    are timed in as many further conversions by a wrapper around the driver's call."""
    from vexa.api import driver
    plain = driver._call
    clock = time.perf_counter
    inside = [0.0, 0]

    def call(*args):
        t0 = clock()
        try:
            return plain(*args)
        finally:
            inside[0] += clock() - t0
            inside[1] += 1
    total = None
    for _ in range(rounds):
        ir = GraphIR(model)
        nodes = len(ir.node)
        t0 = time.process_time()
        run_rules(ir, mods)
        spent = time.process_time() - t0
        total = spent if total is None else min(total, spent)
    best = None
    driver._call = call
    try:
        for _ in range(rounds):
            ir = GraphIR(model)
            inside[:] = [0.0, 0]
            run_rules(ir, mods)
            if best is None or inside[0] < best[0]:
                best = (inside[0], inside[1])
    finally:
        driver._call = plain
    return total, best[0], best[1], nodes


def goal_ms(value, bound, quick):
    if quick:
        return "(quick run: goals are judged by the full run)"
    return "goal <= %.1f: %s" % (bound, "met" if value <= bound else "NOT MET")


def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def memory_of(path):
    """In this process: load and convert the model file; the resident sizes, as JSON on stdout."""
    mods = present_rule_modules()
    before = rss("VmRSS:")
    ir = GraphIR(path)
    report = run_rules(ir, mods)
    print(json.dumps({"before": before, "peak": rss("VmHWM:"), "nodes": len(ir.node), "fired": report.total}))
    return 0


def goal(ratio, bound, quick):
    if quick:
        return "(quick run: goals are judged by the full run)"
    return "goal <= %.1f: %s" % (bound, "met" if ratio <= bound else "NOT MET")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, a few seconds")
    ap.add_argument("--memory-of", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.memory_of:
        return memory_of(args.memory_of)
    print(blas_line())
    mods = present_rule_modules()
    print("rule modules: %s" % ", ".join(m.__name__ for m in mods))

    sizes = [1, 2, 4, 8] if args.quick else [1, 4, 16, 64, 256]
    models = {n: repeated_blocks(n) for n in sizes}
    rows = timed({n: (lambda m=models[n]: GraphIR(m)) for n in sizes}, 1 if args.quick else 2, mods,
                 1 if args.quick else sizes[-1])
    ref = rows[4][0] / rows[4][1]
    print("\nthe transformer block repeated N times; time per node against N = 4 of this run")
    print("%5s %7s %8s %10s %12s %8s" % ("N", "nodes", "answers", "cpu s", "ms / node", "ratio"))
    for n in sizes:
        t, nodes, fired = rows[n]
        print("%5d %7d %8d %10.2f %12.3f %8.2f" % (n, nodes, fired, t, 1e3 * t / nodes, t / nodes / ref))
    last = sizes[-1]
    ratio = rows[last][0] / rows[last][1] / ref
    print("N = %d: %.2f  %s" % (last, ratio, goal(ratio, 1.5, args.quick)))
    total, inside, calls, nodes = split_at(models[4], mods, 1 if args.quick else 5)
    print("N = 4: %.3f ms / node in all  %s" % (1e3 * total / nodes, goal_ms(1e3 * total / nodes, 0.5, args.quick)))
    print("N = 4: %.3f ms / node outside the rule calls  %s" % (
        1e3 * (total - inside) / nodes, goal_ms(1e3 * (total - inside) / nodes, 0.1, args.quick)))
    print("       %.3f ms / node in %d rule calls (%.1f per node)" % (1e3 * inside / nodes, calls, calls / nodes))

    small, large = (500, 2000) if args.quick else (1000, 50000)
    chain_times = timed({total: (lambda t=total: chains(t)) for total in (small, large)}, 1 if args.quick else 2,
                        mods, 1 if args.quick else large)
    chain_rows = [(total, chain_times[total]) for total in (small, large)]
    print("\nelement-wise chains; time per node against the %d-node graph of this run" % small)
    print("%7s %8s %10s %12s %8s" % ("nodes", "answers", "cpu s", "ms / node", "ratio"))
    base = chain_rows[0][1][0] / chain_rows[0][1][1]
    for total, (t, nodes, fired) in chain_rows:
        print("%7d %8d %10.2f %12.3f %8.2f" % (nodes, fired, t, 1e3 * t / nodes, t / nodes / base))
    ratio = chain_rows[-1][1][0] / chain_rows[-1][1][1] / base
    print("%d nodes: %.2f  %s" % (chain_rows[-1][1][1], ratio, goal(ratio, 1.5, args.quick)))

    print("\npeak resident size while loading and converting, above the size after the imports")
    with tempfile.TemporaryDirectory() as d:
        blocks = os.path.join(d, "blocks.onnx")
        onnx.save(repeated_blocks(last), blocks)
        import torch
        from bench_evaluator import network
        resnet = os.path.join(d, "resnet.onnx")
        width, side = (16, 64) if args.quick else (64, 224)
        torch.onnx.export(network(width, 1000), torch.zeros(1, 3, side, side), resnet, input_names=["input"],
                          output_names=["output"], opset_version=13)
        for label, path, bound in (("the N = %d model" % last, blocks, None),
                                   ("the ResNet-18-sized network", resnet, 3.0)):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-of", path],
                                 check=True, capture_output=True, text=True).stdout
            mem = json.loads(out.strip().splitlines()[-1])
            grown, size = mem["peak"] - mem["before"], os.path.getsize(path)
            print("  %-30s %6d nodes after, file %6.1f MB, peak %6.1f MB above %6.1f MB: %5.1fx the file  %s" % (
                label, mem["nodes"], size / 1e6, grown / 1e6, mem["before"] / 1e6, grown / size,
                goal(grown / size, bound, args.quick) if bound else "(printed)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
