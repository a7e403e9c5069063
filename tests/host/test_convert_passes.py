"""The conversion's passes: the rules to their fixed point, then the clean-ups, again until the clean-ups
change nothing; a graph that comes back to an earlier form, in any pass, stops the conversion."""
import copy
import io
import os
import sys
import types

import numpy as np
import onnx
import pytest
from onnx import helper

from conftest import make_ir
from vexa.api import shape_infer
from vexa.api.ir_graph import GraphIR
from vexa.api.model_check import full_check
from vexa.tools import convert

MODELS = os.path.join(os.path.dirname(__file__), "..", "..", "models")
I64 = np.int64


def patch_embedding():
    """The start of a vision transformer as exports write it: a strided Conv, its output flattened and
    transposed to tokens, a class token expanded to a shape computed at run time put in front, positions
    added.  The Reshape-pair clean-up merges the Reshape that raising put before the tokens' Transpose
    with the flattening Reshape; the exchange that brought the Transpose back to three dimensions then
    went round with the raising, one pass after the other."""
    rng = np.random.default_rng(0)
    one = helper.make_tensor("one", onnx.TensorProto.INT64, [1], [1])
    nodes = [("Conv", ["x", "w"], ["c"], {"kernel_shape": [4, 4], "strides": [4, 4]}, "conv"),
             ("Reshape", ["c", "flat"], ["r"], {}, "flatten"),
             ("Transpose", ["r"], ["tokens"], {"perm": [0, 2, 1]}, "tokens"),
             ("ConstantOfShape", ["three"], ["ones"], {"value": one}, "ones"),
             ("Mul", ["ones", "minus_one"], ["neg"], {}, "neg"),
             ("Equal", ["wanted", "neg"], ["open"], {}, "open"),
             ("Where", ["open", "ones", "wanted"], ["shape"], {}, "shape"),
             ("Expand", ["cls", "shape"], ["cls_b"], {}, "expand"),
             ("Concat", ["cls_b", "tokens"], ["seq"], {"axis": 1}, "cat"),
             ("Add", ["seq", "pos"], ["y"], {}, "pos")]
    consts = {"w": rng.standard_normal((16, 3, 4, 4)).astype(np.float32), "flat": np.array([1, 16, 4], I64),
              "three": np.array([3], I64), "minus_one": np.array(-1, I64), "wanted": np.array([1, 1, 1], I64),
              "cls": rng.standard_normal((1, 1, 16)).astype(np.float32),
              "pos": rng.standard_normal((1, 5, 16)).astype(np.float32)}
    return make_ir({"x": [1, 3, 8, 8]}, nodes, ["y"], consts=consts)


@pytest.mark.parametrize("build, fixed_point, fold, passes", [
    # inferred as before (the class token's expanded shape unknown at load), where the cycle showed
    (patch_embedding, False, False, 3),
    # that shape known at load: the first pass ends where the cycle would have begun
    (patch_embedding, True, False, 2),
    (patch_embedding, False, True, 2),       # the class token's shape is folded before the first pass
    (lambda: GraphIR(os.path.join(MODELS, "transformer_block.onnx")), True, True, 4),     # 43, 37, 36 nodes, then nothing
])
def test_the_passes_reach_the_pipelines_fixed_point(build, fixed_point, fold, passes, monkeypatch):
    monkeypatch.setattr(shape_infer, "FIXED_POINT", fixed_point)
    ir = build()
    report, result = convert.convert(ir, fold=fold)[1:3]
    assert report.fixed_point and report.warning is None, str(report)
    assert len(report.passes) == passes and report.passes[-1].cleanups.total == 0
    assert [p.nodes for p in report.passes][-1] == len(ir.node)
    assert report.total == sum(p.applications for p in report.passes)
    assert passes == 2 or report.total > report.passes[0].applications
    assert report.cleanups.total == sum(p.cleanups.total for p in report.passes)
    assert result.ok, str(result)
    full_check(ir.to_model())
    again = convert.convert(ir, check=False, fold=fold)[1]
    assert (again.total, again.cleanups.total, len(again.passes)) == (0, 0, 1)


def test_the_report_shows_the_passes():
    ir = GraphIR(os.path.join(MODELS, "transformer_block.onnx"))
    out = io.StringIO()
    mods, report, result, before, after = convert.convert(ir, check=False)
    convert.print_conversion(mods, report, result, before, after, out=out)
    text = out.getvalue()
    assert "round(s) over 4 pass(es), fixed point" in text
    rows = text.split("nodes after\n", 1)[1].splitlines()[:4]
    assert [[int(v) for v in row.split()] for row in rows] == \
        [[k, p.applications, p.cleanups.total, p.nodes] for k, p in enumerate(report.passes, 1)]
    assert "warning" not in text


# ---- rules that go round with the clean-ups ----------------------------------------------------------
def _behind_identity(ir, node):
    """[Identity, copy of node] with the Identity between the node and its first input."""
    mid = ir.fresh_name(node.input[0], "_id")
    copied = copy.deepcopy(node)
    copied.input[0] = mid
    return [helper.make_node("Identity", [node.input[0]], [mid], name=ir.fresh_name(node.name, "_id")), copied]


def _fed_by(ir, node, op_type):
    return any(p.op_type == op_type for p in ir.pre_nodes(node.input[0]))


def tag(ir, nodes, quant_tab={}):
    """An Identity before a Relu that has none: the clean-ups take it away again."""
    (relu,) = nodes
    return ([], []) if _fed_by(ir, relu, "Identity") else ([relu], _behind_identity(ir, relu))


def elu_behind_identity(ir, nodes, quant_tab={}):
    (elu,) = nodes
    relu = helper.make_node("Relu", list(elu.input), list(elu.output), name=elu.name)
    return [elu], _behind_identity(ir, relu)


def grow(ir, nodes, quant_tab={}):
    """Two Negs and an Identity before a Relu that is not fed by an Identity: the graph grows every pass."""
    (relu,) = nodes
    if _fed_by(ir, relu, "Identity"):
        return [], []
    a, b = ir.fresh_name(relu.input[0], "_n"), ir.fresh_name(relu.input[0], "_n")
    negs = [helper.make_node("Neg", [relu.input[0]], [a], name=ir.fresh_name(relu.name, "_n")),
            helper.make_node("Neg", [a], [b], name=ir.fresh_name(relu.name, "_n"))]
    copied = copy.deepcopy(relu)
    copied.input[0] = b
    return [relu], negs + _behind_identity(ir, copied)


@pytest.mark.parametrize("first, table, max_passes, repeated, words", [
    # the clean-ups bring back the graph as it came
    ("Relu", {"tag": tag}, 10, (1, 0), "conversion stopped after the clean-ups of pass 1 without reaching a fixed "
     "point: the graph is as it was before the first round; keys fired since: tag; clean-ups since: identity"),
    # the clean-ups make a new form, from which the next pass's rules come back to the end of round 1 of pass 1
    ("Elu", {"elu_behind_identity": elu_behind_identity, "tag": tag}, 10, (1, 1),
     "rule driver stopped after round 1 of pass 2 without reaching a fixed point: the graph is as it was at the end"
     " of round 1 of pass 1; keys fired since: tag; clean-ups since: identity"),
    # never the same form twice: the bound on the passes
    ("Relu", {"grow": grow}, 3, None, "conversion stopped after 3 passes without reaching a fixed point; in the"
     " last pass keys fired: grow; clean-ups: identity"),
])
def test_a_conversion_that_goes_round_across_passes_is_stopped_and_named(monkeypatch, log_records, first, table,
                                                                        max_passes, repeated, words):
    fake = types.ModuleType("vexa.api.rules.other")
    fake.fuse_other = {key: {"ops": [first if key != "tag" else "Relu"], "proc": proc} for key, proc in table.items()}
    monkeypatch.setitem(sys.modules, "vexa.api.rules.other", fake)
    ir = make_ir({"x": [1, 8, 4, 4]}, [("Sigmoid", ["x"], ["a"]), (first, ["a"], ["y"])], ["y"])
    mods, report, result, counts, after = convert.convert(ir, ["other"], max_passes=max_passes)
    assert not report.fixed_point and report.repeated == repeated
    assert report.warning == words
    assert len(report.passes) == {(1, 0): 1, (1, 1): 2, None: max_passes}[repeated]
    assert result.ok
    assert [r for r in log_records if r[0] == "w"] == [("w", words)]      # logged once, driver or conversion
    out, err = io.StringIO(), io.StringIO()
    convert.print_conversion(mods, report, result, counts, after, out=out, err=err)
    assert err.getvalue() == "warning: %s\n" % words and "stopped short of a fixed point" in out.getvalue()
