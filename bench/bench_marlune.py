"""The decoupled quantizer's searches against the same algorithms written directly in torch, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_marlune.py [--quick]

- `Quantizer.get_scale_and_zero` from the min/max start (all 160 shrink factors tried) on a 256 x 2304
  weight with its Hessian, and on a 64 x 576 one, against the same 160 evaluations written in torch
  here; goal: the ratio (module time / torch time) at most 1.1.
- `Quantizer.get_scale_and_zero_out_group` on a 256 x 2304 weight with group size 128, symmetric and not,
  against the same per-group systems built (products over one group's columns) and solved in torch here;
  goal: at most 1.2.

Both sides run with one torch thread: on a shared, loaded machine torch's thread pool makes the timings
of both sides swing by several times.  Per-group values are spread over their columns with a broadcast copy on both sides (torch's own
`repeat_interleave` costs a parallel index computation per call, which dominates small problems).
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


def spread(t, n):
    """Each column of t repeated n times in place (torch.repeat_interleave(t, n, dim=1))."""
    return t[:, :, None].expand(-1, -1, n).reshape(t.shape[0], -1)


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
        s_full, z_full = spread(s1, x.shape[1]), spread(z1, x.shape[1])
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
          % (rows, cols, t_mod, t_ref, ratio), flush=True)
    return ratio


def plain_group_fit(x0, x_int, h, gs, sym):
    """The per-group normal equations built and solved directly in torch (products over one group's columns)."""
    nc, d = x_int.shape
    ng = d // gs
    xg = x_int.reshape(nc, ng, gs)
    ah = torch.matmul(xg.transpose(0, 1), h.reshape(ng, gs, d)).transpose(0, 1).reshape(nc, ng, ng, gs)
    p = torch.einsum("rjkc,rkc->rjk", ah, xg)
    left = (x0 @ h).reshape(nc, ng, gs)
    up = (left * xg).sum(-1)
    if sym:
        y = up
    else:
        p12 = ah.sum(-1)
        p22 = h.reshape(ng, gs, ng, gs).sum((1, 3)).expand(nc, ng, ng)
        p = torch.cat([torch.cat([p, p12], 2), torch.cat([p12.transpose(1, 2), p22], 2)], 1)
        y = torch.cat([up, left.sum(-1)], 1)
    p = (p + p.transpose(1, 2)) / 2.0
    u = torch.linalg.solve(p.double(), y.double()).float()
    s, z = (u, torch.zeros_like(u)) if sym else u.split(ng, 1)
    deq = x_int * spread(s, gs) + spread(z, gs)
    r = deq - x0
    return s, z, ((r @ h) * r).sum(1)


def bench_group(rows, cols, gs, sym, rounds):
    w, h = problem(rows, cols, seed=1)
    q = Quantizer()
    q.configure(bits=4, sym=sym, zero_no_shift=False)
    lo, hi = q.get_minmax(w, gs)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    x_int = q.get_fake_int_in(w, scale, zero, groupsize=gs)
    mine = q.get_scale_and_zero_out_group(H=h, groupsize=gs, x0=w, x_int=x_int)
    theirs = plain_group_fit(w, x_int, h, gs, sym)
    for a, b in zip(mine, theirs):
        torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-6)
    t_mod = best_of(lambda: q.get_scale_and_zero_out_group(H=h, groupsize=gs, x0=w, x_int=x_int), rounds)
    t_ref = best_of(lambda: plain_group_fit(w, x_int, h, gs, sym), rounds)
    ratio = t_mod / t_ref
    print("get_scale_and_zero_out_group %4d x %4d, group %d, %s: module %.3f s, torch %.3f s, ratio %.3f "
          "(goal <= 1.2)" % (rows, cols, gs, "sym" if sym else "asym", t_mod, t_ref, ratio), flush=True)
    return ratio


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    torch.set_num_threads(1)
    if args.quick:
        bench_grid(32, 144, 1)
        bench_group(32, 144, 16, True, 1)
        bench_group(32, 144, 16, False, 1)
        return
    bench_grid(64, 576, 5)
    bench_grid(256, 2304, 3)
    bench_group(256, 2304, 128, True, 5)
    bench_group(256, 2304, 128, False, 5)


if __name__ == "__main__":
    main()
