"""Small pieces of the matrix-product test graphs."""
import numpy as np


def operand(name, shape, const, inputs, consts, rng, dtype=np.float32):
    """Make tensor `name` of `shape` a random constant when `const`, else a graph input."""
    if const:
        consts[name] = rng.standard_normal(shape).astype(dtype)
    else:
        inputs[name] = (list(shape), dtype)
