"""Shared fixtures: graphs in a line or two.

    ir = make_ir({"x": [1, 64, 100]}, [("Relu", ["x"], ["y"])], ["y"])

`inputs` maps a graph input to its shape (float32) or to (shape, dtype);
`nodes` are (op_type, inputs, outputs[, attrs[, name]]); `consts` maps a name
to an array; `settings` set graph settings (opset, npu_target, ...).
"""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))


def make_model(inputs, nodes, outputs, consts=None, opset=13, value_info=None):
    ins = []
    for name, spec in inputs.items():
        shape, dtype = (spec if isinstance(spec, tuple) else (spec, np.float32))
        ins.append(helper.make_tensor_value_info(
            name, onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(dtype)], shape))
    onodes = []
    for k, spec in enumerate(nodes):
        op, i, o = spec[0], spec[1], spec[2]
        attrs = spec[3] if len(spec) > 3 else {}
        name = spec[4] if len(spec) > 4 else "%s_%d" % (op, k)
        onodes.append(helper.make_node(op, list(i), list(o), name=name, **attrs))
    inits = [numpy_helper.from_array(np.asarray(v), n) for n, v in (consts or {}).items()]
    outs = [helper.make_tensor_value_info(o, 0, None) if isinstance(o, str)
            else helper.make_tensor_value_info(o[0], onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(o[2] if len(o) > 2 else np.float32)], o[1])
            for o in outputs]
    graph = helper.make_graph(onodes, "test", ins, outs, initializer=inits, value_info=value_info or [])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    return model


def make_ir(inputs, nodes, outputs, consts=None, opset=13, **settings):
    from vexa.api.ir_graph import GraphIR
    return GraphIR(make_model(inputs, nodes, outputs, consts, opset), **settings)


@pytest.fixture
def rng():
    return np.random.default_rng(0)


@pytest.fixture
def log_records():
    from vexa.api.vexa_log import VEXALog
    with VEXALog.capture() as records:
        yield records
