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
