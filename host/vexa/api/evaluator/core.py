"""The evaluator's core: the operator table and the walk over a graph object.

Every standard operator is a function `fn(ctx, *inputs)` registered with
`@op("Type", ...)`; absent optional inputs arrive as None.  It returns one
array or a tuple of arrays (one per output).  `ctx` gives the node, the
graph object and the opset of the standard domain, and reads attributes.
Nodes of other types go to the extended-operator registry.
"""
import numpy as np
import onnx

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


def has_evaluator(node):
    """Whether `eval_node` has an evaluation for the node's type (a standard one or the registry's)."""
    if node.op_type in OPS and node.domain in ("", "ai.onnx"):
        return True
    from vexa.base.extend_op import extend_op
    return extend_op.known_type(node.op_type)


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


def _casts_to_half(node):
    return node.op_type == "Cast" and node.domain in ("", "ai.onnx") and any(
        a.name == "to" and a.i == onnx.TensorProto.FLOAT16 for a in node.attribute)


def run(ir, feeds, outputs=None, quant_tab=None, inters=None, keep_all=False, on_value=None, wide=False,
        consts=None):
    """Evaluate the graph object on `feeds` (graph input name -> array).

    Returns a dict from each name of `outputs` (default: the graph outputs)
    to its array; with `keep_all` every tensor computed on the way.
    `on_value(name, array)`, when given, sees every tensor a node computes
    as it is produced and returns the array that later nodes read.
    `consts` (name -> array) stands in for the graph's constants of those
    names.  With `wide`, float16 is carried at float64: float16 constants,
    feeds and every float16 tensor a node computes become float64, and a
    Cast to float16 passes its input on as float64, so the graph's
    arithmetic runs without float16's rounding (what the numeric check
    judges a float16 conversion by).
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
        for i in node.input:
            if not i:
                args.append(None)
                continue
            if i not in env:
                raise EvaluationError("node %s (%s) reads %s, which nothing computes"
                                      % (node.name, node.op_type, i))
            # constants are widened as they are read, so that the graph's weights are not held twice
            args.append(_widened(env[i]) if wide else env[i])
        try:
            if wide and _casts_to_half(node):
                outs = [np.asarray(args[0]).astype(np.float64)]
            else:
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
