"""Matrix products: MatMul, Gemm, Einsum."""
import numpy as np

from .core import op
from .elementwise import like, _f


@op("MatMul")
def _matmul(ctx, a, b):
    return like(a, np.matmul(_f(a), _f(b)))


@op("Gemm")
def _gemm(ctx, a, b, c=None):
    alpha, beta = ctx.attr("alpha", 1.0), ctx.attr("beta", 1.0)
    A = _f(a).T if ctx.attr("transA", 0) else _f(a)
    B = _f(b).T if ctx.attr("transB", 0) else _f(b)
    y = alpha * (A @ B)
    if c is not None:
        y = y + beta * _f(c)
    return like(a, y)


@op("Einsum")
def _einsum(ctx, *xs):
    eq = ctx.attr("equation").replace(" ", "")
    return like(xs[0], np.einsum(eq, *[_f(x) for x in xs], optimize=len(xs) > 1))
