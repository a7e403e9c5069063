"""The numeric helper kernels against numpy and against a plain memory copy.

For every kernel of `zindler`, on 16M-element float32 arrays, contiguous and
strided (every other element of each row), in the same run:
  speedup  = time of the numpy expression that computes the same result / time of the kernel
  copy bw  = bytes the kernel reads and writes per second / bytes a memory copy of
             the same input (same layout; the faster of one thread and as many threads as
             the kernel) reads and writes per second
Goals: speedup >= 3 for every kernel; copy bw >= 0.7 for the streaming kernels.
`calc_kl` works on a histogram (2048 bins) and `savetxt` on 1M elements.
`--quick` runs every kernel once on small arrays (a few seconds; no goal is judged).
"""
import argparse
import os
import sys
import tempfile
import threading
import time

import numpy as np

from vexa.api.norbix import zindler
from _blas import blas_line

N_ROWS, N_COLS = 4096, 4096  # 16M elements
THREADS = len(os.sched_getaffinity(0))
REPEAT = int(os.environ.get("BENCH_REPEAT", "5"))


def best_time(fn, repeat=REPEAT):
    fn()  # warm up: page faults, thread start
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def threaded_copy(src, dst):
    """dst[...] = src on THREADS threads (numpy copies without the interpreter lock)."""
    rows = np.array_split(np.arange(src.shape[0]), THREADS)
    workers = [threading.Thread(target=np.copyto, args=(dst[r[0]:r[-1] + 1], src[r[0]:r[-1] + 1]))
               for r in rows if len(r)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def make(layout, rng, shape=(N_ROWS, N_COLS)):
    if layout == "contiguous":
        return rng.standard_normal(shape, dtype=np.float32)
    base = rng.standard_normal(shape[:-1] + (2 * shape[-1],), dtype=np.float32)
    return base[..., ::2]


# numpy forms of the roundings without a numpy bfloat16/tf32 type: round to
# nearest even on the bit pattern.
def np_round_bits(x, drop):
    b = x.view(np.uint32)
    half = np.uint32((1 << (drop - 1)) - 1)
    return ((b + half + ((b >> np.uint32(drop)) & np.uint32(1))) & np.uint32(~((1 << drop) - 1) & 0xFFFFFFFF)).view(
        np.float32)


def np_lrn(x, size, alpha, beta, bias):
    lo, hi = (size - 1) // 2, size // 2
    c = np.cumsum(np.pad(x * x, ((0, 0), (lo + 1, hi), (0, 0), (0, 0))), axis=1)
    return x / (bias + alpha / size * (c[:, size:] - c[:, :-size])) ** beta


def np_calc_kl(h, bins):
    best = (np.inf, bins)
    for i in range(bins, len(h) + 1):
        p = h[:i].copy()
        p[i - 1] += h[i:].sum()
        merged = i // bins
        edges = np.minimum(np.arange(bins + 1) * merged, i)
        edges[-1] = i
        sliced = h[:i]
        totals = np.add.reduceat(sliced, edges[:-1])
        counts = np.add.reduceat((sliced != 0).astype(np.float64), edges[:-1])
        per = np.divide(totals, counts, out=np.zeros_like(totals), where=counts > 0)
        q = np.where(sliced != 0, np.repeat(per, np.diff(edges)), 0.0)
        p, q = p / p.sum(), q / q.sum()
        m = p > 0
        kl = np.inf if np.any(q[m] <= 0) else np.sum(p[m] * np.log(p[m] / q[m]))
        if kl < best[0]:
            best = (kl, i)
    return best


def main(argv=None):
    global REPEAT
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small arrays, one round")
    args = ap.parse_args(argv)
    print(blas_line())
    shape2, shape4, n_text = ((N_ROWS, N_COLS), (16, 64, 128, 128), 1 << 20)
    if args.quick:
        REPEAT = 1
        shape2, shape4, n_text = (256, 512), (2, 8, 32, 32), 1 << 12
    rng = np.random.default_rng(0)
    rows = []
    for layout in ("contiguous", "strided"):
        x, y = make(layout, rng, shape2), make(layout, rng, shape2)
        x4, y4 = make(layout, rng, shape4), make(layout, rng, shape4)
        n4, c4, h4, w4 = shape4
        nbytes = x.size * 4
        dst = np.empty(x.shape, np.float32)
        # The faster of a one-thread and a many-thread copy is the bandwidth limit.
        t_copy = min(best_time(lambda: np.copyto(dst, x)), best_time(lambda: threaded_copy(x, dst)))
        copy_bw = 2 * nbytes / t_copy
        scale, zp = np.array(0.02, np.float32), np.array(3)

        def np_cosine():
            a, b = x.ravel(), y.ravel()
            return np.dot(a, b) / np.sqrt(np.dot(a, a) * np.dot(b, b))

        cases = [
            # name, numpy form, kernel, bytes read + written, streaming
            ("cosine", np_cosine, lambda: zindler.cosine(x, y), 2 * nbytes, True),
            ("mean_squared_error", lambda: np.mean((x - y) ** 2), lambda: zindler.mean_squared_error(x, y),
             2 * nbytes, True),
            ("mean_squared_error_channel", lambda: ((x4 - y4) ** 2).mean(axis=(0, 2, 3)),
             lambda: zindler.mean_squared_error_channel(x4, y4), 2 * nbytes, True),
            ("fake", lambda: (np.clip(np.round(x / scale) + zp, -128, 127) - zp) * scale,
             lambda: zindler.fake(x, scale, zp, -128, 127), 2 * nbytes, True),
            ("fake_fp16", lambda: x.astype(np.float16).astype(np.float32), lambda: zindler.fake_fp16(x),
             2 * nbytes, True),
            ("fake_bfp16", lambda: np_round_bits(x, 16), lambda: zindler.fake_bfp16(x), 2 * nbytes, True),
            ("fake_tfp32", lambda: np_round_bits(x, 13), lambda: zindler.fake_tfp32(x), 2 * nbytes, True),
            ("sum_p_n", lambda: (np.maximum(x, 0).sum(), np.minimum(x, 0).sum()), lambda: zindler.sum_p_n(x),
             nbytes, True),
            ("exLRN", lambda: np_lrn(x4, 5, 1e-4, 0.75, 1.0),
             lambda: zindler.exLRN(x4, w4, h4, c4, n4, 1e-4, 0.75, 1.0, 5), 2 * nbytes, False),
        ]
        for name, np_fn, our_fn, moved, streaming in cases:
            t_np, t_ours = best_time(np_fn), best_time(our_fn)
            rows.append((name, layout, t_np, t_ours, moved / t_ours / copy_bw, streaming))
        del x, y, x4, y4, dst

    hist = np.abs(rng.standard_normal(2048) * 1e4 * np.exp(-np.arange(2048) / 300))
    t_np = best_time(lambda: np_calc_kl(hist, 128), min(2, REPEAT))
    t_ours = best_time(lambda: zindler.calc_kl(hist, 128))
    rows.append(("calc_kl", "2048 bins", t_np, t_ours, None, False))

    small = rng.standard_normal(n_text, dtype=np.float32)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.txt")
        t_np = best_time(lambda: np.savetxt(path, small, fmt="%.9g"), 1)
        t_ours = best_time(lambda: zindler.savetxt(path, small), min(3, REPEAT))
    rows.append(("savetxt", "%dK" % (n_text >> 10), t_np, t_ours, None, False))

    print(f"threads: {THREADS}")
    print(f"{'kernel':28s}{'layout':12s}{'numpy ms':>10s}{'ours ms':>10s}{'speedup':>9s}{'copy bw':>9s}  goals")
    failed = []
    for name, layout, t_np, t_ours, bw, streaming in rows:
        speedup = t_np / t_ours
        ok = speedup >= 3 and (not streaming or bw >= 0.7)
        if not ok:
            failed.append(f"{name} ({layout})")
        bw_text = f"{bw:9.2f}" if bw is not None else f"{'-':>9s}"
        print(f"{name:28s}{layout:12s}{t_np * 1e3:10.1f}{t_ours * 1e3:10.2f}{speedup:9.1f}{bw_text}  "
              f"{'met' if ok else 'NOT MET'}")
    if args.quick:
        print("(quick run: goals are judged by the full run)")
    else:
        print("every goal met" if not failed else "goals not met: " + ", ".join(failed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
