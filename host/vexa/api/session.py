"""The host's inference session: runs one layer of a graph object with the evaluator.

    layers, can_frees, next_ids = ir.create_ir_layers(fuse_op=True, quant_tab=quant_tab)
    sess = Session(ir, layers[0])
    outs = sess.run({i.name: arr for i in sess.get_inputs()})

A layer is an ONNX model of a few nodes of the graph: its first node is the
layer's operator (with `fuse_op`, an activation that alone reads the output
of a convolution or matrix product joins that layer), its initializers are
the constants the nodes read, its inputs the other tensors they read and its
outputs the tensors that later layers read or that are graph outputs.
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


def _group_nodes(ir, fuse_op):
    order = ir.topological_order()
    groups, joined = [], set()
    for n in order:
        if id(n) in joined:
            continue
        group = [n]
        if fuse_op and n.op_type in _PRODUCERS and len(n.output) == 1 and n.output[0] not in ir.outputs:
            readers = ir.next_nodes(n.output[0])
            if len(readers) == 1 and readers[0].op_type in _ACTIVATIONS:
                group.append(readers[0])
                joined.add(id(readers[0]))
        groups.append(group)
    return groups


def _value_info(ir, name):
    dtype = ir.get_dtype(name)
    elem = onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(dtype)] if dtype is not None else 0
    return helper.make_tensor_value_info(name, elem, ir.get_shape(name))


def create_ir_layers(ir, fuse_op=True, quant_tab=None):
    """(layer models in execution order, per layer the tensors free after it, tensor -> reading layers)."""
    groups = _group_nodes(ir, fuse_op)
    produced_in = {}
    for k, g in enumerate(groups):
        for n in g:
            for o in n.output:
                if o:
                    produced_in[o] = k
    next_ids, last_use = {}, {}
    layer_inputs = []
    for k, g in enumerate(groups):
        inside = {o for n in g for o in n.output if o}
        ins = []
        for n in g:
            for i in n.input:
                if i and i not in inside and i not in ir.consts and i not in ins:
                    ins.append(i)
        layer_inputs.append(ins)
        for i in ins:
            next_ids.setdefault(i, []).append(k)
            last_use[i] = k
    layers = []
    for k, g in enumerate(groups):
        consts = []
        for n in g:
            for i in n.input:
                if i in ir.consts and i not in consts:
                    consts.append(i)
        outs = [o for n in g for o in n.output
                if o and (o in ir.outputs or any(j != k for j in next_ids.get(o, [])))]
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
    can_frees = [[] for _ in groups]
    for name, k in last_use.items():
        if name not in ir.outputs:
            can_frees[k].append(name)
    return layers, can_frees, next_ids


class Session:
    """Runs one layer model (from `create_ir_layers`) of the graph object `ir`.

    `forbit_release` is accepted for the host's callers; the evaluator keeps
    nothing between runs that a release would free.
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
        self._inputs = [TensorInfo(vi.name, self._graph.get_shape(vi.name), self._graph.get_dtype(vi.name))
                        for vi in layer.graph.input if vi.name not in self._graph.consts]
        self._outputs = [TensorInfo(vi.name, self._graph.get_shape(vi.name), self._graph.get_dtype(vi.name))
                         for vi in layer.graph.output]

    def get_inputs(self):
        return list(self._inputs)

    def get_outputs(self):
        return list(self._outputs)

    def run(self, feed):
        """The layer's outputs, in `get_outputs()` order; a feed entry naming a constant replaces it for this run."""
        known = {i.name for i in self._inputs} | set(self._graph.consts)
        feeds = {k: np.asarray(v) for k, v in feed.items() if k in known}
        outs = _run(self._graph, feeds, outputs=[o.name for o in self._outputs])
        return [outs[o.name] for o in self._outputs]
