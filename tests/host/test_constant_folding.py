"""Folding nodes whose outputs are known values into constants: a clean-up kind, and once before the
conversion's first pass."""
import copy

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import (assert_pipeline_fixed_point, assert_same_function, evaluate, make_ir, make_model,
                      random_feeds)
from subgraph_models import branch, vi
from vexa.api.cleanup import FOLD_LIMIT, KINDS, fold_constants, run_cleanups
from vexa.api.driver import run_rules
from vexa.api.ir_graph import GraphIR
from vexa.api.model_check import full_check
from vexa.tools.convert import convert, present_rule_modules


def i64(*v):
    return np.array(v, np.int64)


def ops(ir):
    return [n.op_type for n in ir.node]


def folded(ir, run=run_cleanups, quant_tab=None):
    """Run `run` on `ir`, check that it computes what it did (and passes the full check); the counts
    that are not 0."""
    before = copy.deepcopy(ir)
    feeds = random_feeds(ir)
    counts = run(ir, quant_tab)
    assert_same_function(before, ir, feeds)
    assert list(counts.counts) == list(KINDS)
    return {k: v for k, v in counts.counts.items() if v}


ONE_F = helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])
ONE_I = helper.make_tensor("one", TensorProto.INT64, [1], [1])

# (id, input shape, nodes computing y from x, constants, op types left, counts)
CHAINS = [
    # an expanded class token, its shape computed as exporters write it
    ("expand to a computed shape", [1, 4, 16],
     [("ConstantOfShape", ["three"], ["ones"], {"value": ONE_I}), ("Mul", ["ones", "minus_one"], ["neg"]),
      ("Equal", ["wanted", "neg"], ["open"]), ("Where", ["open", "ones", "wanted"], ["shape"]),
      ("Expand", ["cls", "shape"], ["cls_b"]), ("Concat", ["cls_b", "x"], ["y"], {"axis": 1})],
     {"three": i64(3), "minus_one": np.array(-1, np.int64), "wanted": i64(1, 1, 1),
      "cls": np.linspace(-1, 1, 16, dtype=np.float32).reshape(1, 1, 16)},
     ["Concat"], {"constant_folded": 5, "constant_dropped": 4}),
    # a causal mask from Range, compared, turned into an additive float mask
    ("a mask from ranges", [2, 5, 5],
     [("Range", ["zero", "five", "step"], ["r"]), ("Unsqueeze", ["r", "ax0"], ["row"]),
      ("Unsqueeze", ["r", "ax1"], ["col"]), ("Less", ["row", "col"], ["upper"]),
      ("Where", ["upper", "minf", "zf"], ["mask"]), ("Add", ["x", "mask"], ["y"])],
     {"zero": np.array(0, np.int64), "five": np.array(5, np.int64), "step": np.array(1, np.int64),
      "ax0": i64(0), "ax1": i64(1), "minf": np.array(-1e4, np.float32), "zf": np.array(0, np.float32)},
     ["Add"], {"constant_folded": 5, "constant_dropped": 7}),
    # a scale from the size of a tensor of known shape
    ("a scale from a size", [2, 3, 4],
     [("Size", ["x"], ["n"]), ("Cast", ["n"], ["nf"], {"to": TensorProto.FLOAT}), ("Sqrt", ["nf"], ["s"]),
      ("Div", ["x", "s"], ["y"])],
     {}, ["Div"], {"constant_folded": 3}),
    # weights laid out at run time: a float16 weight cast and transposed, then a MatMul
    ("a weight cast and transposed", [3, 8],
     [("Cast", ["w16"], ["w32"], {"to": TensorProto.FLOAT}), ("Transpose", ["w32"], ["wt"], {"perm": [1, 0]}),
      ("MatMul", ["x", "wt"], ["y"])],
     {"w16": np.linspace(-2, 2, 48, dtype=np.float16).reshape(6, 8)},
     ["MatMul"], {"constant_folded": 2, "constant_dropped": 1}),
    # a node of two outputs, both read
    ("split of a constant", [2, 2],
     [("Split", ["c"], ["c0", "c1"], {"axis": 1}), ("Add", ["x", "c0"], ["a"]), ("Mul", ["x", "c1"], ["b"]),
      ("Concat", ["a", "b"], ["y"], {"axis": 1})],
     {"c": np.arange(8, dtype=np.float32).reshape(2, 4)}, ["Add", "Mul", "Concat"],
     {"constant_folded": 1, "constant_dropped": 1}),
]


@pytest.mark.parametrize("shape, nodes, consts, left, counts", [c[1:] for c in CHAINS], ids=[c[0] for c in CHAINS])
def test_folded_chains_compute_what_they_did(shape, nodes, consts, left, counts):
    # the output declared with its shape (the folding may teach the host a shape it did not know)
    y = evaluate(make_ir({"x": shape}, nodes, ["y"], consts=consts), {"x": np.zeros(shape, np.float32)})["y"]
    ir = make_ir({"x": shape}, nodes, [("y", list(y.shape))], consts=consts)
    assert folded(ir) == counts
    assert ops(ir) == left
    assert run_cleanups(ir).total == 0           # a fixed point


def transposed_reshape(declared=None):
    """x [2, 6] -> Transpose -> t; Reshape(t, Concat(Gather(Shape(t), 0), [-1])) -> Relu: an identity
    Reshape whose target is computed from the shape of t, which inference learns."""
    nodes = [("Transpose", ["x"], ["t"]), ("Shape", ["t"], ["s"]), ("Gather", ["s", "zero"], ["d"]),
             ("Unsqueeze", ["d", "ax"], ["du"]), ("Concat", ["du", "m1"], ["target"], {"axis": 0}),
             ("Reshape", ["t", "target"], ["r"]), ("Relu", ["r"], ["y"])]
    consts = {"zero": np.array(0, np.int64), "ax": i64(0), "m1": i64(-1)}
    return make_ir({"x": [2, 6]}, nodes, [("y", declared) if declared else "y"], consts=consts)


def test_a_reshape_whose_target_folds_learns_its_shape_and_goes():
    # its Shape folds, then the target, then the Reshape's output shape is inferred again: an identity
    ir = transposed_reshape(declared=[6, 2])
    assert folded(ir) == {"constant_folded": 4, "identity_reshape": 1, "constant_dropped": 3}
    assert ops(ir) == ["Transpose", "Relu"] and ir.get_shape("y") == [6, 2]
    # without folding the Reshape goes all the same, its target's value known at load, and with it
    # the arithmetic that nothing reads any more; nothing is folded
    ir = transposed_reshape()
    counts = run_cleanups(ir, fold=False)
    assert counts["constant_folded"] == 0 and counts["identity_reshape"] == 1
    assert ops(ir) == ["Transpose", "Relu"]


def test_the_conversion_folds_before_its_first_pass_and_reports_it():
    assert_pipeline_fixed_point(transposed_reshape())
    ir = transposed_reshape()
    _, report, result, _, after = convert(ir)
    assert result.ok and report.fixed_point
    assert report.passes[0].cleanups["constant_folded"] == 4 and report.cleanups["constant_folded"] == 4
    assert "constant_folded" in str(report)
    assert not {"Shape", "Gather", "Concat"} & set(after)
    # the rules saw a constant target: no Reshape to the computed shape is left
    assert all(ir.get_const(n.input[1]) is not None for n in ir.node if n.op_type == "Reshape")
    # written and loaded again, it converts to itself
    again = GraphIR(ir.to_model())
    report = convert(again, check=False)[1]
    assert report.total == 0 and report.cleanups.total == 0
    # the baseline of the benchmark: no folding at all
    report = convert(transposed_reshape(), check=False, fold=False)[1]
    assert report.cleanups["constant_folded"] == 0


def test_graph_outputs_and_inputs_stay():
    # Shape(x) and a Cast of a constant are graph outputs: they stay nodes; x stays an input
    ir = make_ir({"x": [2, 3]},
                 [("Shape", ["x"], ["s"]), ("Cast", ["c"], ["cf"], {"to": TensorProto.FLOAT}),
                  ("Add", ["x", "cf"], ["y"])],
                 [("s", [2], np.int64), ("cf", [3]), "y"], consts={"c": i64(1, 2, 3)})
    assert folded(ir) == {}
    assert ops(ir) == ["Shape", "Cast", "Add"] and ir.inputs == ["x"] and ir.outputs == ["s", "cf", "y"]


def test_what_a_body_reads_stays_readable():
    # the then branch reads `k`, which a Cast of a constant computes: k becomes a constant of that name
    then = branch("then", [helper.make_node("Add", ["x", "k"], ["t"])], "t", [2, 3])
    other = branch("else", [helper.make_node("Neg", ["x"], ["e"])], "e", [2, 3])
    nodes = [helper.make_node("Cast", ["c"], ["k"], name="cast", to=TensorProto.FLOAT),
             helper.make_node("If", ["cond"], ["y"], name="if", then_branch=then, else_branch=other)]
    graph = helper.make_graph(nodes, "g", [vi("x", [2, 3]), vi("cond", [], TensorProto.BOOL)], [vi("y", [2, 3])],
                              initializer=[numpy_helper.from_array(i64(1, 2, 3), "c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    ir = GraphIR(model)
    counts = run_cleanups(ir)
    assert counts["constant_folded"] == 1 and counts["constant_dropped"] == 1
    assert ops(ir) == ["If"] and ir.get_const("k").tolist() == [1, 2, 3]
    written = ir.to_model()
    assert "k" in {t.name for t in written.graph.initializer}
    full_check(written)


BIG = FOLD_LIMIT // 4 + 1024       # float32 elements of an output over the cap
FLAT = i64(BIG)


@pytest.mark.parametrize("n, nodes, consts, folds", [
    # small results fold
    (1024, [("ConstantOfShape", ["n"], ["z"], {"value": ONE_F}), ("Add", ["x", "z"], ["y"])], {"n": i64(1024)}, True),
    # a tiny input making a result over the cap
    (BIG, [("ConstantOfShape", ["n"], ["z"], {"value": ONE_F}), ("Add", ["x", "z"], ["y"])], {"n": FLAT}, False),
    # a float16 weight over the cap as float32: the weights would grow
    (BIG, [("Cast", ["w"], ["z"], {"to": TensorProto.FLOAT}), ("Add", ["x", "z"], ["y"])],
     {"w": np.ones(BIG, np.float16)}, False),
    # the Transpose of a large weight that only it reads: the weights do not grow
    (BIG, [("Transpose", ["w"], ["z"], {"perm": [1, 0]}), ("Reshape", ["z", "flat"], ["zf"]),
           ("Add", ["x", "zf"], ["y"])],
     {"w": np.ones((BIG // 1024, 1024), np.float32), "flat": FLAT}, True),
    # the same weight read by another node too: folding would hold it twice
    (BIG, [("Transpose", ["w"], ["z"], {"perm": [1, 0]}), ("Reshape", ["z", "flat"], ["zf"]),
           ("Add", ["x", "zf"], ["a"]), ("Mul", ["w", "s"], ["ws"]), ("ReduceSum", ["ws"], ["wr"], {"keepdims": 0}),
           ("Add", ["a", "wr"], ["y"])],
     {"w": np.ones((BIG // 1024, 1024), np.float32), "flat": FLAT}, False),
    # ... until that reader folds: then the Transpose is the weight's only reader
    (BIG, [("Transpose", ["w"], ["z"], {"perm": [1, 0]}), ("Reshape", ["z", "flat"], ["zf"]),
           ("Add", ["x", "zf"], ["a"]), ("ReduceSum", ["w"], ["wr"], {"keepdims": 0}), ("Add", ["a", "wr"], ["y"])],
     {"w": np.ones((BIG // 1024, 1024), np.float32), "flat": FLAT}, True),
], ids=["small", "constant of shape over the cap", "cast over the cap", "transpose of an own weight",
        "transpose of a shared weight", "transpose of a weight whose other reader folds"])
def test_the_size_cap(n, nodes, consts, folds):
    ir = make_ir({"x": [n], "s": [1]}, nodes, ["y"], consts=consts)
    counts = run_cleanups(ir)
    assert (counts["constant_folded"] > 0 and nodes[0][0] not in ops(ir)) == folds, (counts, ops(ir))


@pytest.mark.parametrize("nodes, consts", [
    ([("ConstantOfShape", ["t"], ["z"])], {"t": i64(2000, 1000)}),
    ([("Expand", ["one", "t"], ["z"])], {"t": i64(2000, 1000), "one": np.ones(1, np.float32)}),
    ([("MatMul", ["col", "row"], ["z"])], {"col": np.ones((2000, 1), np.float32), "row": np.ones((1, 1000), np.float32)}),
], ids=["constant of shape", "expand", "matmul"])
def test_the_size_cap_goes_by_the_inputs_not_by_a_value_info(evaluations, nodes, consts):
    # z holds 2000 x 1000 floats, which its value_info calls [1, 1]: it is neither folded nor computed
    info = [helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 1])]
    ir = GraphIR(make_model({"x": [1, 1]}, nodes + [("Add", ["x", "z"], ["y"])], [("y", [1, 1])], consts,
                            value_info=info))
    assert fold_constants(ir)["constant_folded"] == 0
    assert max((nbytes for _, _, nbytes in evaluations), default=0) <= FOLD_LIMIT


def test_random_types_subgraph_holders_and_training_dropout_stay():
    then = branch("then", [helper.make_node("Identity", ["one_t"], ["t"])], "t", [1])
    other = branch("else", [helper.make_node("Identity", ["two_t"], ["e"])], "e", [1])
    nodes = [("RandomUniformLike", ["c"], ["r"], {"dtype": TensorProto.FLOAT}), ("Add", ["x", "r"], ["a"]),
             ("If", ["yes"], ["b"], {"then_branch": then, "else_branch": other}), ("Add", ["a", "b"], ["d"]),
             ("Dropout", ["c", "half", "yes"], ["dr"]), ("Add", ["d", "dr"], ["y"])]
    consts = {"c": np.ones(3, np.float32), "yes": np.array(True), "half": np.array(0.5, np.float32),
              "one_t": np.ones(1, np.float32), "two_t": np.full(1, 2, np.float32)}
    ir = make_ir({"x": [3]}, nodes, ["y"], consts=consts)
    counts = run_cleanups(ir)
    assert counts["constant_folded"] == 0
    assert ops(ir) == ["RandomUniformLike", "Add", "If", "Add", "Dropout", "Add"]


def test_quantization_entries_of_folded_tensors():
    ir = make_ir({"x": [2, 3]},
                 [("Cast", ["c"], ["cf"], {"to": TensorProto.FLOAT}), ("Neg", ["cf"], ["n"]), ("Add", ["x", "n"], ["y"])],
                 ["y"], consts={"c": i64(1, 2, 3)})
    entry = {"dtype": "int8", "qtype": "sym", "scale": [1.0], "zero_point": [0]}
    tab = {"cf": dict(entry), "n": dict(entry), "y": dict(entry)}
    folded(ir, quant_tab=tab)
    # n stays, a constant now, with its entry; cf went
    assert ops(ir) == ["Add"] and set(tab) == {"n", "y"}


def test_only_the_folding_before_the_first_pass():
    # fold_constants leaves the pairs and identities to the clean-ups after the rules
    ir = make_ir({"x": [2, 3, 4]},
                 [("Shape", ["x"], ["s"]), ("Reshape", ["x", "flat"], ["a"]), ("Reshape", ["a", "s"], ["b"]),
                  ("Identity", ["b"], ["c"]), ("Relu", ["c"], ["y"])],
                 ["y"], consts={"flat": i64(6, 4)})
    assert folded(ir, run=fold_constants) == {"constant_folded": 1}
    assert ops(ir) == ["Reshape", "Reshape", "Identity", "Relu"]


def test_loading_and_the_rules_do_not_fold():
    ir = transposed_reshape()
    arithmetic = ["Shape", "Gather", "Unsqueeze", "Concat"]
    assert ops(ir)[1:5] == arithmetic
    run_rules(ir, present_rule_modules())
    assert [op for op in ops(ir) if op in arithmetic] == arithmetic


# x [2, 3] -> Shape -> the scalar 3, each way exporters write it
SCALAR_WAYS = {
    "squeeze": [("Slice", ["s", "one", "two"], ["d"]), ("Squeeze", ["d", "ax"], ["sc"])],
    "reshape to []": [("Slice", ["s", "one", "two"], ["d"]), ("Reshape", ["d", "empty"], ["sc"])],
    "gather with a scalar index": [("Gather", ["s", "i"], ["sc"])],
    "reduceprod without keepdims": [("Slice", ["s", "one", "two"], ["d"]),
                                    ("ReduceProd", ["d"], ["sc"], {"keepdims": 0})],
}


def scalar_from_shape(way):
    """The scalar is read by a Reshape target (Unsqueeze, Concat with -1) and by an Add with a scalar
    input, which writes a scalar graph output."""
    nodes = [("Shape", ["x"], ["s"])] + way + [
        ("Unsqueeze", ["sc", "ax"], ["u"]), ("Concat", ["m1", "u"], ["t"], {"axis": 0}),
        ("Reshape", ["x", "t"], ["y"]), ("Add", ["n", "sc"], ["k"])]
    consts = {"one": i64(1), "two": i64(2), "ax": i64(0), "m1": i64(-1), "empty": i64(),
              "i": np.array(1, np.int64)}
    return make_ir({"x": [2, 3], "n": ([], np.int64)}, nodes, [("y", [2, 3]), ("k", [], np.int64)], consts=consts)


@pytest.mark.parametrize("way", SCALAR_WAYS.values(), ids=list(SCALAR_WAYS))
def test_a_folded_value_keeps_its_shape(way):
    ir = scalar_from_shape(way)
    recorded = {o: ir.get_shape(o) for n in ir.node for o in n.output}
    assert recorded["sc"] == []
    assert folded(ir, run=fold_constants)["constant_folded"] == len(way) + 3
    assert ops(ir) == ["Reshape", "Add"]
    for name, value in ir.consts.items():
        if name in recorded:
            assert list(value.shape) == recorded[name] == ir.get_shape(name), name


def test_the_tool_keeps_a_folded_scalar_a_scalar(tmp_path, capsys):
    from vexa.tools.convert import main
    src, out, again = tmp_path / "m.onnx", tmp_path / "out.onnx", tmp_path / "again.onnx"
    scalar_from_shape(SCALAR_WAYS["squeeze"]).save(src)
    assert main([str(src), "-o", str(out)]) == 0
    written = GraphIR(str(out))
    assert written.get_const("sc").shape == () and written.get_shape("k") == []
    capsys.readouterr()
    # its own output converts to itself
    assert main([str(out), "-o", str(again)]) == 0
    text = capsys.readouterr().out
    assert "0 rule application(s)" in text and "0 clean-up(s)" in text
