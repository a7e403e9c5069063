"""The evaluator's core: the operator table and the walk over a graph object.

Every standard operator is a function `fn(ctx, *inputs)` registered with
`@op("Type", ...)`; absent optional inputs arrive as None.  It returns one
array or a tuple of arrays (one per output).  `ctx` gives the node, the
graph object and the opset of the standard domain, and reads attributes.
Nodes of other types go to the extended-operator registry.
"""
import numpy as np

OPS = {}


class EvaluationError(RuntimeError):
    """A node could not be evaluated (unknown type, missing input, bad operand)."""


def op(*names):
    """Register the decorated function as the evaluator of the operator types `names`."""
    def deco(fn):
        for n in names:
            OPS[n] = fn
        return fn
    return deco


class Ctx:
    """What an operator function sees of its node and graph."""
    __slots__ = ("ir", "node", "opset", "quant_tab", "inters")

    def __init__(self, ir, node, opset, quant_tab, inters):
        self.ir, self.node, self.opset = ir, node, opset
        self.quant_tab, self.inters = quant_tab, inters

    def attr(self, key, default=None):
        v = self.ir.get_attr(self.node, key)
        return default if v is None else v

    def has(self, key):
        return any(a.name == key for a in self.node.attribute)

    @property
    def n_outputs(self):
        return len(self.node.output)


def standard_opset(ir):
    return int(getattr(ir, "opset", 13) or 13)


def eval_node(ir, node, inputs, quant_tab=None, inters=None, opset=None):
    """The output arrays of one node, given its input arrays (None for absent inputs)."""
    fn = OPS.get(node.op_type) if node.domain in ("", "ai.onnx") else None
    if fn is not None:
        ctx = Ctx(ir, node, standard_opset(ir) if opset is None else opset, quant_tab, inters)
        res = fn(ctx, *inputs)
        outs = list(res) if isinstance(res, (tuple, list)) else [res]
    elif local_function(ir, node) is not None:
        outs = call_function(ir, node, inputs, standard_opset(ir) if opset is None else opset)
    else:
        from vexa.base.extend_op import extend_op
        # extended operators tell optional inputs apart by the length of the list
        inputs = list(inputs)
        while inputs and inputs[-1] is None:
            inputs.pop()
        res = extend_op.node_infer(ir, node, inputs, inters, quant_tab if quant_tab is not None else {})
        if res is None:
            raise EvaluationError("no evaluator for operator type %s (node %s)" % (node.op_type, node.name))
        outs = list(res)
    return [None if o is None else np.asarray(o) for o in outs]


def has_evaluator(node, ir=None):
    """Whether `eval_node` has an evaluation for the node's type (a standard one, a model-local
    function of the graph object `ir` that `call_function` runs, or the registry's)."""
    if node.op_type in OPS and node.domain in ("", "ai.onnx"):
        return True
    if ir is not None and local_function(ir, node) is not None:
        return function_evaluable(ir, node)
    from vexa.base.extend_op import extend_op
    return extend_op.known_type(node.op_type)


# ---- model-local functions ---------------------------------------------------------------------
# A node of a model-local function's domain and name runs the function's body on its inputs, in a
# scope of its own (a function reads nothing but its inputs and attributes).  Only bodies made of
# standard operators, Constants and calls of such functions run: an extended operator reads shapes
# from the graph object by tensor name, which the body's names are not.
MAX_CALL_DEPTH = 64


def local_function(ir, node):
    """The model-local function that the node calls, or None."""
    find = getattr(ir, "local_function", None)
    return None if find is None else find(node)


def _function_opset(function, opset):
    for o in function.opset_import:
        if o.domain in ("", "ai.onnx"):
            return int(o.version)
    return opset


def function_evaluable(ir, node, calling=()):
    """Whether `call_function` can run the function the node calls: every node of its body (at any
    depth of calls) a standard operator with an evaluator, a Constant or a call of such a function,
    and no function that calls itself."""
    f = local_function(ir, node)
    key = (f.domain, f.name)
    if key in calling or len(calling) >= MAX_CALL_DEPTH:
        return False
    calling = calling + (key,)
    for n in f.node:
        if n.domain in ("", "ai.onnx") and (n.op_type in OPS or n.op_type == "Constant"):
            if any(a.type in (a.GRAPH, a.GRAPHS, a.SPARSE_TENSOR) for a in n.attribute):
                return False
            continue
        if local_function(ir, n) is None or not function_evaluable(ir, n, calling):
            return False
    return True


def _bound(n, attrs):
    """The body node with its attributes that refer to the caller's (`ref_attr_name`) replaced by
    the caller's values (absent there: left out, the operator's default applies)."""
    if not any(a.ref_attr_name for a in n.attribute):
        return n
    out = type(n)()
    out.CopyFrom(n)
    del out.attribute[:]
    for a in n.attribute:
        if not a.ref_attr_name:
            out.attribute.append(a)
        elif a.ref_attr_name in attrs:
            got = out.attribute.add()
            got.CopyFrom(attrs[a.ref_attr_name])
            got.name = a.name
    return out


def constant_value(node):
    """The value a Constant node holds: its `value` tensor, `value_float(s)` as float32 and
    `value_int(s)` as int64; None for any other form (a sparse tensor, strings), which the graph
    object keeps as a node at load and a function's body cannot evaluate."""
    for a in node.attribute:
        if a.name == "value":
            from onnx import numpy_helper
            return numpy_helper.to_array(a.t)
        if a.name in ("value_float", "value_floats"):
            return np.array(a.f if a.name == "value_float" else list(a.floats), np.float32)
        if a.name in ("value_int", "value_ints"):
            return np.array(a.i if a.name == "value_int" else list(a.ints), np.int64)
    return None


def call_function(ir, node, inputs, opset, calling=()):
    """The outputs of a call of a model-local function: its body evaluated on the inputs (absent or
    left-out trailing inputs are absent in the body), at the standard opset the function imports."""
    f = local_function(ir, node)
    key = (f.domain, f.name)
    if key in calling or len(calling) >= MAX_CALL_DEPTH:
        raise EvaluationError("the model-local function %s.%s calls itself (node %s)" % (f.domain, f.name, node.name))
    calling = calling + (key,)
    env = {}
    given = list(inputs)[:len(f.input)]
    absent = set(f.input[len(given):])
    for name, value in zip(f.input, given):
        if value is None:
            absent.add(name)
        elif name:
            env[name] = value
    attrs = {a.name: a for a in node.attribute}
    body_opset = _function_opset(f, opset)
    for n in f.node:
        args = []
        for i in n.input:
            if i and i not in env and i not in absent:
                raise EvaluationError("node %s of the model-local function %s.%s reads %s, which nothing computes"
                                      % (n.name or n.op_type, f.domain, f.name, i))
            args.append(env.get(i) if i else None)
        n = _bound(n, attrs)
        fn = OPS.get(n.op_type) if n.domain in ("", "ai.onnx") else None
        if n.op_type == "Constant" and n.domain in ("", "ai.onnx"):
            value = constant_value(n)
            if value is None:
                raise EvaluationError("a Constant of the model-local function %s.%s holds no value the evaluator reads"
                                      % (f.domain, f.name))
            outs = [value]
        elif fn is not None:
            res = fn(Ctx(ir, n, body_opset, None, None), *args)
            outs = list(res) if isinstance(res, (tuple, list)) else [res]
        elif local_function(ir, n) is not None:
            outs = call_function(ir, n, args, body_opset, calling)
        else:
            raise EvaluationError("no evaluator for operator type %s in the model-local function %s.%s"
                                  % (n.op_type, f.domain, f.name))
        for name, value in zip(n.output, outs):
            if name and value is not None:
                env[name] = np.asarray(value)
    missing = [o for o in f.output if o not in env]
    if missing:
        raise EvaluationError("the model-local function %s.%s computes no %s (node %s)"
                              % (f.domain, f.name, ", ".join(missing), node.name))
    return [env[o] for o in f.output[:len(node.output)]]


_REQUIRED = {}   # (operator type, opset) -> the input positions that its schema never leaves empty


def required_inputs(node, opset):
    """The input positions of a standard node that its operator's schema marks single (neither
    optional nor variadic): a model that leaves one empty ("") is malformed."""
    if node.domain not in ("", "ai.onnx"):
        return ()
    key = (node.op_type, opset)
    got = _REQUIRED.get(key)
    if got is None:
        from onnx import defs
        try:
            single = defs.OpSchema.FormalParameterOption.Single
            got = tuple(k for k, p in enumerate(defs.get_schema(node.op_type, opset).inputs) if p.option == single)
        except Exception:      # a type this ONNX release does not know
            got = ()
        _REQUIRED[key] = got
    return got


def _last_uses(order, keep):
    last = {}
    for k, n in enumerate(order):
        for i in n.input:
            if i:
                last[i] = k
    for name in keep:
        last[name] = len(order)
    return last


def _widened(arr):
    """float16 as float64 (every float16 value is one of float64), anything else as it is."""
    return arr.astype(np.float64) if arr is not None and arr.dtype == np.float16 else arr


def run(ir, feeds, outputs=None, quant_tab=None, inters=None, keep_all=False, on_value=None, wide=False,
        consts=None):
    """Evaluate the graph object on `feeds` (graph input name -> array).

    Returns a dict from each name of `outputs` (default: the graph outputs)
    to its array; with `keep_all` every tensor computed on the way.
    `on_value(name, array)`, when given, sees every tensor a node computes
    as it is produced and returns the array that later nodes read.
    `consts` (name -> array) stands in for the graph's constants of those
    names.  With `wide`, float16 is carried at float64: float16 constants,
    feeds and every float16 tensor a node computes become float64, so the
    graph's arithmetic runs without float16's rounding, while a Cast (or
    CastLike) still rounds, and overflows, as its target type does: its
    float16 result is carried as the float64 of that float16 value.  Where
    a graph rounds is then seen, how each operator rounds inside is not
    (what the numeric check judges a float16 conversion by).
    """
    outputs = list(ir.outputs if outputs is None else outputs)
    env = {}
    for name, arr in ir.consts.items():
        env[name] = arr
    if consts:
        env.update(consts)
    missing = [i for i in ir.inputs if i not in feeds]
    if missing:
        raise EvaluationError("no value fed for graph input(s) %s" % ", ".join(missing))
    for name, arr in feeds.items():
        env[name] = np.asarray(arr)
    order = ir.topological_order()
    last = None if keep_all else _last_uses(order, set(outputs) | set(feeds))
    opset = standard_opset(ir)
    for k, node in enumerate(order):
        args = []
        for pos, i in enumerate(node.input):
            if not i:
                if pos in required_inputs(node, opset):
                    raise EvaluationError("node %s (%s): its input %d is left empty, which the operator requires"
                                          % (node.name, node.op_type, pos))
                args.append(None)
                continue
            if i not in env:
                raise EvaluationError("node %s (%s) reads %s, which nothing computes"
                                      % (node.name, node.op_type, i))
            # constants are widened as they are read, so that the graph's weights are not held twice
            args.append(_widened(env[i]) if wide else env[i])
        try:
            outs = eval_node(ir, node, args, quant_tab, inters, opset)
            if wide:
                outs = [_widened(o) for o in outs]
        except EvaluationError:
            raise
        except Exception as e:
            raise EvaluationError("evaluating node %s (%s): %s: %s"
                                  % (node.name, node.op_type, type(e).__name__, e)) from e
        for name, val in zip(node.output, outs):
            if name:
                env[name] = val if on_value is None or val is None else on_value(name, val)
        if last is not None:
            for i in node.input:
                if i and last.get(i) == k and i not in ir.consts:
                    env.pop(i, None)
    if keep_all:
        return {name: _widened(arr) for name, arr in env.items()} if wide else env
    absent = [o for o in outputs if o not in env]
    if absent:
        raise EvaluationError("nothing computes the output(s) %s" % ", ".join(absent))
    return {o: _widened(env[o]) if wide else env[o] for o in outputs}
