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
    path = os.path.join(TESTS, module + "_module", "test_%s_random_graphs.py" % module)
    found = importlib.util.spec_from_file_location("random_graphs_of_" + module, path)
    loaded = importlib.util.module_from_spec(found)
    found.loader.exec_module(loaded)
    return loaded.random_graph


@pytest.mark.parametrize("wrapped", [False, True])
@pytest.mark.parametrize("module", ["matmul", "active", "swap", "norm", "dims"])
def test_random_float16_conversions_agree(module, wrapped):
    # the float16 graphs of the modules' randomised tests (reordered products, split normalizations,
    # folded constants) converted by their module: exact to float16's precision, they agree, also
    # `wrapped` with float32 inputs and outputs
    random_graph = _random_graphs(module)
    seen = []
    for seed in range(400):
        ir = random_graph(seed)
        ir = ir[0] if isinstance(ir, tuple) else ir       # some give the graph with what it was made of
        if not any(ir.get_dtype(o) == F16 for o in ir.outputs):
            continue
        if wrapped:
            ir = mixed_precision(ir)
        result = convert.convert(ir, [module])[2]
        assert result.ok, "seed %d\n%s" % (seed, result)
        seen.append(seed)
    assert seen


def folded_detection_head():
    """Boxes scaled to pixels by 640 concatenated with Sigmoid scores, both read from the same features."""
    rng = np.random.default_rng(3)
    return make_ir({"f": ([1, 60, 8], F16)},
                   [("MatMul", ["f", "wb"], ["b"]), ("Mul", ["b", "size"], ["boxes"]), ("MatMul", ["f", "ws"], ["s"]),
                    ("Sigmoid", ["s"], ["scores"]), ("Concat", ["boxes", "scores"], ["y"], {"axis": 2})],
                   [("y", [1, 60, 7], F16)],
                   {"wb": (rng.standard_normal((8, 4)) / 3).astype(F16), "ws": rng.standard_normal((8, 3)).astype(F16),
                    "size": np.array(640, F16)})


def _fold_scale_into_weight(ir, nodes, quant_tab={}):
    """MatMul(f, w) * s as MatMul(f, w * s), the new weight computed in float32 and rounded to float16."""
    matmul, mul = nodes
    w, s = ir.get_const(matmul.input[1]), ir.get_const(mul.input[1])
    if w is None or s is None:
        return [], []
    ir.set_const("w_scaled", (w.astype(np.float32) * s.astype(np.float32)).astype(F16))
    return [matmul, mul], [onnx.helper.make_node("MatMul", [matmul.input[0], "w_scaled"], list(mul.output), name="mm")]


@pytest.mark.parametrize("fault", [False, True])
def test_a_fold_widens_the_elements_it_reaches_only(monkeypatch, fault):
    # the folded weight (values up to about 400, float16 steps of 0.25) widens the boxes' atol by about
    # 1; the scores, which no made constant reaches, keep float32's tolerances, so their Sigmoid made a
    # Relu differs
    rules = [("fold", ["MatMul", "Mul"], _fold_scale_into_weight)]
    planted(monkeypatch, *(rules + [("sigmoid_to_relu", ["Sigmoid"], sigmoid_to_relu)] * fault))
    ir = folded_detection_head()
    assert np.abs(ir.get_const("wb").astype(np.float32) * 640).max() > 256
    rows = convert.convert(ir, ["other"])[2].rows
    assert ir.get_const("w_scaled") is not None and rows[0].ok != fault
    assert rows[0].widened[0] > 0.2 and rows[0].widened[1] < rows[0].widened[0]


def _relu_of(ir, nodes, quant_tab={}):
    n = copy.deepcopy(nodes[0])
    n.op_type = "Relu"
    n.input[0] = "s"
    return [nodes[0]], [n]


def _cast_moved(above):
    """The Cast to float16 at the end of Add(x, 1500) -> Sub(., 1500) -> Transpose -> Cast moved
    `above` the Transpose (the same values) or the Sub (which then subtracts in float16 what the Cast
    rounded at 1500's scale)."""
    def proc(ir, nodes, quant_tab={}):
        add, sub, transpose, cast = nodes
        n = copy.deepcopy(cast)
        if above == "Transpose":
            n.input[0], n.output[0] = sub.output[0], "h"
            moved = copy.deepcopy(transpose)
            moved.input[0], moved.output[0] = "h", cast.output[0]
            return [transpose, cast], [n, moved]
        ir.set_const("c16", ir.get_const(sub.input[1]).astype(F16))
        n.input[0], n.output[0] = add.output[0], "h"
        moved = onnx.helper.make_node("Sub", ["h", "c16"], ["d"], name="sub16")
        t = copy.deepcopy(transpose)
        t.input[0], t.output[0] = "d", cast.output[0]
        return [sub, transpose, cast], [n, moved, t]
    return proc


@pytest.mark.parametrize("c", [1500, 1500.3])
@pytest.mark.parametrize("above, agrees", [("Transpose", True), ("Sub", False)])
def test_a_moved_cast_to_float16_shows(monkeypatch, above, agrees, c):
    # x + c - c computed in float32 and then rounded to float16 is x to float16's precision; the Cast
    # moved above the Sub rounds x + c, by up to 0.5; a c that is no float16 value is rounded to one for
    # the Sub in float16, which the rounding of a constant the conversion made does not excuse
    planted(monkeypatch, ("move", ["Add", "Sub", "Transpose", "Cast"], _cast_moved(above)))
    ir = make_ir({"x": [16, 3]}, [("Add", ["x", "c"], ["a"]), ("Sub", ["a", "c"], ["s"]),
                                  ("Transpose", ["s"], ["t"], {"perm": [1, 0]}),
                                  ("Cast", ["t"], ["y"], {"to": onnx.TensorProto.FLOAT16})],
                 [("y", [3, 16], F16)], {"c": np.array(c, np.float32)})
    original = ir.deepcopy()
    report, result = convert.convert(ir, ["other"])[1:3]
    assert report.fired == {"move": 1}
    assert result.ok == agrees and (agrees or result.rows[0].diff > 0.1), str(result)
    if not agrees:
        feeds = random_feeds(original, 0)
        x, y = evaluate(original, feeds)["y"], evaluate(ir, feeds)["y"]
        assert np.abs(y.astype(np.float64) - x).max() > 0.1        # what float16 arithmetic computes, too


def mixed_precision(ir):
    """The graph with its float16 inputs and outputs made float32: a Cast to float16 after each such
    input, a Cast to float32 before each such output, as mixed-precision exports have them."""
    model = ir.to_model()
    graph = model.graph
    half = onnx.TensorProto.FLOAT16
    ins = [i.name for i in graph.input if i.type.tensor_type.elem_type == half]
    outs = [o.name for o in graph.output if o.type.tensor_type.elem_type == half]
    for vi in list(graph.input) + list(graph.output):
        if vi.name in ins + outs:
            vi.type.tensor_type.elem_type = onnx.TensorProto.FLOAT
    renamed = {name: name + "_h" for name in ins + outs}
    for n in graph.node:
        n.input[:] = [renamed.get(i, i) for i in n.input]
        n.output[:] = [renamed.get(o, o) for o in n.output]
    nodes = [onnx.helper.make_node("Cast", [name], [name + "_h"], to=half) for name in ins] + list(graph.node)
    nodes += [onnx.helper.make_node("Cast", [name + "_h"], [name], to=onnx.TensorProto.FLOAT) for name in outs]
    del graph.node[:]
    graph.node.extend(nodes)
    from vexa.api.ir_graph import GraphIR
    return GraphIR(model)


def test_float32_outputs_computed_through_float16_are_judged_as_float16(monkeypatch):
    # the normalization split into its parts rounds an intermediate to float16 once more: on the plain
    # evaluation the float32 output differs at float32's tolerances, on the evaluation at float64 it
    # agrees; a weight changed by 1% still differs
    rng = np.random.default_rng(0)
    half = make_ir({"x": ([1, 4, 5, 6], F16)}, [("InstanceNormalization", ["x", "s", "b"], ["y"])],
                   [("y", [1, 4, 5, 6], F16)],
                   {"s": rng.standard_normal(4).astype(F16), "b": rng.standard_normal(4).astype(F16)})
    ir = mixed_precision(half)
    original = ir.deepcopy()
    result = convert.convert(ir, ["norm"])[2]
    feeds = random_feeds(original, 0)
    a, b = evaluate(original, feeds)["y"], evaluate(ir, feeds)["y"]
    assert a.dtype == np.float32 and not np.allclose(b, a, atol=1e-4, rtol=1e-3)
    assert result.ok and result.rows[0].half and "float32 through float16 carried at float64" in str(result)
    planted(monkeypatch, ("inner_weight_by_one_percent", ["Conv"], inner_weight_by_one_percent))
    ir = mixed_precision(conv_net())
    result = convert.convert(ir, ["other"])[2]
    assert not result.ok and result.rows[0].dtype == np.float32


def test_the_float16_constants_one_graph_holds_alone():
    # a rearrangement (zeros of both signs included) and a float32 copy of the same values are held; new
    # values, under a new name or the same one, are not (the original's w is held as wt)
    w = np.array([[0.0, -0.0, 0.1], [-0.0, 0.3, 0.0]], F16)
    original = make_ir({"x": ([3, 2], F16)}, [("MatMul", ["x", "w"], ["y"])], [("y", [3, 3], F16)], {"w": w})
    consts = {"wt": w.T.copy(), "w32": w.astype(np.float32)[::-1], "w": (w * F16(2)).astype(F16),
              "new": w[:, :2] + F16(1)}
    converted = make_ir({"x": ([3, 2], F16)}, [("MatMul", ["x", "w"], ["y"])] + [
        ("Neg", [name], [name + "_neg"]) for name in ("wt", "w32", "new")],
        [("y", [3, 3], F16)] + [(name + "_neg", list(v.shape), v.dtype) for name, v in consts.items() if name != "w"],
        consts)
    assert sorted(convert.half_constants_alone(converted, original)) == ["new", "w"]
    assert convert.half_constants_alone(original, converted) == {}
    # a constant the graph object still holds but nothing reads is not one it computes with
    nothing_reads = make_ir({"x": ([3, 2], F16)}, [("MatMul", ["x", "wt2"], ["y"])], [("y", [3, 3], F16)],
                            {"wt2": (w * F16(3)).T.copy()})
    nothing_reads.consts["w"] = w.copy()
    assert list(convert.half_constants_alone(original, nothing_reads)) == ["w"]
    # what a rounding can have moved: half a step, 0 for values taken as exact
    values = np.array([0.1, 1 / 3, 1.4142, 1000, 1, 0.5, 0.125, 3, 100, 0, -0.0, np.inf, np.nan], F16)
    steps = convert.rounding_steps(values)
    np.testing.assert_array_equal(steps[:4], np.spacing(values[:4]).astype(np.float64) / 2)
    assert not steps[4:].any()
