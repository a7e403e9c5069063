"""The conversion tool's numeric check of float16 models: faults at a smaller scale than the output's
largest values are caught, correct float16 conversions agree."""
import copy
import importlib.util
import os
import sys
import types

import numpy as np
import onnx
import pytest

from conftest import make_ir
from vexa.api.evaluator import evaluate, random_feeds, run
from vexa.tools import convert

F16 = np.float16
TESTS = os.path.join(os.path.dirname(__file__), "..")


def test_the_wide_evaluation_carries_float16_at_float64_and_rounds_at_casts():
    # float32 data cast to float16, scaled by a float16 constant, summed in float16, cast to float32: the
    # Cast rounds and overflows as float16 does, the arithmetic after it runs at float64
    x = np.array([[1 + 2.0 ** -20, 3000.7, 2e-6, 7e4]], np.float32)       # none of them a float16 value
    ir = make_ir({"x": [1, 4]}, [("Cast", ["x"], ["h"], {"to": onnx.TensorProto.FLOAT16}), ("Mul", ["h", "c"], ["m"]),
                                 ("ReduceSum", ["m", "axes"], ["s"], {"keepdims": 0}), ("Sqrt", ["m"], ["q"]),
                                 ("Cast", ["s"], ["y"], {"to": onnx.TensorProto.FLOAT})],
                 [("q", [1, 4], F16), ("y", [1], np.float32)], {"c": np.array(0.1, F16), "axes": np.array([1])})
    with np.errstate(over="ignore"):
        got = run(ir, {"x": x}, wide=True)
        m = x.astype(F16).astype(np.float64) * np.float64(F16(0.1))
    assert got["q"].dtype == np.float64 and got["y"].dtype == np.float32
    assert np.isinf(got["q"][0, 3]) and np.isinf(got["y"][0])
    np.testing.assert_allclose(got["q"][:, :3], np.sqrt(m[:, :3]), rtol=1e-15)
    # what the plain evaluation rounds inside (the product, the square root) is not rounded
    assert not np.allclose(got["q"][:, :3], np.sqrt(m[:, :3].astype(F16)).astype(F16), rtol=1e-6, atol=0)
    with np.errstate(over="ignore"):
        assert evaluate(ir, {"x": x})["q"].dtype == F16


def former_bound_holds(original, converted, name):
    """Whether the converted output lies within the float16 tolerance that followed the whole output's
    largest value (atol 4 steps of max|original|, rtol 2 steps): the fault is one that passed it."""
    feeds = random_feeds(original, 0)
    x = evaluate(original, feeds)[name].astype(np.float64)
    y = evaluate(converted, feeds)[name].astype(np.float64)
    return bool(np.allclose(y, x, atol=4 * 2.0 ** -10 * np.abs(x).max(), rtol=2 * 2.0 ** -10))


def planted(monkeypatch, *entries):
    """The rule module `other` replaced by one whose table holds the entries (key, ops, proc), in order."""
    fake = types.ModuleType("vexa.api.rules.other")
    fake.fuse_other = {key: {"ops": ops, "proc": proc} for key, ops, proc in entries}
    monkeypatch.setitem(sys.modules, "vexa.api.rules.other", fake)


def detection_head():
    """Boxes in pixels (up to about 1000) concatenated with scores in [0, 1]."""
    return make_ir({"b": ([1, 4, 60], F16), "s": ([1, 3, 60], F16)},
                   [("Sigmoid", ["b"], ["bs"]), ("Mul", ["bs", "size"], ["boxes"]),
                    ("Sigmoid", ["s"], ["scores"]), ("Concat", ["boxes", "scores"], ["y"], {"axis": 1})],
                   [("y", [1, 7, 60], F16)], {"size": np.array(1024, F16)})


def conv_net():
    """Two float16 Conv blocks, the inner one beside a residual that carries most of the signal, and a 1x1
    head."""
    rng = np.random.default_rng(1)

    def w(*shape):
        return (rng.standard_normal(shape) / np.sqrt(np.prod(shape[1:]))).astype(F16)
    pad = {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}
    return make_ir({"x": ([1, 4, 8, 8], F16)},
                   [("Conv", ["x", "w1", "b1"], ["c1"], pad), ("Relu", ["c1"], ["r1"]),
                    ("Conv", ["r1", "w2", "b2"], ["c2"], pad, "inner"), ("Add", ["c2", "r1"], ["s"]),
                    ("Relu", ["s"], ["r2"]), ("Conv", ["r2", "w3", "b3"], ["y"], {"kernel_shape": [1, 1]})],
                   [("y", [1, 4, 8, 8], F16)],
                   {"w1": w(8, 4, 3, 3), "b1": w(8, 1)[:, 0], "w2": w(8, 8, 3, 3) / 2, "b2": w(8, 1)[:, 0],
                    "w3": w(4, 8, 1, 1), "b3": w(4, 1)[:, 0]})


def sigmoid_to_relu(ir, nodes, quant_tab={}):
    if nodes[0].input[0] != "s":
        return [], []
    n = copy.deepcopy(nodes[0])
    n.op_type = "Relu"
    return [nodes[0]], [n]


def inner_weight_by_one_percent(ir, nodes, quant_tab={}):
    n = nodes[0]
    if n.name != "inner" or n.input[1] != "w2":
        return [], []
    ir.set_const("w2_moved", (ir.get_const("w2").astype(np.float32) * 1.01).astype(F16))
    changed = copy.deepcopy(n)
    changed.input[1] = "w2_moved"
    return [n], [changed]


@pytest.mark.parametrize("graph, key, ops, proc", [
    (detection_head, "sigmoid_to_relu", ["Sigmoid"], sigmoid_to_relu),
    (conv_net, "inner_weight_by_one_percent", ["Conv"], inner_weight_by_one_percent),
])
def test_float16_faults_below_the_outputs_scale_are_caught(monkeypatch, graph, key, ops, proc):
    planted(monkeypatch, (key, ops, proc))
    ir = graph()
    original = ir.deepcopy()
    report, result = convert.convert(ir, ["other"])[1:3]
    assert report.fired == {key: 1}
    assert former_bound_holds(original, ir, "y")
    assert not result.ok and result.differing() == ["y"]
    # the same graph converted by the rule modules agrees
    monkeypatch.undo()
    ir = graph()
    report, result = convert.convert(ir)[1:3]
    assert result.ok, "%s\n%s" % (report, result)


def _fold_add_into_mul(factor, own_name):
    """(x + c) * s as x * s + c * s, the new constant computed in float32 and rounded to float16, times
    `factor` (1: a correct fold); `own_name`: stored as c, the Add's constant (its only reader), else as a
    new constant."""
    def proc(ir, nodes, quant_tab={}):
        add, mul = nodes
        c, s = ir.get_const(add.input[1]), ir.get_const(mul.input[1])
        name = add.input[1] if own_name else "cs"
        ir.set_const(name, (c.astype(np.float32) * s.astype(np.float32) * factor).astype(F16))
        scaled = onnx.helper.make_node("Mul", [add.input[0], mul.input[1]], ["xs"], name="xs")
        shifted = onnx.helper.make_node("Add", ["xs", name], list(mul.output), name="xs_cs")
        return [add, mul], [scaled, shifted]
    return proc


@pytest.mark.parametrize("factor, own_name, agrees", [(1.0, False, True), (1.0, True, True), (1.01, False, False),
                                                      (1.01, True, False)])
def test_the_rounding_of_a_float16_constant_a_rule_makes_widens_the_tolerance(monkeypatch, factor, own_name, agrees):
    # y = (x + c) * s - d, d about c * s - 1: the fold's new constant c * s (about 700, float16 steps of
    # 0.5 there) is rounded by up to 0.25, far beyond float32's tolerances on outputs of about 1; its
    # rounding is measured also where it replaces c under c's name
    planted(monkeypatch, ("fold", ["Add", "Mul"], _fold_add_into_mul(factor, own_name)))
    c = np.array([1000.5, 999.0, 1001.5], F16)
    s = np.array([0.7, 0.7001, 0.6999], F16)
    d = (c.astype(np.float64) * s).astype(F16) - F16(1)
    ir = make_ir({"x": ([64, 3], F16)}, [("Add", ["x", "c"], ["a"]), ("Mul", ["a", "s"], ["m"]),
                                         ("Sub", ["m", "d"], ["y"])], [("y", [64, 3], F16)],
                 {"c": c, "s": s, "d": d})
    result = convert.convert(ir, ["other"])[2]
    row = result.rows[0]
    assert row.ok == agrees and row.diff > 1e-2
    # 6 x the spread of half a step of 700, per element, said in the report
    assert row.atol == 1e-4 and 0.3 < row.widened[1] <= row.widened[0] < 3
    assert "atol widened per element by up to %.3g (median %.3g)" % row.widened in str(result)


def _random_graphs(module):
    path = os.path.join(TESTS, module + "_module", "test_random_graphs.py")
    found = importlib.util.spec_from_file_location("random_graphs_of_" + module, path)
    loaded = importlib.util.module_from_spec(found)
    found.loader.exec_module(loaded)
    return loaded.random_graph


@pytest.mark.parametrize("module", ["matmul", "active", "swap", "norm", "dims"])
def test_random_float16_conversions_agree(module):
    # the float16 graphs of the modules' randomised tests (reordered products, split normalizations,
    # folded constants) converted by their module: exact to float16's precision, they agree
    random_graph = _random_graphs(module)
    seen = []
    for seed in range(400):
        ir = random_graph(seed)
        ir = ir[0] if isinstance(ir, tuple) else ir       # some give the graph with what it was made of
        if not any(ir.get_dtype(o) == F16 for o in ir.outputs):
            continue
        result = convert.convert(ir, [module])[2]
        assert result.ok, "seed %d\n%s" % (seed, result)
        seen.append(seed)
    assert seen
