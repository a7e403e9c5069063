"""Shape and element-type inference for the graph object.

Standard operators go through ONNX's shape inference (with data propagation,
so Shape -> Gather -> Concat -> Reshape chains resolve); the extended types
go through the extended-operator registry.  Only tensors without a recorded
shape are filled in; nothing recorded is overwritten.  A tensor whose
dimensions are only partly known (an open batch, a named dimension) gets its
dimensions in `ir.open_shapes` and no recorded shape; it counts as inferred.
"""
import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

from vexa.api.tensor_dims import format_dims, is_complete, type_dims

# Constants whose values shapes can depend on go into the inference model with
# their values: integers up to this many elements (shapes, axes, pads,
# indices) and small float ones (Resize scales, Range bounds); the others
# (weights) only as typed inputs, which keeps the inference model small.
_VALUE_LIMIT = 4096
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
    stride of 0 or less), and
    for the nodes whose extents this host computes itself (as `_by_geometry`)."""
    op = node.op_type
    if op in _CONVS:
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
    """The value of a tensor that shapes may depend on: a small constant, or a value of
    the shape arithmetic that the host computed; None otherwise."""
    arr = ir.consts.get(name)
    if arr is not None:
        return arr if _value_needed(arr) else None
    return ir.shape_values.get(name)


def _fold_values(ir, nodes):
    """Compute the shape arithmetic among `nodes` (in graph order); True when something was learnt."""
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
        args = []
        for k, i in enumerate(n.input[:]):
            if not i:
                args.append(None)
            elif k == 0 and op in ("Shape", "Size"):
                shape, dtype = ir.shapes.get(i), ir.dtypes.get(i)
                args.append(None if shape is None or dtype is None else np.broadcast_to(np.zeros((), dtype), shape))
            else:
                args.append(value_of(ir, i))
            if i and args[-1] is None:
                break
        else:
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


def _onnx_run(ir, std, learnt):
    """`_onnx_pass` after the values are folded, over standard nodes that ONNX's inference may take."""
    std = [n for n in std if _unvalued(ir.shape_values, n)]
    if not std:
        return learnt
    if _layout_pass(ir, std):
        return True
    produced = set()
    for n in std:
        produced.update(o for o in n.output if o)
    needed = []
    seen = set()
    for n in std:
        for i in ir.node_reads(n):     # what an If or Loop body reads, too
            if i and i not in produced and i not in seen:
                seen.add(i)
                needed.append(i)
    inits, inputs = [], []
    for name in needed:
        arr = value_of(ir, name)
        if arr is not None:
            try:
                inits.append(numpy_helper.from_array(np.asarray(arr), name))
                continue
            except Exception:
                pass
        if _known(ir, name):
            inputs.append(_vi(ir, name))
        elif name in ir.dtypes:
            inputs.append(helper.make_tensor_value_info(
                name, onnx.mapping.NP_TYPE_TO_TENSOR_TYPE.get(np.dtype(ir.dtypes[name]), 0), None))
    vis = [_vi(ir, t) for t in produced if _complete(ir, t)]
    graph = helper.make_graph(std, "infer", inputs, [], initializer=inits, value_info=vis)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", ir.opset)])
    if any(_calls_function(ir, n) for n in std):
        model.opset_import.extend(ir.function_opset_imports())
        model.functions.extend(ir.functions)
    model.ir_version = 8
    try:
        inferred = shape_inference.infer_shapes(model, check_type=False, strict_mode=False, data_prop=True)
    except Exception:
        return learnt
    for vi in list(inferred.graph.value_info) + list(inferred.graph.output):
        name = vi.name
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


def _sweep(ir, nodes):
    """One pass in the given (graph) order: each run of standard nodes through ONNX's
    inference at once, the other nodes one by one; True when something was learnt."""
    learnt = False
    run = []
    for n in nodes:
        op = n.op_type
        if op == "Einsum":
            if run:     # its inputs first
                learnt |= _run_pass(ir, run)
                run = []
            if _einsum_pass(ir, n):
                learnt = True
                continue
        if (is_standard(op) or _calls_function(ir, n)) and _inference_safe(n):
            run.append(n)
            continue
        if run:
            learnt |= _run_pass(ir, run)
            run = []
        learnt |= _extended_pass(ir, [n])
        learnt |= _geometry_pass(ir, [n])
    if run:
        learnt |= _run_pass(ir, run)
    return learnt


def _run_pass(ir, run):
    """`_onnx_pass` over a run of standard nodes that ONNX's inference may take."""
    return _onnx_run(ir, run, _fold_values(ir, run))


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


def infer(ir, nodes=None):
    """Fill in what is missing.

    Without `nodes`: over the whole graph, first the nodes whose outputs lack
    an element type or rank, then, when some stay unknown, all nodes (a shape
    that depends on values computed upstream, Shape -> Gather -> Concat ->
    Reshape, needs those nodes too).  With `nodes` (the nodes an edit
    touched): over those only; the values of the shape arithmetic computed
    before (`ir.shape_values`) stand in for the nodes upstream.
    """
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
