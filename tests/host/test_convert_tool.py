"""The conversion tool and the sample models."""
import copy
import os
import sys
import types

import numpy as np
import onnx
import pytest
import torch

from conftest import make_model
from vexa.api.evaluator import evaluate, random_feeds
from vexa.api.ir_graph import GraphIR
from vexa.api.model_check import full_check
from vexa.tools import convert

MODELS = os.path.join(os.path.dirname(__file__), "..", "..", "models")


def test_sample_models_compute_what_their_torch_modules_compute():
    sys.path.insert(0, MODELS)
    try:
        import export
    finally:
        sys.path.remove(MODELS)
    for name, module, example in export.sample_models():
        ir = GraphIR(os.path.join(MODELS, name))
        x = torch.randn(example.shape, generator=torch.Generator().manual_seed(5))
        with torch.no_grad():
            want = module(x).numpy()
        got = evaluate(ir, {"input": x.numpy()})["output"]
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5, err_msg=name)


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "m.onnx"
    onnx.save(make_model({"x": [1, 8, 20]}, [("Relu", ["x"], ["r"]), ("Sigmoid", ["r"], ["y"])], ["y"]), str(path))
    return path


def test_convert_writes_the_model_and_checks_it(model_file, tmp_path, capsys):
    out = tmp_path / "out.onnx"
    assert convert.main([str(model_file), "-o", str(out), "--modules", "dims"]) == 0
    text = capsys.readouterr().out
    assert "rule modules: vexa.api.rules.dims" in text and "numerics agree" in text
    assert "unsqueeze_to_4d_relu" in text
    converted = GraphIR(str(out))
    assert converted.outputs == ["y"] and converted.get_shape("y") == [1, 8, 20]


def test_convert_cleans_up_after_the_rules(model_file, tmp_path, capsys):
    # the Reshapes that raise the Relu and the Sigmoid to four dimensions meet between them and cancel
    out = tmp_path / "out.onnx"
    assert convert.main([str(model_file), "-o", str(out), "--modules", "dims"]) == 0
    text = capsys.readouterr().out
    assert "clean-up(s)" in text and "reshape_pair" in text and "identity_reshape" in text
    converted = GraphIR(str(out))
    assert [n.op_type for n in converted.node] == ["Reshape", "Relu", "Sigmoid", "Reshape"]
    ir = GraphIR(str(model_file))
    report = convert.convert(ir, ["dims"])[1]
    assert report.cleanups["reshape_pair"] == 1 and report.cleanups["identity_reshape"] == 1


def test_convert_reports_a_conversion_that_changes_the_function(model_file, monkeypatch, capsys):
    def wrong(ir, nodes, quant_tab={}):
        n = copy.deepcopy(nodes[0])
        n.op_type = "Tanh"
        return [nodes[0]], [n]
    fake = types.ModuleType("vexa.api.rules.other")
    fake.fuse_other = {"sigmoid_to_tanh": {"ops": ["Sigmoid"], "proc": wrong}}
    monkeypatch.setitem(sys.modules, "vexa.api.rules.other", fake)
    assert convert.main([str(model_file), "--modules", "other"]) == 2
    text = capsys.readouterr().out
    assert "sigmoid_to_tanh" in text and "numerics DIFFER" in text and "<- differs" in text
    assert convert.main([str(model_file), "--modules", "other", "--disable-rules", "sigmoid_to_tanh"]) == 0


def _retype(new_type):
    def proc(ir, nodes, quant_tab={}):
        n = copy.deepcopy(nodes[0])
        n.op_type = new_type
        return [nodes[0]], [n]
    return proc


@pytest.mark.parametrize("table, max_rounds, words", [
    # Relu -> Elu -> Relu in one round: the net stops the driver
    ({"relu_to_elu": {"ops": ["Relu"], "proc": _retype("Elu")}, "elu_to_relu": {"ops": ["Elu"], "proc": _retype("Relu")}},
     "100", "the graph is as it was before the first round; keys fired since: relu_to_elu, elu_to_relu"),
    # Relu <-> Elu across rounds, the net out of reach of a bound of 1
    ({"relu_to_elu": {"ops": ["Relu"], "proc": _retype("Elu")}}, "1", "keys of the last 1 rounds: relu_to_elu"),
])
def test_convert_warns_when_the_driver_stops_short_of_a_fixed_point(model_file, monkeypatch, capsys, table,
                                                                    max_rounds, words):
    fake = types.ModuleType("vexa.api.rules.other")
    fake.fuse_other = table
    monkeypatch.setitem(sys.modules, "vexa.api.rules.other", fake)
    assert convert.main([str(model_file), "--modules", "other", "--max-rounds", max_rounds, "--no-check"]) == 0
    # on standard error, as errors are, and said once (the driver logs nothing beside it)
    captured = capsys.readouterr()
    lines = captured.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("warning: ") and lines[0].endswith(words), lines
    assert "stopped short of a fixed point" in captured.out and "warning" not in captured.out


def test_an_answer_that_makes_the_graph_malformed_ends_the_tool_with_one_line(tmp_path, monkeypatch, capsys):
    def flatten(ir, nodes, quant_tab={}):
        (conv,) = ir.next_nodes(nodes[0].output[0])
        conv.input[0] = "flat"
        return [], [onnx.helper.make_node("Reshape", [nodes[0].output[0], "s"], ["flat"], name="flatten")]
    fake = types.ModuleType("vexa.api.rules.other")
    fake.fuse_other = {"flatten": {"ops": ["Relu"], "proc": flatten}}
    monkeypatch.setitem(sys.modules, "vexa.api.rules.other", fake)
    path = tmp_path / "conv.onnx"
    onnx.save(make_model({"x": [1, 4, 6, 8]}, [("Relu", ["x"], ["a"]), ("Conv", ["a", "w"], ["y"], {}, "conv")], ["y"],
                         {"w": np.ones((2, 4, 1, 1), np.float32), "s": np.array([1, -1], np.int64)}), str(path))
    assert convert.main([str(path), "--modules", "other"]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err[-1].startswith("error: Conv node 'conv': its data input 'flat' has 2 dimension(s)")


@pytest.mark.parametrize("name", ["os", "vexa.api.rules.os", "../dims", "vexa.api.evil.dims"])
def test_only_known_rule_modules_are_imported(name, model_file):
    with pytest.raises(ValueError):
        convert.rule_module_path(name)
    with pytest.raises(SystemExit):
        convert.main([str(model_file), "--modules", name])


# ---- models with open input dimensions, and what the tool writes ----------------------------
@pytest.fixture(scope="module")
def open_models(tmp_path_factory):
    """The sample models exported again with open dimensions: the CNN's batch and image size,
    the transformer block's batch and sequence length."""
    sys.path.insert(0, MODELS)
    try:
        import export
    finally:
        sys.path.remove(MODELS)
    d = tmp_path_factory.mktemp("open")
    axes = {"small_cnn.onnx": {"input": {0: "N", 2: "H", 3: "W"}, "output": {0: "N"}},
            "transformer_block.onnx": {"input": {0: "B", 1: "T"}, "output": {0: "B", 1: "T"}}}
    paths = {}
    for name, module, example in export.sample_models():
        paths[name] = str(d / name)
        torch.onnx.export(module, example, paths[name], input_names=["input"], output_names=["output"],
                          opset_version=13, dynamic_axes=axes[name])
    return paths


def written_dims(path, name="input"):
    vi = next(v for v in onnx.load(path).graph.input if v.name == name)
    return [d.dim_param or d.dim_value for d in vi.type.tensor_type.shape.dim]


def applications(text):
    return int(text.split(" rule application")[0].rsplit("\n", 1)[-1])


@pytest.mark.parametrize("name, fixed, open_dims", [
    ("small_cnn.onnx", "2,3,40,48", ["N", 3, "H", "W"]),
    ("transformer_block.onnx", "2,16,32", ["B", "T", 32]),
])
def test_open_input_dimensions_convert_with_and_without_input_shapes(open_models, tmp_path, capsys, name, fixed,
                                                                     open_dims):
    src, out = open_models[name], tmp_path / "out.onnx"
    # the numeric check needs the shapes: one line naming the input and the options, nothing written
    assert convert.main([src, "-o", str(out)]) == 2
    err = capsys.readouterr().err.strip()
    assert "\n" not in err and "'input'" in err and "--input-shape input=" in err and "--no-check" in err
    assert not out.exists()
    # without the check: converted with what is known, open dimensions kept
    assert convert.main([src, "-o", str(out), "--no-check"]) == 0
    loose = applications(capsys.readouterr().out)
    full_check(onnx.load(str(out)))
    assert written_dims(str(out)) == open_dims
    # fixed: checked, and every rule that needs a shape can fire
    assert convert.main([src, "-o", str(out), "--input-shape", "input=" + fixed]) == 0
    text = capsys.readouterr().out
    assert "numerics agree" in text and applications(text) > loose
    full_check(onnx.load(str(out)))
    assert written_dims(str(out)) == [int(d) for d in fixed.split(",")]


@pytest.mark.parametrize("option, words", [
    ("input=1,4,32,32", "contradicts its dimension 1"),
    ("input=1,3", "has 2 dimension(s)"),
    ("image=1,3,32,32", "no graph input is named 'image'"),
    ("input=1,3,a,32", "integers separated by commas"),
    ("1,3,32,32", "NAME=D0,D1"),
])
def test_input_shapes_that_do_not_fit_end_the_tool_with_one_line(open_models, capsys, option, words):
    assert convert.main([open_models["small_cnn.onnx"], "--input-shape", option]) == 2
    err = capsys.readouterr().err.strip()
    assert words in err and "\n" not in err and "Traceback" not in err


def test_sample_models_are_written_valid(tmp_path, capsys):
    for name in ("small_cnn.onnx", "transformer_block.onnx"):
        src = os.path.join(MODELS, name)
        full_check(GraphIR(src).to_model())            # loaded and written back unconverted
        out = tmp_path / name
        assert convert.main([src, "-o", str(out)]) == 0
        assert "numerics agree" in capsys.readouterr().out
        full_check(onnx.load(str(out)))


def leftover_cleanups(ir):
    """What the clean-ups leave none of: Reshape -> Reshape, a Transpose read only by a Transpose,
    Reshapes and Transposes that keep their input as it is, Identity nodes (but one from a graph
    input to a graph output)."""
    outs, found = set(ir.outputs), []
    for n in ir.node:
        pre = ir.pre_nodes(n.input[0]) if n.input else []
        p = pre[0] if len(pre) == 1 else None
        if n.op_type == "Reshape":
            shape = ir.get_shape(n.output[0])
            if p is not None and p.op_type == "Reshape" or (shape is not None and shape == ir.get_shape(n.input[0])):
                found.append(n.name)
        elif n.op_type == "Transpose":
            perm = ir.get_attr(n, "perm")
            if (p is not None and p.op_type == "Transpose" and len(ir.next_nodes(p.output[0])) == 1
                    and p.output[0] not in outs) or perm == list(range(len(perm or []))):
                found.append(n.name)
        elif n.op_type == "Identity" and not (n.input[0] in ir.inputs and n.output[0] in outs):
            found.append(n.name)
    return found


@pytest.mark.parametrize("name", ["small_cnn.onnx", "transformer_block.onnx"])
def test_converted_sample_models_hold_nothing_to_clean_up(open_models, name):
    # as exported with fixed shapes, and with open ones (then without the numeric check)
    for fixed, ir in ((True, GraphIR(os.path.join(MODELS, name))), (False, GraphIR(open_models[name]))):
        report, result = convert.convert(ir, check=fixed)[1:3]
        assert leftover_cleanups(ir) == []
        assert not fixed or (report.cleanups.total > 0 and result.ok)
        full_check(ir.to_model())


def test_a_converted_model_that_fails_the_full_check_is_not_written(model_file, tmp_path, monkeypatch, capsys):
    def bad_attribute(ir, nodes, quant_tab={}):
        n = copy.deepcopy(nodes[0])
        n.attribute.append(onnx.helper.make_attribute("alpha", 0.5))   # Relu takes no attribute
        n.name = n.name + "_a"
        return [nodes[0]], [n]
    fake = types.ModuleType("vexa.api.rules.other")
    fake.fuse_other = {"relu_alpha": {"ops": ["Relu"], "proc": bad_attribute}}
    monkeypatch.setitem(sys.modules, "vexa.api.rules.other", fake)
    out = tmp_path / "bad.onnx"
    assert convert.main([str(model_file), "--modules", "other", "-o", str(out)]) == 2
    captured = capsys.readouterr()
    assert "numerics agree" in captured.out
    # the checker's message spans several lines: the tool's is one (after what the driver logged)
    errors = [line for line in captured.err.splitlines() if line.startswith("error: ")]
    assert len(errors) == 1 and captured.err.endswith(errors[0] + "\n")
    assert "full check" in errors[0] and "alpha" in errors[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.onnx"]


# ---- every failure of the tool: one line on stderr, exit status 2 -----------------------------
def _if_model(path):
    """A Relu and an If whose branches add a constant of their own to the Relu's output."""
    def branch(value, name):
        c = onnx.helper.make_node("Constant", [], [name + "_c"],
                                  value=onnx.numpy_helper.from_array(np.full((1, 4), value, np.float32)))
        add = onnx.helper.make_node("Add", ["r", name + "_c"], [name + "_y"])
        return onnx.helper.make_graph([c, add], name, [], [onnx.helper.make_tensor_value_info(
            name + "_y", onnx.TensorProto.FLOAT, [1, 4])])
    model = make_model({"x": [1, 4], "cond": ([], np.bool_)}, [("Relu", ["x"], ["r"])], [("y", [1, 4])])
    model.graph.node.append(onnx.helper.make_node("If", ["cond"], ["y"], name="choose",
                                                  then_branch=branch(1.0, "then"), else_branch=branch(-1.0, "else")))
    onnx.save(model, str(path))


def _failing(kind, d, model_file):
    """(tool arguments, words of the error) of a failure of each kind, made in the folder d."""
    if kind == "no such model":
        return [str(d / "absent.onnx")], "cannot read '%s': No such file or directory" % (d / "absent.onnx")
    if kind == "not a model":
        (d / "notes.onnx").write_text("not a model at all\n")
        return [str(d / "notes.onnx")], "is not an ONNX model"
    if kind == "empty file":
        (d / "empty.onnx").write_bytes(b"")
        return [str(d / "empty.onnx")], "is not an ONNX model: it holds no graph"
    if kind == "truncated":
        data = model_file.read_bytes()
        (d / "cut.onnx").write_bytes(data[:len(data) // 2])
        return [str(d / "cut.onnx")], "is not an ONNX model, or is cut short"
    if kind == "model is a folder":
        return [str(d)], "Is a directory"
    if kind == "no output folder":
        return [str(model_file), "-o", str(d / "missing" / "out.onnx")], "the folder %s does not exist" % (d / "missing")
    if kind == "output is a folder":
        return [str(model_file), "-o", str(d)], "it is a folder"
    if kind == "no evaluator":
        _if_model(d / "if.onnx")
        return [str(d / "if.onnx"), "-o", str(d / "out.onnx")], "no operator type If (node 'choose')"
    if kind == "function not evaluable":
        # a model-local function whose body calls an operator of another domain
        model = make_model({"x": [1, 4]}, [("Relu", ["x"], ["r"])], [("y", [1, 4])])
        model.graph.node.append(onnx.helper.make_node("Gelu", ["r"], ["y"], name="gelu", domain="local"))
        model.opset_import.extend([onnx.helper.make_opsetid("local", 1), onnx.helper.make_opsetid("org.example", 1)])
        model.functions.append(onnx.helper.make_function("local", "Gelu", ["a"], ["b"], [
            onnx.helper.make_node("Gelu", ["a"], ["b"], domain="org.example")],
            [onnx.helper.make_opsetid("", 13), onnx.helper.make_opsetid("org.example", 1)]))
        onnx.save(model, str(d / "fn.onnx"))
        return [str(d / "fn.onnx"), "-o", str(d / "out.onnx")], "model-local function(s) local.Gelu (node 'gelu')"
    if kind == "sparse weights":
        model = make_model({"x": [2]}, [("Add", ["x", "w"], ["y"])], [("y", [2])])
        model.graph.sparse_initializer.append(onnx.helper.make_sparse_tensor(
            onnx.numpy_helper.from_array(np.array([1.0], np.float32), "w"),
            onnx.numpy_helper.from_array(np.array([0], np.int64), "w_idx"), [2]))
        onnx.save(model, str(d / "sparse.onnx"))
        return [str(d / "sparse.onnx"), "--no-check", "-o", str(d / "out.onnx")], \
            "sparse initializer(s) 'w', which this host does not read"
    if kind == "bfloat16":
        # read as float32, it was checked as float32 and written back declaring float32
        bf16 = onnx.TensorProto.BFLOAT16
        model = make_model({"x": [2]}, [("Relu", ["x"], ["y"])], [("y", [2])])
        for vi in list(model.graph.input) + list(model.graph.output):
            vi.type.tensor_type.elem_type = bf16
        onnx.save(model, str(d / "bf16.onnx"))
        return [str(d / "bf16.onnx"), "-o", str(d / "out.onnx")], \
            "error: the model holds bfloat16 (input 'x', output 'y'), which this host does not read"
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["no such model", "not a model", "empty file", "truncated", "model is a folder",
                                  "no output folder", "output is a folder", "no evaluator",
                                  "function not evaluable", "sparse weights", "bfloat16"])
def test_each_failure_is_one_line_and_exit_status_2(model_file, tmp_path, capsys, kind):
    d = tmp_path / "work"
    d.mkdir()
    args, words = _failing(kind, d, model_file)
    before = sorted(p.name for p in d.iterdir())
    assert convert.main(args) == 2
    captured = capsys.readouterr()
    assert captured.err.startswith("error: ") and captured.err.count("\n") == 1, captured.err
    assert words in captured.err
    assert sorted(p.name for p in d.iterdir()) == before        # nothing written, no stray file
    if kind.startswith("no output") or kind.startswith("output"):
        assert captured.out == ""                              # found before the conversion started
    if kind in ("no evaluator", "function not evaluable"):
        assert "--no-check" in captured.err
        # and without the check the model converts and is written, valid, with its functions
        assert convert.main(args + ["--no-check"]) == 0
        written = onnx.load(str(d / "out.onnx"))
        full_check(written)
        assert written.functions == onnx.load(args[0]).functions


@pytest.mark.parametrize("ir_version, warned", [(3, False), (4, True), (8, True)])
def test_inputs_with_initializers_are_named_in_one_warning(tmp_path, capsys, ir_version, warned):
    # from IR version 4 on an input with an initializer is a default the user may feed; up to 3 every
    # initializer is listed among the inputs, and none is such a default
    model = make_model({"x": [1, 4], "scale": [1, 4], "shift": [1, 4]},
                       [("Mul", ["x", "scale"], ["m"]), ("Add", ["m", "shift"], ["y"])], [("y", [1, 4])],
                       {"scale": np.full((1, 4), 2, np.float32), "shift": np.ones((1, 4), np.float32)})
    model.ir_version = ir_version
    onnx.save(model, str(tmp_path / "m.onnx"))
    assert convert.main([str(tmp_path / "m.onnx"), "-o", str(tmp_path / "out.onnx")]) == 0
    captured = capsys.readouterr()
    warnings = [line for line in captured.err.splitlines() if line.startswith("warning: ")]
    assert "warning" not in captured.out
    if warned:
        assert len(warnings) == 1 and "'scale', 'shift'" in warnings[0] and "constants" in warnings[0]
        assert [i.name for i in onnx.load(str(tmp_path / "out.onnx")).graph.input] == ["x"]
    else:
        assert warnings == []


def test_the_exit_status_and_the_one_line_in_a_process_of_its_own(model_file, tmp_path):
    import subprocess
    import vexa
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vexa.__file__))))
    data = model_file.read_bytes()
    (tmp_path / "cut.onnx").write_bytes(data[:len(data) // 2])
    for args in ([str(tmp_path / "absent.onnx")], [str(tmp_path / "cut.onnx")]):
        done = subprocess.run(["/usr/bin/python3", "-m", "vexa.tools.convert"] + args, env=env, capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 2 and done.stderr.startswith("error: ") and done.stderr.count("\n") == 1, done.stderr
    done = subprocess.run(["/usr/bin/python3", "-m", "vexa.tools.convert", "--help"], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0 and "exit status: 0 when" in " ".join(done.stdout.split())


def test_a_fault_of_a_rule_is_one_line_that_names_its_type_and_place(model_file, monkeypatch, capsys):
    def broken(ir, nodes, quant_tab={}):
        return {}["missing"]
    fake = types.ModuleType("vexa.api.rules.other")
    fake.fuse_other = {"broken": {"ops": ["Relu"], "proc": broken}}
    monkeypatch.setitem(sys.modules, "vexa.api.rules.other", fake)
    assert convert.main([str(model_file), "--modules", "other"]) == 2
    err = capsys.readouterr().err.splitlines()      # what the driver logged, then the tool's line
    assert err[-1].startswith("error: converting failed: KeyError: 'missing' (at ") and "in broken)" in err[-1]
    assert not any(line.startswith("Traceback") for line in err)


def test_a_model_over_protobufs_limit_is_one_line_and_not_written(model_file, tmp_path, monkeypatch, capsys):
    from vexa.api import model_file as writer
    monkeypatch.setattr(writer, "PROTOBUF_LIMIT", 100)
    assert convert.main([str(model_file), "-o", str(tmp_path / "out.onnx")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "protobuf's limit" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.onnx"]


def test_the_written_model_is_what_onnx_save_writes_of_the_converted_graph(model_file, tmp_path, capsys):
    out = tmp_path / "out.onnx"
    assert convert.main([str(model_file), "-o", str(out)]) == 0
    ir = GraphIR(str(model_file))
    convert.convert(ir, check=False)
    onnx.save(ir.to_model(), str(tmp_path / "saved.onnx"))
    assert out.read_bytes() == (tmp_path / "saved.onnx").read_bytes()


# ---- the numeric check judges each output at its own precision -------------------------------
def _half_instance_norm(path):
    rng = np.random.default_rng(0)
    onnx.save(make_model({"x": ([1, 4, 5, 6], np.float16)}, [("InstanceNormalization", ["x", "s", "b"], ["y"])],
                         ["y"], {"s": rng.standard_normal(4).astype(np.float16),
                                 "b": rng.standard_normal(4).astype(np.float16)}), str(path))


def test_a_float16_conversion_exact_to_float16_precision_agrees(tmp_path, capsys):
    # the normalization is split into its parts, which rounds an intermediate to float16 once more
    path = tmp_path / "norm16.onnx"
    _half_instance_norm(path)
    original, ir = GraphIR(str(path)), GraphIR(str(path))
    convert.convert(ir, ["norm"], check=False)
    feeds = random_feeds(original, 0)
    a, b = evaluate(original, feeds)["y"].astype(np.float64), evaluate(ir, feeds)["y"].astype(np.float64)
    assert not np.allclose(b, a, atol=1e-4, rtol=1e-3)        # float32's tolerances call it a difference
    assert np.max(np.abs(b - a)) <= 2 ** -9                   # two float16 steps at the output's scale of 2
    assert convert.main([str(path), "--modules", "norm"]) == 0
    text = capsys.readouterr().out
    assert "numerics agree" in text and "float16 carried at float64 (casts round)" in text


def _epsilon(ir, nodes, quant_tab={}):
    if ir.get_attr(nodes[0], "epsilon") is not None:
        return [], []
    n = copy.deepcopy(nodes[0])
    n.attribute.append(onnx.helper.make_attribute("epsilon", 0.05))
    n.name += "_e"
    return [nodes[0]], [n]


@pytest.mark.parametrize("case", ["float16 normalization with another epsilon", "int64 off by a few in 5000"])
def test_a_wrong_result_is_caught_at_the_precision_of_its_type(tmp_path, monkeypatch, capsys, case):
    path = tmp_path / "m.onnx"
    fake = types.ModuleType("vexa.api.rules.other")
    if case.startswith("float16"):
        _half_instance_norm(path)      # a change of about 2 % of the output
        fake.fuse_other = {"wrong": {"ops": ["InstanceNormalization"], "proc": _epsilon}}
        words = "float16 carried at float64"
    else:
        # max(x, 5000) made x + 5000: within float32's relative tolerance, not equal
        onnx.save(make_model({"x": ([8], np.int64)}, [("Max", ["x", "c"], ["y"])], ["y"],
                             {"c": np.array(5000, np.int64)}), str(path))
        fake.fuse_other = {"wrong": {"ops": ["Max"], "proc": _retype("Sum")}}
        words = "int64 exact"
    monkeypatch.setitem(sys.modules, "vexa.api.rules.other", fake)
    assert convert.main([str(path), "--modules", "other"]) == 2
    captured = capsys.readouterr()
    assert "numerics DIFFER" in captured.out and words in captured.out and "<- differs" in captured.out
    assert captured.err == "error: numerics differ on output(s) 'y' (table above)\n"
