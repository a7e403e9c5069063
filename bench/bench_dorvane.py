"""The range search's own cost against the work it stands on, measured in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_dorvane.py [--quick]

- `_sess_run` sample by sample on a (16, 1, 64, 56, 56) feed of a 64-channel
  3x3 convolution against the same 16 session runs done bare; goal: the
  ratio (bare time / `_sess_run` time) at least 0.9.
- `_calc_mse` on 16M float32 elements with `use_cpputils` true against false
  (scikit-learn); goal: the native path at least 3 times faster.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from conftest import make_ir  # noqa: E402
from vexa.api import dorvane  # noqa: E402
from vexa.api.dorvane import Dorvane  # noqa: E402
from vexa.api.session import Session  # noqa: E402


def best(fn, rounds):
    fn()
    t = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def conv_layer(channels, size):
    rng = np.random.default_rng(0)
    w = (rng.standard_normal((channels, channels, 3, 3)) * 0.05).astype(np.float32)
    ir = make_ir({"x": [1, channels, size, size]},
                 [("Conv", ["x", "w"], ["y"], {"pads": [1, 1, 1, 1]})], ["y"], consts={"w": w})
    return ir


def bench_sess_run(rounds, samples):
    ir = conv_layer(64, 56)
    d = Dorvane(ir, {}, {})
    d.batch_size = samples
    sess = Session(d.ir, d.ir.create_ir_layers()[0][0], forbit_release=True)
    feed = {"x": np.random.default_rng(1).standard_normal((samples, 1, 64, 56, 56)).astype(np.float32)}

    def bare():
        return [sess.run({"x": feed["x"][i]}) for i in range(samples)]
    t_bare = best(bare, rounds)
    t_run = best(lambda: d._sess_run(sess, dict(feed)), rounds)
    return t_bare, t_run


def bench_calc_mse(rounds):
    rng = np.random.default_rng(2)
    u = rng.standard_normal(16 << 20).astype(np.float32)
    v = u + rng.standard_normal(u.size).astype(np.float32) * 0.01
    d = Dorvane(conv_layer(4, 4), {}, {})
    saved = dorvane.use_cpputils
    try:
        dorvane.use_cpputils = False
        t_lib = best(lambda: d._calc_mse(u, v), rounds)
        dorvane.use_cpputils = True
        t_native = best(lambda: d._calc_mse(u, v), rounds)
    finally:
        dorvane.use_cpputils = saved
    return t_lib, t_native


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds and samples")
    args = ap.parse_args()
    rounds = 1 if args.quick else 3
    print("%-44s %10s %10s %8s" % ("case", "base ms", "search ms", "ratio"))
    t_bare, t_run = bench_sess_run(rounds, 4 if args.quick else 16)
    print("%-44s %10.1f %10.1f %8.2f" % ("_sess_run per sample vs bare runs", t_bare * 1e3, t_run * 1e3,
                                         t_bare / t_run))
    t_lib, t_native = bench_calc_mse(rounds)
    print("%-44s %10.1f %10.1f %8.2f" % ("_calc_mse native vs scikit-learn (16M)", t_lib * 1e3, t_native * 1e3,
                                         t_lib / t_native))


if __name__ == "__main__":
    main()
