"""Random valid models with the shape arithmetic that exporters write, and the run that converts them.

A graph takes one float input whose extents are fixed in the file ("fixed"), open in the file and fixed
at load with `input_shapes=` ("given"), or open ("open").  Around Relu, Sigmoid, Add, Mul, MatMul, Conv,
BatchNormalization, Transpose and swish-like products it computes extents as exporters do: Shape with
start and end, Gather, Slice (negative steps too), Squeeze, Unsqueeze, Concat (empty vectors too),
Cast of extents, ReduceProd, Range and ConstantOfShape, read by Reshapes (with -1 and 0), Expands and
Slices of the data.  The generator follows every tensor's concrete extents and every extent vector's
value, so the graph runs on an input of the extents it was built for; `generate(seed)` gives the same
graph for the same seed.

    graph = generate(seed)
    outcome = convert_graph(graph)          # in this process
    counts, faults = run(seeds, workers=4)  # each graph in a worker process; a killed worker is counted

A graph counts only once it passes ONNX's full check and evaluates to the extents it was built for.
It is then loaded and converted (`convert(ir, check=False)`), the written model is checked in full,
evaluated against the original on the same input, loaded again and converted once more, which must
fire no rule and apply no clean-up."""
import json
import os
import subprocess
import sys
import threading
import traceback

import numpy as np
import onnx

from conftest import make_model
from random_chain import AS_GIVEN, Chain

KINDS = ("fixed", "given", "open")
I64 = np.int64
F32 = np.float32
INT64_MAX = np.iinfo(I64).max
INT64_MIN = np.iinfo(I64).min

# the outcomes of a graph, in the order they are looked at (a graph may have several)
INVALID = "invalid"         # the generated graph is not valid: it does not count
KILLED = "killed"           # the process converting it ended by a signal
RAISED = "raised"           # loading or converting it raised
CHECK = "check"             # the written model fails the full check
APART = "apart"             # ... only through ONNX's extent 1 for a reversing Slice of an empty axis
DIFFERS = "differs"         # the converted graph computes other outputs
FURTHER = "further"         # the written model, loaded again, converts further


def slice_indices(dim, start, end, step):
    """The positions a Slice of one axis of extent `dim` takes, as the operator defines them."""
    if dim == 0:
        return []
    if start < 0:
        start += dim
    if end < 0:
        end += dim
    if step > 0:
        start, end = min(max(start, 0), dim), min(max(end, 0), dim)
    else:
        start, end = min(max(start, 0), dim - 1), min(max(end, -1), dim - 1)
    return list(range(start, end, step))


class Tensor:
    """A tensor the generator made: its name, concrete extents, element type and, for integers, value."""

    def __init__(self, name, shape, dtype=F32, value=None):
        self.name, self.shape, self.dtype = name, [int(d) for d in shape], np.dtype(dtype)
        self.value = None if value is None else np.asarray(value, I64)


class Graph:
    """A generated graph: the model, how its input's extents are given, and the input it was built for."""

    def __init__(self, seed, model, kind, input_shapes, tensors):
        self.seed, self.model, self.kind = seed, model, kind
        self.input_shapes = input_shapes            # the concrete extents of every input
        self.tensors = tensors                      # output name -> Tensor (what it evaluates to)

    def feeds(self):
        rng = np.random.default_rng(self.seed)
        return {n: rng.standard_normal(s).astype(F32) for n, s in self.input_shapes.items()}

    def load_shapes(self):
        """What `GraphIR` is given as `input_shapes`."""
        return dict(self.input_shapes) if self.kind == "given" else None


class Builder:
    """The state of one graph being built: the chain of nodes, the data tensors and the extent vectors."""

    def __init__(self, rng, opset):
        self.c = Chain(rng, opset, consts=AS_GIVEN)
        self.rng, self.opset = rng, opset
        self.data, self.vecs = [], []

    def coin(self, p=0.5):
        return self.rng.random() < p

    def pick(self, seq):
        return seq[int(self.rng.integers(len(seq)))]

    def const(self, value, dtype=I64):
        value = np.asarray(value, dtype)
        return Tensor(self.c.const(value), value.shape, dtype, value if value.dtype.kind in "iu" else None)

    def op(self, op_type, ins, **attrs):
        return self.c.op(op_type, [i.name if isinstance(i, Tensor) else i for i in ins], **attrs)

    def vec(self, name, value):
        t = Tensor(name, np.shape(value), I64, value)
        self.vecs.append(t)
        return t

    def datum(self, name, shape, dtype=F32):
        t = Tensor(name, shape, dtype)
        self.data.append(t)
        return t

    def axes(self, axes):
        """Axes of Squeeze and Unsqueeze: an input from opset 13 on."""
        return self.const(axes)

    # ---- the shape arithmetic ----------------------------------------------------------------------

    def shape_of(self, x):
        r = len(x.shape)
        if self.opset < 15 or self.coin(0.4):
            return self.vec(self.op("Shape", [x]), np.array(x.shape, I64))
        start = int(self.rng.integers(-r - 1, r + 1))
        attrs = {"start": start}
        end = r
        if self.coin(0.7):
            end = int(self.rng.integers(-r - 1, r + 2))
            attrs["end"] = end
        s, e = (v + r if v < 0 else v for v in (start, end))
        s, e = min(max(s, 0), r), min(max(e, 0), r)
        return self.vec(self.op("Shape", [x], **attrs), np.array(x.shape[s:e], I64).reshape(-1))

    def vector(self, v, length=None):
        """An extent vector: one of those made (1-D), or the shape of a data tensor."""
        vs = [t for t in self.vecs if t.value.ndim == 1 and (length is None or t.value.size == length)]
        if vs and self.coin(0.6):
            return self.pick(vs)
        return self.shape_of(self.pick(self.data))

    def scalar_of(self, x, axis):
        """Extent `axis` of x as a 0-d value, as exporters write it: Gather(Shape(x), axis)."""
        s = self.vec(self.op("Shape", [x]), np.array(x.shape, I64))
        k = axis - len(x.shape) if self.coin(0.3) else axis
        return self.vec(self.op("Gather", [s, self.const(k)], axis=0), np.array(x.shape[axis], I64))

    def one_of(self, x, axis):
        """Extent `axis` of x as a vector of one element: Unsqueeze(Gather(...)), Gather with a list, or a
        Slice of the shape."""
        how = self.rng.integers(5)
        if how == 0:
            g = self.scalar_of(x, axis)
            return self.vec(self.op("Unsqueeze", [g, self.axes([0])]), g.value.reshape(1))
        s = self.vec(self.op("Shape", [x]), np.array(x.shape, I64))
        if how == 1:
            return self.vec(self.op("Gather", [s, self.const([axis])], axis=0), s.value[[axis]])
        one = self.vec(self.op("Slice", [s, self.const([axis]), self.const([axis + 1])]), s.value[axis:axis + 1])
        if how == 2:
            return one
        # made a scalar and a vector again: Squeeze or a Reshape to [], then Unsqueeze
        if how == 3:
            g = self.vec(self.op("Squeeze", [one, self.axes([0])]), one.value.reshape(()))
        else:
            g = self.vec(self.op("Reshape", [one, self.const(np.zeros([0], I64))]), one.value.reshape(()))
        return self.vec(self.op("Unsqueeze", [g, self.axes([0])]), g.value.reshape(1))

    def g_gather(self):
        v = self.vector(None)
        if v.value.size == 0:
            return None
        k = int(self.rng.integers(-v.value.size, v.value.size))
        if self.coin():
            g = self.vec(self.op("Gather", [v, self.const(k)], axis=0), v.value[k])
            if self.coin():
                return self.vec(self.op("Unsqueeze", [g, self.axes([0])]), g.value.reshape(1))
            return g
        return self.vec(self.op("Gather", [v, self.const([k])], axis=0), v.value[[k]])

    def g_slice_vector(self):
        v = self.vector(None)
        n = v.value.size
        step = self.pick([1, 1, -1, 2, -2])
        bounds = [INT64_MAX, INT64_MIN, -n - 2, n + 2] + list(range(-n, n + 1))
        start, end = int(self.pick(bounds)), int(self.pick(bounds))
        idx = slice_indices(n, start, end, step)
        ins = [v, self.const([start]), self.const([end]), self.const([0])]
        if step != 1 or self.coin():
            ins.append(self.const([step]))
        return self.vec(self.op("Slice", ins), v.value[idx] if idx else np.zeros([0], I64))

    def g_squeeze(self):
        ones = [t for t in self.vecs if t.value.ndim == 1 and t.value.size == 1]
        if not ones:
            return None
        v = self.pick(ones)
        ins = [v, self.axes([0])] if self.coin(0.7) else [v]
        return self.vec(self.op("Squeeze", ins), v.value.reshape(()))

    def g_unsqueeze_scalar(self):
        scalars = [t for t in self.vecs if t.value.ndim == 0]
        if not scalars:
            return None
        g = self.pick(scalars)
        return self.vec(self.op("Unsqueeze", [g, self.axes([0])]), g.value.reshape(1))

    def g_divide_extents(self):
        """An integer division of extents (the size of a head from a width), exact or floored."""
        v = self.vector(None)
        k = int(self.rng.integers(1, 4))
        return self.vec(self.op("Div", [v, self.const(k)]), np.sign(v.value) * (np.abs(v.value) // k))   # toward 0

    def g_concat_vectors(self):
        parts = [self.vector(None) for _ in range(int(self.rng.integers(1, 4)))]
        if self.coin(0.4):
            parts.insert(int(self.rng.integers(len(parts) + 1)), self.const(np.zeros([0], I64)))
        return self.vec(self.op("Concat", parts, axis=0), np.concatenate([p.value for p in parts]))

    def g_cast_extents(self):
        """Extents through float and back, as exporters write divisions of them."""
        v = self.vector(None)
        f = self.op("Cast", [v], to=onnx.TensorProto.FLOAT)
        if self.coin():
            f = self.op("Mul", [f, self.const([2.0], F32)])
            f = self.op("Div", [f, self.const([2.0], F32)])
        if self.coin(0.3):
            f = self.op("Floor", [f])
        return self.vec(self.op("Cast", [f], to=onnx.TensorProto.INT64), v.value.copy())

    def g_arith(self):
        v = self.vector(None)
        k = int(self.rng.integers(1, 4))
        if self.coin():
            return self.vec(self.op("Mul", [v, self.const(k)]), v.value * k)
        return self.vec(self.op("Add", [v, self.const([k])]), v.value + k)

    def g_reduce_prod(self):
        v = self.vector(None)
        keep = self.coin()
        p = np.array(np.prod(v.value, dtype=I64), I64)
        return self.vec(self.op("ReduceProd", [v], keepdims=int(keep)), p.reshape(1) if keep else p)

    # ---- what reads extents ------------------------------------------------------------------------

    def target(self, x, shape):
        """A vector holding `shape` for a Reshape of x: constants, extents of x (a 0 where it copies x's
        extent at the same position, computed pieces from x's Shape otherwise) and at most one -1.  None
        where an extent 0 is not one of x at the same position (a 0 of a target copies)."""
        if any(d == 0 and (k >= len(x.shape) or x.shape[k] != 0) for k, d in enumerate(shape)):
            return None
        free = None
        if shape and all(d > 0 for d in shape) and self.coin(0.6):
            free = int(self.rng.integers(len(shape)))
        pieces, consts = [], []

        def flush():
            if consts:
                pieces.append(self.const(list(consts)))
                consts.clear()

        for k, d in enumerate(shape):
            if k == free:
                consts.append(-1)
            elif k < len(x.shape) and x.shape[k] == d and self.coin(0.3):
                consts.append(0)
            elif d in x.shape and self.coin(0.6):
                flush()
                pieces.append(self.one_of(x, x.shape.index(d)))
            else:
                consts.append(d)
        flush()
        if len(pieces) == 1:
            return pieces[0]
        value = np.concatenate([p.value.reshape(-1) for p in pieces])
        return self.vec(self.op("Concat", pieces, axis=0), value)

    def g_reshape(self):
        x = self.pick(self.data)
        s = x.shape
        options = [[int(np.prod(s[:k], dtype=I64)), int(np.prod(s[k:], dtype=I64))] for k in range(len(s) + 1)]
        if len(s) >= 2:
            k = int(self.rng.integers(len(s) - 1))
            options.append(s[:k] + [s[k] * s[k + 1]] + s[k + 2:])
        for k, d in enumerate(s):
            for f in (2, 3):
                if d % f == 0 and d > 0:
                    options.append(s[:k] + [f, d // f] + s[k + 1:])
        options.append([1] + s)
        options = [o for o in options if 1 <= len(o) <= 5]
        shape = self.pick(options)
        t = self.target(x, shape)
        if t is None:
            return None
        return self.datum(self.op("Reshape", [x, t]), shape)

    def g_expand(self):
        x = self.pick(self.data)
        if self.coin(0.2):
            # an Expand to an empty target, computed as torch writes it: the identity
            e = self.vec(self.op("Concat", [self.const(np.zeros([0], I64))], axis=0), np.zeros([0], I64))
            return self.datum(self.op("Expand", [x, e]), x.shape)
        lead = [int(self.rng.integers(1, 4))] if self.coin(0.3) and len(x.shape) < 4 else []
        shape = lead + [int(self.rng.integers(2, 4)) if d == 1 and self.coin() else d for d in x.shape]
        target = [1 if d == shape[len(lead) + k] and self.coin(0.3) else shape[len(lead) + k]
                  for k, d in enumerate(x.shape)]
        t = self.target_plain(x, lead + target)
        return self.datum(self.op("Expand", [x, t]), shape)

    def target_plain(self, x, values):
        """A vector of these values, with the extents x has computed from its Shape."""
        pieces, consts = [], []
        for d in values:
            if d in x.shape and d != 1 and self.coin(0.5):
                if consts:
                    pieces.append(self.const(list(consts)))
                    consts = []
                pieces.append(self.one_of(x, x.shape.index(d)))
            else:
                consts.append(d)
        if consts or not pieces:
            pieces.append(self.const(np.array(consts, I64).reshape(-1)))
        if len(pieces) == 1:
            return pieces[0]
        return self.vec(self.op("Concat", pieces, axis=0), np.concatenate([p.value for p in pieces]))

    def g_slice_data(self):
        xs = [t for t in self.data if t.shape]
        if not xs:
            return None
        x = self.pick(xs)
        r = len(x.shape)
        a = int(self.rng.integers(r))
        dim = x.shape[a]
        step = self.pick([1, 1, -1, 2, -2])
        if dim and self.coin(0.6):
            # an end computed from an extent: the extent of another axis, or of this one, less some
            k = int(self.rng.integers(r))
            e = self.one_of(x, k)
            if self.coin():
                e = self.vec(self.op("Sub", [e, self.const([1])]), e.value - 1)
            end = int(e.value[0])
        else:
            end = int(self.pick([INT64_MAX, INT64_MIN, -1, dim, dim + 2, -dim - 1]))
            e = self.const([end])
        start = int(self.pick([0, 1, -1, dim - 1, INT64_MAX, INT64_MIN]))
        n = len(slice_indices(dim, start, end, step))
        ins = [x, self.const([start]), e, self.const([a - r if self.coin(0.3) else a])]
        if step != 1 or self.coin():
            ins.append(self.const([step]))
        shape = list(x.shape)
        shape[a] = n
        return self.datum(self.op("Slice", ins), shape)

    def g_constant_of_shape(self):
        vs = [t for t in self.vecs if t.value.ndim == 1 and t.value.size <= 4 and (t.value >= 0).all()
              and np.prod(t.value) <= 512]
        if not vs:
            return None
        v = self.pick(vs)
        value = onnx.helper.make_tensor("value", onnx.TensorProto.FLOAT, [1], [float(self.rng.integers(1, 3))])
        return self.datum(self.op("ConstantOfShape", [v], value=value), v.value.tolist())

    def g_range(self):
        scalars = [t for t in self.vecs if t.value.ndim == 0 and 0 <= t.value <= 64]
        s = self.pick(scalars) if scalars and self.coin(0.7) else None
        if s is None:
            xs = [t for t in self.data if t.shape and max(t.shape) <= 64]
            if not xs:
                return None
            x = self.pick(xs)
            s = self.scalar_of(x, int(self.rng.integers(len(x.shape))))
        n = int(s.value)
        if self.coin():
            r = self.op("Range", [self.const(0), s, self.const(1)])
            values = np.arange(0, n, 1, dtype=I64)
        else:
            r = self.op("Range", [s, self.const(0), self.const(-1)])
            values = np.arange(n, 0, -1, dtype=I64)
        self.vec(r, values)
        return self.datum(self.op("Cast", [r], to=onnx.TensorProto.FLOAT), [values.size])

    # ---- the data around them ----------------------------------------------------------------------

    def g_unary(self):
        x = self.pick(self.data)
        return self.datum(self.op(self.pick(["Relu", "Sigmoid"]), [x]), x.shape)

    def g_binary_const(self):
        x = self.pick(self.data)
        shape = [d if self.coin(0.6) else 1 for d in x.shape]
        shape = shape[int(self.rng.integers(len(shape) + 1)):] if self.coin(0.3) else shape
        c = self.const(self.rng.standard_normal(shape), F32)
        ins = [x, c] if self.coin(0.7) else [c, x]
        return self.datum(self.op(self.pick(["Add", "Mul"]), ins), x.shape)

    def g_binary(self):
        x = self.pick(self.data)
        others = []
        for y in self.data:
            try:
                shape = list(np.broadcast_shapes(tuple(x.shape), tuple(y.shape)))
            except ValueError:
                continue
            if y is not x and np.prod(shape) <= 4096:
                others.append((y, shape))
        if not others:
            return None
        y, shape = self.pick(others)
        return self.datum(self.op(self.pick(["Add", "Mul"]), [x, y]), shape)

    def g_swish(self):
        x = self.pick(self.data)
        if self.coin():
            s = self.op("Sigmoid", [x])
        else:
            k = self.const(np.full([1] if x.shape and self.coin() else [], 1.5), F32)
            s = self.op("Sigmoid", [self.op("Mul", [x, k])])
        return self.datum(self.op("Mul", [x, s]), x.shape)

    def g_matmul(self):
        xs = [t for t in self.data if len(t.shape) >= 2]
        if not xs:
            return None
        x = self.pick(xs)
        k = int(self.rng.integers(1, 6))
        w = self.const(self.rng.standard_normal([x.shape[-1], k]), F32)
        return self.datum(self.op("MatMul", [x, w]), x.shape[:-1] + [k])

    def g_conv(self):
        xs = [t for t in self.data if len(t.shape) == 4 and t.shape[1] > 0]
        if not xs:
            return None
        x = self.pick(xs)
        m = int(self.rng.integers(1, 5))
        kh, kw = int(self.rng.integers(1, 4)), int(self.rng.integers(1, 4))
        pads = [int(self.rng.integers(0, 2)) for _ in range(4)]
        h, w = x.shape[2] + pads[0] + pads[2] - kh + 1, x.shape[3] + pads[1] + pads[3] - kw + 1
        if h < 1 or w < 1:
            return None
        wt = self.const(self.rng.standard_normal([m, x.shape[1], kh, kw]), F32)
        ins = [x, wt] + ([self.const(self.rng.standard_normal([m]), F32)] if self.coin() else [])
        return self.datum(self.op("Conv", ins, pads=pads), [x.shape[0], m, h, w])

    def g_batch_norm(self):
        xs = [t for t in self.data if len(t.shape) >= 2 and t.shape[1] > 0]
        if not xs:
            return None
        x = self.pick(xs)
        c = x.shape[1]
        ins = [x] + [self.const(np.abs(self.rng.standard_normal(c)) + 0.5 if k in (0, 3) else
                                self.rng.standard_normal(c), F32) for k in range(4)]
        return self.datum(self.op("BatchNormalization", ins), x.shape)

    def g_transpose(self):
        xs = [t for t in self.data if len(t.shape) >= 2]
        if not xs:
            return None
        x = self.pick(xs)
        perm = [int(p) for p in self.rng.permutation(len(x.shape))]
        return self.datum(self.op("Transpose", [x], perm=perm), [x.shape[p] for p in perm])

    def g_concat_data(self):
        """Two data tensors joined along an axis (one of them sliced from the other where none fits)."""
        x = self.pick([t for t in self.data if t.shape] or [None])
        if x is None:
            return None
        a = int(self.rng.integers(len(x.shape)))
        fits = [t for t in self.data if t is not x and len(t.shape) == len(x.shape)
                and all(d == e for k, (d, e) in enumerate(zip(t.shape, x.shape)) if k != a)]
        y = self.pick(fits) if fits else x
        shape = list(x.shape)
        shape[a] += y.shape[a]
        return self.datum(self.op("Concat", [x, y], axis=a - len(shape) if self.coin(0.3) else a), shape)

    def g_unsqueeze(self):
        xs = [t for t in self.data if len(t.shape) < 4]
        if not xs:
            return None
        x = self.pick(xs)
        a = int(self.rng.integers(len(x.shape) + 1))
        return self.datum(self.op("Unsqueeze", [x, self.axes([a])]), x.shape[:a] + [1] + x.shape[a:])

    def g_squeeze(self):
        xs = [t for t in self.data if 1 in t.shape and len(t.shape) > 1]
        if not xs:
            return None
        x = self.pick(xs)
        a = x.shape.index(1)
        return self.datum(self.op("Squeeze", [x, self.axes([a])]), x.shape[:a] + x.shape[a + 1:])


SHAPE_STEPS = ("g_gather", "g_slice_vector", "g_squeeze", "g_unsqueeze_scalar", "g_concat_vectors",
               "g_cast_extents", "g_arith", "g_divide_extents", "g_reduce_prod")
READ_STEPS = ("g_reshape", "g_expand", "g_slice_data", "g_constant_of_shape", "g_range")
DATA_STEPS = ("g_unary", "g_binary_const", "g_binary", "g_swish", "g_matmul", "g_conv", "g_batch_norm",
              "g_transpose", "g_concat_data", "g_unsqueeze", "g_squeeze")


def generate(seed):
    """The graph of this seed: its input kind, extents and steps are random choices of the seed."""
    rng = np.random.default_rng(seed)
    kind = KINDS[seed % 3]
    opset = 15 if rng.random() < 0.8 else 13
    b = Builder(rng, opset)
    rank = int(rng.integers(2, 5))
    shape = [int(rng.integers(0, 6)) if rng.random() < 0.05 else int(rng.integers(1, 7)) for _ in range(rank)]
    if kind == "fixed":
        dims = list(shape)
    else:
        dims = [("d%d" % k if rng.random() < 0.7 else "n") if rng.random() < 0.6 else d for k, d in enumerate(shape)]
        if all(isinstance(d, int) for d in dims):
            dims[0] = "batch"
    # inputs of the same named extent hold the same extent
    shape = [shape[dims.index(d)] if isinstance(d, str) else d for d in dims]
    x = b.c.input(dims, F32, base="x")
    b.data.append(Tensor(x, shape))
    given = {x: shape}
    if rng.random() < 0.25:
        # a second input that broadcasts against the first: its last axes, some of them 1
        keep = int(rng.integers(1, rank + 1))
        ydims = [d if rng.random() < 0.7 else 1 for d in dims[rank - keep:]]
        yshape = [shape[rank - keep + k] if d != 1 or dims[rank - keep + k] == 1 else 1 for k, d in enumerate(ydims)]
        y = b.c.input(ydims, F32, base="y")
        b.data.append(Tensor(y, yshape))
        given[y] = yshape
    steps = int(rng.integers(4, 24))
    made = 0
    for _ in range(4 * steps):
        if made >= steps:
            break
        group = b.pick([SHAPE_STEPS, READ_STEPS, READ_STEPS, DATA_STEPS, DATA_STEPS])
        if group is SHAPE_STEPS and not b.vecs and rng.random() < 0.5:
            b.shape_of(b.pick(b.data))
        t = getattr(b, b.pick(group))()
        if t is not None:
            made += 1
    made_data = [t for t in b.data if t.name not in given]
    outs = [made_data[-1]] if made_data else []
    for t in made_data[:-1] + b.vecs:
        if rng.random() < 0.15 and t not in outs:
            outs.append(t)
    if not outs:
        outs = [b.vecs[-1]] if b.vecs else []
    if not outs:
        outs = [b.datum(b.op("Relu", [x]), shape)]
    outputs = [(t.name, [None] * len(t.shape), t.dtype) for t in outs]
    model = make_model(b.c.inputs, b.c.nodes, outputs, b.c.consts, opset)
    return Graph(seed, model, kind, given, {t.name: t for t in outs})


# ---- converting a graph ------------------------------------------------------------------------------

def _reversing_empty_slices(model, ir):
    """A copy of the model whose Slices with a negative step over an axis of extent 0 (as the graph
    object records it) take that axis with step 1 from 0 to 0: the same empty result, which ONNX's
    inference gives right.  None when there is none."""
    from onnx import numpy_helper
    inits = {i.name: i for i in model.graph.initializer}
    copy = None
    for k, n in enumerate(model.graph.node):
        if n.op_type != "Slice" or len(n.input) < 5 or not n.input[4]:
            continue
        shape = ir.get_shape(n.input[0])
        parts = [inits.get(i) for i in n.input[1:5]]
        if shape is None or any(p is None for p in parts):
            continue
        starts, ends, axes, steps = (numpy_helper.to_array(p).copy() for p in parts)
        hit = False
        for j, (a, s) in enumerate(zip(axes.tolist(), steps.tolist())):
            if s < 0 and shape[a % len(shape)] == 0:
                starts[j], ends[j], steps[j] = 0, 0, 1
                hit = True
        if not hit:
            continue
        if copy is None:
            copy = onnx.ModelProto()
            copy.CopyFrom(model)
        node = copy.graph.node[k]
        for pos, arr in zip((1, 2, 4), (starts, ends, steps)):
            name = "%s_forward_%d" % (node.input[pos], k)
            copy.graph.initializer.append(numpy_helper.from_array(arr, name))
            node.input[pos] = name
    return copy


def convert_graph(graph):
    """The outcomes of one graph (a list, empty when all holds) and a line on each."""
    from vexa.api.evaluator import evaluate
    from vexa.api.ir_graph import GraphIR
    from vexa.api.model_check import full_check
    from vexa.tools.convert import convert

    original = graph.model.SerializeToString()
    try:
        full_check(graph.model)
        want = evaluate(GraphIR(onnx.load_from_string(original)), graph.feeds())
        for name, t in graph.tensors.items():
            if list(want[name].shape) != t.shape or (t.value is not None and not np.array_equal(want[name], t.value)):
                raise AssertionError("%s evaluates to %s, built for %s" % (name, list(want[name].shape), t.shape))
    except Exception as e:
        return [INVALID], ["%s: %s" % (type(e).__name__, str(e).splitlines()[0][:300])]
    outcomes, notes = [], []
    try:
        ir = GraphIR(onnx.load_from_string(original), input_shapes=graph.load_shapes())
        convert(ir, check=False)
        written = ir.to_model()
    except Exception as e:
        return [RAISED], ["%s: %s" % (type(e).__name__, traceback.format_exc().strip().splitlines()[-1][:300])]
    try:
        full_check(written)
    except Exception as e:
        forward = _reversing_empty_slices(written, ir)
        apart = False
        if forward is not None:
            try:
                full_check(forward)
                apart = True
            except Exception:
                pass
        outcomes.append(APART if apart else CHECK)
        notes.append("full check: %s" % str(e).splitlines()[0][:300])
    try:
        # the float32 tolerances of the conversion tool's numeric check: the products and
        # convolutions here sum at most 54 terms, whose reordering moves a sum far less
        got = evaluate(ir, graph.feeds())
        for name in want:
            a, b = want[name], got[name]
            if a.shape != b.shape or a.dtype != b.dtype or not np.allclose(a, b, rtol=1e-3, atol=1e-4):
                outcomes.append(DIFFERS)
                notes.append("%s: %s %s, converted %s %s" % (name, a.dtype, list(a.shape), b.dtype, list(b.shape)))
                break
    except Exception as e:
        outcomes.append(DIFFERS)
        notes.append("evaluating the converted graph: %s: %s" % (type(e).__name__, str(e)[:200]))
    try:
        again = convert(GraphIR(onnx.load_from_string(written.SerializeToString())), check=False)[1]
        if again.total or again.cleanups.total:
            outcomes.append(FURTHER)
            kinds = [k for k, n in again.cleanups.counts.items() if n]
            notes.append("again: rules %s, clean-ups %s" % (sorted(again.fired), kinds))
    except Exception as e:
        outcomes.append(RAISED)
        notes.append("loading the written model again: %s: %s" % (type(e).__name__, str(e)[:200]))
    return outcomes, notes


def _worker():
    """Read seeds, one a line, and answer each with a line `start <seed>` before and `done <json>` after."""
    for line in sys.stdin:
        seed = int(line)
        print("start %d" % seed, flush=True)
        outcomes, notes = convert_graph(generate(seed))
        print("done %s" % json.dumps({"seed": seed, "outcomes": outcomes, "notes": notes}), flush=True)


def run(seeds, workers=4):
    """Every seed's graph converted in worker processes (at most `workers` at once).  Returns the counts
    of graphs per outcome ("graphs": those that count, "ok": those with no outcome) and the list of
    (seed, outcomes, notes) of the graphs with an outcome other than INVALID."""
    seeds = list(seeds)
    shares = [seeds[k::workers] for k in range(workers)]
    results, lock = [], threading.Lock()
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p] + [here])

    def serve(share):
        while share:
            proc = subprocess.Popen([sys.executable, "-c", "import shape_graphs; shape_graphs._worker()"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    env=env, text=True)
            proc.stdin.write("".join("%d\n" % s for s in share))
            proc.stdin.close()
            started, finished = None, set()
            for line in proc.stdout:
                if line.startswith("start "):
                    started = int(line.split()[1])
                elif line.startswith("done "):
                    r = json.loads(line[5:])
                    finished.add(r["seed"])
                    with lock:
                        results.append((r["seed"], r["outcomes"], r["notes"]))
            code = proc.wait()
            share = [s for s in share if s not in finished]
            if share and started in share:
                with lock:
                    results.append((started, [KILLED], ["ended with status %d" % code]))
                share.remove(started)
            elif share:
                raise RuntimeError("a worker ended with status %d before it took a graph" % code)

    threads = [threading.Thread(target=serve, args=(s,)) for s in shares if s]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts = {k: 0 for k in ("graphs", "ok", KILLED, RAISED, CHECK, APART, DIFFERS, FURTHER, INVALID)}
    faults = []
    for seed, outcomes, notes in sorted(results):
        if INVALID in outcomes:
            counts[INVALID] += 1
            continue
        counts["graphs"] += 1
        if not outcomes:
            counts["ok"] += 1
        for o in set(outcomes):
            counts[o] += 1
        if outcomes:
            faults.append((seed, outcomes, notes))
    return counts, faults
