"""The layering of a graph object for the host's sessions: `create_ir_layers(ir, fuse_op, quant_tab)`
(behind `GraphIR.create_ir_layers`), the release lists and the test of what `fuse_op` joins.

A layer is an ONNX model of a few nodes of the graph: its first node is the
layer's operator, its initializers are the constants the nodes read, its
inputs the other tensors they read and its outputs the tensors that later
layers read or that are graph outputs.  Without `fuse_op` every node of
`ir.node` is a layer of its own, in that order, so layer i is the layer of
`ir.node[i]`.  With `fuse_op` a convolution or matrix product whose single
output is read by one activation alone (and is no graph output, and has no
entry in `quant_tab` when a table is given) forms one layer with it.
"""
import numpy as np
import onnx
from onnx import helper, numpy_helper

_PRODUCERS = ("Conv", "ConvTranspose", "Gemm", "MatMul")
_ACTIVATIONS = ("Relu", "Clip", "LeakyRelu", "PRelu")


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
        if any(ir.local_function(n) is not None for n in g):
            # a layer that calls model-local functions holds them, so that its session runs them
            model.opset_import.extend(ir.function_opset_imports())
            model.functions.extend(ir.functions)
        model.ir_version = 8
        layers.append(model)
    return layers, release_lists(ir, groups, layer_inputs), next_ids
