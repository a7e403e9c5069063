"""The host's fake quantization against the plain numpy expression, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_quant_utils.py [--quick]

Cases: a 256 x 2304 weight per output channel (a Gemm weight with transB 1)
and a (16, 64, 56, 56) activation per tensor, both int8 "asym".  The ratio
is the numpy time over the `fake_tensor` time; goal: at least 2.
"""
import argparse
import time

import numpy as np
from onnx import helper

from vexa.api.quant_utils import fake_tensor
from _blas import blas_line


def best(fn, rounds, number):
    fn()
    t = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        t = min(t, (time.perf_counter() - t0) / number)
    return t


def numpy_qdq(x, s, zp):
    return ((np.clip(np.round(x / s) + zp, -128, 127) - zp) * s).astype(x.dtype)


def cases(rng):
    w = rng.standard_normal((256, 2304)).astype(np.float32)
    s = (np.abs(w).max(axis=1) / 127).astype(np.float32)
    zp = rng.integers(-4, 4, 256)
    w_entry = {"dtype": "int8", "qtype": "asym", "scale": s.tolist(), "zero_point": zp.tolist()}
    gemm = helper.make_node("Gemm", ["x", "w"], ["y"], transB=1)
    yield ("weight 256x2304 per channel", lambda: fake_tensor(w, w_entry, gemm, None),
           lambda: numpy_qdq(w, s.reshape(-1, 1), zp.reshape(-1, 1).astype(np.float32)))
    x = rng.standard_normal((16, 64, 56, 56)).astype(np.float32)
    x_entry = {"dtype": "int8", "qtype": "asym", "scale": [0.03], "zero_point": [3]}
    yield ("activation 16x64x56x56 per tensor", lambda: fake_tensor(x, x_entry),
           lambda: numpy_qdq(x, np.float32(0.03), np.float32(3)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds")
    args = ap.parse_args()
    print(blas_line())
    rounds, number = (2, 2) if args.quick else (5, 5)
    rng = np.random.default_rng(0)
    print("%-36s %10s %10s %8s" % ("case", "numpy ms", "host ms", "ratio"))
    for label, host, plain in cases(rng):
        got, want = host(), plain()
        assert got.shape == want.shape and got.dtype == want.dtype
        assert np.allclose(got, want, atol=1e-6), label
        t_np, t_host = best(plain, rounds, number), best(host, rounds, number)
        print("%-36s %10.3f %10.3f %8.2f" % (label, t_np * 1e3, t_host * 1e3, t_np / t_host))


if __name__ == "__main__":
    main()
