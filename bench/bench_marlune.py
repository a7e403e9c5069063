"""The decoupled quantizer's searches against the same algorithms written directly in torch, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_marlune.py [--quick]

- `Quantizer.get_scale_and_zero` from the min/max start (all 160 shrink factors tried) on a 256 x 2304
  weight with its Hessian, and on a 64 x 576 one, against the same 160 evaluations written in torch
  here; goal: the ratio (module time / torch time) at most 1.1.
"""
import argparse
import time

import torch

from vexa.api.marlune import Quantizer


def best_of(fn, rounds):
    fn()
    t = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def problem(rows, cols, seed=0):
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(rows, cols, generator=g) * 0.05
    a = torch.randn(cols, cols + 16, generator=g)
    h = a @ a.T / cols + 0.01 * torch.eye(cols)
    return w, h


def rnd(x):
    y = torch.round(x)
    idx = (y - x).abs() == 0.5
    if not idx.any():
        return y
    c = x.clone()
    c[idx] += 0.5
    return torch.round(c)


def plain_grid(x, h, xmin, xmax, scale, zero, best, lo, hi, grid=200, n=160):
    """The grid search over per-row ranges (integer zero points, no groups), written out in torch."""
    best, scale, zero = best.clone(), scale.clone(), zero.clone()
    bestp = torch.ones(x.shape[0], dtype=xmin.dtype)
    for i in range(n):
        p = 1 - i / grid
        xmin1, xmax1 = p * xmin, p * xmax
        s1 = (xmax1 - xmin1) / (hi - lo)
        z1 = lo - rnd(xmin1 / s1)
        s_full = torch.repeat_interleave(s1, x.shape[1], dim=1)
        z_full = torch.repeat_interleave(z1, x.shape[1], dim=1)
        q = torch.clamp(rnd(x / s_full) + z_full, min=lo, max=hi)
        r = s_full * (q - z_full) - x
        err = torch.sum((r @ h) * r, 1)
        tmp = err < best
        if tmp.any():
            best[tmp], scale[tmp], zero[tmp], bestp[tmp] = err[tmp], s1[tmp], z1[tmp], p
    return scale, zero, best, bestp


def bench_grid(rows, cols, rounds):
    w, h = problem(rows, cols)
    q = Quantizer()
    q.configure(bits=4)
    lo, hi = q.get_minmax(w, -1)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    start = torch.full((rows,), float("inf"))
    mine = q.get_scale_and_zero(lo, hi, w, h, best=start, scale=scale, zero=zero)
    theirs = plain_grid(w, h, lo, hi, scale, zero, start, q.min_bound, q.max_bound)
    assert all(torch.equal(a, b) for a, b in zip(mine, theirs)), "the two searches disagree"
    t_mod = best_of(lambda: q.get_scale_and_zero(lo, hi, w, h, best=start, scale=scale, zero=zero), rounds)
    t_ref = best_of(lambda: plain_grid(w, h, lo, hi, scale, zero, start, q.min_bound, q.max_bound), rounds)
    ratio = t_mod / t_ref
    print("get_scale_and_zero %4d x %4d: module %.3f s, torch %.3f s, ratio %.3f (goal <= 1.1)"
          % (rows, cols, t_mod, t_ref, ratio))
    return ratio


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.quick:
        bench_grid(64, 576, 1)
        return
    bench_grid(64, 576, 5)
    bench_grid(256, 2304, 3)


if __name__ == "__main__":
    main()
