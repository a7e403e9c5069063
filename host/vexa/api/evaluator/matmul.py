"""Matrix products: MatMul, Gemm, Einsum."""
import numpy as np

from . import kernels
from .core import op
from .elementwise import like, _f


def product(a, b):
    """numpy.matmul of the two arrays (float16 computed in float32), with torch's kernel for floats."""
    a, b = _f(a), _f(b)
    if a.dtype != b.dtype and a.dtype.kind == "f" and b.dtype.kind == "f":
        dt = np.result_type(a, b)
        a, b = a.astype(dt), b.astype(dt)
    y = kernels.matmul(a, b)
    return np.matmul(a, b) if y is None else y


@op("MatMul")
def _matmul(ctx, a, b):
    return like(a, product(a, b))


@op("Gemm")
def _gemm(ctx, a, b, c=None):
    alpha, beta = ctx.attr("alpha", 1.0), ctx.attr("beta", 1.0)
    A = _f(a).T if ctx.attr("transA", 0) else _f(a)
    B = _f(b).T if ctx.attr("transB", 0) else _f(b)
    y = product(A, B)
    y = y if alpha == 1.0 else alpha * y
    if c is not None:
        y = y + beta * _f(c)
    return like(a, y)


@op("Einsum")
def _einsum(ctx, *xs):
    eq = ctx.attr("equation").replace(" ", "")
    return like(xs[0], np.einsum(eq, *[_f(x) for x in xs], optimize=len(xs) > 1))
