"""The weight equalization against the arithmetic it stands on, measured in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_brenmoor.py [--quick]

`run()` on a chain of 32 convolutions of 256 channels (3x3 kernels, a Relu
between each two; 31 pairs, two iterations) against the same arithmetic done
directly in numpy on the weight arrays: per pair the producer's and the
consumer's largest magnitude per channel, the clipped scale, the producer's
weight and bias multiplied and the consumer's weight divided.  The ratio is
run()'s time over the numpy time; goal: at most 1.5 (the layer list, the pair
search, its checks and the graph's constant store add at most half).
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from conftest import make_ir  # noqa: E402
from quant_fixtures import RecordingBar  # noqa: E402
from vexa.api import brenmoor  # noqa: E402
from vexa.api.brenmoor import Brenmoor  # noqa: E402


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


def best(fn, rounds):
    t = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="a shorter, narrower chain, one round")
    args = ap.parse_args()
    brenmoor.tqdm = RecordingBar  # no bar drawn into the timings
    n_convs, channels, rounds = (8, 64, 1) if args.quick else (32, 256, 3)
    proto = chain(n_convs, channels)
    names = ["w%d" % k for k in range(n_convs)], ["b%d" % k for k in range(n_convs)]

    def equalize():
        ir = chain(n_convs, channels)
        t0 = time.perf_counter()
        Brenmoor(ir, {}, {}).run()
        equalize.seconds = min(equalize.seconds, time.perf_counter() - t0)
        return ir
    equalize.seconds = float("inf")
    for _ in range(rounds):
        ir = equalize()
    t_numpy = best(lambda: numpy_pass([proto.get_const(n) for n in names[0]],
                                      [proto.get_const(n) for n in names[1]], 2), rounds)
    ws, bs = numpy_pass([proto.get_const(n) for n in names[0]], [proto.get_const(n) for n in names[1]], 2)
    for n, w in zip(names[0] + names[1], ws + bs):
        np.testing.assert_allclose(ir.get_const(n), w, rtol=1e-5, atol=1e-7)
    print("%-44s %10s %10s %8s" % ("case (ratio: run() / numpy)", "numpy ms", "run() ms", "ratio"))
    print("%-44s %10.1f %10.1f %8.2f" % ("chain of %d convolutions, %d channels" % (n_convs, channels),
                                         t_numpy * 1e3, equalize.seconds * 1e3, equalize.seconds / t_numpy))


if __name__ == "__main__":
    main()
