"""Graphs with open input dimensions: shapes known per tensor, input shapes fixed on
request, and models written back with their inputs and outputs as they came."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import evaluate, make_model, random_feeds
from vexa.api.ir_graph import GraphIR
from vexa.api.model_check import full_check


def open_model():
    """x [N, 8, 20] and b [N, 1, 20] in; y declared without a shape, z with the open batch."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 8, 20])
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, ["N", 1, 20])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    z = helper.make_tensor_value_info("z", TensorProto.FLOAT, ["N", 8, 20])
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Reshape", ["r", "s"], ["f"], name="flat"),
             helper.make_node("Sigmoid", ["f"], ["y"], name="sig"),
             helper.make_node("Add", ["r", "b"], ["z"], name="add")]
    graph = helper.make_graph(nodes, "open", [x, b], [y, z],
                              initializer=[numpy_helper.from_array(np.array([1, 160], np.int64), "s")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


def io_dims(model):
    return {vi.name: [d.dim_param or d.dim_value for d in vi.type.tensor_type.shape.dim]
            for vi in list(model.graph.input) + list(model.graph.output)}


def test_shapes_are_known_per_tensor():
    ir = GraphIR(open_model())
    # the Reshape to a constant shape is complete although its input's batch is open
    assert ir.get_shape("f") == [1, 160] and ir.get_shape("y") == [1, 160]
    assert ir.get_shape("r") is None and ir.open_shapes["r"] == ["N", 8, 20]
    assert ir.get_shape("z") is None and ir.get_dtype("z") == np.float32
    fixed = GraphIR(open_model(), input_shapes={"x": [1, 8, 20], "b": (1, 1, 20)})
    assert fixed.get_shape("r") == [1, 8, 20] and fixed.get_shape("z") == [1, 8, 20]
    assert not fixed.open_shapes


def test_round_trip_keeps_inputs_and_outputs_valid():
    model = open_model()
    written = GraphIR(model).to_model()
    full_check(written)
    dims = io_dims(written)
    assert dims["x"] == ["N", 8, 20] and dims["z"] == ["N", 8, 20] and dims["y"] == [1, 160]
    assert all(vi.type.tensor_type.elem_type == TensorProto.FLOAT for vi in written.graph.output)
    again = GraphIR(written)
    assert again.open_shapes["z"] == ["N", 8, 20] and again.get_shape("y") == [1, 160]
    # fixed inputs are written as the graph now expects them
    fixed = GraphIR(model, input_shapes={"x": [1, 8, 20], "b": [1, 1, 20]}).to_model()
    full_check(fixed)
    assert io_dims(fixed)["x"] == [1, 8, 20] and io_dims(fixed)["z"] == [1, 8, 20]


def test_graph_outputs_of_the_fixtures_are_written_typed():
    # outputs given by name only get their inferred type and shape
    m = make_model({"x": [2, 3]}, [("Relu", ["x"], ["r"]), ("Softmax", ["r"], ["y"])], ["y"])
    written = GraphIR(m).to_model()
    full_check(written)
    assert io_dims(written)["y"] == [2, 3]


@pytest.mark.parametrize("given, words", [
    ({"q": [1, 8, 20]}, "no graph input is named 'q'"),
    ({"s": [2]}, "no graph input is named 's'"),             # a constant is no input
    ({"x": [1, 8]}, "has 2 dimension(s); the input has 3"),
    ({"x": [1, 9, 20]}, "contradicts its dimension 1, fixed to 8"),
    ({"x": [1, 8.5, 20]}, "not a list of integers"),
    ({"x": "1,8,20"}, "not a list of integers"),
    ({"x": [-1, 8, 20]}, "negative"),
    ({"x": [2, 8, 20], "b": [3, 1, 20]}, "dimension N 2 for input 'x' and 3 for input 'b'"),
])
def test_input_shapes_that_do_not_fit_are_one_line_errors(given, words):
    with pytest.raises(ValueError) as e:
        GraphIR(open_model(), input_shapes=given)
    assert words in str(e.value) and "\n" not in str(e.value)


def test_fixed_input_shapes_evaluate_as_the_open_graph():
    ir = GraphIR(open_model(), input_shapes={"x": [1, 8, 20], "b": [1, 1, 20]})
    feeds = random_feeds(ir)
    out = evaluate(ir, feeds)
    assert out["y"].shape == (1, 160) and out["z"].shape == (1, 8, 20)
    open_out = evaluate(GraphIR(open_model()), feeds)
    np.testing.assert_array_equal(out["z"], open_out["z"])


def test_shape_arithmetic_of_fixed_inputs_gives_complete_shapes():
    """The arithmetic exporters write for a Reshape target (Shape, Gather, Div, Cast, Unsqueeze,
    Concat): computed by the host where the input is fixed, left open where it is not."""
    i64 = lambda *v: np.array(v, np.int64)   # noqa: E731
    nodes = [("Shape", ["x"], ["s"]), ("Gather", ["s", "i0"], ["b"]), ("Gather", ["s", "i2"], ["d"]),
             ("Div", ["d", "four"], ["q"]), ("Cast", ["q"], ["qc"], {"to": TensorProto.INT64}),
             ("Unsqueeze", ["b", "ax"], ["bu"]), ("Unsqueeze", ["qc", "ax"], ["qu"]),
             ("Concat", ["bu", "sixteen", "four1", "qu"], ["target"], {"axis": 0}),
             ("Reshape", ["x", "target"], ["y"])]
    consts = {"i0": np.array(0, np.int64), "i2": np.array(2, np.int64), "four": np.array(4, np.int64),
              "ax": i64(0), "sixteen": i64(16), "four1": i64(4)}
    model = make_model({"x": [1, 16, 32]}, nodes, ["y"], consts)
    model.graph.input[0].type.tensor_type.shape.dim[0].dim_param = "N"
    assert GraphIR(model).get_shape("y") is None
    ir = GraphIR(model, input_shapes={"x": [2, 16, 32]})
    assert ir.get_shape("y") == [2, 16, 4, 8] and ir.get_shape("target") == [4]
    assert ir.get_const("target") is None          # the graph keeps its nodes
    assert evaluate(ir, random_feeds(ir))["y"].shape == (2, 16, 4, 8)
    full_check(ir.to_model())
