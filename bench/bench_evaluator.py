"""The host's evaluator against torch on a ResNet-18-sized network.

The network (basic residual blocks [2, 2, 2, 2], 64 to 512 channels, a
1000-class head, input 1 x 3 x 224 x 224) is built with torch.nn here,
exported with torch.onnx and evaluated by the host (`vexa.api.evaluator`)
and by torch on the same input, in this run.  Printed: the best time of each,
the ratio host / torch (goal: at most 3), the largest difference of the
outputs relative to the largest output (goal: at most 1e-4), and where the
host's time goes by operator type.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_evaluator.py [--quick]

`--quick` runs a network a quarter as wide on 64 x 64 inputs, twice, on one
thread (a few seconds); its ratios are printed, the goals are judged by the
full run.
"""
import argparse
import collections
import os
import sys
import tempfile
import time

import numpy as np
import torch
from torch import nn

from vexa.api import evaluator
from vexa.api.evaluator import core
from vexa.api.ir_graph import GraphIR
from _blas import blas_line
from _nets import Block


class ResNet18Like(nn.Module):
    def __init__(self, width=64, classes=1000):
        super().__init__()
        w = [width, 2 * width, 4 * width, 8 * width]
        self.stem = nn.Sequential(nn.Conv2d(3, w[0], 7, 2, 3, bias=False), nn.BatchNorm2d(w[0]), nn.ReLU(),
                                  nn.MaxPool2d(3, 2, 1))
        blocks, cin = [], w[0]
        for k, c in enumerate(w):
            blocks += [Block(cin, c, 1 if k == 0 else 2), Block(c, c, 1)]
            cin = c
        self.blocks = nn.Sequential(*blocks)
        self.head = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(cin, classes))

    def forward(self, x):
        return self.head(self.blocks(self.stem(x)))


def network(width, classes):
    torch.manual_seed(0)
    net = ResNet18Like(width, classes)
    for m in net.modules():   # statistics that make the normalizations do something
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-0.2, 0.2)
            m.running_var.uniform_(0.5, 2.0)
    return net.eval()


def best(fns, rounds):
    """The best time of each function; the rounds alternate between them, so that a burst of
    load on the machine does not fall on one alone."""
    for fn in fns:
        fn()   # warm up
    times = [[] for _ in fns]
    for _ in range(rounds):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return [min(t) for t in times]


def per_type(ir, feeds):
    """Seconds the host spends per operator type in one evaluation."""
    spent = collections.Counter()
    plain = core.eval_node

    def timed(ir_, node, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return plain(ir_, node, *args, **kwargs)
        finally:
            spent[node.op_type] += time.perf_counter() - t0
    core.eval_node = timed
    try:
        evaluator.evaluate(ir, feeds)
    finally:
        core.eval_node = plain
    return spent


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="a network a quarter as wide on 64 x 64 inputs")
    args = ap.parse_args(argv)
    width, classes, side, rounds = (16, 100, 64, 2) if args.quick else (64, 1000, 224, 5)
    if args.quick:   # one thread: a few seconds whatever else the machine runs
        torch.set_num_threads(1)
    print(blas_line())
    net = network(width, classes)
    x = torch.randn(1, 3, side, side, generator=torch.Generator().manual_seed(1))
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "resnet.onnx")
        torch.onnx.export(net, x, path, input_names=["input"], output_names=["output"], opset_version=13)
        size = os.path.getsize(path)
        ir = GraphIR(path)
    feeds = {"input": x.numpy()}
    with torch.no_grad():
        want = net(x).numpy()
    got = evaluator.evaluate(ir, feeds)["output"]
    rel = float(np.max(np.abs(got.astype(np.float64) - want)) / np.max(np.abs(want)))
    with torch.no_grad():
        t_torch, t_host = best([lambda: net(x), lambda: evaluator.evaluate(ir, feeds)], rounds)
    ratio = t_host / t_torch
    quick = args.quick
    print("ResNet-18-sized network, width %d, input 1x3x%dx%d, %d nodes, %.1f MB; torch threads %d"
          % (width, side, side, len(ir.node), size / 1e6, torch.get_num_threads()))
    print("  torch      %8.1f ms" % (1e3 * t_torch))
    print("  host       %8.1f ms   host / torch %.2f  %s" % (
        1e3 * t_host, ratio, "(quick run: goals are judged by the full run)" if quick else
        "goal <= 3: %s" % ("met" if ratio <= 3 else "NOT MET")))
    print("  outputs differ by %.2e of the largest output  %s" % (
        rel, "" if quick else "goal <= 1e-4: %s" % ("met" if rel <= 1e-4 else "NOT MET")))
    spent = per_type(ir, feeds)
    total = sum(spent.values())
    print("  host time by operator type: " + ", ".join(
        "%s %.0f%%" % (k, 100 * v / total) for k, v in spent.most_common(6)))
    if rel > 1e-3:
        raise AssertionError("the host computes another function: %.2e relative difference" % rel)
    return 0


if __name__ == "__main__":
    sys.exit(main())
