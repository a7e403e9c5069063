"""Conv and ConvTranspose extents: the host computes them itself, as ONNX's inference gives them for a
valid node, and a data input of another rank than the weight's is refused with a ValueError instead of
reaching ONNX's inference (which faults on it and takes the process with it)."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import onnx
import pytest
from onnx import shape_inference

from conftest import evaluate, make_ir, make_model, random_feeds
from vexa.api.ir_graph import GraphIR, type_dims

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")

CASES = [
    # (op, x, w, attrs)
    ("Conv", [1, 3, 8, 8], [4, 3, 3, 3], {}),
    ("Conv", [2, 3, 9, 8], [4, 3, 3, 3], {"pads": [1, 1, 1, 1], "strides": [2, 2]}),
    ("Conv", [1, 3, 11, 10], [4, 3, 3, 2], {"dilations": [2, 3], "pads": [2, 1, 0, 3], "strides": [1, 2]}),
    ("Conv", [1, 3, 7, 9], [4, 3, 3, 3], {"auto_pad": "SAME_UPPER", "strides": [2, 2]}),
    ("Conv", [1, 3, 8, 7], [4, 3, 2, 3], {"auto_pad": "SAME_LOWER", "strides": [3, 1], "dilations": [2, 2]}),
    ("Conv", [1, 3, 9, 9], [4, 3, 3, 3], {"auto_pad": "VALID", "strides": [2, 2]}),
    ("Conv", [1, 4, 5, 5], [6, 2, 3, 3], {"group": 2, "kernel_shape": [3, 3]}),
    ("Conv", [2, 3, 10], [5, 3, 4], {"strides": [3]}),
    ("Conv", [1, 2, 4, 5, 6], [3, 2, 2, 2, 2], {"pads": [1, 0, 1, 0, 1, 1]}),
    ("Conv", [1, 3, 0, 8], [4, 3, 1, 1], {}),
    ("Conv", ["N", 3, None, 8], [4, 3, 3, 3], {"pads": [1, 1, 1, 1]}),
    ("Conv", ["N", 3, "H", "W"], [4, 3, 3, 3], {"auto_pad": "SAME_UPPER", "strides": [2, 2]}),
    ("ConvTranspose", [1, 2, 5, 5], [2, 3, 3, 3], {}),
    ("ConvTranspose", [1, 2, 5, 4], [2, 3, 3, 3], {"strides": [2, 2], "pads": [1, 1, 1, 1],
                                                   "output_padding": [1, 0]}),
    ("ConvTranspose", [1, 4, 5, 5], [4, 3, 3, 3], {"group": 2, "dilations": [2, 1]}),
    ("ConvTranspose", [1, 2, 5, 5], [2, 3, 3, 3], {"strides": [2, 2], "output_shape": [11, 12]}),
    ("ConvTranspose", [1, 2, 5, 6], [2, 3, 3, 3], {"strides": [2, 2], "auto_pad": "SAME_UPPER"}),
    ("ConvTranspose", [1, 2, 7], [2, 3, 4], {"strides": [3], "auto_pad": "VALID"}),
    ("ConvTranspose", ["B", 2, 5, None], [2, 3, 3, 3], {"strides": [2, 2]}),
]


def _onnx_dims(model):
    inferred = shape_inference.infer_shapes(model, strict_mode=True)
    vi = next(v for v in list(inferred.graph.value_info) + list(inferred.graph.output) if v.name == "y")
    return type_dims(vi.type.tensor_type)


@pytest.mark.parametrize("op, x, w, attrs", CASES)
def test_conv_extents_are_what_onnx_gives(op, x, w, attrs):
    model = make_model({"x": x}, [(op, ["x", "w"], ["y"], attrs)], ["y"], {"w": np.ones(w, np.float32)})
    want = _onnx_dims(model)
    ir = GraphIR(model)
    got = ir.get_shape("y") if ir.get_shape("y") is not None else ir.open_shapes.get("y")
    assert got == want and ir.get_dtype("y") == np.float32
    if all(isinstance(d, int) for d in x):
        assert list(evaluate(ir, random_feeds(ir))["y"].shape) == got


def test_conv_extents_follow_a_rule_that_changes_the_input():
    ir = make_ir({"x": [1, 3, 8, 8]}, [("Relu", ["x"], ["r"]), ("Conv", ["r", "w"], ["y"], {"strides": [2, 2]})],
                 ["y"], {"w": np.ones((4, 3, 1, 1), np.float32)})
    assert ir.get_shape("y") == [1, 4, 4, 4]


def _malformed(path, kind):
    w = np.ones((2, 4, 1, 1), np.float32)
    if kind == "reshaped":       # the rank exists only inside the inference run, behind the Reshape
        nodes = [("Reshape", ["x", "s"], ["r"]), ("Conv", ["r", "w"], ["y"], {}, "conv")]
        model = make_model({"x": [1, 4, 6, 8]}, nodes, ["y"], {"s": np.array([1, -1], np.int64), "w": w})
    elif kind == "transposed":
        nodes = [("Reshape", ["x", "s"], ["r"]), ("ConvTranspose", ["r", "w"], ["y"], {}, "conv")]
        model = make_model({"x": [1, 4, 6, 8]}, nodes, ["y"], {"s": np.array([1, -1], np.int64), "w": w})
    else:
        model = make_model({"x": [1, 4, 6]}, [("Conv", ["x", "w"], ["y"], {}, "conv")], ["y"], {"w": w})
    onnx.save(model, path)


def _run(args, cwd):
    # the caller's tree first (the suite runs on whichever build it was given; a relative path, as in
    # PYTHONPATH=build/python, is taken from where the suite runs, not from the subprocess's folder),
    # then the test helpers
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    paths = paths or [os.path.join(ROOT, "build", "python")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.path.join(ROOT, "tests")]))
    return subprocess.run([sys.executable] + args, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("kind, words", [
    ("reshaped", "Conv node 'conv': its data input 'r' has 2 dimension(s) [1, 192], its weight 'w' has 4"),
    ("transposed", "ConvTranspose node 'conv': its data input 'r' has 2 dimension(s)"),
    ("recorded", "Conv node 'conv': its data input 'x' has 3 dimension(s) [1, 4, 6]"),
])
def test_a_conv_of_another_rank_than_its_weight_is_refused_and_the_process_lives(tmp_path, kind, words):
    path = str(tmp_path / "m.onnx")
    _malformed(path, kind)
    # the conversion tool: exit 2 and one line
    done = _run(["-m", "vexa.tools.convert", path], str(tmp_path))
    assert done.returncode == 2, done.stderr
    assert done.stderr.strip() == "error: " + done.stderr.strip()[7:] and "\n" not in done.stderr.strip()
    assert words in done.stderr
    # the graph object at load, and after a rule's answer, in a process that goes on
    script = textwrap.dedent("""
        import numpy as np
        from onnx import helper
        from conftest import make_ir
        from vexa.api.driver import apply_answer, run_rules
        from vexa.api.ir_graph import GraphIR
        try:
            GraphIR(%r)
        except ValueError as e:
            print("load:", e)
        ir = make_ir({"x": [1, 4, 6, 8]}, [("Relu", ["x"], ["a"]), ("Conv", ["a", "w"], ["y"], {}, "conv")], ["y"],
                     {"w": np.ones((2, 4, 1, 1), np.float32), "s": np.array([1, -1], np.int64)})

        def flatten(ir, nodes, quant_tab={}):
            # the Conv, found through the graph, now reads the Relu's output flattened
            (conv,) = ir.next_nodes(nodes[0].output[0])
            conv.input[0] = "flat"
            return [], [helper.make_node("Reshape", [nodes[0].output[0], "s"], ["flat"], name="flatten")]
        import types
        mod = types.ModuleType("vexa.api.rules.toy")
        mod.fuse_toy = {"flatten": {"ops": ["Relu"], "proc": flatten}}
        try:
            run_rules(ir, [mod])
        except ValueError as e:
            print("answer:", e)
        print("alive")
    """ % path)
    done = _run(["-c", script], str(tmp_path))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("load: ") and words in lines[0]
    assert lines[1].startswith("answer: Conv node 'conv': its data input 'flat' has 2 dimension(s) [1, 192]")
    assert lines[2] == "alive"
