"""What a converted model keeps of the original: its metadata, its model-local functions and the nodes that
call them, which the evaluator runs and shape inference sees through."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from conftest import make_model
from vexa.api.evaluator import EvaluationError, evaluate, has_evaluator
from vexa.api.ir_graph import GraphIR
from vexa.api.model_check import full_check
from vexa.api.session import Session
from vexa.tools import convert

RNG = np.random.default_rng(7)
W = RNG.standard_normal((20, 6)).astype(np.float32)


def _functions():
    """local.Block(a, w; alpha): LeakyRelu(a @ w) with the caller's alpha, then local.Twice of it."""
    leaky = helper.make_node("LeakyRelu", ["s"], ["t"])
    ref = leaky.attribute.add()
    ref.name, ref.ref_attr_name, ref.type = "alpha", "alpha", onnx.AttributeProto.FLOAT
    block = helper.make_function("local", "Block", ["a", "w"], ["c"],
                                 [helper.make_node("MatMul", ["a", "w"], ["s"]), leaky,
                                  helper.make_node("Twice", ["t"], ["c"], domain="local")],
                                 [helper.make_opsetid("", 13), helper.make_opsetid("local", 1)], ["alpha"])
    twice = helper.make_function("local", "Twice", ["a"], ["c"], [helper.make_node("Add", ["a", "a"], ["c"])],
                                 [helper.make_opsetid("", 13)])
    return [block, twice]


def _model(**call_attrs):
    """x [1, 8, 20] -> Relu -> local.Block -> Sigmoid -> y, with everything a model holds besides its graph."""
    model = make_model({"x": [1, 8, 20]}, [("Relu", ["x"], ["r"]), ("Sigmoid", ["b"], ["y"])], [("y", [1, 8, 6])],
                       {"w": W})
    model.graph.node.insert(1, helper.make_node("Block", ["r", "w"], ["b"], name="block", domain="local",
                                                **call_attrs))
    model.opset_import.append(helper.make_opsetid("local", 1))
    model.functions.extend(_functions())
    model.producer_name, model.producer_version = "exporter", "2.1"
    model.domain, model.model_version, model.doc_string = "org.example", 7, "a model"
    helper.set_model_props(model, {"labels": "cat,dog", "mean": "0.485,0.456,0.406"})
    model.graph.name, model.graph.doc_string = "net", "the graph"
    model.graph.input[0].doc_string = "the picture"
    # the ONNX way of marking an image input, and notes on an output, a value_info and a weight
    x = model.graph.input[0].type
    x.denotation = "TENSOR"
    for dim, word in zip(x.tensor_type.shape.dim, ("DATA_BATCH", "DATA_CHANNEL", "DATA_FEATURE")):
        dim.denotation = word
    model.graph.output[0].doc_string, model.graph.output[0].type.denotation = "the scores", "TENSOR"
    model.graph.value_info.append(helper.make_tensor_value_info("b", onnx.TensorProto.FLOAT, [1, 8, 6]))
    model.graph.value_info[0].doc_string = "the block's output"
    model.graph.initializer[0].doc_string = "the block's weight"
    for name in ("y", "gone"):
        note = model.graph.quantization_annotation.add()
        note.tensor_name = name
        entry = note.quant_parameter_tensor_names.add()
        entry.key, entry.value = "SCALE_TENSOR", "w"
    model.training_info.add().algorithm.name = "train"
    return model


def _expected(x, alpha=0.01):
    s = np.maximum(x, 0) @ W
    return 1 / (1 + np.exp(-2 * np.where(s >= 0, s, alpha * s)))


def test_a_converted_model_keeps_its_metadata_and_functions(tmp_path, capsys):
    original = _model(alpha=0.25)
    src, out = tmp_path / "m.onnx", tmp_path / "out.onnx"
    onnx.save(original, str(src))
    assert convert.main([str(src), "-o", str(out), "--modules", "dims"]) == 0
    text = capsys.readouterr().out
    assert "numerics agree" in text and "unsqueeze_to_4d_relu" in text      # the rules did convert the graph
    written = onnx.load(str(out))
    for key in ("ir_version", "producer_name", "producer_version", "domain", "model_version", "doc_string",
                "opset_import", "metadata_props", "functions"):
        assert getattr(written, key) == getattr(original, key), key
    assert not written.training_info        # its bindings name weights the rules may rewrite
    assert (written.graph.name, written.graph.doc_string) == ("net", "the graph")
    assert written.graph.input[0] == original.graph.input[0]       # doc string, type and dimension denotations
    assert written.graph.output[0] == original.graph.output[0]
    assert [(v.name, v.doc_string) for v in written.graph.value_info if v.doc_string] == [("b", "the block's output")]
    assert [(t.name, t.doc_string) for t in written.graph.initializer if t.doc_string] == [("w", "the block's weight")]
    assert [a.tensor_name for a in written.graph.quantization_annotation] == ["y"]
    calls = [n for n in written.graph.node if n.domain == "local"]
    assert len(calls) == 1 and calls[0] == original.graph.node[1]
    full_check(written)
    # the written model runs, its function included, and computes what the original did
    x = RNG.standard_normal((1, 8, 20)).astype(np.float32)
    np.testing.assert_allclose(evaluate(GraphIR(written), {"x": x})["y"], _expected(x, 0.25), rtol=1e-5, atol=1e-6)


def test_function_calls_are_evaluated_and_inferred_through():
    x = RNG.standard_normal((1, 8, 20)).astype(np.float32)
    for attrs, alpha in (({"alpha": 0.25}, 0.25), ({}, 0.01)):     # the caller's alpha, else LeakyRelu's default
        ir = GraphIR(_model(**attrs))
        # the function changes the last extent: inference runs its body, no pass-through guess
        assert ir.get_shape("b") == [1, 8, 6] and ir.get_dtype("b") == np.float32
        assert has_evaluator(ir.node[1], ir)
        np.testing.assert_allclose(evaluate(ir, {"x": x})["y"], _expected(x, alpha), rtol=1e-5, atol=1e-6)
    # a layer that calls the function holds it: its session runs the call
    values = {"x": x}
    for layer in ir.create_ir_layers()[0]:
        session = Session(ir, layer)
        values.update(zip((t.name for t in session.get_outputs()), session.run(values)))
    np.testing.assert_allclose(values["y"], _expected(x), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("body", ["calls itself", "extended operator"])
def test_a_function_the_evaluator_cannot_run_is_refused(body):
    model = _model()
    twice = model.functions[1]
    del twice.node[:]
    if body == "calls itself":
        twice.node.append(helper.make_node("Twice", ["a"], ["c"], domain="local"))
    else:
        twice.node.append(helper.make_node("exGelu", ["a"], ["c"]))
    ir = GraphIR(model)
    assert not has_evaluator(ir.node[1], ir)
    with pytest.raises(EvaluationError, match="model-local function"):
        evaluate(ir, {"x": np.ones((1, 8, 20), np.float32)})


def test_the_opsets_written_are_those_the_nodes_and_functions_need():
    assert [(o.domain, o.version) for o in GraphIR(_model(), opset=14).to_model().opset_import] == \
        [("", 14), ("local", 1)]     # the standard domain at the opset the rules build for
    model = _model()
    del model.opset_import[1]       # an exporter that left the functions' domain out
    assert [(o.domain, o.version) for o in GraphIR(model).to_model().opset_import] == [("", 13), ("local", 1)]


def test_a_call_named_as_a_standard_operator_is_left_to_its_function(tmp_path, capsys):
    # torch names a function after its module's class: a "Softmax" of another domain, whose body is no Softmax
    model = make_model({"x": [1, 8, 20]}, [("Exp", ["x"], ["r"])], [("y", [1, 8, 20])])
    model.graph.node.append(helper.make_node("Softmax", ["r"], ["y"], name="f", domain="m"))
    model.opset_import.append(helper.make_opsetid("m", 1))
    model.functions.append(helper.make_function("m", "Softmax", ["a"], ["b"], [helper.make_node("Neg", ["a"], ["b"])],
                                                [helper.make_opsetid("", 13)]))
    onnx.save(model, str(tmp_path / "m.onnx"))
    assert convert.main([str(tmp_path / "m.onnx"), "-o", str(tmp_path / "out.onnx")]) == 0
    assert "numerics agree" in capsys.readouterr().out
    written = onnx.load(str(tmp_path / "out.onnx"))
    assert [n for n in written.graph.node if n.domain == "m"] == [model.graph.node[1]]


def test_a_torch_export_that_keeps_modules_as_functions(tmp_path, capsys):
    import torch

    class Block(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.lin, self.norm = torch.nn.Linear(16, 32), torch.nn.LayerNorm(32)

        def forward(self, x):
            return torch.relu(self.norm(self.lin(x)))

    torch.manual_seed(0)
    net = torch.nn.Sequential(Block(), torch.nn.Linear(32, 8), torch.nn.Softmax(dim=1)).eval()
    x = torch.randn(2, 4, 16)
    src, out = tmp_path / "m.onnx", tmp_path / "out.onnx"
    # functions that call functions, Constants in their bodies, attributes the bodies refer to
    torch.onnx.export(net, x, str(src), opset_version=15, input_names=["x"],
                      export_modules_as_functions={Block, torch.nn.LayerNorm, torch.nn.Softmax})
    assert len(onnx.load(str(src)).functions) == 3
    assert convert.main([str(src), "-o", str(out)]) == 0
    assert "numerics agree" in capsys.readouterr().out
    written = GraphIR(str(out))
    with torch.no_grad():
        want = net(x).numpy()
    got = evaluate(written, {"x": x.numpy()})[written.outputs[0]]
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("call", [False, True])
def test_a_rule_that_walks_to_a_call_leaves_it_to_its_function(call):
    # Conv -> MatMul -> Mul by a one-element constant: the rule matched on the MatMul walks down to the
    # Mul and folds the scale into the Conv; a call my.ops.Mul computing a * b + 1 is no such Mul
    model = make_model({"x": [1, 3, 4, 4]},
                       [("Relu", ["x"], ["r"]), ("Conv", ["r", "w", "b"], ["c"]), ("MatMul", ["c", "m"], ["p"]),
                        ("Mul", ["p", "k"], ["q"]), ("Relu", ["q"], ["y"])],
                       [("y", [1, 8, 4, 5])],
                       {"w": RNG.standard_normal((8, 3, 1, 1)).astype(np.float32),
                        "b": RNG.standard_normal(8).astype(np.float32),
                        "m": RNG.standard_normal((4, 5)).astype(np.float32), "k": np.array([2.0], np.float32)})
    if call:
        model.graph.node[3].domain = "my.ops"
        model.opset_import.append(helper.make_opsetid("my.ops", 1))
        one = helper.make_node("Constant", [], ["one"], value=numpy_helper.from_array(np.array(1.0, np.float32)))
        model.functions.append(helper.make_function(
            "my.ops", "Mul", ["a", "b"], ["c"],
            [helper.make_node("Mul", ["a", "b"], ["t"]), one, helper.make_node("Add", ["t", "one"], ["c"])],
            [helper.make_opsetid("", 13)]))
    ir = GraphIR(model)
    original = GraphIR(model)
    report, result = convert.convert(ir)[1:3]
    assert result.ok
    assert ("cross_matmul_fuse_const_mul_into_conv" in report.fired) is not call
    assert [n.op_type for n in ir.node if n.domain == "my.ops"] == (["Mul"] if call else [])
    x = RNG.standard_normal((1, 3, 4, 4)).astype(np.float32)
    np.testing.assert_allclose(evaluate(ir, {"x": x})["y"], evaluate(original, {"x": x})["y"], rtol=1e-4, atol=1e-4)
    full_check(ir.to_model())


def test_a_call_named_constant_is_no_constant(tmp_path, capsys):
    # a function "Constant" of another domain that negates the value it is given: loading keeps the call
    value = numpy_helper.from_array(RNG.standard_normal((1, 8, 20)).astype(np.float32), "v")
    ref = onnx.AttributeProto(name="value", ref_attr_name="value", type=onnx.AttributeProto.TENSOR)
    body = [helper.make_node("Constant", [], ["c"]), helper.make_node("Neg", ["c"], ["b"])]
    body[0].attribute.append(ref)
    model = make_model({"x": [1, 8, 20]}, [("Exp", ["x"], ["r"])], [("y", [1, 8, 20])])
    model.graph.node.append(helper.make_node("Constant", [], ["k"], name="f", domain="m", value=value))
    model.graph.node.append(helper.make_node("Add", ["r", "k"], ["y"]))
    model.opset_import.append(helper.make_opsetid("m", 1))
    model.functions.append(helper.make_function("m", "Constant", [], ["b"], body, [helper.make_opsetid("", 13)],
                                                attributes=["value"]))
    ir = GraphIR(model)
    assert "k" not in ir.consts and [n.domain for n in ir.node].count("m") == 1
    x = RNG.standard_normal((1, 8, 20)).astype(np.float32)
    np.testing.assert_allclose(evaluate(ir, {"x": x})["y"], np.exp(x) - numpy_helper.to_array(value), rtol=1e-5)
    onnx.save(model, str(tmp_path / "m.onnx"))
    assert convert.main([str(tmp_path / "m.onnx"), "-o", str(tmp_path / "out.onnx")]) == 0
    assert "numerics agree" in capsys.readouterr().out
