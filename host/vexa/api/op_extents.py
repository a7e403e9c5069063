"""The output extents and element types of common standard operators, computed by the host
from its inputs' complete extents, exactly as ONNX's shape inference gives them.

Shape inference walks the graph in order and learns most tensors here, without building a
model for ONNX's inference: element-wise operators (unary, broadcasting, Where), MatMul and
Gemm, the reductions, Softmax, Concat, Gather, Slice, Squeeze, Unsqueeze, Expand, Pad,
Flatten, Cast, Dropout, ScatterND, the global poolings and ConstantOfShape.  Only the plain
case is computed: every input named has complete extents and an element type, the
attributes are those of the graph's opset, and the operand values the extents depend on
(axes, starts, pads, a target shape) are known.  For anything else, also for every node
that ONNX's inference would refuse (axes out of range, extents that do not broadcast,
ranks that do not fit), `extents` gives None and ONNX's inference decides, so what the host
learns here is what that inference would have learnt.
"""
import numpy as np
import onnx

_INT, _INTS, _TENSOR = onnx.AttributeProto.INT, onnx.AttributeProto.INTS, onnx.AttributeProto.TENSOR
_BOOL = np.dtype(bool)
_INT64 = np.dtype(np.int64)
_FLOAT = np.dtype(np.float32)
_TO_NP = onnx.mapping.TENSOR_TYPE_TO_NP_TYPE


def _attrs(node):
    """The node's attributes by name, or None when one repeats."""
    out = {}
    for a in node.attribute:
        if a.name in out:
            return None
        out[a.name] = a
    return out


def _int_attr(attrs, name, default):
    a = attrs.get(name)
    if a is None:
        return default
    return int(a.i) if a.type == _INT else None


def _ints_attr(attrs, name):
    a = attrs.get(name)
    if a is None:
        return None
    return [int(v) for v in a.ints] if a.type == _INTS else False


def _int_values(v, kinds=(np.int64,)):
    """The integers of a 1-D value of one of these element types, else None."""
    if not isinstance(v, np.ndarray) or v.ndim != 1 or not any(v.dtype == k for k in kinds):
        return None
    return [int(x) for x in v.tolist()]


def _broadcast(shapes):
    """The multidirectional broadcast of complete extents, or None where they do not broadcast."""
    rank = max(len(s) for s in shapes)
    out = []
    for i in range(rank):
        d = 1
        for s in shapes:
            k = i - rank + len(s)
            if k < 0:
                continue
            e = s[k]
            if e != 1:
                if d != 1 and d != e:
                    return None
                d = e
        out.append(d)
    return out


# Element-wise operators of one input: the output has the input's extents and element type.
UNARY = frozenset((
    "Abs", "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "Ceil", "Cos", "Cosh", "Erf", "Exp",
    "Floor", "Log", "Neg", "Reciprocal", "Round", "Sign", "Sin", "Sinh", "Sqrt", "Tan", "Tanh",
    "Relu", "Sigmoid", "Softplus", "Softsign", "Elu", "Selu", "Celu", "LeakyRelu", "HardSigmoid",
    "HardSwish", "ThresholdedRelu", "Shrink", "Not"))
# Output 0: input 0's extents and element type.
_SAME = UNARY | {"Identity", "Mish", "Clip", "ScatterND", "ScatterElements"}
# The same, along an axis that must be in range.
AXIS_SAME = frozenset(("Softmax", "LogSoftmax", "Hardmax"))
# Broadcasting operators: the output's element type is input 0's, the inputs' must agree.
BROADCAST_SAME = frozenset(("Add", "Sub", "Mul", "Div", "Mod", "Max", "Min", "Sum", "Mean", "And", "Or",
                            "Xor", "BitShift"))
# Broadcasting comparisons: a bool output.
COMPARE = frozenset(("Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual"))
# The reduction operator types: this list is the graph object's `REDUCE_OPS`, which the rules read.
REDUCE_OPS = [
    "ReduceMean", "ReduceMax", "ReduceMin", "ReduceSum", "ReduceProd",
    "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare",
]
_REDUCE = frozenset(REDUCE_OPS)


def extents(ir, node, shapes, dtypes, value_of):
    """[(extents, element type)] per output of the node (None for an output it does not give),
    or None: see the module's docstring.  `shapes`, `dtypes`: the inputs' complete extents and
    element types (None for an input not named); `value_of(name)`: a known value or None."""
    op = node.op_type
    attrs = _attrs(node)
    if attrs is None:
        return None
    f = _BY_TYPE.get(op)
    if f is not None:
        return f(ir, node, attrs, shapes, dtypes, value_of)
    if not shapes or shapes[0] is None:
        return None
    if op in _SAME:
        if op in ("ScatterND", "ScatterElements") and len(shapes) != 3:
            return None
        return [(list(shapes[0]), dtypes[0])]
    if op in AXIS_SAME:
        rank = len(shapes[0])
        axis = _int_attr(attrs, "axis", -1 if ir.opset >= 13 else 1)
        if axis is None or not -rank <= axis < rank:
            return None
        return [(list(shapes[0]), dtypes[0])]
    if op in BROADCAST_SAME or op in COMPARE:
        if any(s is None for s in shapes) or (op not in ("Max", "Min", "Sum", "Mean") and len(shapes) != 2):
            return None
        if any(d != dtypes[0] for d in dtypes):
            return None
        out = _broadcast(shapes)
        if out is None:
            return None
        return [(out, _BOOL if op in COMPARE else dtypes[0])]
    if op in _REDUCE:
        return _reduce(ir, node, attrs, shapes, dtypes, value_of)
    return None


def _pow(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) != 2 or None in shapes:
        return None
    out = _broadcast(shapes)
    return None if out is None else [(out, dtypes[0])]


def _where(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) != 3 or None in shapes or dtypes[1] != dtypes[2]:
        return None
    out = _broadcast(shapes)
    return None if out is None else [(out, dtypes[1])]


def _matmul(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) != 2 or None in shapes or dtypes[0] != dtypes[1]:
        return None
    a, b = shapes
    if not a or not b:
        return None
    left = [1] + list(a) if len(a) == 1 else list(a)
    right = list(b) + [1] if len(b) == 1 else list(b)
    if left[-1] != right[-2]:
        return None
    batch = _broadcast([left[:-2], right[:-2]])
    if batch is None:
        return None
    out = batch + ([left[-2]] if len(a) != 1 else []) + ([right[-1]] if len(b) != 1 else [])
    return [(out, dtypes[0])]


def _gemm(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) < 2 or shapes[0] is None or shapes[1] is None:
        return None
    a, b = shapes[0], shapes[1]
    ta, tb = _int_attr(attrs, "transA", 0), _int_attr(attrs, "transB", 0)
    if len(a) != 2 or len(b) != 2 or ta is None or tb is None:
        return None
    return [([a[1] if ta else a[0], b[0] if tb else b[1]], dtypes[0])]


def _reduce(ir, node, attrs, shapes, dtypes, value_of):
    op = node.op_type
    from_input = ir.opset >= (13 if op == "ReduceSum" else 18)
    names = node.input[:]
    keep = _int_attr(attrs, "keepdims", 1)
    noop = _int_attr(attrs, "noop_with_empty_axes", 0)
    if keep is None or noop is None:
        return None
    if from_input:
        if "axes" in attrs or len(names) > 2:
            return None
        if len(names) == 2 and names[1]:
            axes = _int_values(value_of(names[1]))
            if axes is None:
                return None
        else:
            axes = []
    else:
        if len(names) != 1:
            return None
        axes = _ints_attr(attrs, "axes")
        if axes is False:
            return None
        axes = axes or []
    s = shapes[0]
    if noop and not axes:
        return [(list(s), dtypes[0])]
    rank = len(s)
    if any(not -rank <= a < rank for a in axes):
        return None
    axes = {a + rank if a < 0 else a for a in axes}
    out = []
    for i, d in enumerate(s):
        if axes and i not in axes:
            out.append(d)
        elif keep == 1:
            out.append(1)
    return [(out, dtypes[0])]


def _argminmax(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) != 1 or shapes[0] is None:
        return None
    s = shapes[0]
    rank = len(s)
    axis, keep = _int_attr(attrs, "axis", 0), _int_attr(attrs, "keepdims", 1)
    if axis is None or keep is None or not -rank <= axis < rank:
        return None
    axis += rank if axis < 0 else 0
    out = [(1 if i == axis else d) for i, d in enumerate(s) if i != axis or keep == 1]
    return [(out, _INT64)]


def _concat(ir, node, attrs, shapes, dtypes, value_of):
    if not shapes or None in shapes or any(d != dtypes[0] for d in dtypes):
        return None
    axis = _int_attr(attrs, "axis", None)
    rank = len(shapes[0])
    if axis is None or not -rank <= axis < rank or any(len(s) != rank for s in shapes):
        return None
    axis += rank if axis < 0 else 0
    out = list(shapes[0])
    for s in shapes[1:]:
        for j in range(rank):
            if j != axis and s[j] != out[j]:
                return None
    out[axis] = sum(s[axis] for s in shapes)
    if out[axis] >= 1 << 31:
        return None
    return [(out, dtypes[0])]


def _gather(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) != 2 or None in shapes:
        return None
    data, idx = shapes
    r = len(data)
    axis = _int_attr(attrs, "axis", 0)
    if r < 1 or axis is None or not -r <= axis < r:
        return None
    axis += r if axis < 0 else 0
    return [(list(data[:axis]) + list(idx) + list(data[axis + 1:]), dtypes[0])]


def _unsqueeze(ir, node, attrs, shapes, dtypes, value_of):
    names = node.input[:]
    if ir.opset >= 13:
        if "axes" in attrs or len(names) != 2 or not names[1]:
            return None
        axes = _int_values(value_of(names[1]))
    else:
        if len(names) != 1:
            return None
        axes = _ints_attr(attrs, "axes")
    if not axes or shapes[0] is None:
        return None
    s = shapes[0]
    rank = len(s) + len(axes)
    if any(not -rank <= a < rank for a in axes):
        return None
    axes = [a + rank if a < 0 else a for a in axes]
    if len(set(axes)) != len(axes):
        return None
    rest = iter(s)
    return [([1 if i in axes else next(rest) for i in range(rank)], dtypes[0])]


def _squeeze(ir, node, attrs, shapes, dtypes, value_of):
    names = node.input[:]
    if ir.opset >= 13:
        if "axes" in attrs or len(names) > 2:
            return None
        given = len(names) == 2 and bool(names[1])
        axes = _int_values(value_of(names[1])) if given else []
        if axes is None:
            return None
    else:
        if len(names) != 1:
            return None
        axes = _ints_attr(attrs, "axes")
        if axes is False:
            return None
        given = axes is not None
        axes = axes or []
    if shapes[0] is None:
        return None
    s = shapes[0]
    rank = len(s)
    if any(not -rank <= a < rank for a in axes):
        return None
    axes = {a + rank if a < 0 else a for a in axes}
    out = []
    for i, d in enumerate(s):
        if (not given and d == 1) or i in axes:
            if d != 1:
                return None
        else:
            out.append(d)
    return [(out, dtypes[0])]


def _slice(ir, node, attrs, shapes, dtypes, value_of):
    names = node.input[:]
    if ir.opset < 10 or attrs or not 3 <= len(names) <= 5 or not names[1] or not names[2]:
        return None
    if shapes[0] is None:
        return None
    vals = []
    for k in range(1, 5):
        if k < len(names) and names[k]:
            v = _int_values(value_of(names[k]), (np.int64, np.int32))
            if v is None:
                return None
            vals.append(v)
        else:
            vals.append(None)
    starts, ends, axes, steps = vals
    s = shapes[0]
    rank = len(s)
    if len(starts) != len(ends):
        return None
    if axes is None:
        axes = list(range(len(starts)))
    if steps is None:
        steps = [1] * len(starts)
    if len(axes) != len(starts) or len(steps) != len(axes):
        return None
    if any(not -rank <= a < rank for a in axes):
        return None
    axes = [a + rank if a < 0 else a for a in axes]
    if len(set(axes)) != len(axes):
        return None
    out = list(s)
    for a, start, end, step in zip(axes, starts, ends, steps):
        if step == 0:
            return None
        d = s[a]
        if start < 0:
            start += d
        start = min(max(start, 0), d - 1) if step < 0 else min(max(start, 0), d)
        if end < 0:
            end += d
        end = min(max(end, -1), d - 1) if step < 0 else min(max(end, 0), d)
        out[a] = max(-((start - end) // step), 0)
    return [(out, dtypes[0])]


def _expand(ir, node, attrs, shapes, dtypes, value_of):
    names = node.input[:]
    if len(names) != 2 or None in shapes or len(shapes[1]) != 1:
        return None
    target = _int_values(value_of(names[1]))
    if target is None or any(d < 0 for d in target):
        return None
    out = _broadcast([shapes[0], target])
    return None if out is None else [(out, dtypes[0])]


def _pad(ir, node, attrs, shapes, dtypes, value_of):
    names = node.input[:]
    if not 11 <= ir.opset <= 17 or len(names) < 2 or len(names) > 3 or not names[1] or shapes[0] is None:
        return None
    if "pads" in attrs:
        return None
    pads = _int_values(value_of(names[1]))
    s = shapes[0]
    rank = len(s)
    if pads is None or len(pads) != 2 * rank:
        return None
    out = [d + pads[i] + pads[i + rank] for i, d in enumerate(s)]
    if any(d < 0 for d in out):
        return None
    return [(out, dtypes[0])]


def _flatten(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) != 1 or shapes[0] is None:
        return None
    s = shapes[0]
    rank = len(s)
    axis = _int_attr(attrs, "axis", 1)
    if axis is None:
        return None
    axis += rank if axis < 0 else 0
    if not 0 <= axis <= rank:
        return None
    return [([int(np.prod(s[:axis], dtype=np.int64)), int(np.prod(s[axis:], dtype=np.int64))], dtypes[0])]


def _global_pool(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) != 1 or shapes[0] is None or len(shapes[0]) < 2:
        return None
    s = shapes[0]
    return [(list(s[:2]) + [1] * (len(s) - 2), dtypes[0])]


def _cast(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) != 1 or shapes[0] is None:
        return None
    to = _int_attr(attrs, "to", None)
    try:
        dtype = np.dtype(_TO_NP[to])
    except (KeyError, TypeError):
        return None
    return [(list(shapes[0]), dtype)]


def _cast_like(ir, node, attrs, shapes, dtypes, value_of):
    if len(shapes) != 2 or None in shapes:
        return None
    return [(list(shapes[0]), dtypes[1])]


def _dropout(ir, node, attrs, shapes, dtypes, value_of):
    if ir.opset < 12 or not 1 <= len(shapes) <= 3 or shapes[0] is None:
        return None
    if any(s is not None and len(s) != 0 for s in shapes[1:]):
        return None     # ratio and training_mode are scalars
    out = [(list(shapes[0]), dtypes[0])]
    if len(node.output) > 1:
        out.append((list(shapes[0]), _BOOL))
    return out


def _constant_of_shape(ir, node, attrs, shapes, dtypes, value_of):
    names = node.input[:]
    if len(names) != 1 or shapes[0] is None:
        return None
    target = _int_values(value_of(names[0]))
    if target is None or any(d < 0 for d in target):
        return None
    a = attrs.get("value")
    if a is None:
        dtype = _FLOAT
    elif a.type != _TENSOR:
        return None
    else:
        try:
            dtype = np.dtype(_TO_NP[a.t.data_type])
        except KeyError:
            return None
    return [(target, dtype)]


_BY_TYPE = {
    "Pow": _pow, "Where": _where, "MatMul": _matmul, "Gemm": _gemm, "ArgMax": _argminmax,
    "ArgMin": _argminmax, "Concat": _concat, "Gather": _gather, "Unsqueeze": _unsqueeze,
    "Squeeze": _squeeze, "Slice": _slice, "Expand": _expand, "Pad": _pad, "Flatten": _flatten,
    "GlobalAveragePool": _global_pool, "GlobalMaxPool": _global_pool, "Cast": _cast,
    "CastLike": _cast_like, "Dropout": _dropout, "ConstantOfShape": _constant_of_shape,
}
