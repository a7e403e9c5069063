"""Extended operators against the plain numpy formula of the same result.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_extend_op.py [--quick]

Each line times one operator's evaluation and the numpy formula for the same
result on the same arrays, in this run, and prints the ratio numpy / module
(above 1: the module is faster).  Both results are compared first.  Times are
the best of several rounds: the machines are shared and noisy.
"""
import argparse
import importlib
import time

import numpy as np
from scipy.special import expit
from _blas import blas_line


class Ir:
    """The little of the graph object that the operators read."""

    def __init__(self, npu_target="m6", **attrs):
        self.attrs = attrs
        self.npu_target = npu_target

    def get_attr(self, node, key):
        return self.attrs.get(key)


class Node:
    name = "bench"


def best(fn, rounds, number):
    fn()
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t) / number)
    return min(times)


# ---- the numpy formulas ------------------------------------------------------------------
def softmax(x, axis):
    e = np.exp(x - np.max(x, axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def np_trazzek(A, B):
    k, m, n = B.shape[1], A.shape[3], B.shape[3]
    return np.matmul(A.reshape(-1, k, m).transpose(0, 2, 1), B.reshape(-1, k, n)).reshape(-1, m, 1, n)


def np_marvotte(q, k, v, scale, mask=None):
    qk = np.matmul(k.transpose(0, 2, 1), q) * scale
    if mask is not None:
        qk += mask.reshape(mask.shape[0], mask.shape[1], mask.shape[3])
    return np.matmul(v, softmax(qk, 1))


def np_halvrin(x, mask, value, axis):
    ex = mask == value
    xm = np.where(ex, -65536.0, x)
    tmp = np.where(ex, 0, np.exp(xm - np.max(xm, axis=axis, keepdims=True)))
    dead = np.all(np.isclose(tmp, 0), axis=axis, keepdims=True)
    tmp = np.where(dead, tmp + 1e-6, tmp)
    return tmp / np.sum(tmp, axis=axis, keepdims=True)


def np_layer(x, w, b, axes, eps):
    c = x - np.mean(x, axis=axes, keepdims=True)
    return c / np.sqrt(np.mean(c * c, axis=axes, keepdims=True) + eps) * w + b


def np_mean_var(x, axes, eps):
    m = np.mean(x, axis=axes, keepdims=True)
    var = np.maximum(np.mean(x * x, axis=axes, keepdims=True) - m * m, 0)
    return (x - m) / np.sqrt(var + eps)


def np_rms_recip(x, w, eps):
    return x * np.reciprocal(np.sqrt(np.mean(np.square(x), axis=-1, keepdims=True) + eps)) * w


def np_partition(x, nw, ws):
    B, C = x.shape[:2]
    return x.reshape(B, C, nw[0], ws[0], nw[1], ws[1]).transpose(0, 1, 2, 4, 3, 5).reshape(
        B, C, nw[0] * nw[1], ws[0] * ws[1])


def np_reverse(x, nw, ws):
    B, C = x.shape[:2]
    return x.reshape(B, C, nw[0], nw[1], ws[0], ws[1]).transpose(0, 1, 2, 4, 3, 5).reshape(
        B, C, nw[0] * ws[0], nw[1] * ws[1])


def np_glu(x, axis):
    a, b = np.split(x, 2, axis)
    return a * expit(b)


def np_bristeq(x, t, repeat):
    m = np.repeat(x, repeat, axis=1).transpose(1, 2, 0, 3) < t
    m[np.where(m.sum(-1) == m.shape[-1])] = False
    return m


def cases(rng):
    f32 = lambda *s: rng.standard_normal(s).astype(np.float32)
    A, B = f32(16, 64, 1, 64), f32(16, 64, 1, 64)
    q, k, v = f32(12, 64, 197), f32(12, 64, 197), f32(12, 64, 197)
    amask = f32(1, 197, 1, 197)
    x = f32(1, 197, 768)
    w, b = f32(768), f32(768)
    img = f32(1, 96, 56, 56)
    win = np_partition(img, [8, 8], [7, 7])
    scores = f32(1, 12, 197, 197)
    smask = (rng.random((1, 1, 1, 197)) < 0.2).astype(np.float32)
    glu_x = f32(1, 197, 3072)
    br = f32(1, 1, 100, 1024)
    wattrs = dict(window_sizes=[7, 7], num_windows=[8, 8])
    return [
        ("Trazzek", "[16,64,1,64] x [16,64,1,64]", Ir(), [A, B], lambda: np_trazzek(A, B)),
        ("Marvotte", "12 heads, 197 tokens, 64 features", Ir(scale=0.125), [q, k, v],
         lambda: np_marvotte(q, k, v, 0.125)),
        ("Marvotte", "the same with a mask", Ir(scale=0.125), [q, k, v, amask],
         lambda: np_marvotte(q, k, v, 0.125, amask)),
        ("Doravel", "layer [1,197,768] over -1", Ir(mode="layer", axes=[-1], eps=1e-5), [x, w, b],
         lambda: np_layer(x, w, b, (-1,), 1e-5)),
        ("Ombrela", "mean-variance [1,197,768]", Ir(axes=[-1], eps=1e-5), [x], lambda: np_mean_var(x, (-1,), 1e-5)),
        ("Ketrune", "rms [1,197,768]", Ir(eps=1e-5), [x, w], lambda: np_rms_recip(x, w, 1e-5)),
        ("Plinsk", "partition [1,96,56,56] 8x8 of 7x7", Ir(mode="partition", **wattrs), [img],
         lambda: np_partition(img, [8, 8], [7, 7])),
        ("Plinsk", "reverse [1,96,64,49]", Ir(mode="reverse", **wattrs), [win], lambda: np_reverse(win, [8, 8], [7, 7])),
        ("Halvrin", "[1,12,197,197] masked over -1", Ir(mask_value=1.0, axis=-1), [scores, smask],
         lambda: np_halvrin(scores, smask, 1.0, -1)),
        ("Vonnix", "[1,197,3072] over -1", Ir(axis=-1), [glu_x], lambda: np_glu(glu_x, -1)),
        ("Bristeq", "[1,1,100,1024] repeat 8", Ir(repeat=8), [br, np.float32(0.5)],
         lambda: np_bristeq(br, np.float32(0.5), 8)),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds")
    args = ap.parse_args()
    print(blas_line())
    rounds, number = (3, 3) if args.quick else (7, 10)
    rng = np.random.default_rng(0)
    print("%-9s %-36s %10s %10s %8s" % ("operator", "case", "numpy ms", "module ms", "ratio"))
    for op, label, ir, inputs, formula in cases(rng):
        fn = getattr(importlib.import_module("vexa.base.extend_op." + op), op + "_infer")
        run = lambda: fn(ir, Node(), inputs, {}, {})[0]
        got, want = run(), formula()
        assert got.dtype == want.dtype and got.shape == want.shape, (op, got.dtype, want.dtype)
        assert np.allclose(got, want, rtol=1e-4, atol=1e-5), op
        t_np, t_op = best(formula, rounds, number), best(run, rounds, number)
        print("%-9s %-36s %10.3f %10.3f %8.2f" % (op, label, t_np * 1e3, t_op * 1e3, t_np / t_op))


if __name__ == "__main__":
    main()
