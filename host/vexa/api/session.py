"""The host's inference session: runs one layer of a graph object with the evaluator.

    layers, can_frees, next_ids = ir.create_ir_layers()
    sess = Session(ir, layers[0])
    outs = sess.run({i.name: arr for i in sess.get_inputs()})

A layer is an ONNX model of a few nodes of the graph: its first node is the
layer's operator, its initializers are the constants the nodes read, its
inputs the other tensors they read and its outputs the tensors that later
layers read or that are graph outputs.  Without `fuse_op` every node of
`ir.node` is a layer of its own, in that order, so layer i is the layer of
`ir.node[i]`.  With `fuse_op` a convolution or matrix product whose single
output is read by one activation alone (and is no graph output, and has no
entry in `quant_tab` when a table is given) forms one layer with it.

A session takes the layer's constants from the graph object when it is
built and computes with them whatever the graph's constants become later.
"""
import numpy as np
import onnx
from onnx import helper, numpy_helper

from vexa.api.evaluator import run as _run

_PRODUCERS = ("Conv", "ConvTranspose", "Gemm", "MatMul")
_ACTIVATIONS = ("Relu", "Clip", "LeakyRelu", "PRelu")


class TensorInfo:
    """A layer input or output: `name`, `shape` (list of ints or None) and `type` (numpy dtype name)."""

    def __init__(self, name, shape, dtype):
        self.name = name
        self.shape = shape
        self.type = None if dtype is None else np.dtype(dtype).name

    def __repr__(self):
        return "TensorInfo(%r, %r, %r)" % (self.name, self.shape, self.type)


def fused_output(ir, node, quant_tab=None):
    """True when the node's output is an intermediate that `fuse_op` keeps inside its layer:
    a Conv/ConvTranspose/Gemm/MatMul output read by one activation alone, no graph output,
    and without an entry in `quant_tab` when a table is given."""
    if node.op_type not in _PRODUCERS or len(node.output) != 1:
        return False
    out = node.output[0]
    if out in ir.outputs or (quant_tab is not None and out in quant_tab):
        return False
    readers = ir.next_nodes(out)
    return len(readers) == 1 and readers[0].op_type in _ACTIVATIONS


def _group_nodes(ir, fuse_op, quant_tab):
    groups, joined = [], set()
    for n in ir.node:
        if id(n) in joined:
            continue
        group = [n]
        if fuse_op and fused_output(ir, n, quant_tab):
            reader = ir.next_nodes(n.output[0])[0]
            group.append(reader)
            joined.add(id(reader))
        groups.append(group)
    return groups


def _layer_inputs(ir, group):
    """The non-constant tensors a layer reads that no node of the layer writes, in reading order."""
    inside = {o for n in group for o in n.output if o}
    ins = []
    for n in group:
        for i in n.input:
            if i and i not in inside and i not in ir.consts and i not in ins:
                ins.append(i)
    return ins


def release_lists(ir, groups, layer_inputs=None):
    """Per layer the tensors whose last reading layer it is (never a constant nor a graph output)."""
    if layer_inputs is None:
        layer_inputs = [_layer_inputs(ir, g) for g in groups]
    last = {}
    for k, ins in enumerate(layer_inputs):
        for i in ins:
            last[i] = k
    outputs = set(ir.outputs)
    return [[i for i in ins if last[i] == k and i not in outputs] for k, ins in enumerate(layer_inputs)]


def _value_info(ir, name):
    dtype = ir.get_dtype(name)
    elem = onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(dtype)] if dtype is not None else 0
    return helper.make_tensor_value_info(name, elem, ir.get_shape(name))


def create_ir_layers(ir, fuse_op=False, quant_tab=None):
    """(layer models in execution order, per layer the tensors free after it, tensor -> reading layers)."""
    groups = _group_nodes(ir, fuse_op, quant_tab)
    layer_inputs = [_layer_inputs(ir, g) for g in groups]
    next_ids = {}
    for k, ins in enumerate(layer_inputs):
        for i in ins:
            next_ids.setdefault(i, []).append(k)
    outputs = set(ir.outputs)
    layers = []
    for k, g in enumerate(groups):
        consts = []
        for n in g:
            for i in n.input:
                if i in ir.consts and i not in consts:
                    consts.append(i)
        outs = [o for n in g for o in n.output
                if o and (o in outputs or any(j != k for j in next_ids.get(o, [])))]
        if not outs:
            outs = [o for o in g[-1].output if o]
        graph = helper.make_graph(
            [n for n in g], "layer_%d" % k,
            [_value_info(ir, i) for i in layer_inputs[k]],
            [_value_info(ir, o) for o in outs],
            initializer=[numpy_helper.from_array(np.asarray(ir.consts[c]), c) for c in consts])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", ir.opset)])
        model.ir_version = 8
        layers.append(model)
    return layers, release_lists(ir, groups, layer_inputs), next_ids


def _inter_item(name, arr, table):
    entry = table.get(name) if table else None
    if entry:
        return {"tensor": arr, "dtype": entry.get("dtype"), "qtype": entry.get("qtype")}
    return {"tensor": arr, "dtype": np.asarray(arr).dtype.name, "qtype": None}


class Session:
    """Runs one layer model (from `create_ir_layers`) of the graph object `ir`.

    The layer's constants are taken from `ir` when the session is built (the
    stored arrays themselves; the layer's own record where the graph holds no
    constant of that name).  `forbit_release` is accepted for the host's
    callers; the evaluator keeps nothing between runs that a release would free.
    """

    def __init__(self, ir, layer, forbit_release=False):
        from vexa.api.ir_graph import DEFAULT_SETTINGS, GraphIR
        self.ir = ir
        self.layer = layer
        self.forbit_release = forbit_release
        settings = {k: getattr(ir, k) for k in DEFAULT_SETTINGS if hasattr(ir, k)}
        self._graph = GraphIR(layer, **settings)
        self._graph.opset = ir.opset
        self._graph.op_rt_cache = ir.op_rt_cache
        for record in layer.graph.initializer:
            held = ir.consts.get(record.name)
            if held is not None:
                self._graph.set_const(record.name, held)
        self._inputs = [TensorInfo(vi.name, self._graph.get_shape(vi.name), self._graph.get_dtype(vi.name))
                        for vi in layer.graph.input if vi.name not in self._graph.consts]
        self._outputs = [TensorInfo(vi.name, self._graph.get_shape(vi.name), self._graph.get_dtype(vi.name))
                         for vi in layer.graph.output]

    def get_inputs(self):
        return list(self._inputs)

    def get_outputs(self):
        return list(self._outputs)

    def run(self, feed, inters=None, table=None):
        """The layer's outputs, in `get_outputs()` order.

        A feed entry naming one of the layer's constants replaces it for this
        run; other names that are no layer input are ignored.  With `inters` a
        dict, every tensor the layer computes besides its outputs is added to it
        as {"tensor", "dtype", "qtype"}.  With a non-empty `table`, every tensor
        the layer computes that has an entry is fake-quantized with it as it is
        produced; constants are never quantized here.
        """
        g = self._graph
        known = {i.name for i in self._inputs} | set(g.consts)
        feeds = {k: np.asarray(v) for k, v in feed.items() if k in known}
        table = table or None
        out_names = [o.name for o in self._outputs]
        computed = {} if inters is not None else None
        on_value = None
        if table is not None or computed is not None:
            from vexa.api.quant_utils import fake_tensor

            def on_value(name, arr):
                if table is not None and table.get(name):
                    arr = fake_tensor(arr, table[name])
                if computed is not None:
                    computed[name] = arr
                return arr
        recorded = {} if inters is not None else None
        outs = _run(g, feeds, outputs=out_names, quant_tab=table or {}, inters=recorded, on_value=on_value)
        if inters is not None:
            for name, arr in list(computed.items()) + list(recorded.items()):
                if name not in outs:
                    inters[name] = _inter_item(name, arr, table)
        return [outs[o] for o in out_names]
