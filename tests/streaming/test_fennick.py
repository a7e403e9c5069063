"""The streaming conversion pass over a small graph."""
import copy
import importlib

import numpy as np
import pytest

from conftest import assert_same_function, make_ir
from vexa.api.fennick import Fennick_optimizer


@pytest.fixture
def graph():
    w = np.random.default_rng(0).standard_normal((4, 4, 3, 3)).astype(np.float32)
    return make_ir({"x": [1, 4, 8, 8]},
                   [("Conv", ["x", "w"], ["conv1_out"], {"kernel_shape": [3, 3], "pads": [1, 2, 1, 0]}, "conv1"),
                    ("Relu", ["conv1_out"], ["relu1_out"], {}, "relu1"),
                    ("Conv", ["relu1_out", "w"], ["conv2_out"], {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}, "conv2")],
                   ["conv2_out"], consts={"w": w})


@pytest.mark.parametrize("value", ["Quellfin", {"type": "Quellfin", "other": 1}])
def test_eligible_conv_is_replaced_in_place(graph, log_records, value):
    request = {"conv1_out": value}
    before = copy.deepcopy(request)
    source = copy.deepcopy(graph)
    attrs = list(graph.node[0].attribute)
    assert Fennick_optimizer.cvt(graph, request) is graph
    assert_same_function(source, graph)  # a first chunk: the zero window is the Conv's left padding
    assert [n.op_type for n in graph.node] == ["Quellfin", "Relu", "Conv"]
    new = graph.node[0]
    assert new.name == "conv1" and list(new.input) == ["x", "w"] and list(new.attribute) == attrs
    assert graph.next_nodes("x") == [new]
    assert log_records == [("i", "fennick convert success: \nconv1_out: Conv -> Quellfin")]
    assert request == before


def test_mixed_request(graph, log_records):
    Fennick_optimizer.cvt(graph, {"conv1_out": "Quellfin", "relu1_out": "Quellfin",
                                  "conv2_out": "Quellfin", "nowhere": "Quellfin"})
    assert [n.op_type for n in graph.node] == ["Quellfin", "Relu", "Conv"]
    levels = [r[0] for r in log_records]
    msgs = [r[1] for r in log_records]
    assert msgs[0] == "fennick relu1_out type Quellfin not supported"
    assert msgs[1].startswith("conv2 cvt to Quellfin failed: ")
    assert msgs[2] == "fennick convert success: \nconv1_out: Conv -> Quellfin"
    assert msgs[3] == "fennick convert failed: \nrelu1_out\nconv2_out\nnowhere"
    assert levels == ["w", "w", "i", "w"]


def test_empty_request_and_second_run(graph, log_records, monkeypatch):
    calls = []
    monkeypatch.setattr(graph, "rebuild", lambda *a, **k: calls.append(1))
    assert Fennick_optimizer.cvt(graph, {}) is graph and calls == [] and log_records == []
    monkeypatch.undo()
    Fennick_optimizer.cvt(graph, {"conv1_out": "Quellfin"})
    log_records.clear()
    Fennick_optimizer.cvt(graph, {"conv1_out": "Quellfin"})
    assert [n.op_type for n in graph.node] == ["Quellfin", "Relu", "Conv"]
    assert log_records == [("w", "fennick conv1_out type Quellfin not supported"),
                           ("w", "fennick convert failed: \nconv1_out")]


@pytest.mark.parametrize("request_,error", [
    ({"conv1_out": "Quellfin", "relu1_out": "NoSuchType"}, ValueError),
    ({"conv1_out": "Trazzek"}, ValueError),           # a real module, but not a streaming type
    ({"conv1_out": "Quellfin", "relu1_out": {"kind": "Quellfin"}}, KeyError),
    ({"conv1_out": 3}, TypeError),
])
def test_unknown_types_raise_before_anything_is_imported_or_touched(graph, log_records, monkeypatch,
                                                                   request_, error):
    imported = []
    monkeypatch.setattr(importlib, "import_module", lambda name, *a: imported.append(name))
    nodes = list(graph.node)
    with pytest.raises(error):
        Fennick_optimizer.cvt(graph, request_)
    assert imported == [] and log_records == []
    assert graph.node == nodes and all(a is b for a, b in zip(graph.node, nodes))


def test_request_check(log_records):
    assert Fennick_optimizer.cvt_dict_check({}) is True
    assert Fennick_optimizer.cvt_dict_check({"a": {"type": "Quellfin", "x": 1}}) is True
    assert Fennick_optimizer.cvt_dict_check({"a": "Quellfin", "b": "Other", "c": 3}) is False
    assert log_records == [("e", "fennick b type Other not supported")]
    log_records.clear()
    assert Fennick_optimizer.cvt_dict_check({"c": 3}) is False
    assert log_records == [("e", "fennick c type None not supported")]
    assert Fennick_optimizer.cvt_dict == {"Conv": "Quellfin"}
