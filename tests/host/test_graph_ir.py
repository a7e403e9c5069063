"""The behaviours of the host's graph object and builder that the modules rely on."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from conftest import make_ir, make_model
from vexa.api.ir_graph import GraphIR, REDUCE_OPS
from vexa.api.ir_utils import node_name_join, get_reduce_axes, set_reduce_axes, get_split_split, set_split_split
from vexa.api.rules.utils import Graph, oper_name_join
from vexa.api.vexa_log import VEXALog


@pytest.fixture
def chain():
    w = np.ones((8, 3, 3, 3), np.float32)
    return make_ir({"x": [1, 3, 8, 8]},
                   [("Conv", ["x", "w"], ["c"], {"pads": [1, 1, 1, 1]}, "conv"),
                    ("Relu", ["c"], ["r"], {}, "relu"),
                    ("Reshape", ["r", "s"], ["y"], {}, "rs"),
                    ("Sigmoid", ["r"], ["z"], {}, "sig")],
                   ["y", "z"], consts={"w": w, "s": np.array([1, -1], np.int64)})


def test_shapes_dtypes_and_constants(chain):
    ir = chain
    assert ir.get_shape("c") == [1, 8, 8, 8] and ir.get_shape("y") == [1, 512]
    assert ir.get_dtype("y") == np.float32 and ir.get_size("r") == 512
    assert ir.get_shape("nothing") is None
    assert "w" in ir.consts and "x" not in ir.consts
    assert ir.get_const("x") is None
    rs = ir.node[2]
    assert ir.get_const_optional(rs, 1).tolist() == [1, -1]
    assert ir.get_const_optional(rs, 0) is None and ir.get_const_optional(rs, 5) is None
    ir.set_shape("s", [2, 1])
    assert ir.get_const("s").shape == (2, 1)
    with pytest.raises(ValueError):
        ir.set_shape("s", [3])
    ir.set_shape("s", [3], check_size=False)
    assert ir.get_shape("s") == [3]


def test_topology_by_name_and_by_node(chain):
    ir = chain
    conv, relu, rs, sig = ir.node
    assert ir.pre_nodes("r") == [relu] and ir.pre_nodes("x") == []
    assert ir.next_nodes("r") == [rs, sig]
    assert ir.next_nodes(relu) == [rs, sig] and ir.pre_nodes(rs) == [relu]
    assert ir.node_use_target_const("w") == [conv] and not ir.node_use_target_const("zz")
    # in-place edits show after rebuild
    sig.input[0] = "c"
    ir.rebuild()
    assert ir.next_nodes("c") == [relu, sig]


def test_attributes(chain):
    ir = chain
    conv = ir.node[0]
    assert ir.get_attr(conv, "pads") == [1, 1, 1, 1]
    assert ir.get_attr(conv, "strides") is None
    assert ir.get_attr(conv, "strides", False) is False
    ir.set_attr(conv, "strides", (1, 1))
    ir.set_attr(conv, "strides", [2, 2])
    assert ir.get_attr(conv, "strides") == [2, 2]
    assert [a.name for a in conv.attribute].count("strides") == 1


def test_name_joiners_never_collide(chain):
    ir = chain
    a = node_name_join(ir, "r", "_sw")
    b = oper_name_join(ir, "r", "_sw")
    assert a == "r_sw" and b != a
    assert node_name_join(ir, "conv", "") != "conv"  # a node name is taken too
    assert oper_name_join(ir, "y", "") not in ir.tensor_names()


def test_builder_inputs_outputs_and_open_input(chain):
    ir = chain
    g = Graph(ir)
    out = g.op("Reshape", "r", [1, 512], name="r2")
    assert g.nodes[0].input[0] == "r" and ir.get_const(g.nodes[0].input[1]).dtype == np.int64
    assert out == g.nodes[0].output[0]
    opened = g.op("Reshape", None, [1, 8, 8, 8], outputs=["c"])
    assert g.nodes[1].output[0] == "c" and g.nodes[1].input[0] == opened
    outs = g.op("Split", "r", outputs=2, axis=1)
    assert len(g.nodes[2].output) == 2 and outs == list(g.nodes[2].output)
    g.op("Transpose", "r", perm=(0, 2, 3, 1), outputs_ref=["r"])
    assert g.nodes[3].output[0] not in ("r",) and g.nodes[3].output[0].startswith("r")
    assert ir.get_attr(g.nodes[3], "perm") == [0, 2, 3, 1]
    assert len({n.name for n in g.nodes}) == 4


def test_builder_names_none_entries_of_an_output_list(chain):
    ir = chain
    g = Graph(ir)
    first = g.op("Split", "r", outputs=[None, "kept", None], name="sp", axis=1)
    outs = list(g.nodes[0].output)
    assert first == outs[0] and outs[1] == "kept"
    assert "None" not in outs and len(set(outs)) == 3
    assert not {outs[0], outs[2]} & ir.tensor_names()
    # a name the list gives is not handed out for an open entry
    g.op("Split", "r", outputs=[None, "sp2_out0"], name="sp2", axis=1)
    assert g.nodes[1].output[0] != "sp2_out0"


def test_constant_nodes_become_constants_and_model_writes_back():
    c = helper.make_node("Constant", [], ["k"], value=numpy_helper.from_array(np.float32([2.0])))
    m = make_model({"x": [2, 3]}, [("Mul", ["x", "k"], ["y"])], ["y"])
    m.graph.node.insert(0, c)
    ir = GraphIR(m)
    assert [n.op_type for n in ir.node] == ["Mul"] and ir.get_const("k").tolist() == [2.0]
    out = ir.to_model()
    onnx.checker.check_model(out)
    assert [i.name for i in out.graph.initializer] == ["k"]
    assert GraphIR(out).get_shape("y") == [2, 3]


def test_settings_defaults_and_overrides():
    ir = make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"], opset=11, npu_target="k7")
    assert ir.opset == 11 and ir.npu_target == "k7" and ir.opt_level == 3
    assert ir.dynamic_shapes is False and isinstance(ir.op_rt_cache, dict)
    assert ir.dynamic_idx is None
    assert "ReduceSum" in REDUCE_OPS and isinstance(REDUCE_OPS, list)


@pytest.mark.parametrize("opset,as_input", [(11, False), (13, True)])
def test_reduce_and_split_helpers_follow_the_opset(opset, as_input):
    ir = make_ir({"x": [2, 6]}, [("ReduceSum", ["x"], ["y"], {"axes": [1]} if opset < 13 else {}),
                                 ("Split", ["x"], ["a", "b"], {"axis": 1})], ["y", "a", "b"], opset=opset)
    rsum, split = ir.node
    assert get_reduce_axes(ir, rsum) == ([1] if opset < 13 else [0, 1])
    set_reduce_axes(ir, rsum, [0])
    assert get_reduce_axes(ir, rsum) == [0]
    assert (len(rsum.input) == 2) is as_input
    assert get_split_split(ir, split) is None
    assert get_split_split(ir, split, ret_equal=True) == [3, 3]
    set_split_split(ir, split, [2, 4])
    assert get_split_split(ir, split) == [2, 4] and (len(split.input) == 2) is as_input


def test_log_capture():
    with VEXALog.capture() as rec:
        VEXALog.e("bad")
        VEXALog.w("careful")
    assert rec == [("e", "bad"), ("w", "careful")]


def test_model_view_edits_the_node_list_in_place(chain):
    ir = chain
    nodes = ir.model.graph.node
    assert nodes is ir.node and ir.graph.node is ir.node
    old = nodes.pop(3)
    new = helper.make_node("Tanh", ["r"], ["z"], name="tanh")
    nodes.insert(3, new)
    ir.rebuild()
    assert ir.next_nodes("r")[-1] is new and old not in ir.node
    assert {i.name for i in ir.model.graph.initializer} == {"w", "s"}
    assert ir.model.producer_name == ""


def test_bitwise_operators_broadcast_their_shapes():
    ir = make_ir({"a": ([2, 1, 4], np.int32), "b": ([3, 1], np.int32)},
                 [("BitwiseAnd", ["a", "b"], ["y"]), ("BitwiseNot", ["y"], ["z"])], ["z"], opset=18)
    assert ir.get_shape("y") == [2, 3, 4] and ir.get_shape("z") == [2, 3, 4]
    assert ir.get_dtype("z") == np.int32


def test_an_extended_shape_with_unknown_entries_stays_unknown():
    ir = make_ir({"x": [2, 1, 3, 4]}, [("Bristeq", ["x", "t"], ["y"])], ["y"],
                 consts={"t": np.array(0.2, np.float32)})
    assert ir.get_shape("y") is None and ir.get_dtype("y") == np.bool_


@pytest.mark.parametrize("node", [
    ("GatherND", ["x", "i"], ["y"], {"batch_dims": -4}),
    ("Conv", ["x", "w"], ["y"], {"strides": [0, 1]}),
    ("MaxPool", ["x"], ["y"], {"kernel_shape": [1, 1], "strides": [1, 0]}),
])
def test_graph_with_a_malformed_node_loads(node):
    # ONNX's own inference faults on these: the node's output stays unknown
    ir = make_ir({"x": [2, 3, 4, 4], "i": ([2, 1], np.int64)}, [node, ("Relu", ["x"], ["r"])], ["y", "r"],
                 consts={"w": np.ones((3, 3, 1, 1), np.float32)})
    assert ir.get_shape("y") is None and ir.get_shape("r") == [2, 3, 4, 4]


def test_builder_takes_a_single_name_as_naming_hint(chain):
    g = Graph(chain)
    out = g.op("Relu", "r", outputs_ref="relu_out")
    assert out.startswith("relu_out")


@pytest.mark.parametrize("op,attrs,x,w", [
    ("MaxPool", {"kernel_shape": [1], "strides": [2], "ceil_mode": 1}, [1, 1, 10], None),
    ("AveragePool", {"kernel_shape": [3, 3], "strides": [2, 2], "ceil_mode": 1, "pads": [1, 1, 1, 1]}, [1, 2, 7, 8], None),
    ("ConvTranspose", {"strides": [2], "auto_pad": "SAME_UPPER"}, [1, 2, 9], [2, 3, 4]),
    ("ConvTranspose", {"strides": [3, 2], "auto_pad": "SAME_LOWER", "group": 2}, [1, 4, 5, 6], [4, 1, 3, 3]),
])
def test_recorded_shapes_match_what_the_evaluator_computes(op, attrs, x, w):
    from conftest import evaluate, random_feeds
    consts = {"w": np.ones(w, np.float32)} if w else {}
    ir = make_ir({"x": x}, [(op, ["x"] + (["w"] if w else []), ["y"], attrs)], ["y"], consts=consts)
    assert list(evaluate(ir, random_feeds(ir))["y"].shape) == ir.get_shape("y")


def test_split_sizes_replace_num_outputs():
    ir = make_ir({"x": [2, 6]}, [("Split", ["x"], ["a", "b"], {"axis": 1, "num_outputs": 2})], ["a", "b"], opset=18)
    split = ir.node[0]
    set_split_split(ir, split, [2, 4])
    assert ir.get_attr(split, "num_outputs") is None and get_split_split(ir, split) == [2, 4]
