"""The decoupled quantizer's searches against the same algorithms written directly in torch, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_marlune.py [--quick]

First: which BLAS and LAPACK numpy and torch run on (their products are most of the work), with the
product speed each gets here, and the machine's load average.

On 8 threads (torch's and the BLAS's, as `Marlune.run()` sets them on the processor):
- `Quantizer.get_scale_and_zero` from the min/max start (all 160 shrink factors tried) on a 256 x 2304
  weight with its Hessian, against the straightforward form (one candidate at a time, its own product
  each) written in torch here; goal: at most 10 s.  Printed with it, as measured on this machine: how many
  rows take another shrink factor than the straightforward form (the two score the candidates' errors with
  sums in different orders, so two errors closer than their rounding may come out in either order: such
  near-ties are counted apart), how far the scales of the other rows and every row's error lie from the
  straightforward form's (goals: scales within 1e-6 relative, row errors within 1e-5 relative) and how many
  zero points and integer weights differ.
- `Marlune.run()` on a ResNet-18-sized network (torch.nn here, exported to ONNX; 224 x 224 input, 8
  calibration samples, 4-bit asymmetric weights per channel): goal: at most 5 minutes on an otherwise
  idle machine, printed with the load average and the split between the session time (the calibration
  feed) and the pass's own time (Hessians, optimisation).

On one thread (torch's and the BLAS's): on a shared, loaded machine thread pools make the timings of
both sides swing by several times.
- `Quantizer.get_scale_and_zero` on a 64 x 576 weight against the straightforward form; goal: the ratio
  (module time / torch time) at most 1.1.
- `Quantizer.get_scale_and_zero_out_group` on a 256 x 2304 weight with group size 128, symmetric and not,
  against the same per-group systems built (products over one group's columns) and solved in torch here;
  goal: at most 1.2.
- `round_gptq` on a 256 x 2304 weight, and `dadedoruD.startquant` (per-channel asymmetric, four passes) on a
  128-to-128 3 x 3 convolution with 8 samples of 28 x 28, against the same algorithms written in torch here;
  goal: no slower (at most 1.0); for startquant also how far its results lie from the torch form's.
- `Marlune.run()` on models/quant_cnn.onnx and on a wider net (three 3 x 3 convolutions of 64 channels on
  56 x 56, 16 samples): per layer the time of the calibration feed (`_sess_input` and `_sess_run`), the
  Hessian (`add_batch`) and the optimisation (`startquant`), and the feed's time over the same session runs
  done bare right after it; goal: at most 1.3.

Per-group values are spread over their columns with a broadcast copy on both sides (torch's own
`repeat_interleave` costs a parallel index computation per call, which dominates small problems).
`--quick` runs every part on small sizes (seconds); its figures are printed, the goals are judged by the
full run.
"""
import argparse
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

from vexa.api import marlune as m
from vexa.api.marlune import Marlune, Quantizer, dadedoruD, round_gptq
from _nets import Block


BLAS_NAME = re.compile(r"^lib.*(blas|lapack|mkl|blis|atlas)")


def loaded_blas():
    """The BLAS and LAPACK libraries mapped into this process, as files (symbolic links resolved)."""
    found = set()
    with open("/proc/self/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and BLAS_NAME.search(os.path.basename(parts[5])):
                found.add(os.path.realpath(parts[5]))
    return sorted(found)


def blas_of(binary):
    """The BLAS and LAPACK libraries that `binary` resolves to here (its dynamic dependencies)."""
    try:
        out = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    return sorted({os.path.realpath(m.group(1)) for m in re.finditer(r"=>\s+(\S+)", out)
                   if BLAS_NAME.search(os.path.basename(m.group(1)))})


def openblas():
    """OpenBLAS as loaded here (ctypes handle), or None."""
    for path in loaded_blas():
        lib = ctypes.CDLL(path)
        if hasattr(lib, "openblas_set_num_threads") and hasattr(lib, "openblas_get_num_threads"):
            return lib
    return None


def set_threads(n):
    """torch's threads and the BLAS's (when it is OpenBLAS, which torch's count does not reach)."""
    torch.set_num_threads(n)
    lib = openblas()
    if lib is not None:
        lib.openblas_set_num_threads(n)


def blas_threads():
    lib = openblas()
    return lib.openblas_get_num_threads() if lib is not None else None


def gflops(fn, flop):
    fn()
    t = min(timed_once(fn) for _ in range(3))
    return flop / t / 1e9


def timed_once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def report_blas():
    """Which BLAS numpy and torch run on, and the float32 product speed each gets now."""
    import numpy.core._multiarray_umath as umath
    torch_lib = os.path.join(os.path.dirname(torch.__file__), "lib", "libtorch_cpu.so")
    print("BLAS loaded:", ", ".join(loaded_blas()) or "none found")
    print("  numpy (%s) links %s" % (np.__version__, ", ".join(blas_of(umath.__file__)) or "no BLAS found"))
    print("  torch (%s) links %s" % (torch.__version__, ", ".join(blas_of(torch_lib)) or "no BLAS found"))
    a = np.random.default_rng(0).standard_normal((1024, 1024)).astype(np.float32)
    t = torch.from_numpy(a)
    for n in (1, 8):
        set_threads(n)
        print("  float32 1024 x 1024 products on %d thread%s: numpy %.0f GFLOP/s, torch %.0f GFLOP/s"
              % (n, "" if n == 1 else "s", gflops(lambda: a @ a, 2 * 1024 ** 3), gflops(lambda: t @ t, 2 * 1024 ** 3)))
    print("  load average %.2f %.2f %.2f on %d processors" % (os.getloadavg() + (os.cpu_count(),)), flush=True)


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


def shrunk_residual(x, xmin, xmax, lo, hi, p):
    """(scale, zero point, residual) of the rows quantized over their ranges shrunk by p (a number, or one
    per row as a column): the step of the straightforward grid search."""
    xmin1, xmax1 = p * xmin, p * xmax
    s1 = (xmax1 - xmin1) / (hi - lo)
    z1 = lo - rnd(xmin1 / s1)
    s_full, z_full = spread(s1, x.shape[1]), spread(z1, x.shape[1])
    q = torch.clamp(rnd(x / s_full) + z_full, min=lo, max=hi)
    return s1, z1, s_full * (q - z_full) - x


def plain_grid(x, h, xmin, xmax, scale, zero, best, lo, hi, grid=200, n=160):
    """The grid search over per-row ranges (integer zero points, no groups), written out in torch."""
    best, scale, zero = best.clone(), scale.clone(), zero.clone()
    bestp = torch.ones(x.shape[0], dtype=xmin.dtype)
    for i in range(n):
        p = 1 - i / grid
        s1, z1, r = shrunk_residual(x, xmin, xmax, lo, hi, p)
        err = torch.sum((r @ h) * r, 1)
        tmp = err < best
        if tmp.any():
            best[tmp], scale[tmp], zero[tmp], bestp[tmp] = err[tmp], s1[tmp], z1[tmp], p
    return scale, zero, best, bestp


def differences(mine, theirs):
    """(largest relative difference, number of differing elements, element count) of two tensors."""
    a, b = mine.double(), theirs.double()
    rel = ((a - b).abs() / b.abs().clamp_min(1e-30)).max().item() if b.numel() else 0.0
    return rel, int((a != b).sum()), b.numel()


def print_differences(label, scale, zero, ints, err, zero_rel=False, same=None):
    """scale, zero, ints, err: (mine, theirs) pairs; same: the rows that chose alike (all when None), over
    which the scales and zero points are compared."""
    if same is None:
        same = torch.ones(err[1].shape[0], dtype=torch.bool)
    s_rel, _, _ = differences(scale[0][same], scale[1][same])
    z_rel, z_n, z_all = differences(zero[0][same], zero[1][same])
    _, i_n, i_all = differences(*ints)
    e_rel, _, _ = differences(*err)
    zeros = ("within %.1e relative" % z_rel) if zero_rel else ("%d of %d differ" % (z_n, z_all))
    rows = "" if bool(same.all()) else " on the %d rows that chose alike" % int(same.sum())
    print("  %s against the straightforward form: scales%s within %.1e relative (goal <= 1e-6), zero points %s, "
          "integer weights differing %d of %d, row errors within %.1e relative (goal <= 1e-5)"
          % (label, rows, s_rel, zeros, i_n, i_all, e_rel), flush=True)
    return s_rel <= 1e-6 and e_rel <= 1e-5


def candidate_error(x, h, xmin, xmax, lo, hi, p):
    """Per row, plain_grid's error of the shrink factor p (a number or one per row), and how far another
    evaluation of it may lie: 4 n units of float32 rounding (n columns: the product, then the row sum) times
    the sum of the terms' magnitudes."""
    p = torch.as_tensor(p, dtype=xmin.dtype).reshape(-1, 1)
    _, _, r = shrunk_residual(x, xmin, xmax, lo, hi, p)
    a = r.abs()
    return torch.sum((r @ h) * r, 1), 4 * x.shape[1] * 2.0 ** -24 * torch.sum((a @ h.abs()) * a, 1)


def print_factors(x, h, xmin, xmax, lo, hi, mine, theirs):
    """How many rows took another shrink factor than the straightforward form, and how many of those are
    near-ties (the two factors' errors within their rounding).  Returns the rows that took the same."""
    same = mine == theirs
    rows = (~same).nonzero().flatten()
    near = 0
    if len(rows):
        e1, t1 = candidate_error(x[rows], h, xmin[rows], xmax[rows], lo, hi, mine[rows])
        e2, t2 = candidate_error(x[rows], h, xmin[rows], xmax[rows], lo, hi, theirs[rows])
        near = int(((e1 - e2).abs() <= t1 + t2).sum())
    print("  rows taking another shrink factor than the straightforward form: %d of %d (near-ties among them: %d)"
          % (len(rows), len(same), near), flush=True)
    return same


def bench_grid(rows, cols, rounds, threads=1):
    """With one thread: the ratio goal; with more: the time goal of the 256 x 2304 weight."""
    w, h = problem(rows, cols)
    q = Quantizer()
    q.configure(bits=4)
    lo, hi = q.get_minmax(w, -1)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    start = torch.full((rows,), float("inf"))
    set_threads(threads)
    try:
        t_mod = best_of(lambda: q.get_scale_and_zero(lo, hi, w, h, best=start, scale=scale, zero=zero), rounds)
        t_ref = best_of(lambda: plain_grid(w, h, lo, hi, scale, zero, start, q.min_bound, q.max_bound), rounds)
        mine = q.get_scale_and_zero(lo, hi, w, h, best=start, scale=scale, zero=zero)
        theirs = plain_grid(w, h, lo, hi, scale, zero, start, q.min_bound, q.max_bound)
    finally:
        set_threads(1)
    ratio = t_mod / t_ref
    goal = "ratio goal <= 1.1" if threads == 1 else "goal: module <= 10 s"
    print("get_scale_and_zero %4d x %4d on %d thread%s: module %.3f s, torch %.3f s, ratio %.3f (%s)"
          % (rows, cols, threads, "" if threads == 1 else "s", t_mod, t_ref, ratio, goal), flush=True)
    ints = [q.get_fake_int_in(w, r[0], r[1]) for r in (mine, theirs)]
    same = print_factors(w, h, lo, hi, q.min_bound, q.max_bound, mine[3], theirs[3])
    print_differences("the search", (mine[0], theirs[0]), (mine[1], theirs[1]), ints, (mine[2], theirs[2]),
                      same=same)
    return t_mod if threads > 1 else ratio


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


def plain_gptq(W, s, z, lo, hi, H00):
    """GPTQ rounding written out in torch: the damped inverse's upper Cholesky factor, then the column loop."""
    Q, newW = W.clone(), W.clone()
    H = H00.double().clone()
    H += torch.eye(len(H), dtype=torch.float64) * 0.01 * torch.diag(H00).mean().double()
    Hinv = torch.linalg.cholesky(torch.cholesky_inverse(torch.linalg.cholesky(H)), upper=True).to(W.dtype)
    for i in range(W.shape[1]):
        w = W[:, i]
        newW[:, i] = w
        y = s[:, i]
        sign = torch.sign(y)
        sign[sign == 0] = 1
        q = torch.clamp(rnd((w - z[:, i]) / (torch.clamp(y.abs(), min=1e-15) * sign)), min=lo, max=hi)
        q = q * y + z[:, i]
        Q[:, i] = q
        err1 = (w - q) / Hinv[i, i]
        W[:, i:] -= err1.unsqueeze(1).matmul(Hinv[i, i:].unsqueeze(0))
    return Q, newW


def safe_div(x, y):
    sign = torch.sign(y)
    sign[sign == 0] = 1
    return x / (torch.clamp(y.abs(), min=1e-15) * sign)


def row_err(x, q, h):
    r = q - x
    return torch.sum((r @ h) * r, 1)


def plain_minmax(x, lo, hi):
    xmin = torch.minimum(x.min(1, keepdim=True)[0], torch.zeros(1))
    xmax = torch.maximum(x.max(1, keepdim=True)[0], torch.zeros(1))
    both = (xmin == 0) & (xmax == 0)
    xmin[both], xmax[both] = -1, 1
    return xmin, xmax


def plain_sz(xmin, xmax, lo, hi):
    s = (xmax - xmin) / (hi - lo)
    return s, lo - rnd(xmin / s)


def plain_fit(x0, q, h, lo, hi):
    """Per row, the least-squares scale and offset of x0 ~ s q + z (offsets on the scale's grid)."""
    hs = (h + h.T) / 2
    ah = q @ hs
    ih = torch.ones_like(q[:1]) @ hs
    p1, p2, p3 = (ah * q).sum(1), ah.sum(1), (x0 * ah).sum(1)
    p5, p6 = ih.sum(1).repeat(q.shape[0]), (x0 * ih).sum(1)
    det = p1 * p5 - p2 * p2
    sign = torch.sign(det)
    sign[sign == 0] = 1.0
    small = det.abs() < 1e-5
    det[small] = (sign * 1e-5)[small]
    s, z = ((p3 * p5 - p2 * p6) / det)[:, None], ((p1 * p6 - p3 * p2) / det)[:, None]
    z = torch.where(s == 0, z, rnd(z / s) * s)
    return s, z, row_err(x0, q * s + z, hs)


def plain_find(W, H, lo, hi, search):
    """Min/max start; with `search`, the grid search from it and the closed-form fit."""
    xmin, xmax = plain_minmax(W, lo, hi)
    s, z = plain_sz(xmin, xmax, lo, hi)
    code = lambda s, z: torch.clamp(rnd(W / spread(s, W.shape[1])) + spread(z, W.shape[1]), min=lo, max=hi)
    err = row_err(W, code(s, z) * spread(s, W.shape[1]) + spread(-s * z, W.shape[1]), H)
    if not search:
        return s, z, s.clone(), -s * z, err
    for i in range(160):
        p = 1 - i / 200
        s1, z1 = plain_sz(p * xmin, p * xmax, lo, hi)
        e = row_err(W, spread(s1, W.shape[1]) * (code(s1, z1) - spread(z1, W.shape[1])), H)
        t = e < err
        if t.any():
            err[t], s[t], z[t] = e[t], s1[t], z1[t]
    so, zo, err = plain_fit(W, code(s, z), H, lo, hi)
    return s, z, so, zo, err


def plain_startquant(W, H, lo, hi, iters=4):
    """The per-layer loop for per-channel asymmetric weights, GPTQ rounding, columns by descending diagonal."""
    H = H.clone()
    H += torch.eye(len(H)) * 0.01 * torch.diag(H).mean()
    s, z, so, zo, err = plain_find(W, H, lo, hi, False)
    cols = W.shape[1]
    w_int = torch.clamp(rnd(W / spread(s, cols)) + spread(z, cols), min=lo, max=hi)
    perm = torch.argsort(torch.diag(H), descending=True)
    inv = torch.argsort(perm)

    def integers(so, zo):
        s0, z0 = spread(so, cols)[:, perm], spread(zo, cols)[:, perm]
        f1, _ = plain_gptq(W[:, perm].clone(), s0, z0, lo, hi, H[perm][:, perm])
        w0 = torch.clamp(rnd(safe_div(f1 - z0, s0)), min=lo, max=hi)
        return w0[:, inv], row_err(f1, W[:, perm], H[perm][:, perm])

    w0, e0 = integers(so, zo)
    t = e0 < err
    w_int[t], err[t] = w0[t], e0[t]
    for it in range(iters - 1):
        so0, zo0 = plain_find(W, H, lo, hi, True)[2:4] if it == 0 else (so, zo)
        w0, e0 = integers(so0, zo0)
        t = e0 < err
        w_int[t], so[t], zo[t], err[t] = w0[t], so0[t], zo0[t], e0[t]
        if t.sum().item() / len(t) < 0.0001:
            break
        so0, zo0, e0 = plain_fit(W, w_int, H, lo, hi)
        t = e0 < err
        so[t], zo[t], err[t] = so0[t], zo0[t], e0[t]
        if t.sum().item() / len(t) < 0.0001:
            break
    return so, zo, w_int, err


def bench_gptq(rows, cols, rounds):
    w, h = problem(rows, cols, seed=2)
    q = Quantizer()
    q.configure(bits=4)
    lo, hi = q.get_minmax(w, -1)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    s, z = spread(scale, cols), spread(-scale * zero, cols)
    mine = round_gptq(w.clone(), s, z, False, -8, 7, H00=h)
    theirs = plain_gptq(w.clone(), s, z, -8, 7, h)
    assert all(torch.equal(a, b) for a, b in zip(mine, theirs)), "the two roundings disagree"
    t_mod = best_of(lambda: round_gptq(w.clone(), s, z, False, -8, 7, H00=h), rounds)
    t_ref = best_of(lambda: plain_gptq(w.clone(), s, z, -8, 7, h), rounds)
    ratio = t_mod / t_ref
    print("round_gptq %4d x %4d: module %.3f s, torch %.3f s, ratio %.3f (goal <= 1.0)"
          % (rows, cols, t_mod, t_ref, ratio), flush=True)
    return ratio


def bench_startquant(cin, cout, size, samples, rounds):
    g = torch.Generator().manual_seed(3)
    layer = torch.nn.Conv2d(cin, cout, 3, padding=1, bias=False)
    layer.weight.data = torch.randn(cout, cin, 3, 3, generator=g) * 0.05
    inp = torch.randn(samples, cin, size, size, generator=g)
    base = layer.weight.data.clone()
    fed = []

    def feed():
        own = torch.nn.Conv2d(cin, cout, 3, padding=1, bias=False)
        own.weight.data = base.clone()
        d = dadedoruD(own)
        d.quantizer = Quantizer()
        d.quantizer.configure(bits=4, sym=False)
        d.add_batch(inp, None, None)
        return d
    for _ in range(rounds + 2):                          # the Hessians are not part of the timing
        fed.append(feed())
    H = fed[0].H.float()
    W = base.flatten(1)

    def mine():
        return fed.pop().startquant(groupsize=-1, symmetric=False, max_iter_num=4, inner_iters_for_round=50,
                                    iters_before_round=50, dev="cpu", lr=0.001)
    got, want = mine(), plain_startquant(W, H, -8, 7)
    assert abs(got[3].sum().item() / want[3].sum().item() - 1) < 1e-2, "the two loops disagree"
    t_mod = best_of(mine, rounds)
    t_ref = best_of(lambda: plain_startquant(W, H, -8, 7), rounds)
    ratio = t_mod / t_ref
    print("startquant %d-to-%d 3x3, %d samples of %dx%d: module %.3f s, torch %.3f s, ratio %.3f (goal <= 1.0)"
          % (cin, cout, samples, size, size, t_mod, t_ref, ratio), flush=True)
    ints = (got[2].reshape(cout, -1), want[2])
    same = (ints[0].double() == ints[1].double()).all(1)   # the acceptance decisions may part at near-ties
    print_differences("the per-layer loop", (got[0], want[0]), (got[1], want[1]), ints, (got[3], want[3]),
                      zero_rel=True, same=same)
    return ratio


def resnet18(width=64, classes=1000):
    """ResNet-18's shape: a 7 x 7 stem, blocks [2, 2, 2, 2] of width 64 to 512, a classifier; random weights
    and normalisation statistics that do something."""
    nn = torch.nn
    torch.manual_seed(0)
    w = [width, 2 * width, 4 * width, 8 * width]
    layers = [nn.Conv2d(3, w[0], 7, 2, 3, bias=False), nn.BatchNorm2d(w[0]), nn.ReLU(), nn.MaxPool2d(3, 2, 1)]
    cin = w[0]
    for k, c in enumerate(w):
        layers += [Block(cin, c, 1 if k == 0 else 2), Block(c, c, 1)]
        cin = c
    layers += [nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(cin, classes)]
    net = nn.Sequential(*layers)
    for m_ in net.modules():
        if isinstance(m_, nn.BatchNorm2d):
            m_.running_mean.uniform_(-0.2, 0.2)
            m_.running_var.uniform_(0.5, 2.0)
    return net.eval()


def bench_resnet(tmp, width, side, samples):
    """Marlune.run() on a ResNet-18-sized network: the whole pass, its session time and its own time."""
    from vexa.api.ir_graph import GraphIR
    from vexa.api.quantizer import Quantizer as HostQuantizer
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from quant_fixtures import calibration_set
    path = os.path.join(tmp, "resnet18.onnx")
    torch.onnx.export(resnet18(width), torch.randn(1, 3, side, side), path, input_names=["input"],
                      output_names=["output"], opset_version=13)
    ir = GraphIR(path)
    param, _ = calibration_set(tmp, ir, samples, seed=0, held=1, qtype="asym", dtype_w="int4")
    tab = HostQuantizer(ir, param).run(param["inputs_meta"])
    d = Marlune(ir, param, tab)
    spent = {"session": 0.0, "hessian": 0.0, "optimisation": 0.0}

    def timed(real, key):
        def wrap(*a, **k):
            t0 = time.perf_counter()
            try:
                return real(*a, **k)
            finally:
                spent[key] += time.perf_counter() - t0
        return wrap
    d._sess_input, d._sess_run = timed(d._sess_input, "session"), timed(d._sess_run, "session")
    cls = m.dadedoruD
    add, start = cls.__dict__["add_batch"], cls.__dict__["startquant"]  # the methods as the class holds them
    cls.add_batch, cls.startquant = timed(cls.add_batch, "hessian"), timed(cls.startquant, "optimisation")
    threads = torch.get_num_threads()
    load = os.getloadavg()
    try:
        t0 = time.perf_counter()
        d.run()
        total = time.perf_counter() - t0
    finally:
        cls.add_batch, cls.startquant = add, start
        torch.set_num_threads(threads)
    convs = sum(1 for k in tab if "w_int" in tab[k])
    own = total - spent["session"]
    print("Marlune.run() on a ResNet-18-sized network (width %d, %d x %d, %d samples, %d convolutions quantized): "
          "%.1f s (goal <= 300 s on an idle machine)" % (width, side, side, samples, convs, total))
    print("  session time %.2f s, the pass's own time %.2f s (Hessians %.2f s, optimisation %.2f s, the rest %.2f s)"
          % (spent["session"], own, spent["hessian"], spent["optimisation"],
             own - spent["hessian"] - spent["optimisation"]))
    print("  load average before %.2f %.2f %.2f, after %.2f %.2f %.2f, on %d processors"
          % (load + os.getloadavg() + (os.cpu_count(),)), flush=True)
    return total


def wide_net(rng, channels=64, size=56):
    """Conv(3 -> C) + Relu, Conv(C -> C) + Relu, Conv(C -> C): 3x3, padding 1."""
    from vexa.api.ir_graph import GraphIR
    from onnx import helper, numpy_helper, TensorProto
    nodes, inits, src, cin = [], [], "x", 3
    for k in range(3):
        w = (rng.standard_normal((channels, cin, 3, 3)) * (2.0 / (cin * 9)) ** 0.5).astype(np.float32)
        inits += [numpy_helper.from_array(w, "w%d" % k), numpy_helper.from_array(np.zeros(channels, np.float32), "b%d" % k)]
        nodes.append(helper.make_node("Conv", [src, "w%d" % k, "b%d" % k], ["c%d" % k], kernel_shape=[3, 3],
                                      pads=[1, 1, 1, 1]))
        src, cin = "c%d" % k, channels
        if k < 2:
            nodes.append(helper.make_node("Relu", [src], ["r%d" % k]))
            src = "r%d" % k
    graph = helper.make_graph(nodes, "wide", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, size, size])],
                              [helper.make_tensor_value_info(src, TensorProto.FLOAT, None)], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return GraphIR(model)


def bench_run(label, ir, samples, tmp):
    """run() with each layer's calibration feed, Hessian and optimisation timed, and the feed against the
    same session runs done bare right after it."""
    from vexa.api.quantizer import Quantizer as HostQuantizer
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from quant_fixtures import calibration_set
    param, _ = calibration_set(tmp, ir, samples, seed=0, held=1, qtype="asym", dtype_w="int4")
    tab = HostQuantizer(ir, param).run(param["inputs_meta"])
    d = Marlune(ir, param, tab)
    rows = []

    def timed(real, key):
        def wrap(*a, **k):
            t0 = time.perf_counter()
            out = real(*a, **k)
            rows[-1][key] += time.perf_counter() - t0
            return out
        return wrap
    real_input, real_run = d._sess_input, d._sess_run

    def sess_input(sess, store):
        rows.append({"layer": len(rows), "feed": 0.0, "hessian": 0.0, "optimise": 0.0, "bare": 0.0})
        t0 = time.perf_counter()
        real_input(sess, store)
        rows[-1]["feed"] += time.perf_counter() - t0

    def sess_run(sess, store):
        t0 = time.perf_counter()
        real_run(sess, store)
        rows[-1]["feed"] += time.perf_counter() - t0
        names = [i.name for i in sess.get_inputs()]
        t0 = time.perf_counter()
        for i in range(len(d.input_paths)):
            sess.run({n: store[n][i] for n in names})
        rows[-1]["bare"] += time.perf_counter() - t0
    d._sess_input, d._sess_run = sess_input, sess_run
    cls = m.dadedoruD
    add, start = cls.__dict__["add_batch"], cls.__dict__["startquant"]  # the methods as the class holds them
    cls.add_batch, cls.startquant = timed(cls.add_batch, "hessian"), timed(cls.startquant, "optimise")
    try:
        threads = torch.get_num_threads()
        d.run()
    finally:
        cls.add_batch, cls.startquant = add, start
        torch.set_num_threads(threads)
    print("run() on %s, %d samples:" % (label, samples))
    for r in rows:
        print("  layer %2d: feed %.3f s (bare session runs %.3f s), Hessian %.3f s, optimisation %.3f s"
              % (r["layer"], r["feed"], r["bare"], r["hessian"], r["optimise"]))
    feed, bare = sum(r["feed"] for r in rows), sum(r["bare"] for r in rows)
    print("  calibration feed over bare session runs: %.3f (goal <= 1.3)" % (feed / bare), flush=True)
    return feed / bare


def quant_cnn():
    from vexa.api.ir_graph import GraphIR
    return GraphIR(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models", "quant_cnn.onnx"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    report_blas()
    set_threads(1)
    if args.quick:
        bench_grid(32, 144, 1, threads=8)
        bench_grid(32, 144, 1)
        bench_group(32, 144, 16, True, 1)
        bench_group(32, 144, 16, False, 1)
        bench_gptq(32, 144, 1)
        bench_startquant(8, 8, 8, 2, 1)
        with tempfile.TemporaryDirectory() as tmp:
            bench_run("quant_cnn", quant_cnn(), 4, tmp)
            bench_resnet(tmp, 4, 32, 2)
        return
    bench_grid(256, 2304, 1, threads=8)
    with tempfile.TemporaryDirectory() as tmp:
        bench_resnet(tmp, 64, 224, 8)
    set_threads(1)
    bench_grid(64, 576, 5)
    bench_group(256, 2304, 128, True, 3)
    bench_group(256, 2304, 128, False, 3)
    bench_gptq(256, 2304, 3)
    bench_startquant(128, 128, 28, 8, 1)
    with tempfile.TemporaryDirectory() as tmp:
        bench_run("quant_cnn", quant_cnn(), 16, tmp)
        bench_run("a 64-channel net on 56 x 56", wide_net(np.random.default_rng(0)), 16, tmp)


if __name__ == "__main__":
    main()
