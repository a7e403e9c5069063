"""What the graph object does to a model as it loads it: names for unnamed nodes, constants
behind an Identity; what `expand_batch` leaves out of its check; and the IR version's rules
for what it writes back."""
import numpy as np
import onnx
import pytest
from onnx import helper

from conftest import evaluate, make_ir, make_model
from vexa.api.ir_graph import GraphIR
from vexa.api.model_check import full_check
from vexa.tools.convert import convert


def test_unnamed_nodes_get_unique_names_and_given_names_stay():
    # a tensor is called "Relu" and a node "Relu_1": the names made must avoid both
    ir = make_ir({"x": [1, 4]},
                 [("Relu", ["x"], ["a"], {}, ""),
                  ("Relu", ["a"], ["Relu"], {}, ""),
                  ("Sigmoid", ["Relu"], ["b"], {}, "Relu_1"),
                  ("Tanh", ["b"], ["c"], {}, "same"),
                  ("Tanh", ["c"], ["d"], {}, "same"),
                  ("Relu", ["d"], ["y"], {}, "")],
                 ["y"])
    names = [n.name for n in ir.node]
    assert names[2:5] == ["Relu_1", "same", "same"]           # given names are kept, repeated ones too
    made = [names[0], names[1], names[5]]
    assert all(m.startswith("Relu") for m in made) and len(set(made)) == 3
    tensors = {"x", "a", "Relu", "b", "c", "d", "y"}
    assert not set(made) & (tensors | {"Relu_1", "same"})
    # the names are written back, and a graph loaded from the written model keeps them
    again = GraphIR(ir.to_model())
    assert sorted(n.name for n in again.node) == sorted(names)
    # a name the graph object hands out later avoids the names it made
    assert ir.fresh_name(made[0]) not in names


def test_an_identity_of_a_constant_becomes_a_constant():
    b = np.arange(4, dtype=np.float32)
    c = np.full(4, 10, np.float32)
    d = np.full(4, 100, np.float32)
    ir = make_ir({"x": [2, 4]},
                 [("Identity", ["b"], ["b1"]), ("Identity", ["b"], ["b2"]),   # b also read directly
                  ("Identity", ["c"], ["c1"]), ("Identity", ["c1"], ["c2"]),  # c read only through Identities
                  ("Identity", ["d"], ["dy"]),                                # writes a graph output
                  ("Add", ["x", "b1"], ["s1"]), ("Add", ["s1", "b2"], ["s2"]), ("Add", ["s2", "b"], ["s3"]),
                  ("Add", ["s3", "c2"], ["y"])],
                 ["y", "dy"], consts={"b": b, "c": c, "d": d})
    assert [n.op_type for n in ir.node] == ["Identity", "Add", "Add", "Add", "Add"]
    assert ir.node[0].input[0] == "d" and "d" in ir.consts
    for name in ("b", "b1", "b2", "c2"):
        assert name in ir.consts and ir.get_shape(name) == [4] and ir.get_dtype(name) == np.float32
    assert "c" not in ir.consts and "c1" not in ir.consts
    # copies: a rule that rewrites one of them leaves the others alone
    assert ir.consts["b1"] is not ir.consts["b"] and ir.consts["b1"] is not ir.consts["b2"]
    ir.consts["b1"][0] = 7
    assert ir.consts["b"][0] == 0 and ir.consts["b2"][0] == 0
    x = np.ones((2, 4), np.float32)
    out = evaluate(ir, {"x": x})
    np.testing.assert_array_equal(out["y"], x + 7 * (np.arange(4) == 0) + 3 * b + 10)
    np.testing.assert_array_equal(out["dy"], d)


def shared_bias_cnn():
    """Two Convs whose biases are Identities of one initializer (as exporters write shared biases),
    and a weight computed from constants."""
    rng = np.random.default_rng(1)
    consts = {"w1": rng.standard_normal((4, 3, 3, 3)).astype(np.float32),
              "w2": rng.standard_normal((4, 4, 1, 1)).astype(np.float32),
              "k": np.array(0.5, np.float32), "b": rng.standard_normal(4).astype(np.float32)}
    return make_model({"x": [1, 3, 8, 8]},
                      [("Identity", ["b"], ["b1"]), ("Identity", ["b"], ["b2"]),
                       ("Conv", ["x", "w1", "b1"], ["c1"], {"pads": [1, 1, 1, 1]}),
                       ("Mul", ["w2", "k"], ["w2k"]),
                       ("Conv", ["c1", "w2k", "b2"], ["y"])],
                      ["y"], consts=consts)


def test_expand_batch_leaves_tensors_computed_from_constants_out_of_its_check():
    ir = GraphIR(shared_bias_cnn())
    feeds = {"x": np.random.default_rng(2).standard_normal((3, 3, 8, 8)).astype(np.float32)}
    one = [evaluate(ir, {"x": feeds["x"][k:k + 1]})["y"] for k in range(3)]
    assert ir.expand_batch(3)
    assert ir.get_shape("y") == [3, 4, 8, 8] and ir.get_shape("w2k") == [4, 4, 1, 1]
    np.testing.assert_allclose(evaluate(ir, feeds)["y"], np.concatenate(one), rtol=1e-5, atol=1e-5)


def test_expand_batch_still_refuses_a_graph_that_keeps_its_batch():
    # a Reshape to a fixed [1, 48] reads the input: its shape cannot follow the batch
    ir = make_ir({"x": [1, 3, 4, 4]}, [("Reshape", ["x", "s"], ["r"]), ("Relu", ["r"], ["y"])], ["y"],
                 consts={"s": np.array([1, 48], np.int64)})
    shapes = dict(ir.shapes)
    assert not ir.expand_batch(2)
    assert ir.shapes == shapes


@pytest.mark.parametrize("opset", [8, 13])
@pytest.mark.parametrize("ir_version", [3, 4, 8])
def test_a_model_is_written_back_at_its_ir_version(ir_version, opset):
    """Up to IR version 3 every initializer is a graph input too: the model is written back so, the
    constants the rules make included; later versions list only the real inputs."""
    rng = np.random.default_rng(3)
    consts = {"w": rng.standard_normal((8, 4)).astype(np.float32), "b": rng.standard_normal(4).astype(np.float32)}
    model = make_model({"x": [1, 8]}, [("MatMul", ["x", "w"], ["m"]), ("Add", ["m", "b"], ["a"]),
                                       ("Relu", ["a"], ["y"])], [("y", [1, 4])], consts=consts, opset=opset)
    model.ir_version = ir_version
    if ir_version == 3:
        model.graph.input.extend(helper.make_tensor_value_info(k, 1, v.shape) for k, v in consts.items())
    full_check(model)
    ir = GraphIR(model)
    assert ir.inputs == ["x"]                    # read as constants, as before
    for stage in ("loaded", "converted"):
        if stage == "converted":
            _, _, result, _, _ = convert(ir)
            assert result.ok
        out = ir.to_model()
        full_check(out)
        assert out.ir_version == ir_version
        inputs = [i.name for i in out.graph.input]
        inits = [t.name for t in out.graph.initializer]
        assert inputs == ["x"] + (inits if ir_version == 3 else [])
    assert set(inits) - set(consts)              # the rules made constants of their own
    again = GraphIR(out)
    assert again.inputs == ["x"] and set(again.consts) == set(inits)


# ---- bfloat16: numpy has none, so a model that holds it is refused ---------------------------------
def _bf16_model(where, elem):
    """A small model that holds the element type `elem` at one place `where`, float32 elsewhere."""
    F, T = onnx.TensorProto.FLOAT, elem
    io = T if where == "io" else F
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu")]
    inits, functions = [], []
    if where == "weight":
        inits.append(helper.make_tensor("w", T, [3], [1.0, 2.0, 3.0]))
        nodes += [helper.make_node("Cast", ["w"], ["w32"], to=F), helper.make_node("Add", ["r", "w32"], ["y"])]
    elif where == "cast inside":
        nodes += [helper.make_node("Cast", ["r"], ["h"], name="down", to=T), helper.make_node("Cast", ["h"], ["y"], to=F)]
    elif where == "constant":
        nodes += [helper.make_node("Constant", [], ["c"], value=helper.make_tensor("cv", T, [3], [1.0, 2.0, 3.0])),
                  helper.make_node("CastLike", ["r", "c"], ["h"]), helper.make_node("Cast", ["h"], ["y"], to=F)]
    elif where == "subgraph":
        inner = helper.make_graph([helper.make_node("Cast", ["r"], ["b"], to=T), helper.make_node("Cast", ["b"], ["o"], to=F)],
                                  "then", [], [helper.make_tensor_value_info("o", F, [3])])
        plain = helper.make_graph([helper.make_node("Identity", ["r"], ["o"])], "else", [],
                                  [helper.make_tensor_value_info("o", F, [3])])
        nodes += [helper.make_node("If", ["cond"], ["y"], name="choose", then_branch=inner, else_branch=plain)]
    elif where == "function":
        nodes += [helper.make_node("Round", ["r"], ["y"], domain="local")]
        functions.append(helper.make_function("local", "Round", ["a"], ["b"], [
            helper.make_node("Cast", ["a"], ["h"], to=T), helper.make_node("Cast", ["h"], ["b"], to=F)],
            [helper.make_opsetid("", 13)]))
    elif where == "function attribute":
        # the body casts to the type its caller names: the call's attribute holds bfloat16, and a second
        # function passes its own attribute on to the first
        to = helper.make_attribute("to", 0)
        to.ref_attr_name = "to"
        cast = helper.make_node("Cast", ["a"], ["h"])
        cast.attribute.append(to)
        functions.append(helper.make_function("local", "CastTo", ["a"], ["b"], [
            cast, helper.make_node("Cast", ["h"], ["b"], to=F)], [helper.make_opsetid("", 13)], ["to"]))
        passed = helper.make_node("CastTo", ["a"], ["b"], domain="local")
        passed.attribute.append(to)
        functions.append(helper.make_function("local", "Passes", ["a"], ["b"], [passed],
                                              [helper.make_opsetid("", 13), helper.make_opsetid("local", 1)], ["to"]))
        nodes += [helper.make_node("Passes", ["r"], ["y"], name="call", domain="local", to=T)]
    else:
        nodes += [helper.make_node("Identity", ["r"], ["y"])]
    inputs = [helper.make_tensor_value_info("x", io, [3])]
    if where == "subgraph":
        inputs.append(helper.make_tensor_value_info("cond", onnx.TensorProto.BOOL, []))
    graph = helper.make_graph(nodes, "g", inputs, [helper.make_tensor_value_info("y", io, [3])], inits)
    opsets = [helper.make_opsetid("", 15)] + ([helper.make_opsetid("local", 1)] if functions else [])
    return helper.make_model(graph, opset_imports=opsets, functions=functions)


@pytest.mark.parametrize("where, named", [
    ("io", "input 'x', output 'y'"),
    ("weight", "initializer 'w'"),
    ("cast inside", "Cast node 'down' (attribute to)"),
    ("constant", "unnamed Constant node (attribute value)"),
    ("subgraph", "unnamed Cast node (attribute to)"),
    ("function", "unnamed Cast node (attribute to) in function local.Round"),
    ("function attribute", "Passes node 'call' (attribute to)"),
])
def test_a_model_holding_bfloat16_is_refused_at_load_in_one_line(where, named):
    model = _bf16_model(where, onnx.TensorProto.BFLOAT16)
    onnx.checker.check_model(model, full_check=True)         # a valid model
    with pytest.raises(ValueError) as refused:
        GraphIR(model)
    message = str(refused.value)
    assert message == "the model holds bfloat16 (%s), which this host does not read: numpy has no bfloat16" % named
    # the same model in float16 loads
    GraphIR(_bf16_model(where, onnx.TensorProto.FLOAT16))


def test_the_refusal_names_the_first_places_and_counts_the_rest():
    model = make_model({"x": [3]}, [("Relu", ["x"], ["y"])], ["y"])
    model.graph.initializer.extend(helper.make_tensor("w%d" % k, onnx.TensorProto.BFLOAT16, [1], [1.0])
                                   for k in range(8))
    with pytest.raises(ValueError, match=r"\(initializer 'w0', .*, initializer 'w4' and 3 more\)"):
        GraphIR(model)
