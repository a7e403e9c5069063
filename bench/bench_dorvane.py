"""The range search's own cost against the work it stands on, measured in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_dorvane.py [--quick]

- `_sess_run` sample by sample on a (16, 1, 64, 56, 56) feed of a 64-channel
  3x3 convolution against the same 16 session runs done bare; goal: the
  ratio (bare time / `_sess_run` time) at least 0.9.
- `_calc_mse` on 16M float32 elements with `use_cpputils` true against false
  (scikit-learn); goal: the native path at least 3 times faster.
- The whole search (`run()`) on the small CNN of the tests and on a wider net
  (64 channels, 56 x 56, two 3x3 convolutions and a 1x1 one, 16 samples): its session runs are
  counted and timed as they run, and the ratio is the search's time over the
  time of those runs; goal: at most 1.3 (the search's own work, fake
  quantization, scoring and bookkeeping, adds at most 30%).  Also with
  `use_cpputils` false: the own work (search time less its runs) of the
  library path over that of the native path; goal: at least 1.  The factor rows are shortened
  (`n_iter_a`, `n_iter_w`), which changes the number of runs, not the ratio.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from conftest import make_ir  # noqa: E402
from quant_fixtures import calibration_set, load_quant_cnn  # noqa: E402
from vexa.api import session as host_session  # noqa: E402
from vexa.api.quantizer import Quantizer  # noqa: E402
from vexa.api import dorvane  # noqa: E402
from vexa.api.dorvane import Dorvane  # noqa: E402
from vexa.api.session import Session  # noqa: E402
from _blas import blas_line  # noqa: E402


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


def wide_net():
    rng = np.random.default_rng(3)

    def w(*shape):
        return (rng.standard_normal(shape) * (1.0 / np.sqrt(shape[1]))).astype(np.float32)
    consts = {"w1": w(64, 64, 3, 3), "w2": w(64, 64, 3, 3), "w3": w(64, 64, 1, 1), "g": w(10, 64),
              "b1": np.zeros(64, np.float32), "b2": np.zeros(64, np.float32), "b3": np.zeros(64, np.float32),
              "gb": np.zeros(10, np.float32)}
    pad = {"pads": [1, 1, 1, 1]}
    nodes = [("Conv", ["x", "w1", "b1"], ["c1"], pad), ("Relu", ["c1"], ["r1"]),
             ("Conv", ["r1", "w2", "b2"], ["c2"], pad), ("Relu", ["c2"], ["r2"]), ("Add", ["r1", "r2"], ["a"]),
             ("MaxPool", ["a"], ["p"], {"kernel_shape": [2, 2], "strides": [2, 2]}),
             ("Conv", ["p", "w3", "b3"], ["c3"]), ("GlobalAveragePool", ["c3"], ["gap"]),
             ("Flatten", ["gap"], ["f"]), ("Gemm", ["f", "g", "gb"], ["out"], {"transB": 1})]
    return make_ir({"x": [1, 64, 56, 56]}, nodes, ["out"], consts=consts)


class Timed:
    """Counts and times every layer session run while it is installed."""

    def __init__(self):
        self.runs, self.seconds = 0, 0.0
        self.real = host_session.Session.run

    def __enter__(self):
        real = self.real

        def run(sess, *args, **kwargs):
            t0 = time.perf_counter()
            try:
                return real(sess, *args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - t0
                self.runs += 1
        host_session.Session.run = run
        return self

    def __exit__(self, *exc):
        host_session.Session.run = self.real


def bench_search(tmp, label, ir, samples, n_iter, native):
    param, _ = calibration_set(tmp, ir, samples, seed=0, outliers=True)
    tab = Quantizer(ir, param).run(param["inputs_meta"])
    saved = dorvane.use_cpputils, dorvane.DEBUG_TQDM_MORE
    dorvane.use_cpputils, dorvane.DEBUG_TQDM_MORE = native, False
    try:
        d = Dorvane(ir, param, tab)
        d.n_iter_a = d.n_iter_w = n_iter
        with Timed() as timed:
            t0 = time.perf_counter()
            d.run()
            total = time.perf_counter() - t0
    finally:
        dorvane.use_cpputils, dorvane.DEBUG_TQDM_MORE = saved
    print("%-44s %10.1f %10.1f %8.2f   (%d session runs)" % (
        "search %s, %s" % (label, "native" if native else "library"), timed.seconds * 1e3, total * 1e3,
        total / timed.seconds, timed.runs))
    return total - timed.seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds and samples")
    args = ap.parse_args()
    print(blas_line())
    rounds = 1 if args.quick else 3
    print("%-44s %10s %10s %8s" % ("case", "base ms", "search ms", "ratio"))
    t_bare, t_run = bench_sess_run(rounds, 4 if args.quick else 16)
    print("%-44s %10.1f %10.1f %8.2f" % ("_sess_run per sample vs bare runs", t_bare * 1e3, t_run * 1e3,
                                         t_bare / t_run))
    t_lib, t_native = bench_calc_mse(rounds)
    print("%-44s %10.1f %10.1f %8.2f" % ("_calc_mse native vs scikit-learn (16M)", t_lib * 1e3, t_native * 1e3,
                                         t_lib / t_native))
    print("%-44s %10s %10s %8s" % ("search (ratio: search / its session runs)", "runs ms", "search ms", "ratio"))
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        nets = [("small CNN", load_quant_cnn, 16, 10)]
        nets.append(("wide net", wide_net, 2 if args.quick else 16, 2 if args.quick else 3))
        for label, make, samples, n_iter in nets:
            own = [bench_search(tmp, label, make(), samples, n_iter, native) for native in (True, False)]
            print("%-44s %10.1f %10.1f %8.2f" % ("  own work, library vs native, " + label, own[1] * 1e3,
                                                 own[0] * 1e3, own[1] / own[0]))


if __name__ == "__main__":
    main()
