"""Load plus conversion with the shapes inferred to their fixed point and the conversion's constant
folding, against both switched off, in one run.

The graphs, built with torch.nn (bench/_nets.py) and exported by torch.onnx at opset 13 once per run
into a temporary folder, random weights:

- swin-like: the hierarchical transformer with shifted windows at its tiny size (width 96, depths
  2, 2, 6, 2), input 1 x 3 x 224 x 224: about 3,800 nodes after load, most of them the shape
  arithmetic torch writes around the window padding (Shape -> Gather -> Concat -> Reshape,
  ConstantOfShape -> ... -> Pad with computed pads), the rolls and the attention masks computed in
  forward;
- vit-like: the base-sized vision transformer (12 blocks, width 768, 197 tokens): about 700 nodes and
  86 M weights.

Each graph is loaded (`GraphIR(path)`) and converted (`vexa.tools.convert.convert(ir, check=False)`)
twice over, in turns:

- old: `vexa.api.shape_infer.FIXED_POINT = False` and `convert(..., fold=False)`, the host as it was;
- new: the defaults.

Where the host has no such switch, both runs run the same code and the ratio is about 1 (the output
says so).  Printed per graph: the nodes after load, the tensors without a shape after load, the nodes
after the conversion, the conversion's passes, rule applications and clean-ups, the median times (CPU time of this process; wall time
beside it) of load and conversion, and ratios new / old of load plus conversion.  Goal: at most 1.0
(the folded graphs are smaller, so the folding must pay for itself).

The machines are shared and noisy: the runs take turns, old then new, after a first round that does
not count (imports, first uses), and the goal is judged on the median of the ratios in CPU time of
each new run to the old run just before it ("in turns"; a load of the machine that lasts a while
weighs on both of a pair).  Beside it: the median deviation of those ratios from their median (the
noise of this run, "+-"), the same median ratio in wall time, and the ratio of the best CPU times of
the two runs ("best"; one lucky run moves it, so it is not judged: with the same code on both sides
it ranged over 0.92 to 1.16 on a loaded machine, the ratio in turns over 0.96 to 1.03).  A ratio in
turns above 1.0 by no more than the noise is reported as within the noise; above it, the goal is
missed.

`--quick`: a swin-like network of width 24, depths 2, 2, 2, 2 at 112 x 112 (its last stage padded up
to the window) and a vit-like one of 2 blocks, width 64 at 64 x 64, one repetition each; the ratios
are printed, the goals are judged by the full run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_fold.py [--quick] [--repeat N]
"""
import argparse
import gc
import inspect
import os
import statistics
import sys
import tempfile
import time
import warnings

import torch

from vexa.api import shape_infer
from vexa.api.ir_graph import GraphIR
from vexa.tools import convert as tool
from _blas import blas_line
from _nets import Swin, ViT

GOAL = 1.0

# name -> (network, input side) in full mode, (network, input side) in quick mode
GRAPHS = {
    "swin-like": (lambda: Swin(), 224, lambda: Swin(width=24, depths=(2, 2, 2, 2), heads=(1, 2, 4, 8)), 112),
    "vit-like": (lambda: ViT(), 224, lambda: ViT(image=64, width=64, heads=4, mlp=128, blocks=2), 64),
}


def switches():
    """(shape inference has the fixed-point switch, the conversion has the folding switch)."""
    return hasattr(shape_infer, "FIXED_POINT"), "fold" in inspect.signature(tool.convert).parameters


def export(name, quick, folder):
    full, side, small, small_side = GRAPHS[name]
    torch.manual_seed(0)
    net, side = (small(), small_side) if quick else (full(), side)
    path = os.path.join(folder, name + ".onnx")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(net.eval(), torch.randn(1, 3, side, side), path, opset_version=13, input_names=["x"],
                          output_names=["y"])
    return path


def shapeless(ir):
    outs = {o for n in ir.node for o in n.output if o}
    return sum(1 for t in outs if ir.get_shape(t) is None)


def shape_arithmetic(ir):
    """What the export computes from shapes: Shape nodes, ConstantOfShape nodes and Pads whose pads are
    computed (not a constant)."""
    ops = [n.op_type for n in ir.node]
    pads = sum(1 for n in ir.node if n.op_type == "Pad" and len(n.input) > 1 and n.input[1] not in ir.consts)
    return "%d Shape, %d ConstantOfShape, %d Pad of computed pads" % (ops.count("Shape"), ops.count("ConstantOfShape"),
                                                                      pads)


def run(path, new):
    """Load and convert the model at `path` with the new work on or off: the times and what came out."""
    fixed_point, fold = switches()
    keep = shape_infer.FIXED_POINT if fixed_point else None
    if fixed_point:
        shape_infer.FIXED_POINT = new
    try:
        gc.collect()
        c0, w0 = time.process_time(), time.perf_counter()
        ir = GraphIR(path)
        c1, w1 = time.process_time(), time.perf_counter()
        loaded, unknown, arithmetic = len(ir.node), shapeless(ir), shape_arithmetic(ir)
        c2, w2 = time.process_time(), time.perf_counter()
        _, report, _, _, _ = tool.convert(ir, check=False, **({"fold": new} if fold else {}))
        c3, w3 = time.process_time(), time.perf_counter()
    finally:
        if fixed_point:
            shape_infer.FIXED_POINT = keep
    row = dict(load=c1 - c0, convert=c3 - c2, wall=(w1 - w0) + (w3 - w2), loaded=loaded, shapeless=unknown,
               arithmetic=arithmetic, nodes=len(ir.node), passes=len(report.passes), answers=report.total,
               cleanups=report.cleanups.total, fixed_point=report.fixed_point)
    row["total"] = row["load"] + row["convert"]
    return row


def median_row(rows):
    out = dict(rows[0])
    for key in ("load", "convert", "wall", "total"):
        out[key] = statistics.median(r[key] for r in rows)
    return out


def paired(old, new, key):
    """The median of the ratios new / old of the repetitions, each against the old run just before it
    (a load of the machine that lasts a while weighs on both), and the median deviation of those ratios
    from it: the noise of this run."""
    ratios = [n[key] / o[key] for o, n in zip(old, new)]
    ratio = statistics.median(ratios)
    return ratio, statistics.median(abs(r - ratio) for r in ratios)


def verdict(ratio, noise, quick, same_code):
    if quick:
        return "(quick run: goals are judged by the full run)"
    if same_code:
        return "(not judged: a switch is missing, old and new are the same code)"
    if ratio <= GOAL:
        return "goal <= %.1f: met" % GOAL
    if ratio <= GOAL + noise:
        return "goal <= %.1f: within the noise of this run (+-%.2f)" % (GOAL, noise)
    return "goal <= %.1f: NOT MET" % GOAL


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small networks, one repetition")
    ap.add_argument("--repeat", type=int, default=5, help="repetitions of each run (full mode)")
    args = ap.parse_args(argv)
    repeat = 1 if args.quick else max(1, args.repeat)
    print(blas_line())
    tool.present_rule_modules()
    fixed_point, fold = switches()
    print("switches: vexa.api.shape_infer.FIXED_POINT %s, convert(fold=...) %s" % (
        "present" if fixed_point else "missing", "present" if fold else "missing"))
    if not (fixed_point and fold):
        print("  a switch is missing: old and new run the same code there, the ratio is about 1")
    print("load plus conversion, old (fixed point and folding off) against new (on); median of %d, in turns" % repeat)
    head = "%-10s %6s | %-5s %9s %6s %6s %7s %8s %7s %7s %7s %7s | %8s %5s %5s %5s %s"
    print(head % ("graph", "nodes", "run", "shapeless", "after", "passes", "answers", "clean-ups", "load s", "conv s",
                  "cpu s", "wall s", "in turns", "+-", "wall", "best", ""))
    results = []
    with tempfile.TemporaryDirectory() as folder:
        for name in GRAPHS:
            path = export(name, args.quick, folder)
            rows = {"old": [], "new": []}
            # a first round that does not count (in quick mode the imports alone come first): the rule
            # modules' imports and the first use of the evaluator's tables would be charged to the old run
            for k in range(repeat + (0 if args.quick else 1)):
                for which in ("old", "new"):
                    r = run(path, which == "new")
                    if k or args.quick:
                        rows[which].append(r)
            os.unlink(path)
            best = min(r["total"] for r in rows["new"]) / min(r["total"] for r in rows["old"])
            ratio, noise = paired(rows["old"], rows["new"], "total")
            wall, _ = paired(rows["old"], rows["new"], "wall")
            old, new = median_row(rows["old"]), median_row(rows["new"])
            for which, r in (("old", old), ("new", new)):
                print("%-10s %6s | %-5s %9d %6d %6d %7d %9d %7.2f %7.2f %7.2f %7.2f | %8s %5s %5s %5s %s" % (
                    name if which == "old" else "", r["loaded"] if which == "old" else "", which, r["shapeless"],
                    r["nodes"], r["passes"], r["answers"], r["cleanups"], r["load"], r["convert"], r["total"], r["wall"],
                    "%.2f" % ratio if which == "new" else "", "%.2f" % noise if which == "new" else "",
                    "%.2f" % wall if which == "new" else "", "%.2f" % best if which == "new" else "",
                    "" if r["fixed_point"] else "(no fixed point)"))
            results.append((name, ratio, noise))
            print("%-10s after load: %s" % ("", old["arithmetic"]))
    print("nodes and shapeless tensors after load; nodes after the conversion, its passes, rule applications\n"
          "and clean-ups; times: medians; ratios new / old:\n"
          "in turns (judged): median of the ratios in CPU time of each new run to the old one just before it,\n"
          "+-: their median deviation (this run's noise), wall: the same in wall time, best: of the best CPU times\n"
          "(not judged)")
    for name, ratio, noise in results:
        print("%s: new / old %.2f  %s" % (name, ratio, verdict(ratio, noise, args.quick, not (fixed_point and fold))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
