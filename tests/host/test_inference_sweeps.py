"""The sweeps of shape inference: a node that ONNX's inference rejects costs only itself, no inference
model the host builds reads a name it does not declare, and what a value walk completes is followed
by its readers until nothing changes, at load and after an answer."""
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import shape_inference

from conftest import assert_pipeline_fixed_point, make_model
from vexa.api import shape_infer
from vexa.api.ir_graph import GraphIR

I64 = np.int64


def empty_extents_model():
    """x [2, n], n open: z = Shape(x, start=1, end=-2) is an empty vector, a = Concat(z) (ONNX's
    inference with data propagation raises on it), r = Relu(x), k = Concat of an empty constant,
    b = Expand(r, k), t = Shape(b); the outputs a, b, t."""
    nodes = [("Shape", ["x"], ["z"], {"start": 1, "end": -2}),
             ("Concat", ["z"], ["a"], {"axis": 0}),
             ("Relu", ["x"], ["r"]),
             ("Concat", ["e"], ["k"], {"axis": 0}),
             ("Expand", ["r", "k"], ["b"]),
             ("Shape", ["b"], ["t"])]
    outputs = [("a", [None], I64), ("b", [None, None]), ("t", [None], I64)]
    return make_model({"x": [2, "n"]}, nodes, outputs, {"e": np.zeros([0], I64)}, opset=15)


class Handed:
    """The inference models handed to ONNX: their sizes, and what was wrong with any of them."""

    def __init__(self):
        self.models, self.faults = [], []


@pytest.fixture
def handed(monkeypatch):
    """Every inference model the host builds, checked before ONNX sees it: each name a node reads is an
    initializer, a graph input or written by a node before it, and what a Shape reads has a type entry.
    A model that fails is not handed over (ONNX's data propagation would fault the process)."""
    real = shape_inference.infer_shapes
    seen = Handed()

    def spy(model, *args, **kwargs):
        g = model.graph
        if g.name != "infer":       # not one of shape inference's own (the full check's)
            return real(model, *args, **kwargs)
        known = {i.name for i in g.initializer} | {i.name for i in g.input}
        typed = known | {v.name for v in g.value_info}
        for n in g.node:
            for i in n.input:
                if i and i not in known:
                    seen.faults.append("%s reads %r, which the model does not declare" % (n.op_type, i))
            if n.op_type == "Shape" and n.input[0] not in typed:
                seen.faults.append("a Shape reads %r, which has no type entry" % n.input[0])
            known.update(n.output)
        if seen.faults:
            raise RuntimeError(seen.faults[-1])
        seen.models.append(len(g.node))
        return real(model, *args, **kwargs)

    monkeypatch.setattr(shape_inference, "infer_shapes", spy)
    yield seen
    assert seen.faults == []


def test_a_rejected_node_costs_only_itself_and_the_conversion_completes(handed):
    ir = GraphIR(empty_extents_model())
    assert ir.get_shape("z") == [0] and ir.get_shape("a") == [0] and ir.get_shape("t") == [2]
    assert ir.get_dtype("r") == np.float32 and ir.open_shapes["r"] == [2, "n"] == ir.open_shapes["b"]
    # folding makes k a constant; the inference models after it read only what they declare
    assert_pipeline_fixed_point(ir)


def empty_values_model(kind):
    """x [2, n, 3], n open; v = Shape(x, start=2, end=2), values of none that ONNX's data propagation
    carries on, read where that propagation faults the process: beside a constant of one value, beside
    a computed scalar, and by a reversing Slice; then ConstantOfShape(v), a scalar, is an output."""
    nodes = [("Shape", ["x"], ["v"], {"start": 2, "end": 2})]
    consts = {"one": np.array([1], I64), "zero": np.array(0, I64)}
    if kind == "constant":
        nodes.append(("Add", ["v", "one"], ["w"]))
    elif kind == "computed":
        nodes += [("Shape", ["x"], ["s"]), ("Gather", ["s", "zero"], ["g"], {"axis": 0}), ("Mul", ["v", "g"], ["w"])]
    else:
        consts.update(start=np.array([-1], I64), end=np.array([-9], I64), axes=np.array([0], I64),
                      step=np.array([-1], I64))
        nodes.append(("Slice", ["v", "start", "end", "axes", "step"], ["w"]))
    nodes.append(("ConstantOfShape", ["w"], ["y"]))
    return make_model({"x": [2, "n", 3]}, nodes, [("y", [])], consts, opset=15)


@pytest.mark.parametrize("model", [empty_extents_model()] + [empty_values_model(k) for k in
                                                              ("constant", "computed", "reversed")],
                         ids=["expand", "add-constant", "mul-computed", "reversing-slice"])
def test_the_tool_converts_in_a_process_that_lives(tmp_path, model):
    import vexa
    path, out = tmp_path / "m.onnx", tmp_path / "out.onnx"
    onnx.save(model, str(path))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vexa.__file__))))
    done = subprocess.run([sys.executable, "-m", "vexa.tools.convert", str(path), "-o", str(out), "--no-check"],
                          env=env, capture_output=True, text=True, timeout=300)
    if model.graph.node[1].op_type == "Slice":
        # ONNX's own inference gives the reversing Slice of values of none an extent of 1, not 0:
        # the full check refuses what is written, in one line
        assert done.returncode == 2 and "(1) vs (0)" in done.stderr, (done.returncode, done.stderr)
    else:
        assert done.returncode == 0, (done.returncode, done.stderr)


@pytest.mark.parametrize("length", [16, 256])
def test_a_sweep_that_raises_narrows_in_logarithmic_inferences(handed, length):
    """A chain of Relus with the rejected Concat in the middle: the first sweep's one inference
    raises, and the halves that hold the Concat are taken apart down to it; every other node learns
    its shape in that sweep."""
    nodes = [("Relu", ["x" if k == 0 else "r%d" % (k - 1)], ["r%d" % k]) for k in range(length)]
    nodes[length // 2:length // 2] = [("Shape", ["x"], ["z"], {"start": 1, "end": -2}),
                                      ("Concat", ["z"], ["a"], {"axis": 0})]
    ir = GraphIR(make_model({"x": [2, "n"]}, nodes, [("a", [None], I64), ("r%d" % (length - 1), [None, None])],
                            opset=15))
    assert all(ir.open_shapes["r%d" % k] == [2, "n"] for k in range(length)) and ir.get_shape("a") == [0]
    # one whole run, then two per level of the halving
    assert len(handed.models) <= 2 * np.log2(length + 2) + 3, handed.models


def test_a_reader_whose_input_has_no_type_waits_for_a_later_sweep(handed, monkeypatch):
    """A Relu that ONNX's inference rejects in the first sweep (until it was tried alone): the Shape
    that reads it then reads a name without a type, and stays out of the inference models until the
    Relu has one, while the other Relu learns its shape in the first sweep."""
    real = shape_infer._InferenceModel.infer
    tried = []

    def rejecting(model, ir):
        if not tried and any(n.output[0] == "r0" for n in model.nodes):
            if len(model.nodes) == 1:
                tried.append(ir.get_dtype("r"))
            return None
        return real(model, ir)

    monkeypatch.setattr(shape_infer._InferenceModel, "infer", rejecting)
    nodes = [("Relu", ["x"], ["r0"]), ("Shape", ["r0"], ["s"]), ("Relu", ["x"], ["r"]), ("Neg", ["r"], ["y"])]
    ir = GraphIR(make_model({"x": [2, "n"]}, nodes, [("s", [None], I64), ("y", [None, None])], opset=15))
    assert tried == [None] and ir.get_shape("s") == [2] and ir.open_shapes["r0"] == [2, "n"] == ir.open_shapes["r"]


def test_a_shape_of_an_input_left_empty_is_never_handed_over(handed, tmp_path, capsys):
    """ONNX's data propagation faults the process on a Shape whose input is left empty (a model its
    checker refuses): the load learns nothing for it, and the tool ends with one line on the node."""
    from vexa.tools.convert import main
    model = make_model({"x": [2, 3]}, [("Shape", [""], ["s"], {}, "lost"), ("Relu", ["x"], ["r"]),
                                       ("Shape", ["r"], ["t"])], [("s", [None], I64), ("t", [2], I64)], opset=15)
    ir = GraphIR(model)
    assert "s" not in ir.shapes and "s" not in ir.shape_values and ir.shape_values["t"].tolist() == [2, 3]
    onnx.save(model, str(tmp_path / "m.onnx"))
    for extra in ([], ["--no-check"]):
        assert main([str(tmp_path / "m.onnx"), "-o", str(tmp_path / "out.onnx")] + extra) == 2
        err = capsys.readouterr().err.strip()
        assert err.startswith("error: ") and "\n" not in err and "lost" in err, err


def slice_behind_normalization():
    """x [1, 3, 8, 8] -> BatchNormalization -> Shape -> Gather -> the end of a Slice of x ->
    BatchNormalization -> Reshape to [-1, 3, 8, 8] -> Transpose -> Conv -> BatchNormalization -> Mul(k)
    -> Sigmoid -> Mul -> Relu.  The value walk completes Reshape, Transpose and Conv, whose extents the
    host computes itself; the normalization below the Conv only ONNX's inference gives."""
    rng = np.random.default_rng(0)
    consts, nodes = {}, []

    def norm(x, y, c):
        names = ["%s_%s" % (y, p) for p in "sbmv"]
        for p, name in zip("sbmv", names):
            v = rng.standard_normal(c).astype(np.float32)
            consts[name] = np.abs(v) + 0.5 if p in "sv" else v
        nodes.append(("BatchNormalization", [x] + names, [y]))

    norm("x", "n1", 3)
    nodes += [("Shape", ["n1"], ["s"]), ("Gather", ["s", "two"], ["g"]), ("Unsqueeze", ["g", "axes"], ["end"]),
              ("Slice", ["x", "zero", "end", "axes"], ["sl"])]
    norm("sl", "n2", 3)
    nodes += [("Reshape", ["n2", "target"], ["rs"]), ("Transpose", ["rs"], ["tp"], {"perm": [0, 1, 3, 2]}),
              ("Conv", ["tp", "w"], ["cv"], {"pads": [1, 1, 1, 1]})]
    norm("cv", "n3", 4)
    nodes += [("Mul", ["n3", "k"], ["mk"]), ("Sigmoid", ["mk"], ["sg"]), ("Mul", ["n3", "sg"], ["sw"]),
              ("Relu", ["sw"], ["y"])]
    consts.update(two=np.array(2, I64), axes=np.array([0], I64), zero=np.array([0], I64),
                  target=np.array([-1, 3, 8, 8], I64), w=rng.standard_normal([4, 3, 3, 3]).astype(np.float32),
                  k=np.array([1.5], np.float32))
    return make_model({"x": [1, 3, 8, 8]}, nodes, [("y", None)], consts)


def shapeless(ir):
    return [o for n in ir.node for o in n.output if o and ir.get_shape(o) is None]


def test_the_readers_of_what_a_value_walk_completed_are_swept_at_load():
    ir = GraphIR(slice_behind_normalization())
    assert shapeless(ir) == [] and ir.get_shape("y") == [1, 4, 8, 8]
    assert_pipeline_fixed_point(ir)


def test_the_readers_of_what_a_value_walk_completed_are_swept_after_an_answer():
    """An answer that touched the Reshape only, everything below it unknown again."""
    ir = GraphIR(slice_behind_normalization())
    below = ["rs", "tp", "cv", "n3", "mk", "sg", "sw", "y"]
    for t in below:
        ir.shapes.pop(t, None)
        ir.dtypes.pop(t, None)
        ir.open_shapes.pop(t, None)
    ir.infer_shapes([next(n for n in ir.node if n.op_type == "Reshape")])
    assert [ir.get_shape(t) for t in below] == [[1, 3, 8, 8]] * 2 + [[1, 4, 8, 8]] * 6


def test_a_convolution_of_known_values_has_a_value_and_its_readers_theirs():
    """The Conv never reaches ONNX's inference: its value is computed where its extents are, and the
    Reshape below it, in the run that follows, gets its value from it."""
    rng = np.random.default_rng(0)
    nodes = [("Conv", ["k", "w"], ["c"]), ("Reshape", ["c", "flat"], ["r"]), ("Add", ["x", "r"], ["y"])]
    consts = {"k": rng.standard_normal([1, 2, 1, 1]).astype(np.float32),
              "w": rng.standard_normal([3, 2, 1, 1]).astype(np.float32), "flat": np.array([-1], I64)}
    ir = GraphIR(make_model({"x": [3]}, nodes, ["y"], consts))
    want = np.einsum("oc,c->o", consts["w"][:, :, 0, 0], consts["k"][0, :, 0, 0])
    np.testing.assert_allclose(ir.shape_values["r"], want, rtol=1e-6, atol=1e-6)
    assert_pipeline_fixed_point(ir)


def test_shape_arithmetic_past_a_convolution_it_does_not_read_stays_in_one_inference():
    """x [b, 4, n] open but for its channels: ConstantOfShape(Unsqueeze(Gather(Shape(x), 1))) is [4]
    through ONNX's data propagation only; a Conv between it and the Shape in graph order, which it
    does not read, does not part them."""
    rng = np.random.default_rng(0)
    nodes = [("Shape", ["x"], ["s"]), ("Gather", ["s", "one"], ["c"], {"axis": 0}),
             ("Unsqueeze", ["c", "axes"], ["u"]), ("Unsqueeze", ["x", "axis2"], ["x4"]),
             ("Conv", ["x4", "w"], ["y"]), ("ConstantOfShape", ["u"], ["z"])]
    consts = {"one": np.array(1, I64), "axes": np.array([0], I64), "axis2": np.array([2], I64),
              "w": rng.standard_normal([2, 4, 1, 1]).astype(np.float32)}
    ir = GraphIR(make_model({"x": ["b", 4, "n"]}, nodes, [("y", [None] * 4), ("z", [None])], consts))
    assert ir.get_shape("z") == [4] and ir.open_shapes["y"] == ["b", 2, 1, None]
