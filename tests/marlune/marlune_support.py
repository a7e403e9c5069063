"""Small builders the decoupled quantizer's tests share.

Importing it puts torch on one thread: the tests' tensors are small, and on a shared, loaded machine
waking a thread pool for every operation costs more than the operations themselves."""
import numpy as np
import torch

from vexa.api.marlune import Quantizer

torch.set_num_threads(1)


def quantizer(**settings):
    """A configured Quantizer (configure's defaults where `settings` says nothing)."""
    q = Quantizer()
    q.configure(**settings)
    return q


def spd(rng, n, dtype=torch.float32):
    """A positive definite n x n matrix, as a layer Hessian of n + 4 input vectors with a little damping."""
    a = rng.standard_normal((n, n + 4))
    return torch.from_numpy(a @ a.T / n + 0.05 * np.eye(n)).to(dtype)


def halves_up(x):
    """Nearest integer with exact halves up, computed independently (x - floor(x) is exact)."""
    f = torch.floor(x)
    return f + (x - f >= 0.5).to(x.dtype)


def error_tolerance(d, h):
    """Per row of the differences d, how far two evaluations of the error (d H) d may lie apart when their
    sums run in different orders (one product for a block of candidates or one per candidate, another BLAS
    kernel): each is off by at most 2n units of rounding (n columns: the product d H, then the row sum)
    times the sum of the terms' magnitudes, |d| |H| |d|."""
    a, b = d.abs(), h.abs().to(d.dtype)
    return 2 * 2 * d.shape[-1] * (torch.finfo(d.dtype).eps / 2) * ((a @ b) * a).sum(-1)


def ladder_positions(bestp, grid=200, n=160):
    """The position on the shrink-factor ladder 1, 1 - 1/grid, ... of each row's factor."""
    factors = torch.tensor([1 - i / grid for i in range(n)], dtype=bestp.dtype)
    hit = bestp.reshape(1, -1) == factors.reshape(-1, 1)
    assert torch.all(hit.sum(0) == 1), "every factor is one of the ladder's"
    return hit.to(torch.int64).argmax(0)
