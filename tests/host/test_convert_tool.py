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
from vexa.api.evaluator import evaluate
from vexa.api.ir_graph import GraphIR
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


@pytest.mark.parametrize("name", ["os", "vexa.api.rules.os", "../dims", "vexa.api.evil.dims"])
def test_only_known_rule_modules_are_imported(name, model_file):
    with pytest.raises(ValueError):
        convert.rule_module_path(name)
    with pytest.raises(SystemExit):
        convert.main([str(model_file), "--modules", name])
