"""Channel pruning on synthetic residual networks of N blocks: cost per node against N = 4 of the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_tessik.py [--quick]

Each block is Conv 3x3 -> BatchNormalization -> Relu -> depthwise Conv 3x3 -> Conv 1x1 -> Add (the block's
input) -> Relu, 64 channels at 32 x 32, with the same quarter of the filters zero in every convolution.
The analysis (`_create_zero_chs`), the grouped-convolution step (`_group_conv`), the removal (`_pruning`)
and the whole `tessik` are timed (best of the runs) and divided by the number of nodes; the ratios are
against N = 4.  Goal: pruning scales linearly, the per-node ratio at N = 64 below 2 for a fixed number of
passes (the passes are counted and printed).
"""
import argparse
import contextlib
import io
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from conftest import make_ir  # noqa: E402
import vexa.api.tessik as tessik  # noqa: E402
from _blas import blas_line  # noqa: E402

C, HW = 64, 32


def residual_net(n_blocks, seed=0):
    rng = np.random.default_rng(seed)
    zero = sorted(rng.choice(C, C // 4, replace=False).tolist())
    nodes, consts = [], {}
    count = [0]

    def name(stem):
        count[0] += 1
        return "%s%d" % (stem, count[0])

    def const(value):
        n = name("k")
        consts[n] = value
        return n

    def conv(x, cin, cout, k, group=1, planted=True):
        w = (rng.standard_normal((cout, cin // group, k, k)) / np.sqrt(cin // group * k * k)).astype(np.float32)
        b = rng.standard_normal(cout).astype(np.float32) * 0.1
        if planted:
            w[zero] = 0
            b[zero] = 0
        out = name("c")
        attrs = {"kernel_shape": [k, k], "pads": [k // 2] * 4}
        if group != 1:
            attrs["group"] = group
        nodes.append(("Conv", [x, const(w), const(b)], [out], attrs, name("n")))
        return out

    def op(kind, ins, attrs=None):
        out = name(kind.lower())
        nodes.append((kind, ins, [out], attrs or {}, name("n")))
        return out

    def bn(x):
        s = rng.uniform(0.5, 1.5, C).astype(np.float32)
        b, m = rng.standard_normal(C).astype(np.float32), rng.standard_normal(C).astype(np.float32)
        b[zero], m[zero] = 0, 0
        v = rng.uniform(0.5, 1.5, C).astype(np.float32)
        return op("BatchNormalization", [x] + [const(a) for a in (s, b, m, v)])

    x = conv("x", 3, C, 3)
    for _ in range(n_blocks):
        y = op("Relu", [bn(conv(x, C, C, 3))])
        y = conv(conv(y, C, C, 3, group=C), C, C, 1)
        x = op("Relu", [op("Add", [x, y])])
    out = conv(x, C, 8, 1, planted=False)
    return make_ir({"x": [1, 3, HW, HW]}, nodes, [out], consts)


def passes(ir):
    """Forward and backward passes that a pruning run makes (the banners of the debug switch)."""
    saved = tessik.debug_chs_change
    buf = io.StringIO()
    try:
        tessik.debug_chs_change = True
        with contextlib.redirect_stdout(buf):
            tessik.tessik(ir.deepcopy())
    finally:
        tessik.debug_chs_change = saved
    return sum(1 for line in buf.getvalue().splitlines() if line.startswith("---") and (" expand " in line or " narrow " in line))


def measure(n, repeat):
    base = residual_net(n)
    best = None
    for _ in range(repeat):
        ir = base.deepcopy()
        t0 = time.perf_counter()
        zc = tessik._create_zero_chs(ir)
        t1 = time.perf_counter()
        tessik._group_conv(ir, zc)
        t2 = time.perf_counter()
        assert tessik._pruning(ir, zc)
        t3 = time.perf_counter()
        whole = base.deepcopy()
        t4 = time.perf_counter()
        tessik.tessik(whole)
        t5 = time.perf_counter()
        row = dict(analysis=t1 - t0, group=t2 - t1, pruning=t3 - t2, tessik=t5 - t4)
        best = row if best is None else {k: min(best[k], v) for k, v in row.items()}
    best["nodes"] = len(base.node)
    best["passes"] = passes(base)
    return best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="sizes 1, 4 and 16, one run each")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    print(blas_line())
    sizes = [1, 4, 16] if args.quick else [1, 4, 16, 64]
    repeat = 1 if args.quick else args.repeat
    rows = {n: measure(n, repeat) for n in sizes}
    parts = ("analysis", "group", "pruning", "tessik")
    base = {k: rows[4][k] / rows[4]["nodes"] for k in parts}
    print("channel pruning of N residual blocks (best of %d); per-node time as a ratio against N = 4" % repeat)
    print("%4s %6s %7s" % ("N", "nodes", "passes") + "".join(" %17s" % ("%s us/node" % k) for k in parts)
          + "".join(" %9s" % ("%s" % k[:8]) for k in parts))
    for n in sizes:
        r = rows[n]
        per = {k: r[k] / r["nodes"] for k in parts}
        print("%4d %6d %7d" % (n, r["nodes"], r["passes"]) + "".join(" %17.1f" % (1e6 * per[k]) for k in parts)
              + "".join(" %9.2f" % (per[k] / base[k]) for k in parts))
    last = sizes[-1]
    worst = max(rows[last][k] / rows[last]["nodes"] / base[k] for k in parts)
    print("per-node ratio at N = %d: at most %.2f (goal: below 2 for a fixed number of passes)" % (last, worst))
    return 0


if __name__ == "__main__":
    sys.exit(main())
