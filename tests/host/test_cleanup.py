"""The clean-ups that run after the rules: every one computes what it replaces."""
import copy

import numpy as np
import onnx
import pytest
from onnx import helper

from conftest import assert_same_function, make_ir, make_model, random_feeds
from vexa.api.cleanup import KINDS, run_cleanups
from vexa.api.ir_graph import GraphIR


def i64(*v):
    return np.array(v, np.int64)


def cleaned(ir, feeds=None, quant_tab=None, fold=True):
    """Run the clean-ups on `ir`, check that it computes what it did (and passes the full check);
    the counts per kind that are not 0."""
    before = copy.deepcopy(ir)
    feeds = random_feeds(ir) if feeds is None else feeds
    counts = run_cleanups(ir, quant_tab, fold=fold)
    assert_same_function(before, ir, feeds)
    assert [k for k in counts.counts] == list(KINDS)
    return {k: v for k, v in counts.counts.items() if v}


def ops(ir):
    return [n.op_type for n in ir.node]


def node(ir, op_type):
    found = [n for n in ir.node if n.op_type == op_type]
    assert len(found) == 1, ops(ir)
    return found[0]


R, T, I = "Reshape", "Transpose", "Identity"

# (id, input shape, nodes between x and y, constants, op types left, counts)
CHAINS = [
    ("reshape pair", [2, 3, 4], [(R, ["x", "s1"], ["a"]), (R, ["a", "s2"], ["b"]), ("Relu", ["b"], ["y"])],
     {"s1": i64(6, 4), "s2": i64(-1, 12)}, [R, "Relu"], {"reshape_pair": 1, "constant_dropped": 2}),
    ("three reshapes", [2, 3, 4],
     [(R, ["x", "s1"], ["a"]), (R, ["a", "s2"], ["b"]), (R, ["b", "s3"], ["c"]), ("Relu", ["c"], ["y"])],
     {"s1": i64(6, 4), "s2": i64(24), "s3": i64(4, -1)}, [R, "Relu"], {"reshape_pair": 2, "constant_dropped": 3}),
    ("reshapes that cancel", [2, 3, 4], [(R, ["x", "s1"], ["a"]), (R, ["a", "s2"], ["b"]), ("Relu", ["b"], ["y"])],
     {"s1": i64(6, 4), "s2": i64(2, 3, 4)}, ["Relu"],
     {"reshape_pair": 1, "identity_reshape": 1, "constant_dropped": 2}),
    ("a reshape read by a reshape and another node", [2, 3, 4],
     [(R, ["x", "s1"], ["a"]), (R, ["a", "s2"], ["b"]), ("Relu", ["b"], ["y"]), ("Sigmoid", ["a"], ["z"])],
     {"s1": i64(6, 4), "s2": i64(3, 8)}, [R, R, "Relu", "Sigmoid"], {"reshape_pair": 1, "constant_dropped": 1}),
    ("transpose pair", [2, 3, 4, 5],
     [(T, ["x"], ["a"], {"perm": [0, 2, 1, 3]}), (T, ["a"], ["b"], {"perm": [0, 3, 1, 2]}), ("Relu", ["b"], ["y"])],
     {}, [T, "Relu"], {"transpose_pair": 1}),
    ("transposes that cancel", [2, 3, 4, 5],
     [(T, ["x"], ["a"], {"perm": [0, 2, 3, 1]}), (T, ["a"], ["b"], {"perm": [0, 3, 1, 2]}), ("Relu", ["b"], ["y"])],
     {}, ["Relu"], {"transpose_pair": 1, "identity_transpose": 1}),
    ("transposes without perm", [2, 3, 4], [(T, ["x"], ["a"]), (T, ["a"], ["b"]), ("Relu", ["b"], ["y"])],
     {}, ["Relu"], {"transpose_pair": 1, "identity_transpose": 1}),
    ("a transpose read by a transpose and another node", [2, 3, 4],
     [(T, ["x"], ["a"], {"perm": [1, 0, 2]}), (T, ["a"], ["b"], {"perm": [0, 2, 1]}), ("Relu", ["b"], ["y"]),
      ("Sigmoid", ["a"], ["z"])],
     {}, [T, T, "Relu", "Sigmoid"], {}),
    ("identities", [2, 3],
     [("Relu", ["x"], ["a"]), (I, ["a"], ["b"]), (I, ["b"], ["c"]), ("Sigmoid", ["c"], ["y"])],
     {}, ["Relu", "Sigmoid"], {"identity": 2}),
    # the identity Reshape between two Transposes goes; then the Transposes meet and cancel
    ("transposes around an identity reshape", [2, 3, 4],
     [(T, ["x"], ["a"], {"perm": [1, 0, 2]}), (R, ["a", "s"], ["b"]), (T, ["b"], ["c"], {"perm": [1, 0, 2]}),
      ("Relu", ["c"], ["y"])],
     {"s": i64(3, 2, 4)}, ["Relu"],
     {"identity_reshape": 1, "transpose_pair": 1, "identity_transpose": 1, "constant_dropped": 1}),
    ("a reshape between identities", [2, 3, 4],
     [("Relu", ["x"], ["a"]), (I, ["a"], ["b"]), (R, ["b", "s1"], ["c"]), (I, ["c"], ["d"]), (R, ["d", "s2"], ["e"]),
      ("Relu", ["e"], ["y"])],
     {"s1": i64(6, 4), "s2": i64(4, 6)}, ["Relu", R, "Relu"],
     {"identity": 2, "reshape_pair": 1, "constant_dropped": 2}),
    # the shape arithmetic in front of an identity Reshape is folded, then goes with it
    ("an identity reshape to a target computed from the input's shape", [2, 12],
     [("Shape", ["x"], ["s"]), ("Gather", ["s", "g0"], ["d0"]), ("Unsqueeze", ["d0", "ax"], ["d0u"]),
      ("Concat", ["d0u", "m1"], ["t"], {"axis": 0}), (R, ["x", "t"], ["b"]), ("Relu", ["b"], ["y"])],
     {"g0": np.array(0, np.int64), "ax": i64(0), "m1": i64(-1)}, ["Relu"],
     {"identity_reshape": 1, "constant_folded": 4, "constant_dropped": 3}),
    ("nodes nobody reads", [2, 3], [("Relu", ["x"], ["y"]), ("Sigmoid", ["x"], ["a"]), ("Neg", ["a"], ["b"])],
     {}, ["Relu"], {"unread_node": 2}),
    ("a node one of whose two outputs is read", [2, 3, 4],
     [("Split", ["x"], ["p", "q"], {"axis": 0}), ("Relu", ["p"], ["y"])], {}, ["Split", "Relu"], {}),
]


@pytest.mark.parametrize("shape, nodes, consts, left, counts", [c[1:] for c in CHAINS], ids=[c[0] for c in CHAINS])
@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_chains(shape, nodes, consts, left, counts, dtype):
    outs = ["y"] + (["z"] if any("z" in n[2] for n in nodes) else [])
    ir = make_ir({"x": (shape, dtype)}, nodes, outs, consts=consts)
    assert cleaned(ir) == counts
    assert ops(ir) == left
    assert run_cleanups(ir).total == 0        # a fixed point


def test_a_merged_reshape_says_its_shape_and_composed_perms_are_exact():
    ir = make_ir({"x": [2, 3, 4, 5]},
                 [(R, ["x", "s1"], ["a"]), (R, ["a", "s2"], ["b"]),
                  (T, ["b"], ["c"], {"perm": [0, 2, 1, 3]}), (T, ["c"], ["d"], {"perm": [0, 3, 1, 2]}),
                  ("Relu", ["d"], ["y"])],
                 ["y"], consts={"s1": i64(6, 20), "s2": i64(0, -1, 2, 10)})
    cleaned(ir)
    rs, tp = node(ir, R), node(ir, T)
    assert rs.input[0] == "x" and ir.get_const(rs.input[1]).tolist() == [6, 1, 2, 10]
    assert ir.get_attr(tp, "perm") == [0, 3, 2, 1]
    assert "s1" not in ir.consts and "s2" not in ir.consts


@pytest.mark.parametrize("fold, counts", [
    (False, {"identity_reshape": 1, "unread_node": 2}),                         # the Shape node goes unread
    (True, {"identity_reshape": 1, "constant_folded": 1, "unread_node": 1}),    # or is folded first
])
def test_the_nodes_that_fed_only_a_shape_node_go_with_it(fold, counts):
    # as exporters write it: the target is the shape of another tensor, which value_info records
    nodes = [("Tanh", ["x"], ["t"]), ("Neg", ["t"], ["n"]), ("Shape", ["n"], ["s"]), (R, ["t", "s"], ["r"]),
             ("Add", ["r", "t"], ["y"])]
    info = [helper.make_tensor_value_info(k, onnx.TensorProto.FLOAT, [2, 3, 4]) for k in ("t", "n")]
    ir = GraphIR(make_model({"x": [2, 3, 4]}, nodes, ["y"], value_info=info))
    assert cleaned(ir, fold=fold) == counts
    assert ops(ir) == ["Tanh", "Add"]        # the Tanh stays: the Add still reads it


# ---- graph inputs and outputs ----------------------------------------------------------------
OUTPUT_CASES = [
    # a node that writes a graph output goes: the node before it writes the output
    ("identity to an output", [("Relu", ["x"], ["a"]), (I, ["a"], ["y"])], ["y"], ["Relu"], {"identity": 1}),
    ("identity reshape to an output", [("Relu", ["x"], ["a"]), (R, ["a", "s"], ["y"])], ["y"], ["Relu"],
     {"identity_reshape": 1, "constant_dropped": 1}),
    ("identity to an output whose input is read elsewhere",
     [("Relu", ["x"], ["a"]), (I, ["a"], ["y"]), ("Sigmoid", ["a"], ["z"])], ["y", "z"], ["Relu", "Sigmoid"],
     {"identity": 1}),
    ("reshape pair from the input to an output", [(R, ["x", "u"], ["a"]), (R, ["a", "t"], ["y"])], ["y"], [R],
     {"reshape_pair": 1, "constant_dropped": 2}),
    # these stay: graph input to graph output, or both tensors graph outputs
    ("identity from the input to an output", [(I, ["x"], ["y"])], ["y"], [I], {}),
    ("identity reshape from the input to an output", [(R, ["x", "s"], ["y"])], ["y"], [R], {}),
    ("identity between two outputs", [("Relu", ["x"], ["a"]), (I, ["a"], ["y"])], ["a", "y"], ["Relu", I], {}),
    ("transpose pair over an output",
     [(T, ["x"], ["a"], {"perm": [1, 0, 2]}), (T, ["a"], ["y"], {"perm": [0, 2, 1]})], ["a", "y"], [T, T], {}),
    ("reshape pair over an output", [(R, ["x", "u"], ["a"]), (R, ["a", "t"], ["y"])], ["a", "y"], [R, R], {}),
]


@pytest.mark.parametrize("nodes, outs, left, counts", [c[1:] for c in OUTPUT_CASES], ids=[c[0] for c in OUTPUT_CASES])
def test_graph_inputs_and_outputs(nodes, outs, left, counts):
    consts = {"s": i64(2, 3, 4), "t": i64(4, 6), "u": i64(6, 4)}
    ir = make_ir({"x": [2, 3, 4]}, nodes, [(o, None) for o in outs], consts=consts)
    shapes = {o: ir.get_shape(o) for o in outs}
    assert cleaned(ir) == counts
    assert ops(ir) == left
    assert ir.outputs == outs and {o: ir.get_shape(o) for o in outs} == shapes
    produced = {o for n in ir.node for o in n.output}
    assert set(outs) <= produced


def test_an_identity_of_a_constant_that_rules_left_goes():
    ir = make_ir({"x": [2, 4]}, [("Add", ["x", "b"], ["y"])], ["y"], consts={"b": np.ones(4, np.float32)})
    # as a rule would leave it: an Identity between the constant and its reader
    from vexa.api.rules.utils import Graph
    g = Graph(ir)
    g.op("Identity", "b", outputs="b1")
    ir.node[0:0] = g.nodes
    ir.node[1].input[1] = "b1"
    ir.rebuild()
    assert cleaned(ir) == {"identity": 1}
    assert ops(ir) == ["Add"] and ir.node[0].input[1] == "b"


# ---- zero-size tensors, open dimensions, unnamed nodes ---------------------------------------
@pytest.mark.parametrize("opset, left, counts", [
    (13, [R, R, "Relu"], {}),                                           # a target [3, 0, 2] needs allowzero
    (14, [R, "Relu"], {"reshape_pair": 1, "constant_dropped": 2}),
])
def test_zero_size_reshape_pairs(opset, left, counts):
    az = {"allowzero": 1} if opset >= 14 else {}
    ir = make_ir({"x": [2, 0, 3]},
                 [(R, ["x", "s1"], ["a"], az), (R, ["a", "s2"], ["b"], az), ("Relu", ["b"], ["y"])], ["y"],
                 consts={"s1": i64(0, 6) if az else i64(-1, 6), "s2": i64(3, 0, 2) if az else i64(3, -1, 2)},
                 opset=opset)
    assert ir.get_shape("b") == [3, 0, 2]
    assert cleaned(ir) == counts
    assert ops(ir) == left
    if opset >= 14:
        rs = node(ir, R)
        assert ir.get_const(rs.input[1]).tolist() == [3, 0, 2] and ir.get_attr(rs, "allowzero") == 1


def test_zero_size_identity_reshape_and_transposes():
    ir = make_ir({"x": [0, 4, 2]},
                 [(R, ["x", "s"], ["a"]), (T, ["a"], ["b"], {"perm": [2, 0, 1]}), (T, ["b"], ["c"], {"perm": [1, 2, 0]}),
                  ("Relu", ["c"], ["y"])], ["y"], consts={"s": i64(-1, 4, 2)})
    assert cleaned(ir) == {"identity_reshape": 1, "transpose_pair": 1, "identity_transpose": 1,
                           "constant_dropped": 1}
    assert ops(ir) == ["Relu"]


def test_open_dimensions():
    # N is open: no shape is recorded; a constant target without 0 serves as it is, perms and Identity as always
    ir = make_ir({"x": [("N"), 3, 4]},
                 [(R, ["x", "s1"], ["a"]), (R, ["a", "s2"], ["b"]), (T, ["b"], ["c"], {"perm": [0, 2, 1]}),
                  (T, ["c"], ["d"], {"perm": [0, 2, 1]}), (I, ["d"], ["e"]), ("Relu", ["e"], ["y"]),
                  (R, ["x", "s3"], ["f"]), (R, ["f", "s4"], ["g"]), ("Sigmoid", ["g"], ["z"])],
                 ["y", "z"], consts={"s1": i64(-1, 12), "s2": i64(-1, 3, 4), "s3": i64(0, 12), "s4": i64(0, 4, 3)})
    assert ir.get_shape("a") is None
    feeds = {"x": np.random.default_rng(3).standard_normal((5, 3, 4)).astype(np.float32)}
    # the second pair's target copies a dimension (0): reading x instead would copy another one, so it stays
    assert cleaned(ir, feeds) == {"reshape_pair": 1, "transpose_pair": 1, "identity_transpose": 1, "identity": 1,
                                  "constant_dropped": 1}
    assert ops(ir) == [R, "Relu", R, R, "Sigmoid"]
    assert ir.node[0].input == ["x", "s2"]


def test_unnamed_nodes():
    nodes = [(R, ["x", "s1"], ["a"], {}, ""), (R, ["a", "s2"], ["b"], {}, ""),
             (T, ["b"], ["c"], {"perm": [1, 0]}, ""), (T, ["c"], ["d"], {"perm": [1, 0]}, ""),
             ("Relu", ["d"], ["e"], {}, ""), (R, ["e", "s1"], ["f"], {}, ""), (R, ["f", "s2"], ["y"], {}, "")]
    ir = make_ir({"x": [2, 3, 4]}, nodes, ["y"], consts={"s1": i64(6, 4), "s2": i64(4, 6)})
    assert all(n.name for n in ir.node)
    # the last pair merges into a Reshape of e to its own shape, which goes: the Relu writes y
    assert cleaned(ir) == {"reshape_pair": 2, "identity_reshape": 1, "transpose_pair": 1, "identity_transpose": 1,
                           "constant_dropped": 2}
    assert ops(ir) == [R, "Relu"] and ir.node[1].output[0] == "y"


def test_a_target_read_elsewhere_stays():
    ir = make_ir({"x": [2, 3, 4], "w": [4, 6]},
                 [(R, ["x", "s1"], ["a"]), (R, ["a", "s2"], ["b"]), ("Relu", ["b"], ["y"]), (R, ["w", "s1"], ["z"])],
                 ["y", "z"], consts={"s1": i64(6, 4), "s2": i64(4, 6)})
    assert cleaned(ir) == {"reshape_pair": 1, "constant_dropped": 1}
    assert "s1" in ir.consts and "s2" not in ir.consts


# ---- the quantization table -------------------------------------------------------------
def entry(tag):
    return {"dtype": "int8", "qtype": "sym", "scale": [tag], "zero_point": [0]}


def test_quantization_entries_follow_the_tensors_that_stay():
    ir = make_ir({"x": [2, 3, 4]},
                 [("Relu", ["x"], ["a"]), (I, ["a"], ["b"]), (R, ["b", "s1"], ["c"]), (R, ["c", "s2"], ["d"]),
                  ("Sigmoid", ["d"], ["e"]), (I, ["e"], ["y"])],
                 ["y"], consts={"s1": i64(6, 4), "s2": i64(4, 6)})
    tab = {"x": entry(0), "b": entry(1), "c": entry(2), "d": entry(3), "e": entry(4), "s1": entry(5)}
    cleaned(ir, quant_tab=tab)
    tensors = {t for n in ir.node for t in list(n.input) + list(n.output)}
    assert set(tab) <= tensors
    # a kept tensor without an entry takes the entry of the one it stands for; the others go
    assert tab["a"]["scale"] == [1] and tab["d"]["scale"] == [3] and tab["y"]["scale"] == [4]
    assert "c" not in tab and "s1" not in tab and "e" not in tab


def test_a_kept_tensor_keeps_its_own_entry():
    ir = make_ir({"x": [2, 3]}, [("Relu", ["x"], ["a"]), (I, ["a"], ["y"])], ["y"])
    tab = {"a": entry(1), "y": entry(2)}
    cleaned(ir, quant_tab=tab)
    assert tab == {"y": entry(2)}
