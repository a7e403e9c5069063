"""Element-wise operators: arithmetic, comparisons, logic, activations, Cast, Where."""
import functools

import numpy as np
import onnx
from scipy import special

from .core import op


def like(x, r):
    """`r` as an array of `x`'s element type."""
    return np.asarray(r).astype(np.asarray(x).dtype, copy=False)


def _f(x):
    """A float view for computing: float16 goes through float32."""
    return x.astype(np.float32) if x.dtype == np.float16 else x


def _unary(name, fn):
    @op(name)
    def _u(ctx, x):
        return like(x, fn(_f(x)))
    return _u


for _name, _fn in {
    "Abs": np.abs, "Neg": np.negative, "Floor": np.floor, "Ceil": np.ceil, "Round": np.round,
    "Sqrt": np.sqrt, "Exp": np.exp, "Log": np.log, "Reciprocal": np.reciprocal,
    "Sin": np.sin, "Cos": np.cos, "Tan": np.tan, "Asin": np.arcsin, "Acos": np.arccos,
    "Atan": np.arctan, "Sinh": np.sinh, "Cosh": np.cosh, "Asinh": np.arcsinh,
    "Acosh": np.arccosh, "Atanh": np.arctanh, "Erf": special.erf, "Sign": np.sign,
    "Relu": lambda x: np.maximum(x, 0), "Sigmoid": special.expit, "Tanh": np.tanh,
    "Softplus": lambda x: np.logaddexp(0, x), "Softsign": lambda x: x / (1 + np.abs(x)),
    "HardSwish": lambda x: x * np.clip(x / 6 + 0.5, 0, 1),
}.items():
    _unary(_name, _fn)


@op("Not")
def _not(ctx, x):
    return np.logical_not(x)


@op("BitwiseNot")
def _bitwise_not(ctx, x):
    return np.invert(x)


@op("IsNaN")
def _isnan(ctx, x):
    return np.isnan(x)


@op("IsInf")
def _isinf(ctx, x):
    pos, neg = ctx.attr("detect_positive", 1), ctx.attr("detect_negative", 1)
    return (np.isposinf(x) & bool(pos)) | (np.isneginf(x) & bool(neg))


@op("LeakyRelu")
def _leaky(ctx, x):
    a = ctx.attr("alpha", 0.01)
    return like(x, np.where(x >= 0, x, _f(x) * a))


@op("Elu")
def _elu(ctx, x):
    a = ctx.attr("alpha", 1.0)
    xf = _f(x)
    return like(x, np.where(xf > 0, xf, a * np.expm1(np.minimum(xf, 0))))


@op("Selu")
def _selu(ctx, x):
    a = ctx.attr("alpha", 1.67326319217681884765625)
    g = ctx.attr("gamma", 1.05070102214813232421875)
    xf = _f(x)
    return like(x, g * np.where(xf > 0, xf, a * np.expm1(np.minimum(xf, 0))))


@op("Celu")
def _celu(ctx, x):
    a = ctx.attr("alpha", 1.0)
    xf = _f(x)
    return like(x, np.maximum(xf, 0) + np.minimum(0, a * np.expm1(xf / a)))


@op("HardSigmoid")
def _hsig(ctx, x):
    a, b = ctx.attr("alpha", 0.2), ctx.attr("beta", 0.5)
    return like(x, np.clip(_f(x) * a + b, 0, 1))


@op("ThresholdedRelu")
def _trelu(ctx, x):
    a = ctx.attr("alpha", 1.0)
    return like(x, np.where(x > a, x, 0))


@op("Shrink")
def _shrink(ctx, x):
    bias, lambd = ctx.attr("bias", 0.0), ctx.attr("lambd", 0.5)
    xf = x.astype(np.float64)
    return like(x, np.where(xf < -lambd, xf + bias, np.where(xf > lambd, xf - bias, 0)))


@op("PRelu")
def _prelu(ctx, x, slope):
    return like(x, np.where(x >= 0, x, x * slope))


@op("Clip")
def _clip(ctx, x, lo=None, hi=None):
    if ctx.opset < 11:
        lo, hi = ctx.attr("min"), ctx.attr("max")
    r = x
    if lo is not None:
        r = np.maximum(r, np.asarray(lo, dtype=x.dtype))
    if hi is not None:
        r = np.minimum(r, np.asarray(hi, dtype=x.dtype))
    return like(x, r)


# ---- binary arithmetic ----------------------------------------------------
@op("Add")
def _add(ctx, a, b):
    return like(a, a + b)


@op("Sub")
def _sub(ctx, a, b):
    return like(a, a - b)


@op("Mul")
def _mul(ctx, a, b):
    return like(a, a * b)


@op("Div")
def _div(ctx, a, b):
    if a.dtype.kind in "iu":
        b = np.asarray(b).astype(a.dtype)
        q = np.floor_divide(a, b)
        # integer division truncates towards zero
        fix = (np.remainder(a, b) != 0) & ((a < 0) != (b < 0))
        return like(a, q + fix)
    return like(a, a / b)


@op("Pow")
def _pow(ctx, a, b):
    if a.dtype.kind == "f":
        return like(a, np.power(_f(a), np.asarray(b).astype(_f(a).dtype)))
    return like(a, np.power(a.astype(np.float64), np.asarray(b).astype(np.float64)))


@op("Mod")
def _mod(ctx, a, b):
    if ctx.attr("fmod", 0):
        return like(a, np.fmod(a, b))
    return like(a, np.mod(a, b))


@op("BitShift")
def _bitshift(ctx, a, b):
    if ctx.attr("direction") == "LEFT":
        return like(a, np.left_shift(a, b))
    return like(a, np.right_shift(a, b))


for _name, _fn in {"Equal": np.equal, "Greater": np.greater, "Less": np.less,
                   "GreaterOrEqual": np.greater_equal, "LessOrEqual": np.less_equal,
                   "And": np.logical_and, "Or": np.logical_or, "Xor": np.logical_xor,
                   "BitwiseAnd": np.bitwise_and, "BitwiseOr": np.bitwise_or,
                   "BitwiseXor": np.bitwise_xor}.items():
    op(_name)(lambda ctx, a, b, _fn=_fn: _fn(a, b))


# ---- variadic ---------------------------------------------------------------
def _fold(fn):
    return lambda ctx, *xs: like(xs[0], functools.reduce(fn, xs))


op("Max")(_fold(np.maximum))
op("Min")(_fold(np.minimum))
op("Sum")(_fold(np.add))


@op("Mean")
def _mean(ctx, *xs):
    r = _f(xs[0])
    for x in xs[1:]:
        r = r + x
    return like(xs[0], r / len(xs))


# ---- selection and types ------------------------------------------------------
@op("Where")
def _where(ctx, c, x, y):
    return np.where(c, x, y).astype(np.result_type(x, y), copy=False)


def np_dtype(elem_type):
    return np.dtype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[int(elem_type)])


@op("Cast")
def _cast(ctx, x):
    return x.astype(np_dtype(ctx.attr("to")))


@op("CastLike")
def _castlike(ctx, x, target):
    return x.astype(target.dtype)


@op("Identity")
def _identity(ctx, x):
    return x
