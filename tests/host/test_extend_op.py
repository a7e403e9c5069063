"""The extended-operator registry: the host's own types against torch, shape propagation, fake_quant."""
import numpy as np
import pytest
import torch
import torch.nn.functional as F
from onnx import helper

from conftest import evaluate, make_ir
from vexa.api.evaluator import EvaluationError
from vexa.base.extend_op import extend_op

X = np.random.default_rng(0).standard_normal((2, 3, 4, 5)).astype(np.float32)
T = torch.from_numpy(X)


@pytest.mark.parametrize("op_type, attrs, want", [
    ("exSoftmax13", {}, torch.softmax(T, -1)),
    ("exSoftmax13", {"axis": 1}, torch.softmax(T, 1)),
    ("exGelu", {}, F.gelu(T)),
    ("exSwish", {}, T * torch.sigmoid(T)),
    ("exSwish", {"beta": 2.0}, T * torch.sigmoid(2 * T)),
    ("exSwish", {"gamma": 0.5}, T * torch.sigmoid(T + 0.5)),
    ("exMish", {}, F.mish(T)),
    ("exHardSwish", {}, F.hardswish(T)),
    ("exLayerNorm", {"normalized_shape": [4, 5], "eps": 1e-3}, F.layer_norm(T, [4, 5], eps=1e-3)),
])
def test_host_types_against_torch(op_type, attrs, want):
    ir = make_ir({"x": [2, 3, 4, 5]}, [(op_type, ["x"], ["y"], attrs)], ["y"])
    assert ir.get_shape("y") == [2, 3, 4, 5] and ir.get_dtype("y") == np.float32
    got = evaluate(ir, {"x": X})["y"]
    np.testing.assert_allclose(got, want.numpy(), rtol=1e-5, atol=1e-6)
    half = evaluate(ir, {"x": X.astype(np.float16)})["y"]
    assert half.dtype == np.float16


def test_layer_norm_weight_bias_and_logit():
    w = np.linspace(0.5, 2, 5).astype(np.float32)
    b = np.linspace(-1, 1, 5).astype(np.float32)
    ir = make_ir({"x": [2, 3, 4, 5]},
                 [("exLayerNorm", ["x", "w", "b"], ["y"], {"normalized_shape": [5], "elementwise_affine": 1})],
                 ["y"], {"w": w, "b": b})
    want = F.layer_norm(T, [5], torch.from_numpy(w), torch.from_numpy(b), eps=1e-5)
    np.testing.assert_allclose(evaluate(ir, {"x": X})["y"], want.numpy(), rtol=1e-5, atol=1e-5)
    p = (np.abs(X) / (1 + np.abs(X))).astype(np.float32)
    lg = make_ir({"x": [2, 3, 4, 5]}, [("exLogit", ["x"], ["y"], {"eps": 0.1})], ["y"])
    np.testing.assert_allclose(evaluate(lg, {"x": p})["y"], torch.logit(torch.from_numpy(p), 0.1).numpy(),
                               rtol=1e-5, atol=1e-6)


def test_data_convert():
    x = np.array([-300.4, -1.6, 0.4, 2.5, 127.2, 900], np.float32)
    ir = make_ir({"x": [6]}, [("exDataConvert", ["x"], ["y"], {"i_dtype": "float32", "o_dtype": "int8"}),
                              ("exDataConvert", ["x"], ["z"], {"i_dtype": "float32", "o_dtype": "float16"})],
                 ["y", "z"])
    assert ir.get_dtype("y") == np.int8 and ir.get_dtype("z") == np.float16
    out = evaluate(ir, {"x": x})
    assert out["y"].tolist() == [-128, -2, 0, 2, 127, 127]
    assert out["z"].dtype == np.float16


def test_unknown_types_and_names():
    ir = make_ir({"x": [3]}, [("NoSuchType", ["x"], ["y"])], ["y"])
    with pytest.raises(EvaluationError, match="no evaluator for operator type NoSuchType"):
        evaluate(ir, {"x": np.zeros(3, np.float32)})
    for bad in ("../etc", "extend_op", "a.b", ""):
        assert extend_op.operator_module(bad) is None


def test_fake_quant():
    node = helper.make_node("Doravel", ["x"], ["y"], name="n")
    a = np.array([[0.26, -0.74], [1.0, 3.0]], np.float32)
    inters = {}
    # no entry: unchanged, but recorded
    assert extend_op.fake_quant(a, "xu", None, node, inters, {}) is a
    assert inters["n_xu"] is a
    tab = {"n_xu": {"scale": [0.5], "zero_point": [0], "dtype": "int8"}}
    np.testing.assert_array_equal(extend_op.fake_quant(a, "xu", None, node, None, tab),
                                  [[0.5, -0.5], [1.0, 3.0]])
    # the keywords take the place of the entry's type: int16 keeps the small steps apart
    tab = {"n_xu": {"scale": [0.01], "zero_point": [0], "dtype": "int8"}}
    r = extend_op.fake_quant(a, "xu", None, node, None, tab, dtype="int16", qtype="sym")
    np.testing.assert_allclose(r, [[0.26, -0.74], [1.0, 3.0]], atol=1e-6)
    assert extend_op.fake_quant(a, "xu", None, node, None, tab).max() == pytest.approx(1.27)
    # per channel along axis 1
    tab = {"n_xu": {"scale": [1.0, 0.25], "zero_point": [0, 0], "dtype": "int8"}}
    np.testing.assert_allclose(extend_op.fake_quant(a, "xu", None, node, None, tab), [[0.0, -0.75], [1.0, 3.0]])


def test_operator_modules_are_called_in_their_forms(monkeypatch):
    """A type's module gets (ir, node, in_shapes, in_dtypes) and (ir, node, inputs, inters, quant_tab)."""
    import sys
    import types
    calls = []
    mod = types.ModuleType("vexa.base.extend_op.Toy")

    def Toy_shape_infer(ir, node, in_shapes, in_dtypes):
        calls.append(("shape", [list(s) for s in in_shapes]))
        return list(in_shapes), list(in_dtypes)     # more entries than outputs, as the norm types do

    def Toy_infer(ir, node, inputs, inters, quant_tab):
        calls.append(("infer", len(inputs), quant_tab))
        return [extend_op.fake_quant(inputs[0] * 2, "y", ir, node, inters, quant_tab)]
    mod.Toy_shape_infer, mod.Toy_infer = Toy_shape_infer, Toy_infer
    monkeypatch.setitem(sys.modules, "vexa.base.extend_op.Toy", mod)
    ir = make_ir({"x": [2, 3]}, [("Toy", ["x", "w", ""], ["y"], {}, "toy")], ["y"], {"w": np.ones(4, np.float32)})
    assert ir.get_shape("y") == [2, 3] and ir.get_dtype("y") == np.float32
    assert calls[0] == ("shape", [[2, 3], [4]])                   # the trailing absent input is not passed
    from vexa.api.evaluator import run
    tab = {"toy_y": {"scale": [1.0], "zero_point": [0], "dtype": "int8"}}
    inters = {}
    x = np.full((2, 3), 0.3, np.float32)
    out = run(ir, {"x": x}, quant_tab=tab, inters=inters)
    np.testing.assert_array_equal(out["y"], np.ones((2, 3)))     # 0.6 quantized by a step of 1
    assert calls[-1] == ("infer", 2, tab)
    np.testing.assert_allclose(inters["toy_y"], 0.6)
