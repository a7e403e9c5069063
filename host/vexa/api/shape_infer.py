"""Shape and element-type inference for the graph object.

Standard operators go through ONNX's shape inference (with data propagation,
so Shape -> Gather -> Concat -> Reshape chains resolve); the extended types
go through the extended-operator registry.  With FIXED_POINT the host first
computes itself, in the same graph-order walk as the values, the extents and
element types of the common operators whose inputs' extents are complete
(`op_extents`, as ONNX's inference gives them), so ONNX's inference runs only
for what is left (open dimensions, rarer operators).  Only tensors without a recorded
shape are filled in; nothing recorded is overwritten.  A tensor whose
dimensions are only partly known (an open batch, a named dimension) gets its
dimensions in `ir.open_shapes` and no recorded shape; it counts as inferred.

Values: the host computes with its evaluator the outputs of every value
operator (`is_value_op`: a standard, deterministic type the evaluator has,
holding no subgraph) whose inputs are known values (constants of at most
VALUE_LIMIT elements, values computed before), and of every Shape and Size
whose input's shape is known; each value of at most VALUE_LIMIT elements is
kept in `ir.shape_values` (read them with `value_of`) and handed to ONNX's
inference as a constant.  A value never depends on a graph input's data,
only on shapes.  ONNX's inference and the values alternate until neither
learns anything more (FIXED_POINT): a Shape of a tensor whose shape a sweep
learnt gets its value in that sweep, and the readers of what a sweep learnt
(its value walks included) join the next one, so with every graph input fixed
every tensor gets its shape.  What ONNX's inference is handed never makes it
fault the process (`_InferenceModel`), and a run it rejects costs only the
nodes that raise.  The graph is never changed: folding values into constants is the
conversion's clean-up.  After an answer (`infer(ir, nodes)`) the touched
nodes' values are computed afresh, the values computed from one that
changed are dropped and computed again, and what was learnt goes on to the
readers as far as they learn something; `set_shape` and `set_const` drop
the values computed from the tensor they change (`forget_values`), and an
inference over the whole graph computes every value afresh.
"""
import heapq

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

from vexa.api import op_extents
from vexa.api.tensor_dims import format_dims, is_complete, type_dims

# Whether inference runs to its fixed point (read at every call): ONNX's
# inference and the host's value arithmetic alternate until neither learns
# anything more, and every standard, deterministic operator the evaluator has
# is a value operator.  False gives the earlier single alternation over the
# shape arithmetic only (`_VALUE_OPS`), which benchmarks measure against.
FIXED_POINT = True

# The largest value, in elements, that the host computes and keeps for a
# tensor (`ir.shape_values`), and the largest constant it reads as a known
# value.  Shapes, axes, pads, index lists and the masks of a fixed sequence
# are far smaller; a value is kept for the life of the graph object, copied
# into each inference model and may be folded into a constant by the
# conversion, so each one holds at most 32 KiB (8-byte elements) and all of
# them together stay small beside the weights a model file holds (the
# conversion tool must stay within 3x the file).  The evaluator is only
# called where the output's size is known not to pass the cap, so a
# ConstantOfShape or Expand to a large shape is never even allocated.
VALUE_LIMIT = 4096

# Constants and values go into the inference model with their values:
# integers up to VALUE_LIMIT elements (shapes, axes, pads, indices) and small
# float ones (Resize scales, Range bounds); the others (weights, float
# masks) only as typed inputs, which keeps the inference model small.
_VALUE_LIMIT = VALUE_LIMIT
_FLOAT_VALUE_LIMIT = 16


def _value_needed(arr):
    if arr.dtype.kind in "iub":
        return arr.size <= _VALUE_LIMIT
    return arr.size <= _FLOAT_VALUE_LIMIT


_BROADCAST_BINARY = {"BitwiseAnd", "BitwiseOr", "BitwiseXor"}


# The evaluator and the extended-operator registry are imported on first use (the evaluator pulls in
# scipy); the module objects are kept, their functions are looked up at each call.
_modules = {}


def _evaluator():
    mods = _modules.get("evaluator")
    if mods is None:
        from vexa.api.evaluator import core, nn
        mods = _modules["evaluator"] = (core, nn)
    return mods


def _registry():
    """The extended-operator registry module, or None when it cannot be imported."""
    mod = _modules.get("registry")
    if mod is None:
        try:
            from vexa.base.extend_op import extend_op as mod
        except ImportError:
            return None
        _modules["registry"] = mod
    return mod


_CONVS = ("Conv", "ConvTranspose")


def _by_geometry(node):
    """Nodes whose output extents this host computes itself, as its evaluator
    does: every Conv and ConvTranspose (ONNX's inference faults on a data
    input whose rank differs from the weight's, a rank it may learn only in
    the same run), and pooling with ceil_mode (the last window must start
    inside the input)."""
    if node.op_type in _CONVS:
        return True
    if node.op_type in _POOLS:
        return any(a.name == "ceil_mode" and a.i == 1 for a in node.attribute)
    return False


def _ints(node, name):
    return next((list(a.ints) for a in node.attribute if a.name == name), None)


def _int(node, name, default):
    return next((int(a.i) for a in node.attribute if a.name == name), default)


def _str(node, name, default):
    return next((a.s.decode("utf-8", "replace") for a in node.attribute if a.name == name), default)


def _per_axis(node, name, n, default):
    """An attribute of one value per spatial axis (the default when absent); None when it does not fit."""
    v = _ints(node, name)
    if v is None:
        return [default] * n
    return v if len(v) == n else None


def check_conv_ranks(ir, node):
    """ValueError when a Conv's or ConvTranspose's data input and weight have known ranks that differ."""
    if node.op_type not in _CONVS or len(node.input) < 2 or not node.input[0] or not node.input[1]:
        return
    x, w = _dims(ir, node.input[0]), _dims(ir, node.input[1])
    if x is not None and w is not None and len(x) != len(w):
        label = repr(node.name) if node.name else "(unnamed, writing %r)" % (node.output[0] if node.output else "")
        raise ValueError("%s node %s: its data input %r has %d dimension(s) %s, its weight %r has %d %s; "
                         "they must have the same rank" % (node.op_type, label, node.input[0], len(x),
                                                           format_dims(x), node.input[1], len(w), format_dims(w)))


def conv_dims(ir, node):
    """The output dimensions of a Conv or ConvTranspose as the evaluator computes them (for a valid
    node what ONNX's inference gives): the batch of the data input, the channels of the weight, one
    extent per spatial axis (None where the input's extent is open).  None when a rank, the weight's
    kernel extents or an attribute's length is not known or does not fit; ValueError when the data
    input and the weight have different ranks."""
    check_conv_ranks(ir, node)
    if len(node.input) < 2 or not node.input[0] or not node.input[1]:
        return None
    x, w = _dims(ir, node.input[0]), _dims(ir, node.input[1])
    if x is None or w is None or len(x) < 2:
        return None
    n = len(x) - 2
    strides = _per_axis(node, "strides", n, 1)
    dil = _per_axis(node, "dilations", n, 1)
    kernel = _ints(node, "kernel_shape")
    kernel = list(w[2:]) if kernel is None else kernel
    if strides is None or dil is None or len(kernel) != n or not all(isinstance(k, int) for k in kernel):
        return None
    if any(v <= 0 for v in strides + dil):
        return None
    eff = [(kernel[i] - 1) * dil[i] + 1 for i in range(n)]
    auto = _str(node, "auto_pad", "NOTSET")
    pads = _ints(node, "pads")
    if pads is not None and len(pads) != 2 * n:
        return None
    if pads is None or auto == "VALID":
        pads = [0] * (2 * n)
    spatial = [d if isinstance(d, int) else None for d in x[2:]]
    if node.op_type == "Conv":
        channels = w[0]
        out = []
        for i, d in enumerate(spatial):
            if d is None:
                out.append(None)
            elif auto in ("SAME_UPPER", "SAME_LOWER"):
                out.append(-(-d // strides[i]))
            else:
                out.append(max((d + pads[i] + pads[n + i] - eff[i]) // strides[i] + 1, 0))
    else:
        group = _int(node, "group", 1)
        c = w[1]
        channels = c * group if isinstance(c, int) else (c if group == 1 else None)
        opad = _per_axis(node, "output_padding", n, 0)
        given = _ints(node, "output_shape")
        if opad is None or (given is not None and len(given) < n):
            return None
        if given is not None:
            out = list(given[len(given) - n:])
        elif auto in ("SAME_UPPER", "SAME_LOWER"):
            out = [None if d is None else d * strides[i] for i, d in enumerate(spatial)]
        else:
            out = [None if d is None else
                   strides[i] * (d - 1) + opad[i] + eff[i] - pads[i] - pads[n + i] for i, d in enumerate(spatial)]
    return [x[0], channels] + out


def _geometry_pass(ir, nodes):
    learnt = False
    for n in nodes:
        if not _by_geometry(n):
            continue
        if n.op_type in _CONVS:
            dims = conv_dims(ir, n)      # raises on ranks that differ
            o = n.output[0] if n.output else ""
            if dims is None or not o or o in ir.shapes or n.input[0] not in ir.dtypes:
                continue
            learnt |= _learn_dims(ir, o, dims)
            if o not in ir.dtypes:
                ir.dtypes[o] = ir.dtypes[n.input[0]]
                learnt = True
            continue
        if all(o in ir.shapes for o in n.output if o):
            continue
        x = ir.shapes.get(n.input[0]) if n.input else None
        if x is None or len(x) < 3 or n.input[0] not in ir.dtypes:
            continue
        core, nn = _evaluator()
        ctx = core.Ctx(ir, n, ir.opset, None, None)
        kernel = ctx.attr("kernel_shape")
        if kernel is None or len(kernel) != len(x) - 2:
            continue
        shape = list(x[:2]) + nn.conv_geometry(ctx, x[2:], list(kernel), True)[2]
        for k, o in enumerate(n.output):
            if o and o not in ir.shapes:
                ir.shapes[o] = list(shape)
                ir.dtypes.setdefault(o, np.dtype(np.int64) if k == 1 else ir.dtypes[n.input[0]])
                learnt = True
    return learnt


_POOLS = ("MaxPool", "AveragePool", "LpPool")


def _inference_safe(node):
    """False for nodes whose attribute values make ONNX's own shape inference
    fault instead of reporting an error (a negative GatherND batch_dims, a
    stride of 0 or less, a Shape whose input is left empty), and
    for the nodes whose extents this host computes itself (as `_by_geometry`)."""
    op = node.op_type
    if op in _CONVS:
        return False
    if op == "Shape" and (not node.input or not node.input[0]):
        return False
    attrs = node.attribute
    if not attrs:
        return True
    gather_nd = op == "GatherND"
    for a in attrs[:]:
        name = a.name
        if name == "strides":
            if any(v <= 0 for v in a.ints[:]):
                return False
        elif name == "ceil_mode":
            if a.i == 1 and op in _POOLS:
                return False
        elif name == "batch_dims":
            if gather_nd and a.i < 0:
                return False
    return True


_STANDARD = {}   # operator type -> whether ONNX's schemas know it (they do not change while running)


def is_standard(op_type):
    std = _STANDARD.get(op_type)
    if std is None:
        std = _STANDARD[op_type] = bool(onnx.defs.has(op_type))
    return std


def _calls_function(ir, node):
    """Whether the node calls a model-local function (ONNX's inference runs through its body)."""
    find = getattr(ir, "local_function", None)
    return find is not None and find(node) is not None


def _dims(ir, name):
    s = ir.shapes.get(name)
    return s if s is not None else ir.open_shapes.get(name)


def _vi(ir, name):
    dtype = ir.dtypes.get(name)
    elem = onnx.mapping.NP_TYPE_TO_TENSOR_TYPE.get(np.dtype(dtype), 0) if dtype is not None else 0
    return helper.make_tensor_value_info(name, elem, _dims(ir, name))


def _known(ir, name):
    """The element type and the rank are known (the dimensions may be open)."""
    return name in ir.dtypes and _dims(ir, name) is not None


def _complete(ir, name):
    return name in ir.shapes and name in ir.dtypes


def _learn_dims(ir, name, dims):
    """Record what inference gave for a tensor without a recorded shape; True when it is new."""
    if dims is None or name in ir.shapes:
        return False
    if is_complete(dims):
        ir.shapes[name] = dims
        ir.open_shapes.pop(name, None)
        return True
    if ir.open_shapes.get(name) != dims:
        ir.open_shapes[name] = dims
        return True
    return False


# The shape arithmetic that exporters write in front of a Reshape, Expand or
# Slice (Shape -> Gather -> Unsqueeze -> Concat, with Div and Cast between):
# the host computes these values itself where the inputs' shapes or values are
# known, and hands them to ONNX's inference as constants.
_VALUE_OPS = {"Shape", "Size", "Gather", "Unsqueeze", "Squeeze", "Concat", "Slice", "Cast", "Identity",
              "Reshape", "Add", "Sub", "Mul", "Div", "Mod", "Neg", "Abs", "Floor", "Ceil", "Min", "Max",
              "Equal", "Less", "Greater", "Not", "And", "Or", "Where", "ReduceProd", "ReduceSum",
              "ReduceMin", "ReduceMax"}


def value_of(ir, name):
    """The known value of a tensor: a constant of at most VALUE_LIMIT elements (with
    FIXED_POINT off: an integer one of at most that many, a float one of at most 16), or
    a value the host computed (`ir.shape_values`); None otherwise."""
    arr = ir.consts.get(name)
    if arr is not None:
        if not FIXED_POINT:
            return arr if _value_needed(arr) else None
        return arr if arr.size <= VALUE_LIMIT else None
    return ir.shape_values.get(name)


def _inference_value(ir, name):
    """The value handed to ONNX's inference as an initializer, or None (then a typed input)."""
    arr = value_of(ir, name)
    return arr if arr is not None and _value_needed(np.asarray(arr)) else None


# Operator types of the standard domain whose outputs are not a function of their inputs: never
# value operators, never folded into constants (`vexa.api.cleanup`).
RANDOM_OPS = frozenset(("RandomNormal", "RandomUniform", "RandomNormalLike", "RandomUniformLike", "Multinomial",
                        "Bernoulli"))

# Value operators whose outputs hold no more elements than their inputs together (each input
# is a value within the cap, or the shape a Shape or Size reads); the result is checked anyway.
_NO_GROWTH = op_extents.UNARY | op_extents.AXIS_SAME | frozenset(op_extents.REDUCE_OPS) | {
    "BitwiseNot", "IsInf", "IsNaN", "Cast", "CastLike", "Identity", "Dropout", "Clip", "Reshape",
    "Flatten", "Squeeze", "Unsqueeze", "Transpose", "Slice", "Split", "Concat", "ArgMax", "ArgMin",
    "CumSum", "TopK", "Compress", "DepthToSpace", "SpaceToDepth", "ReverseSequence", "Trilu",
    "LpNormalization", "MeanVarianceNormalization", "LayerNormalization", "InstanceNormalization",
    "BatchNormalization", "Scatter", "ScatterElements", "ScatterND", "GatherElements", "NonZero",
    "Shape", "Size", "GlobalAveragePool", "GlobalMaxPool"}

# Value operators whose output is the broadcast of their inputs.
_BROADCASTING = op_extents.BROADCAST_SAME | op_extents.COMPARE | _BROADCAST_BINARY | {"Pow", "Where", "PRelu"}

_VALUE_TYPES = {}   # operator type -> whether the evaluator computes it as a value operator
_SUBGRAPH = (onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS)


def is_value_op(node):
    """Whether the host computes the node's outputs where its inputs are known values (a Shape
    or Size: where its input's shape is known): a standard, deterministic type that the
    evaluator has and that holds no subgraph."""
    if node.domain not in ("", "ai.onnx"):
        return False
    op = node.op_type
    if not FIXED_POINT:
        return op in _VALUE_OPS
    known = _VALUE_TYPES.get(op)
    if known is None:
        known = _VALUE_TYPES[op] = op not in RANDOM_OPS and op in _evaluator()[0].OPS
    if not known:
        return False
    for a in node.attribute:
        if a.type in _SUBGRAPH:
            return False
    return True


def value_args(ir, n, views=True, any_constant=False):
    """The node's input arrays as the evaluator takes them (None for an absent input), or None when
    one is not known: each a known value (`value_of`), and the first input of a Shape or Size, whose
    shape and element type must be known, a view of zeros of that shape (None with `views` off, for
    a caller that only asks whether the node can be computed, or has its outputs' values already).
    `any_constant`: a constant of any size counts as known, as the conversion's folding takes it
    (its own size cap looks at the outputs); the values the host keeps read only the small ones."""
    args = []
    shape_of = n.op_type in ("Shape", "Size")
    consts = ir.consts if any_constant else None
    for k, i in enumerate(n.input[:]):
        if not i:
            args.append(None)
        elif k == 0 and shape_of:
            shape, dtype = ir.shapes.get(i), ir.dtypes.get(i)
            if shape is None or dtype is None:
                return None
            args.append(np.broadcast_to(np.zeros((), dtype), shape) if views else None)
        else:
            v = consts.get(i) if consts is not None else None
            if v is None:
                v = value_of(ir, i)
                if v is None:
                    return None
            args.append(v)
    return args


def _within_cap(ir, n, args):
    """Whether the node's outputs are known to hold at most VALUE_LIMIT elements each, before
    the evaluator allocates them: by the operator's kind, else by the extents its input values
    give them (`extents_from_inputs`), else by their recorded extents."""
    if n.op_type in _NO_GROWTH:
        return True
    given = extents_from_inputs(ir, n, args)
    outs = n.output[:]
    for k, o in enumerate(outs):
        if not o:
            continue
        dims = given[k] if given is not None and k < len(given) else None
        if dims is None:
            # the others (Resize, OneHot, ...) may grow: their extents come first, from ONNX's
            # inference over the known values
            dims = ir.shapes.get(o)
            if dims is None:
                return False
        if _product(dims) > VALUE_LIMIT:
            return False
    return any(outs)


def extents_from_inputs(ir, n, args):
    """The extents of each of the node's outputs as its input arrays give them, before anything is
    computed (`args` as the evaluator takes them, None for an absent input; a Shape's or Size's
    input may stand as a view of its shape): the extents the host computes itself (`op_extents`,
    plain Reshapes and Transposes), the broadcast of a broadcasting operator's inputs, and what
    the operands of a ConstantOfShape, Expand, Tile or Range make.  None for an output they do not
    give, or in place of the list when they give none; then only the recorded extents can tell,
    and those come from the model (a value_info may say anything) or from ONNX's inference.  The
    one measure of what an evaluation would allocate, for the values' cap and for the folding's."""
    if n.domain not in ("", "ai.onnx"):
        return None
    op = n.op_type
    shapes = [None if a is None else list(a.shape) for a in args]
    if op == "Reshape" or op == "Transpose":
        if not shapes or shapes[0] is None or len(n.output) != 1:
            return None
        dims = _layout_shape(ir, n, shapes[0], op)
        return None if dims is None else [dims]
    names = n.input[:]
    res = op_extents.extents(ir, n, shapes, [None if a is None else a.dtype for a in args],
                             lambda t: args[names.index(t)] if t in names else None)
    if res is not None:
        return [None if r is None else list(r[0]) for r in res]
    if op in _BROADCASTING:
        arrays = [a for a in args if a is not None]
        try:
            return [list(np.broadcast_shapes(*[a.shape for a in arrays]))] if arrays else None
        except ValueError:
            return None
    dims = _grown_dims(op, args)
    return None if dims is None else [dims]


def _grown_dims(op, args):
    """The output extents of a ConstantOfShape, Expand, Tile or Range from its input values (what
    torch writes around masks and window padding), or None (not one of them, or not plain: a data
    input left empty, which ONNX's checker refuses, learns nothing)."""
    try:
        if op == "ConstantOfShape" and args and args[0] is not None:
            dims = [int(d) for d in np.asarray(args[0]).reshape(-1)]
            return dims if min(dims, default=0) >= 0 else None
        if op == "Expand" and len(args) == 2 and args[0] is not None and args[1] is not None:
            target = tuple(int(d) for d in np.asarray(args[1]).reshape(-1))
            return list(np.broadcast_shapes(args[0].shape, target))
        if op == "Tile" and len(args) == 2 and args[0] is not None and args[1] is not None:
            reps = [int(d) for d in np.asarray(args[1]).reshape(-1)]
            if len(reps) != args[0].ndim or min(reps, default=0) < 0:
                return None
            return [d * r for d, r in zip(args[0].shape, reps)]
        if op == "Range" and len(args) == 3 and all(a is not None and a.size == 1 for a in args):
            start, limit, delta = (a.item() for a in args)
            if delta == 0:
                return None
            return [max(int(np.ceil((limit - start) / delta)), 0)]
    except (ValueError, TypeError, OverflowError):
        return None
    return None


def _valuable(ir, n):
    """Whether the node is a value operator with an output of no value whose inputs are known."""
    values = ir.shape_values
    for o in n.output[:]:
        if o and o not in values:
            break
    else:
        return False
    return value_args(ir, n, views=False) is not None and is_value_op(n)


def _fold_values(ir, nodes, walked=None):
    """Compute the values of the value operators among `nodes` (in graph order) whose inputs
    are known, and the extents and element types that the host computes itself (`_host_dims`);
    True when something was learnt.  `walked` (a `_Walked`): where to note each node it learnt
    for."""
    if not FIXED_POINT:
        return _fold_shape_arithmetic(ir, nodes)
    learnt = False
    values, shapes, dtypes = ir.shape_values, ir.shapes, ir.dtypes
    # in graph order; the readers of each value or extents learnt join in their place, so a
    # chain of shape arithmetic, and the stretch of the graph below it, is done in one call
    node_key, tick = ir.node_key, len(nodes)
    heap = [(node_key(n) or 0, k, n) for k, n in enumerate(nodes)]
    heapq.heapify(heap)
    queued = {id(n) for n in nodes}
    while heap:
        n = heapq.heappop(heap)[2]
        queued.discard(id(n))
        outs = n.output[:]
        for o in outs:
            if o and o not in values:
                break
        else:
            continue    # no outputs, or every one has its value
        grown = False
        unshaped = walked is not None and any(o and o not in shapes for o in outs)
        args = value_args(ir, n) if is_value_op(n) else None
        tried = args is not None and _within_cap(ir, n, args)
        if tried:
            grown = _evaluate(ir, n, args, outs)
        for o in outs:
            if o and (o not in shapes or o not in dtypes):
                if _host_dims(ir, n):
                    grown = True
                    if args is not None and not tried and _within_cap(ir, n, args):
                        _evaluate(ir, n, args, outs)     # its extents were what it waited for
                break
        if grown:
            learnt = True
            if walked is not None:
                walked.add(n, unshaped and all(not o or o in shapes for o in outs))
            for o in outs:
                for r in _readers(ir, o):
                    if id(r) not in queued:
                        queued.add(id(r))
                        tick += 1
                        heapq.heappush(heap, (node_key(r) or 0, tick, r))
    return learnt


def _evaluate(ir, n, args, outs):
    """The values of a value operator's outputs from its inputs' values; True when one was learnt."""
    try:
        res = _evaluator()[0].eval_node(ir, n, args)
    except Exception:
        return False
    values = ir.shape_values
    learnt = False
    for o, v in zip(outs, res):
        if not o or v is None or o in values or v.size > VALUE_LIMIT:
            continue
        known, dtype = ir.shapes.get(o), ir.dtypes.get(o)
        if (known is not None and list(known) != list(v.shape)) or (dtype is not None and dtype != v.dtype):
            continue    # not what the graph records for it: no value rather than a doubtful one
        values[o] = v
        learnt = True
        _learn_dims(ir, o, list(v.shape))
        if o not in ir.dtypes:
            ir.dtypes[o] = v.dtype
    return learnt


def _host_dims(ir, n):
    """Learn the extents and element types of the node's outputs that the host computes itself
    where every input named has complete extents and an element type (`op_extents`, plain
    Reshapes and Transposes, the geometry of convolutions and pooling, Einsum), as ONNX's
    inference gives them; True when something was learnt."""
    if n.domain not in ("", "ai.onnx"):
        return False
    if _by_geometry(n):
        return _geometry_pass(ir, [n])
    op = n.op_type
    if op == "Einsum":
        return _einsum_pass(ir, n)
    shapes, dtypes = ir.shapes, ir.dtypes
    s_in, d_in = [], []
    for i in n.input[:]:
        if not i:
            s_in.append(None)
            d_in.append(None)
            continue
        s, d = shapes.get(i), dtypes.get(i)
        if s is None or d is None:
            return False
        s_in.append(s)
        d_in.append(d)
    if op == "Reshape" or op == "Transpose":
        dims = _layout_shape(ir, n, s_in[0], op) if s_in and s_in[0] is not None and len(n.output) == 1 else None
        res = None if dims is None else [(dims, d_in[0])]
    else:
        res = op_extents.extents(ir, n, s_in, d_in, lambda t: value_of(ir, t))
    if res is None:
        return False
    learnt = False
    for o, r in zip(n.output[:], res):
        if not o or r is None:
            continue
        if _learn_dims(ir, o, list(r[0])):
            learnt = True
        if o not in dtypes:
            dtypes[o] = r[1]
            learnt = True
    return learnt


def _fold_shape_arithmetic(ir, nodes):
    """`_fold_values` with FIXED_POINT off: the shape arithmetic of `_VALUE_OPS` only."""
    learnt = False
    values = ir.shape_values
    for n in nodes:
        op = n.op_type
        if op not in _VALUE_OPS or n.domain not in ("", "ai.onnx"):
            continue
        for o in n.output[:]:
            if o and o not in values:
                break
        else:
            continue    # no outputs, or every one has its value
        args = value_args(ir, n)
        if args is None:
            continue
        try:
            outs = _evaluator()[0].eval_node(ir, n, args)
        except Exception:
            continue
        for o, v in zip(n.output[:], outs):
            if not o or v is None or v.size > _VALUE_LIMIT:
                continue
            ir.shape_values[o] = v
            learnt |= _learn_dims(ir, o, list(v.shape))
            if o not in ir.dtypes:
                ir.dtypes[o] = v.dtype
                learnt = True
    return learnt


def _onnx_pass(ir, nodes):
    """One run of ONNX shape inference over the standard nodes; True when something was learnt."""
    learnt = _fold_values(ir, nodes)
    return _onnx_run(ir, [n for n in nodes if (is_standard(n.op_type) or _calls_function(ir, n))
                          and _inference_safe(n)], learnt)


def _unvalued(values, n):
    """Whether an output of the node has no computed value."""
    for o in n.output[:]:
        if o and o not in values:
            return True
    return False


def _onnx_run(ir, std, learnt, walked=None):
    """`_onnx_pass` after the values are folded, over standard nodes that ONNX's inference may take.
    A run that ONNX's inference would fault on is cut where `_InferenceModel` says, each part
    inferred after the one before it.  A part whose inference raises is narrowed: its halves in
    turn, down to the nodes that raise, which learn nothing in this sweep (a part with k such
    nodes costs O(k log n) inferences).  With FIXED_POINT the values follow each inference that
    learnt something, so a Shape or Size of a tensor it gave its shape gets its value before the
    next part."""
    values = ir.shape_values
    std = [n for n in std if _unvalued(values, n)]
    if not std:
        return learnt
    shapes, dtypes = ir.shapes, ir.dtypes
    if FIXED_POINT:
        # nothing recorded is overwritten: with every output's extents and element type known
        # (what the host computed itself before), ONNX's inference would learn nothing
        for n in std:
            if any(o and (o not in shapes or o not in dtypes) for o in n.output[:]):
                break
        else:
            return learnt
    if _layout_pass(ir, std):
        if FIXED_POINT:
            _fold_values(ir, _with_readers(ir, std), walked)
        return True
    pos = {}
    for k, n in enumerate(std):
        for o in n.output[:]:
            if o:
                pos[o] = k
    start = 0
    while start < len(std):
        model = _InferenceModel(ir, std, start, pos)
        part = std[start:model.end]
        start = model.end
        got = model.infer(ir) if model.needed else False
        if got is None:
            if len(part) > 1:
                half = len(part) // 2
                got = _onnx_run(ir, part[:half], False, walked)
                got = _onnx_run(ir, part[half:], False, walked) or got
        elif got and FIXED_POINT:
            _fold_values(ir, _with_readers(ir, part), walked)
        learnt = learnt or bool(got)
    return learnt


def _with_readers(ir, nodes):
    """The nodes and the readers of their outputs, each once, in that order."""
    seen, out = set(), []
    for n in nodes:
        if id(n) not in seen:
            seen.add(id(n))
            out.append(n)
        for o in n.output[:]:
            for r in _readers(ir, o):
                if id(r) not in seen:
                    seen.add(id(r))
                    out.append(r)
    return out


# Operators over which ONNX's data propagation (1.12) indexes one operand's values by the other's
# count: an operand of no values beside one of one value faults the process.
_PROPAGATED_MATH = frozenset(("Add", "Sub", "Mul"))
# The operators whose outputs ONNX's data propagation (1.12) gives values: from their inputs'
# values (all of them, or the first), or of their own (Shape, Size, Constant).
_PROPAGATED_ALL = frozenset(("Concat", "Add", "Sub", "Mul"))
_PROPAGATED_FIRST = frozenset(("Gather", "Slice", "Cast", "Squeeze", "Unsqueeze"))


class _InferenceModel:
    """The model handed to ONNX's inference for a run of nodes, built so that the inference cannot
    fault the process (it does on the cases below, instead of reporting an error):

    - every name a node reads (its subgraphs too) is written by a node before it in the model or
      declared, as an initializer (a known value) or a typed input; a node that would read a name
      neither gives (its producer left out, or no element type known) waits for a later sweep, as
      do the nodes after it that read what it writes (data propagation over a Shape of a name
      without a type faults);
    - what a Shape reads, and the inputs of a call of a model-local function, have a type entry
      (an inference that fails is skipped, and may leave its output without a type); a call
      whose input has no element type known waits;
    - an Add, Sub or Mul whose operands may both carry values, one of them possibly empty and the
      other of one value, and a Slice with a step that may be negative over values that may be
      empty, do not get those values: a constant operand is declared as a typed input (no value)
      for that node, and where the values come from nodes of the run, the run is cut before it
      (`end`: where the next part begins), so that its operands are declared from what the first part
      learnt (the first node of a run reads only declared names: it is never cut)."""

    def __init__(self, ir, std, start=0, pos=None):
        """The model of the nodes of `std` from `start` on, up to `end` (where it is cut); `pos`:
        the position in `std` of the node that writes each name."""
        if pos is None:
            pos = {o: k for k, n in enumerate(std) for o in n.output[:] if o}
        values, shapes, dtypes = ir.shape_values, ir.shapes, ir.dtypes
        self.nodes, self.hidden, self.end = [], [], len(std)
        self.produced, self.inits, self.inputs = set(), [], []
        declared, carries, added = {}, {}, set()
        self.declared, self.counts = declared, {}
        self.needed = False       # whether a node of the model has an output without extents or type
        for k in range(start, len(std)):
            n = std[k]
            if not _unvalued(values, n):
                continue            # computed since the run began: its readers take its values
            reads = ir.node_reads(n)
            ok = True
            for i in reads:
                if not i or i in self.produced:
                    continue
                if pos.get(i, -1) >= start and i not in values:
                    ok = False      # written by a node left out, or by one after it
                    break
                d = declared.get(i)
                if d is None:
                    d = declared[i] = _declaration(ir, i)
                if d is False:
                    ok = False
                    break
            if ok and _calls_function(ir, n):
                ok = all(not i or i in dtypes or i not in self.produced for i in n.input[:])
            if not ok:
                continue
            hide = self._risk(ir, n, declared, carries)
            if hide == "cut":
                if self.nodes:
                    self.end = k
                    break
                continue
            self.nodes.append(n)
            for i in reads:
                if i and i not in added and i not in self.produced:
                    added.add(i)
                    d = declared[i]
                    (self.inits if isinstance(d, onnx.TensorProto) else self.inputs).append(d)
            if hide is not None:
                self.hidden.append((len(self.nodes) - 1, hide))
            op = n.op_type
            ins = n.input[:]
            if op in ("Shape", "Size", "Constant"):
                c = True
            elif op in _PROPAGATED_ALL:
                c = any(self._carries(i, declared, carries) for k2, i in enumerate(ins) if k2 != hide)
            elif op in _PROPAGATED_FIRST:
                c = bool(ins) and hide != 0 and self._carries(ins[0], declared, carries)
            else:
                c = False
            if c and len(n.output) == 1:
                self.counts[n.output[0]] = self._propagated_count(ir, n, hide)
            for o in n.output[:]:
                if o:
                    self.produced.add(o)
                    carries[o] = c and (o not in dtypes or np.dtype(dtypes[o]).kind in "iu")
                    if o not in shapes or o not in dtypes:
                        self.needed = True

    def _carries(self, name, declared, carries):
        """Whether ONNX's data propagation may give the tensor values in this model."""
        if not name:
            return False
        if name in self.produced:
            return carries.get(name, False)
        d = declared.get(name)
        return isinstance(d, onnx.TensorProto) and d.data_type in _INT_TENSOR_TYPES

    def _risk(self, ir, n, declared, carries):
        """Whether ONNX's data propagation over the node may fault: None (it does not), the input
        position whose constant is declared as a typed input, or "cut"."""
        op = n.op_type
        if n.domain not in ("", "ai.onnx"):
            return None
        if op in _PROPAGATED_MATH and len(n.input) == 2:
            a, b = n.input[0], n.input[1]
            if not (self._carries(a, declared, carries) and self._carries(b, declared, carries)):
                return None
            sizes = [self._count(ir, i, declared) for i in (a, b)]
            if None not in sizes and sorted(sizes) != [0, 1]:
                return None
            for pos, i in ((1, b), (0, a)):
                if i not in self.produced:
                    return pos
            return "cut"
        if op == "Slice" and len(n.input) >= 5 and n.input[4]:
            # a negative step over values of none: a start clamped to [0, -1] is read
            data = n.input[0]
            if not self._carries(data, declared, carries):
                return None
            count = self._count(ir, data, declared)
            if count is not None and count > 0:
                return None
            steps = declared.get(n.input[4]) if n.input[4] not in self.produced else None
            if isinstance(steps, onnx.TensorProto) and (numpy_helper.to_array(steps) > 0).all():
                return None
            return 0 if data not in self.produced else "cut"
        return None

    def _count(self, ir, name, declared):
        """How many values ONNX's data propagation gives the tensor (a scalar: one), or None."""
        if name in self.produced:
            s = ir.shapes.get(name)
            return self.counts.get(name) if s is None else _product(s)
        d = declared.get(name)
        return _product(list(d.dims)) if isinstance(d, onnx.TensorProto) else None

    def _propagated_count(self, ir, n, hide):
        """The count of values of the node's output, where its kind and its inputs' counts tell:
        a Gather by a scalar index, Unsqueeze, Squeeze and Cast of what they read, the broadcast
        of element-wise arithmetic, a Concat's sum, a Shape of a tensor of known rank."""
        op, ins = n.op_type, n.input[:]
        declared = self.declared
        if op == "Size":
            return 1
        if op == "Shape":
            dims = _dims(ir, ins[0]) if ins else None
            if dims is None:
                return None
            r = len(dims)
            start, end = _int(n, "start", 0), _int(n, "end", r)
            start, end = (min(max(v + r if v < 0 else v, 0), r) for v in (start, end))
            return max(end - start, 0)
        if op == "Gather":
            return self._count(ir, ins[1], declared) if len(ins) == 2 else None
        if op in ("Unsqueeze", "Squeeze", "Cast"):
            return self._count(ir, ins[0], declared) if ins else None
        if op == "Concat":
            counts = [self._count(ir, i, declared) for i in ins]
            return None if None in counts else sum(counts)
        if op in _PROPAGATED_ALL:
            counts = [self._count(ir, i, declared) for k, i in enumerate(ins) if k != hide]
            if None in counts or not counts:
                return None
            big = set(counts) - {1}
            return (big.pop() if len(big) == 1 else None) if big else 1
        return None

    def infer(self, ir):
        """ONNX's inference over the model; True when something was learnt, None when it raised."""
        produced = self.produced
        vis = [_vi(ir, t) for t in produced if _complete(ir, t)]
        described = {v.name for v in vis}
        calls = False
        for n in self.nodes:
            if _calls_function(ir, n):
                typed, calls = n.input[:], True
            elif n.op_type == "Shape":
                typed = n.input[:1]
            else:
                continue
            for t in typed:
                if t in produced and t not in described:
                    described.add(t)
                    if _known(ir, t):
                        vis.append(_vi(ir, t))
                    else:
                        elem = _ELEM.get(np.dtype(ir.dtypes[t]), 0) if t in ir.dtypes else 0
                        vis.append(helper.make_tensor_value_info(t, elem, None))
        inputs = list(self.inputs)
        graph = helper.make_graph(self.nodes, "infer", inputs, [], initializer=self.inits, value_info=vis)
        if self.hidden:
            taken = produced | {t.name for t in self.inits} | {t.name for t in inputs}
            for k, pos in self.hidden:
                node = graph.node[k]
                name = node.input[pos]
                const = self.declared[name]
                alias, j = name + "_typed", 0
                while alias in taken:
                    j += 1
                    alias = "%s_typed_%d" % (name, j)
                taken.add(alias)
                node.input[pos] = alias
                graph.input.append(helper.make_tensor_value_info(alias, const.data_type, list(const.dims)))
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", ir.opset)])
        if calls:
            model.opset_import.extend(ir.function_opset_imports())
            model.functions.extend(ir.functions)
        model.ir_version = 8
        try:
            inferred = shape_inference.infer_shapes(model, check_type=False, strict_mode=False, data_prop=True)
        except Exception:
            return None
        learnt = False
        for vi in list(inferred.graph.value_info) + list(inferred.graph.output):
            name = vi.name
            if name not in produced:
                continue
            tt = vi.type.tensor_type
            if name not in ir.dtypes and tt.elem_type:
                try:
                    ir.dtypes[name] = np.dtype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[tt.elem_type])
                    learnt = True
                except KeyError:
                    pass
            if _learn_dims(ir, name, type_dims(tt)):
                learnt = True
        return learnt


_ELEM = onnx.mapping.NP_TYPE_TO_TENSOR_TYPE
_INT_TENSOR_TYPES = frozenset(t for t, d in onnx.mapping.TENSOR_TYPE_TO_NP_TYPE.items() if d.kind in "iu")


def _declaration(ir, name):
    """How the inference model declares a name it does not write: an initializer (a known value),
    a typed input (with the rank and extents known), or False (no element type known)."""
    arr = _inference_value(ir, name) if FIXED_POINT else value_of(ir, name)
    if arr is not None:
        try:
            return numpy_helper.from_array(np.asarray(arr), name)
        except Exception:
            pass
    if name not in ir.dtypes:
        return False
    if _known(ir, name):
        return _vi(ir, name)
    return helper.make_tensor_value_info(name, _ELEM.get(np.dtype(ir.dtypes[name]), 0), None)


def _product(dims):
    """The product of the extents as an int64 product gives it (exact ints, wrapped past int64)."""
    p = 1
    for d in dims:
        if type(d) is not int:
            return int(np.prod(dims, dtype=np.int64))
        p *= d
    if -_INT64_SPAN <= p < _INT64_SPAN:
        return p
    return int(np.prod(dims, dtype=np.int64))


_INT64_SPAN = 1 << 63


_INTS, _INT = onnx.AttributeProto.INTS, onnx.AttributeProto.INT
_INT64 = np.dtype(np.int64)


def _layout_shape(ir, n, s, op=None):
    """The output extents of a plain Reshape or Transpose of a complete input of extents `s`, as
    ONNX's inference gives them; None for anything else (ONNX's inference then decides).
    `op`: the node's type, when the caller has read it."""
    if op is None:
        op = n.op_type
    if op == "Transpose":
        if len(n.input) != 1:
            return None
        perm = None
        for a in n.attribute[:]:
            if a.name != "perm" or a.type != _INTS:
                return None
            perm = a.ints[:]
        rank = len(s)
        if perm is None:
            perm = list(range(rank - 1, -1, -1))
        elif sorted(perm) != list(range(rank)):
            return None
        return [s[p] for p in perm]
    if op != "Reshape" or ir.opset < 5:
        return None
    ins = n.input
    if len(ins) != 2:
        return None
    shape_in = ins[1]
    if not shape_in:
        return None
    allowzero = 0
    if n.attribute:
        for a in n.attribute[:]:
            if a.name != "allowzero" or ir.opset < 14 or a.type != _INT:
                return None
            allowzero = a.i
    target = value_of(ir, shape_in)
    if not isinstance(target, np.ndarray) or target.ndim != 1 or (target.dtype is not _INT64
                                                                   and target.dtype != np.int64):
        return None
    out, free = [], None
    for k, d in enumerate(target.tolist()):
        if d == -1 and free is None:
            free = k
            out.append(1)
        elif d == 0 and not allowzero:
            if k >= len(s):
                return None
            out.append(s[k])
        elif d >= 0:
            out.append(d)
        else:
            return None
    total = _product(s)
    rest = _product(out)
    if free is not None:
        if rest == 0 or total % rest:
            return None
        out[free] = total // rest
    elif rest != total:
        return None
    return out


def _layout_pass(ir, nodes):
    """A run of Reshapes and Transposes of complete tensors (what most rewrites add) without ONNX's
    inference, which gives them the same extents and element types; False, learning nothing, when
    any node of the run is of another kind or out of the plain case."""
    shapes, dtypes, plan = {}, {}, []
    known, types, values = ir.shapes, ir.dtypes, ir.shape_values
    for n in nodes:
        op = n.op_type
        if op not in ("Reshape", "Transpose") or n.domain not in ("", "ai.onnx"):
            return False
        outs = n.output[:]
        if len(outs) != 1:
            return False
        o = outs[0]
        ins = n.input[:]
        x = ins[0] if ins else ""
        if not o or not x or o in known or o in shapes or o in values:
            return False
        s = shapes[x] if x in shapes else known.get(x)
        dtype = dtypes[x] if x in dtypes else types.get(x)
        if s is None or dtype is None:
            return False
        dims = _layout_shape(ir, n, s, op)
        if dims is None:
            return False
        shapes[o], dtypes[o] = dims, dtype
        plan.append(o)
    for o in plan:
        if o not in ir.dtypes:
            ir.dtypes[o] = dtypes[o]
        _learn_dims(ir, o, shapes[o])
    return True


def _extended_pass(ir, nodes):
    """Shapes of extended-type outputs from the registry, where the inputs are known."""
    extend_op = _registry()
    learnt = False
    for n in nodes:
        op = n.op_type
        if is_standard(op) or _calls_function(ir, n):
            continue
        outs = n.output[:]
        if all(o in ir.shapes for o in outs if o):
            continue
        ins = n.input[:]
        if not all(_known(ir, i) for i in ins if i):
            continue
        if not all(_complete(ir, i) for i in ins if i):
            # open dimensions: only an unknown type passes its first input's dims through
            if (extend_op is None or extend_op._functions(op) is None) and ins and ins[0] \
                    and op not in _BROADCAST_BINARY and outs and outs[0]:
                o = outs[0]
                learnt |= _learn_dims(ir, o, list(_dims(ir, ins[0])))
                if o not in ir.dtypes:
                    ir.dtypes[o] = ir.dtypes[ins[0]]
                    learnt = True
            continue
        res = None
        if extend_op is not None and hasattr(extend_op, "node_shape_infer"):
            try:
                res = extend_op.node_shape_infer(ir, n)
            except Exception:
                res = None
            ins, outs = n.input[:], n.output[:]     # as the registry left the node
        if res is None and op in _BROADCAST_BINARY and len(ins) == 2 and all(ins):
            # newer standard element-wise operators this ONNX release does not know
            a, b = ir.shapes[ins[0]], ir.shapes[ins[1]]
            try:
                out = list(np.broadcast_shapes(tuple(a), tuple(b)))
            except ValueError:
                out = None
            if out is not None:
                res = ([out], [ir.dtypes[ins[0]]])
        if res is None and ins and ins[0]:
            # unknown type: an element-wise pass-through of its first input
            res = ([ir.shapes[ins[0]]], [ir.dtypes[ins[0]]])
        if res is None:
            continue
        shapes, dtypes = res
        for k, o in enumerate(outs):
            if not o or k >= len(shapes):
                continue
            shape = shapes[k]
            if o not in ir.shapes and shape is not None and all(isinstance(v, (int, np.integer)) for v in shape):
                ir.shapes[o] = [int(v) for v in shape]
                learnt = True
            if o not in ir.dtypes and k < len(dtypes) and dtypes[k] is not None:
                ir.dtypes[o] = np.dtype(dtypes[k])
                learnt = True
    return learnt


def einsum_shape(equation, shapes):
    """The output shape of an Einsum with explicit or implicit output over inputs of these
    shapes (a size-1 dimension broadcasts); None for an ellipsis or what does not fit."""
    eq = equation.replace(" ", "")
    if "..." in eq:
        return None
    lhs, arrow, rhs = eq.partition("->")
    terms = lhs.split(",")
    if len(terms) != len(shapes) or any(len(t) != len(s) for t, s in zip(terms, shapes)):
        return None
    sizes = {}
    for term, shape in zip(terms, shapes):
        for ch, d in zip(term, shape):
            if sizes.get(ch, 1) not in (1, d) and d != 1:
                return None
            if d != 1 or ch not in sizes:
                sizes[ch] = d
    if not arrow:
        counts = {}
        for ch in lhs.replace(",", ""):
            counts[ch] = counts.get(ch, 0) + 1
        rhs = "".join(sorted(ch for ch, k in counts.items() if k == 1))
    if any(ch not in sizes for ch in rhs) or len(set(rhs)) != len(rhs):
        return None
    return [int(sizes[ch]) for ch in rhs]


def _einsum_pass(ir, n):
    """The extents of an Einsum's output, which ONNX's inference leaves open."""
    o = n.output[0] if n.output else ""
    if not o or o in ir.shapes or not all(i and _complete(ir, i) for i in n.input):
        return False
    eq = next((a.s.decode("utf-8") for a in n.attribute if a.name == "equation"), None)
    shape = einsum_shape(eq, [ir.shapes[i] for i in n.input]) if eq is not None else None
    if shape is None:
        return False
    ir.shapes[o] = shape
    ir.open_shapes.pop(o, None)
    ir.dtypes.setdefault(o, ir.dtypes[n.input[0]])
    return True


def missing(ir, node):
    """Whether an output of the node has no known element type or rank."""
    dtypes, shapes, opened = ir.dtypes, ir.shapes, ir.open_shapes
    for o in node.output[:]:
        if o and (o not in dtypes or (shapes.get(o) is None and opened.get(o) is None)):
            return True
    return False


_missing = missing


def _sweep(ir, nodes, walked=None):
    """One pass over the given nodes (in graph order): the standard nodes through ONNX's inference,
    the others (extended operators, convolutions, Einsum) one by one, by the host.  A node of the
    latter kind needs what the inference gives its inputs first, and gives its readers their
    inputs, so the nodes go in levels: a node's level is the number of such nodes on the way to
    it from the start of the sweep, and the standard nodes of a level are inferred in one run
    (ONNX's data propagation follows the shape arithmetic through the whole run), then the others
    of that level.  True when something was learnt.  `walked` (a `_Walked`) gathers the nodes
    beyond these that the value walks learnt for."""
    level, runs, held = {}, [], []
    for n in nodes:
        op = n.op_type
        inferred = op != "Einsum" and (is_standard(op) or _calls_function(ir, n)) and _inference_safe(n)
        lv = 0
        for i in ir.node_reads(n):
            got = level.get(i)
            if got is not None and got > lv:
                lv = got
        while len(runs) <= lv:
            runs.append([])
            held.append([])
        (runs if inferred else held)[lv].append(n)
        for o in n.output[:]:
            if o:
                level[o] = lv if inferred else lv + 1
    learnt = False
    carried = []
    for run, others in zip(runs, held):
        if carried:
            run, carried = _graph_order(ir, carried + run), []
        if run:
            learnt |= _run_pass(ir, run, walked)
        for n in others:
            if n.op_type == "Einsum":
                if _einsum_pass(ir, n):
                    learnt = True
                    continue
                if is_standard(n.op_type) and _inference_safe(n):
                    carried.append(n)      # ONNX's inference takes it, with the next level
                    continue
            # a convolution of known values has a value too, and what reads it is walked to
            learnt |= _fold_values(ir, [n], walked)
            learnt |= _extended_pass(ir, [n])
            learnt |= _geometry_pass(ir, [n])
    if carried:
        learnt |= _run_pass(ir, carried, walked)
    return learnt


def _run_pass(ir, run, walked=None):
    """`_onnx_pass` over a run of standard nodes that ONNX's inference may take; with
    FIXED_POINT the values follow each inference, so a Shape or Size of a tensor that it gave
    its shape gets its value in the same sweep."""
    folded = _fold_values(ir, run, walked)
    return _onnx_run(ir, run, False, walked) or folded


class _Walked:
    """What the value walks of sweeps learnt for: the nodes, in the order they learnt (a node
    once per time it learnt), and those of them whose outputs got all their extents in a walk.
    Below them a sweep's readers may now learn what only ONNX's inference gives, though the
    sweep was not handed them."""
    __slots__ = ("nodes", "completed")

    def __init__(self):
        self.nodes, self.completed = [], set()

    def add(self, n, completed):
        self.nodes.append(n)
        if completed:
            self.completed.add(id(n))


def _passes(ir, nodes, todo=None):
    """Sweeps over the nodes that miss something until a sweep learns nothing (`todo`: those
    nodes, when the caller has just found them).  True when the last look found every node
    complete."""
    for _ in range(len(nodes) + 1):
        if todo is None:
            todo = [n for n in nodes if _missing(ir, n)]
        if not todo:
            return True
        if not _sweep(ir, todo):
            return False
        todo = None
    return False


def _passes_full(ir, nodes):
    """Sweeps over all the nodes (their values feed ONNX's data propagation) until one learns nothing."""
    for _ in range(len(nodes) + 1):
        if not any(_missing(ir, n) for n in nodes) or not _sweep(ir, nodes):
            return


def _graph_order(ir, nodes):
    nodes = list(nodes)
    if len(nodes) < 2:
        return nodes
    key = ir.node_key
    keys = [key(n) for n in nodes]
    if any(k is None for k in keys):
        return nodes
    return [nodes[i] for i in sorted(range(len(nodes)), key=keys.__getitem__)]


def _open_but_complete_inputs(ir, n):
    """Whether an output has open dimensions while every input's shape is known: an earlier
    sweep saw less (a value computed since), so a sweep now may complete it."""
    shapes, opened = ir.shapes, ir.open_shapes
    for o in n.output[:]:
        if o and o in opened and o not in shapes:
            break
    else:
        return False
    for i in n.input[:]:
        if i and i not in shapes:
            return False
    return True


def _pending(ir, n):
    return _missing(ir, n) or _valuable(ir, n) or _open_but_complete_inputs(ir, n)


# After the first sweep, what is still missing waits mostly behind the first value that a
# sweep computes (a Reshape target that ONNX's data propagation does not follow): the later
# sweeps take the first this many pending nodes in graph order, and all of them only when
# those learn nothing, so a sweep costs what it can learn, not what is left.
_WINDOW = 128


def _fixed_passes(ir, nodes, walked=None):
    """Sweeps over the nodes that miss a shape or element type or could get a value, until a
    sweep learns nothing.  Only the outputs of the nodes a sweep takes, or that its value walks
    reach, can learn something, so the next sweep takes those of them and of their readers that
    are still pending.  `walked` (a `_Walked`) gathers the nodes the walks learnt for.  True
    when no node misses a shape or element type."""
    todo = [n for n in nodes if _pending(ir, n)]
    shapes, opened = ir.shapes, ir.open_shapes
    if walked is None:
        walked = _Walked()
    first = True
    for _ in range(3 * len(nodes) + 1):     # each sweep learns a shape, a type or a value
        if not todo:
            break
        window = todo if first or len(todo) <= _WINDOW else todo[:_WINDOW]
        first = False
        unshaped = {id(n) for n in window if any(o and o not in shapes for o in n.output[:])}
        mark = len(walked.nodes)
        if not _sweep(ir, window, walked):
            if window is todo:
                break
            window = todo
            unshaped = {id(n) for n in todo if any(o and o not in shapes for o in n.output[:])}
            if not _sweep(ir, todo, walked):
                break
        seen, nxt, grown = set(), [], []
        # the nodes the sweep took and those its walks learnt for beyond them, then their readers
        for n in window + walked.nodes[mark:]:
            if id(n) not in seen:
                seen.add(id(n))
                if _pending(ir, n):
                    nxt.append(n)
            if (id(n) in unshaped or id(n) in walked.completed) and all(not o or o in shapes for o in n.output[:]):
                grown.append(n)
            for o in n.output[:]:
                for r in _readers(ir, o):
                    if id(r) not in seen:
                        seen.add(id(r))
                        if _pending(ir, r):
                            nxt.append(r)
        if window is not todo:
            for n in todo[len(window):]:
                if id(n) not in seen:
                    seen.add(id(n))
                    if _pending(ir, n):
                        nxt.append(n)
        # below a tensor that got its extents, the readers whose outputs kept open ones
        # (an earlier sweep saw less) go into the same sweep, so ONNX's inference takes
        # the whole stretch at once
        while grown:
            n = grown.pop()
            for o in n.output[:]:
                for r in _readers(ir, o):
                    if any(x and x in opened and x not in shapes for x in r.output[:]):
                        if id(r) not in seen:
                            seen.add(id(r))
                            nxt.append(r)
                        if id(r) not in unshaped:
                            unshaped.add(id(r))
                            grown.append(r)
        todo = _graph_order(ir, nxt)
    return not any(_missing(ir, n) for n in nodes)


def _readers(ir, name):
    return getattr(ir, "_consumers", {}).get(name, ())


def forget_values(ir, name, new=None):
    """Drop the values computed from tensor `name` (its own too, unless it is a constant),
    downstream as far as values were computed from values: the tensor's shape or value is
    about to change (`new`: the value it is about to get; where it is the value known now,
    nothing changes and nothing is dropped, as when a known value becomes a constant).  The
    nodes that computed them are taken up again by the next inference (`infer(ir, nodes)` of
    the driver takes them with the nodes it is given)."""
    values = ir.shape_values
    if not values:
        return
    own = name in values and name not in ir.consts
    if not own and not any(o in values for r in _readers(ir, name) for o in r.output[:]):
        return
    if new is not None:
        old = ir.consts.get(name) if name in ir.consts else values.get(name)
        if old is not None and same_value(np.asarray(old), np.asarray(new)):
            return
    if own:
        del values[name]
    stack = [name]
    redo = ir.__dict__.setdefault("_revalue", [])
    while stack:
        t = stack.pop()
        for r in _readers(ir, t):
            hit = False
            for o in r.output[:]:
                if o in values:
                    del values[o]
                    stack.append(o)
                    hit = True
            if hit:
                redo.append(r)


def _take_revalue(ir):
    """The nodes whose values `forget_values` dropped and that are still in the graph."""
    redo = ir.__dict__.pop("_revalue", None)
    if not redo:
        return []
    producers = getattr(ir, "_producers", {})
    return [n for n in redo if n.output and any(p is n for p in producers.get(n.output[0], ()))]


def same_value(a, b):
    """Whether two arrays hold the same value: element type, shape and elements (NaN where NaN is);
    False where either is None.  What tells a value computed again, or a constant stored again, from
    a change (here and in the graph object's record of a rule call's writes)."""
    if a is None or b is None:
        return False
    if a is b:
        return True
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    kind = a.dtype.kind
    if kind in "iu":
        return a.tobytes() == b.tobytes()      # integers: the same bytes, the same value
    if a.dtype.hasobject:
        return a.tolist() == b.tolist()
    return bool(np.array_equal(a, b, equal_nan=kind in "fc"))


def _infer_fixed(ir, nodes):
    """`infer` with FIXED_POINT on."""
    if nodes is None:
        # over the whole graph every value is computed afresh: an edit made since (`rebuild()`
        # after a direct edit of the node list) may have changed what one was computed from
        ir.__dict__.pop("_revalue", None)
        ir.shape_values.clear()
        order = ir.topological_order()
        if not _fixed_passes(ir, order):
            _passes_full(ir, order)
        return order
    # the nodes an answer touched: what they computed is computed again (a value kept under
    # a name that a changed node writes may be stale), and where a value changes, so do
    # the values computed from it
    seen, given = set(), []
    for n in list(nodes) + _take_revalue(ir):
        if id(n) not in seen:
            seen.add(id(n))
            given.append(n)
    values = ir.shape_values
    old = {}
    for n in given:
        for o in n.output[:]:
            if o in values:
                old[o] = values.pop(o)
    frontier = _graph_order(ir, given)
    walked = _Walked()
    done = _fixed_passes(ir, frontier, walked)
    if not done and len(frontier) > 1:
        _passes_full(ir, frontier)
    for t, v in old.items():
        now = values.get(t)
        if not same_value(now, v):
            forget_values(ir, t)      # what was computed from the old value
            if now is not None:
                values[t] = now
    # what the touched nodes learnt, and what the value walks learnt below them, reaches their
    # readers: the readers that now can learn a shape, an element type or a value are taken up
    # in turn (each once)
    mark = 0
    while True:
        redo = _take_revalue(ir)
        if redo:
            _fixed_passes(ir, _graph_order(ir, redo), walked)
            frontier.extend(redo)
        frontier.extend(walked.nodes[mark:])
        mark = len(walked.nodes)
        nxt = []
        for n in frontier:
            for o in n.output[:]:
                for r in _readers(ir, o):
                    if id(r) not in seen and _pending(ir, r):
                        seen.add(id(r))
                        nxt.append(r)
        if not nxt:
            return given
        frontier = _graph_order(ir, nxt)
        _fixed_passes(ir, frontier, walked)


def infer(ir, nodes=None):
    """Fill in what is missing.

    With FIXED_POINT (the default): ONNX's inference and the host's value
    arithmetic alternate until neither learns anything more; a Shape or Size
    of a tensor whose shape a sweep learns gets its value in that sweep, and
    every value operator (`is_value_op`) whose inputs are known values gets
    its outputs' values (at most VALUE_LIMIT elements each).  With `nodes`
    (the nodes an edit touched), their outputs' values are computed afresh,
    the values computed from a value that changed are dropped and computed
    again, and what they learn is passed on to their readers, as far as the
    readers learn something; never over the whole graph.

    With FIXED_POINT off, as before:

    Without `nodes`: over the whole graph, first the nodes whose outputs lack
    an element type or rank, then, when some stay unknown, all nodes (a shape
    that depends on values computed upstream, Shape -> Gather -> Concat ->
    Reshape, needs those nodes too).  With `nodes` (the nodes an edit
    touched): over those only; the values of the shape arithmetic computed
    before (`ir.shape_values`) stand in for the nodes upstream.
    """
    if FIXED_POINT:
        for n in _infer_fixed(ir, nodes):
            if n.op_type in _CONVS:
                check_conv_ranks(ir, n)
        return
    nodes = ir.topological_order() if nodes is None else _graph_order(ir, nodes)
    todo, convs = [], []
    for n in nodes:
        if n.op_type in _CONVS:
            convs.append(n)
        if _missing(ir, n):
            todo.append(n)
    if todo:
        done = _passes(ir, todo, todo)
        if len(todo) < len(nodes) and not done and any(_missing(ir, n) for n in todo):
            _passes_full(ir, nodes)
    # a convolution whose output was known already is never handed to a pass
    for n in convs:
        check_conv_ranks(ir, n)
