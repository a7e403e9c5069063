"""The extents and element types that shape inference computes itself from complete inputs: per
operator what ONNX's inference gives for the node, nothing where the case is not plain (ONNX's
inference then decides), and over whole graphs the same shapes, types and values as the sweeps of
ONNX's inference without them."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper, shape_inference

from conftest import export_masked_encoder, make_ir
from vexa.api import shape_infer
from vexa.api.tensor_dims import type_dims

F, H, I64, I32, B = np.float32, np.float16, np.int64, np.int32, np.bool_


def c(*v, dtype=I64):
    return np.array(v, dtype)


# (op, data inputs {name: (shape, dtype)}, constant inputs {name: value}, node inputs, attributes,
#  outputs, opset, whether the host computes it)
CASES = [
    ("Add", {"a": ([2, 1, 4], F), "b": ([3, 1], F)}, {}, ["a", "b"], {}, 1, 13, True),
    ("Add", {"a": ([], F), "b": ([0, 3], F)}, {}, ["a", "b"], {}, 1, 13, True),
    ("Add", {"a": ([2, 3], F), "b": ([4], F)}, {}, ["a", "b"], {}, 1, 13, False),        # no broadcast
    ("Add", {"a": ([2, 3], F), "b": ([3], H)}, {}, ["a", "b"], {}, 1, 13, False),        # mixed types
    ("Max", {"a": ([2, 1], F), "b": ([3], F), "d": ([1, 1, 1], F)}, {}, ["a", "b", "d"], {}, 1, 13, True),
    ("Less", {"a": ([2, 1], I64), "b": ([5], I64)}, {}, ["a", "b"], {}, 1, 13, True),
    ("Where", {"m": ([2, 1], B), "a": ([1, 3], H), "b": ([3], H)}, {}, ["m", "a", "b"], {}, 1, 13, True),
    ("Pow", {"a": ([2, 3], F), "b": ([], I64)}, {}, ["a", "b"], {}, 1, 13, True),
    ("Erf", {"a": ([2, 3], H)}, {}, ["a"], {}, 1, 13, True),
    ("Not", {"a": ([4], B)}, {}, ["a"], {}, 1, 13, True),
    ("Softmax", {"a": ([2, 3], F)}, {}, ["a"], {}, 1, 13, True),
    ("Softmax", {"a": ([2, 3], F)}, {}, ["a"], {"axis": 2}, 1, 13, False),
    ("MatMul", {"a": ([3, 1, 2, 4], F), "b": ([5, 4, 6], F)}, {}, ["a", "b"], {}, 1, 13, True),
    ("MatMul", {"a": ([4], F), "b": ([2, 4, 5], F)}, {}, ["a", "b"], {}, 1, 13, True),
    ("MatMul", {"a": ([2, 3, 4], F), "b": ([4], F)}, {}, ["a", "b"], {}, 1, 13, True),
    ("MatMul", {"a": ([2, 3], F), "b": ([4, 5], F)}, {}, ["a", "b"], {}, 1, 13, False),   # inner extents
    ("Gemm", {"a": ([4, 3], F), "b": ([5, 4], F), "bias": ([5], F)}, {}, ["a", "b", "bias"],
     {"transA": 1, "transB": 1}, 1, 13, True),
    ("ReduceMean", {"a": ([2, 3, 4], F)}, {}, ["a"], {"axes": [-1, 0], "keepdims": 0}, 1, 13, True),
    ("ReduceMean", {"a": ([2, 3, 4], F)}, {}, ["a"], {}, 1, 13, True),                   # every axis
    ("ReduceMean", {"a": ([2, 3, 4], F)}, {}, ["a"], {"axes": [3]}, 1, 13, False),
    ("ReduceSum", {"a": ([2, 3, 4], F)}, {"ax": c(1)}, ["a", "ax"], {}, 1, 13, True),
    ("ReduceSum", {"a": ([2, 3, 4], F)}, {"ax": c()}, ["a", "ax"], {"noop_with_empty_axes": 1}, 1, 13, True),
    ("ReduceMax", {"a": ([2, 3, 4], F)}, {"ax": c(-2)}, ["a", "ax"], {"keepdims": 0}, 1, 18, True),
    ("ArgMax", {"a": ([2, 3, 4], F)}, {}, ["a"], {"axis": -2, "keepdims": 0}, 1, 13, True),
    ("ArgMax", {"a": ([2, 3, 4], F)}, {}, ["a"], {"axis": 1}, 1, 13, True),                 # keepdims 1
    ("Concat", {"a": ([2, 3], F), "b": ([2, 5], F)}, {}, ["a", "b"], {"axis": -1}, 1, 13, True),
    ("Concat", {"a": ([2, 3], F), "b": ([3, 5], F)}, {}, ["a", "b"], {"axis": 1}, 1, 13, False),
    ("Gather", {"a": ([5, 6, 7], F), "i": ([2, 3], I64)}, {}, ["a", "i"], {"axis": 1}, 1, 13, True),
    ("Gather", {"a": ([5, 6], F)}, {"i": c(2)[0]}, ["a", "i"], {"axis": -1}, 1, 13, True),  # a scalar index
    ("Unsqueeze", {"a": ([2, 3], F)}, {"ax": c(0, -1)}, ["a", "ax"], {}, 1, 13, True),
    ("Unsqueeze", {"a": ([2, 3], F)}, {}, ["a"], {"axes": [1]}, 1, 11, True),
    ("Unsqueeze", {"a": ([2, 3], F)}, {"ax": c(0, -4)}, ["a", "ax"], {}, 1, 13, False),   # the same axis
    ("Squeeze", {"a": ([1, 3, 1, 2], F)}, {"ax": c(-2)}, ["a", "ax"], {}, 1, 13, True),
    ("Squeeze", {"a": ([1, 3, 1, 2], F)}, {}, ["a"], {}, 1, 13, True),                   # every 1
    ("Squeeze", {"a": ([1, 3, 1, 2], F)}, {"ax": c()}, ["a", "ax"], {}, 1, 13, True),     # none of them
    ("Squeeze", {"a": ([1, 3], F)}, {"ax": c(1)}, ["a", "ax"], {}, 1, 13, False),         # not a 1
    ("Slice", {"a": ([5, 7, 9], F)}, {"s": c(1, -1), "e": c(1 << 62, -8), "ax": c(0, -1), "st": c(2, -2)},
     ["a", "s", "e", "ax", "st"], {}, 1, 13, True),
    ("Slice", {"a": ([5, 7], F)}, {"s": c(-9), "e": c(-20), "ax": c(1), "st": c(-1)},    # start below 0
     ["a", "s", "e", "ax", "st"], {}, 1, 13, True),
    ("Slice", {"a": ([5, 7], F)}, {"s": c(3, dtype=I32), "e": c(2, dtype=I32)}, ["a", "s", "e"], {}, 1, 13, True),
    ("Slice", {"a": ([5, 7], F)}, {"s": c(5, 1 << 62), "e": c(-20, -(1 << 62)), "st": c(-1, -2)},
     ["a", "s", "e", "", "st"], {}, 1, 13, True),                     # reversed from at and past the extent
    ("Slice", {"a": ([5, 7], F)}, {"s": c(0), "e": c(2), "ax": c(0), "st": c(0)},
     ["a", "s", "e", "ax", "st"], {}, 1, 13, False),                                        # a step of 0
    ("Expand", {"a": ([3, 1], F)}, {"t": c(2, 1, 4)}, ["a", "t"], {}, 1, 13, True),
    ("Expand", {"a": ([3, 2], F)}, {"t": c(4)}, ["a", "t"], {}, 1, 13, False),
    ("Pad", {"a": ([2, 3], F)}, {"p": c(1, 0, 2, 1)}, ["a", "p"], {}, 1, 13, True),
    ("Pad", {"a": ([2, 3], F)}, {"p": c(1, 0, 2)}, ["a", "p"], {}, 1, 13, False),
    ("Flatten", {"a": ([2, 3, 4], F)}, {}, ["a"], {"axis": -1}, 1, 13, True),
    ("Flatten", {"a": ([2, 3, 4], F)}, {}, ["a"], {"axis": 0}, 1, 13, True),
    ("Cast", {"a": ([2, 3], F)}, {}, ["a"], {"to": onnx.TensorProto.FLOAT16}, 1, 13, True),
    ("CastLike", {"a": ([2, 3], F), "b": ([1], H)}, {}, ["a", "b"], {}, 1, 15, True),
    ("Dropout", {"a": ([2, 3], F)}, {}, ["a"], {}, 2, 13, True),
    ("ConstantOfShape", {}, {"t": c(2, 5000)}, ["t"],
     {"value": numpy_helper.from_array(np.array([1], I32))}, 1, 13, True),
    ("ConstantOfShape", {}, {"t": c(3, 0)}, ["t"], {}, 1, 13, True),                       # float32 zeros
    ("GlobalAveragePool", {"a": ([1, 8, 5, 5], F)}, {}, ["a"], {}, 1, 13, True),
    ("ScatterND", {"a": ([4, 3], F), "i": ([2, 1], I64), "u": ([2, 3], F)}, {}, ["a", "i", "u"], {}, 1, 13, True),
]


def onnx_gives(model, outs):
    inferred = shape_inference.infer_shapes(model, check_type=False, strict_mode=False, data_prop=True)
    got = {vi.name: vi.type.tensor_type for vi in list(inferred.graph.value_info) + list(inferred.graph.output)}
    res = []
    for o in outs:
        tt = got.get(o)
        dtype = np.dtype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[tt.elem_type]) if tt is not None and tt.elem_type else None
        res.append((type_dims(tt) if tt is not None else None, dtype))
    return res


@pytest.mark.parametrize("case", CASES, ids=lambda case: case[0])
def test_extents_as_onnx_gives_them(case):
    op, inputs, consts, names, attrs, n_out, opset, learns = case
    outs = ["y%d" % k for k in range(n_out)]
    ir = make_ir(inputs, [], list(inputs) or [names[0]], consts=consts, opset=opset)
    node = helper.make_node(op, names, outs, name="n", **attrs)
    ir.node.append(node)
    ir.refresh_maps()
    learnt = shape_infer._host_dims(ir, node)
    assert learnt == learns
    if not learns:
        assert not set(outs) & (set(ir.shapes) | set(ir.dtypes))
        return
    model = helper.make_model(helper.make_graph(
        [node], "g", [helper.make_tensor_value_info(k, onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(t)], s)
                      for k, (s, t) in inputs.items()],
        [], initializer=[numpy_helper.from_array(v, k) for k, v in consts.items()]),
        opset_imports=[helper.make_opsetid("", opset)])
    assert [(ir.shapes.get(o), ir.dtypes.get(o)) for o in outs] == onnx_gives(model, outs)


def state(ir):
    values = {k: (v.dtype, v.shape, v.tolist()) for k, v in ir.shape_values.items()}
    return dict(ir.shapes), dict(ir.open_shapes), dict(ir.dtypes), values


def loaded(monkeypatch, load, host):
    """What loading gives with the host's own extents, or with ONNX's inference sweeps alone."""
    with monkeypatch.context() as m:
        if not host:
            m.setattr(shape_infer, "_host_dims", lambda ir, n: False)
        runs = []
        plain = shape_inference.infer_shapes
        m.setattr(shape_infer.shape_inference, "infer_shapes", lambda *a, **kw: runs.append(1) or plain(*a, **kw))
        return state(load()), len(runs)


@pytest.fixture(scope="module")
def encoder(tmp_path_factory):
    """A TransformerEncoder with a key padding mask exported with open batch and sequence (its
    attention reshapes are computed from shapes at run time)."""
    return export_masked_encoder(tmp_path_factory.mktemp("encoder") / "encoder.onnx", layers=2)


def test_graphs_learn_what_onnx_sweeps_learn(monkeypatch, encoder):
    """The encoder with its open dimensions fixed at load, and left open; the window padding and the
    identity Reshape computed from a Transpose's shape: the same shapes, open dimensions, element
    types and values; with every dimension fixed ONNX's inference does not run."""
    from test_shape_fixed_point import padded_to_blocks, transposed_identity_reshape
    from vexa.api.ir_graph import GraphIR
    fixed = {"x": [2, 5, 16], "mask": [2, 5]}
    for load, all_fixed in [(lambda: GraphIR(encoder, input_shapes=fixed), True),
                            (lambda: GraphIR(encoder), False),
                            (padded_to_blocks, True), (transposed_identity_reshape, True)]:
        fast, runs = loaded(monkeypatch, load, True)
        assert fast == loaded(monkeypatch, load, False)[0]
        if all_fixed:
            assert runs == 0
