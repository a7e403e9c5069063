"""The weight equalization against the arithmetic it stands on, measured in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_brenmoor.py [--quick]

`run()` on a chain of 32 convolutions of 256 channels (3x3 kernels, a Relu
between each two; 31 pairs, two iterations) against the same arithmetic done
directly in numpy on the weight arrays: per pair the producer's and the
consumer's largest magnitude per channel, the clipped scale, the producer's
weight and bias multiplied and the consumer's weight divided.  The ratio is
run()'s time over the numpy time; goal: at most 1.5 (the layer list, the pair
search, its checks and the graph's constant store add at most half).  The
numpy pass runs on a worker thread started and joined as run() does its work
(new arrays cost more there: the allocator serves a fresh thread from memory
that first has to be faulted in); its time on the main thread is printed too.
"""
import argparse
import os
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from conftest import make_ir  # noqa: E402
from quant_fixtures import RecordingBar  # noqa: E402
from vexa.api import brenmoor  # noqa: E402
from vexa.api.brenmoor import Brenmoor  # noqa: E402
from _blas import blas_line  # noqa: E402


def chain(n_convs, channels, seed=0):
    rng = np.random.default_rng(seed)
    consts, nodes, h = {}, [], "x"
    for k in range(n_convs):
        spread = rng.lognormal(0.0, 1.0, channels).astype(np.float32)[:, None, None, None]
        consts["w%d" % k] = (rng.standard_normal((channels, channels, 3, 3)) * 0.05).astype(np.float32) * spread
        consts["b%d" % k] = rng.standard_normal(channels).astype(np.float32) * 0.1
        nodes.append(("Conv", [h, "w%d" % k, "b%d" % k], ["c%d" % k], {"pads": [1, 1, 1, 1]}))
        h = "c%d" % k
        if k + 1 < n_convs:
            nodes.append(("Relu", [h], ["r%d" % k]))
            h = "r%d" % k
    return make_ir({"x": [1, channels, 8, 8]}, nodes, [h], consts=consts)


def numpy_pass(ws, bs, iterations, threshold=0.5, clip=10.0):
    """The same pass on plain arrays: ws[k] is the weight of convolution k, bs[k] its bias."""
    for _ in range(iterations):
        for k in range(len(ws) - 1):
            wp, wc = ws[k], ws[k + 1]
            u = np.abs(wp.reshape(wp.shape[0], -1)).max(axis=1)
            d = np.abs(wc.transpose(1, 0, 2, 3).reshape(wc.shape[1], -1)).max(axis=1)
            s = np.clip(1 / np.sqrt(u / d), 1 / clip, clip)
            s = np.where(u + d < threshold, 1, s)
            ws[k] = wp * s[:, None, None, None]
            bs[k] = bs[k] * s
            ws[k + 1] = wc / s[None, :, None, None]
    return ws, bs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="a shorter, narrower chain, one round")
    args = ap.parse_args()
    print(blas_line())
    brenmoor.tqdm = RecordingBar  # no bar drawn into the timings
    n_convs, channels, rounds = (8, 64, 1) if args.quick else (32, 256, 5)
    names = ["w%d" % k for k in range(n_convs)], ["b%d" % k for k in range(n_convs)]
    t_run = t_numpy = t_main = float("inf")
    for _ in range(rounds):  # the two interleaved, so that a change of the machine's load hits both
        ir = chain(n_convs, channels)
        t0 = time.perf_counter()
        Brenmoor(ir, {}, {}).run()
        t_run = min(t_run, time.perf_counter() - t0)
        for where in ("worker", "main"):
            proto = chain(n_convs, channels)
            ws, bs = [proto.get_const(n) for n in names[0]], [proto.get_const(n) for n in names[1]]
            t0 = time.perf_counter()
            if where == "worker":  # where run() does its work
                worker = threading.Thread(target=numpy_pass, args=(ws, bs, 2))
                worker.start()
                worker.join()
                t_numpy = min(t_numpy, time.perf_counter() - t0)
            else:
                numpy_pass(ws, bs, 2)
                t_main = min(t_main, time.perf_counter() - t0)
    for n, w in zip(names[0] + names[1], ws + bs):
        np.testing.assert_allclose(ir.get_const(n), w, rtol=1e-5, atol=1e-7)
    print("%-58s %10s %10s %8s" % ("case (ratio: run() / numpy)", "numpy ms", "run() ms", "ratio"))
    case = "chain of %d convolutions, %d channels" % (n_convs, channels)
    print("%-58s %10.1f %10.1f %8.2f" % (case + ", numpy on a worker", t_numpy * 1e3, t_run * 1e3, t_run / t_numpy))
    print("%-58s %10.1f %10.1f %8.2f" % (case + ", numpy on main", t_main * 1e3, t_run * 1e3, t_run / t_main))


if __name__ == "__main__":
    main()
