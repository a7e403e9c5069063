"""The bias correction's building blocks: the module's names, construction, the skip test and the weight
and bias lookups."""
import copy
import re
import threading

import numpy as np
import pytest
from onnx import helper, numpy_helper

from conftest import make_ir
from vexa.api import quant_optimizer, quant_utils, session, talvish, vexa_utils
from vexa.api.talvish import IBC

MODULE_NAMES = ["copy", "np", "Thread", "cal_bias", "fake_tensor", "simu_symmetric", "preprocess_input",
                "get_input_img", "get_input_paths", "Session", "no_change_node", "IBC"]
PARAMS = {"__init__": "ir, param, quant_tab, is_layer=False", "_copy_node_tab": "node",
          "_sess_run": "sess, inputs, wb_names=[], quant=True",
          "_update_inputs_data": "sess, inputs_data_f, inputs_data_q, input_paths", "_get_w_b": "model",
          "_gen_best_wb": "layer, sess=None, inputs_data_f=None, inputs_data_q=None, i_name=None, i_par=None, "
                          "pbar=None",
          "_can_skip": "i_name, sesses, sesses_id, ir_layers, next_ids", "_run": "", "run": ""}


def signature(method):
    head = method.__doc__.splitlines()[0]
    return re.sub(r": object", "", head[head.index("(") + 1:head.rindex(")")]).replace(" = ", "=")


def test_module_names_and_methods():
    assert [k for k in vars(talvish) if not k.startswith("__")] == MODULE_NAMES
    same = {"copy": copy, "np": np, "Thread": threading.Thread, "cal_bias": quant_utils.cal_bias,
            "fake_tensor": quant_utils.fake_tensor, "simu_symmetric": quant_utils.simu_symmetric,
            "preprocess_input": vexa_utils.preprocess_input, "get_input_img": vexa_utils.get_input_img,
            "get_input_paths": vexa_utils.get_input_paths, "Session": session.Session,
            "no_change_node": quant_optimizer.no_change_node}
    assert all(getattr(talvish, k) is v for k, v in same.items())
    assert IBC.__bases__ == (object,) and [k for k in vars(IBC) if k in PARAMS] == list(PARAMS)
    for method, params in PARAMS.items():
        assert signature(getattr(IBC, method)) == ("self, " + params if params else "self"), method


def test_construction(quant_cnn):
    param, tab = {"inputs_meta": {}}, {"input": {"dtype": "int8"}}
    c = IBC(quant_cnn, param, tab)
    facts = [
        (list(vars(c)), ["ir_orig", "ir", "param", "quant_tab", "batch_size", "is_layer"]),
        ((c.ir_orig is quant_cnn, c.ir is quant_cnn, type(c.ir) is type(quant_cnn)), (True, False, True)),
        ((c.param is param, c.quant_tab is tab, c.batch_size, c.is_layer), (True, True, 0, False)),
        ([n.name for n in c.ir.node], [n.name for n in quant_cnn.node]),
        (IBC(ir=quant_cnn, param=param, quant_tab=tab, is_layer="yes").is_layer, "yes"),
        (IBC(quant_cnn, param, tab, 1).batch_size, 0),
    ]
    for got, want in facts:
        assert got == want
    c.ir.set_const("conv1.bias", np.zeros_like(c.ir.get_const("conv1.bias")))
    assert np.any(quant_cnn.get_const("conv1.bias")), "the working copy shares constants with the caller's graph"
    for args in [(quant_cnn, param), (quant_cnn, param, tab, False, None)]:
        with pytest.raises(TypeError):
            IBC(*args)


# ---- the skip test -----------------------------------------------------------------------------

class Layer:
    def __init__(self, *ops):
        self.graph = type("G", (), {"node": [helper.make_node(op, ["a"], ["b"]) for op in ops]})()


LAYERS = [Layer("Conv"), Layer("Relu"), Layer("MaxPool", "Conv"), Layer("Reshape"), Layer()]

SKIP_CASES = [
    ("a model input, even with no readers", "x", [], [], {"x": [0, 1]}, True),
    ("a reader without a session", "t", ["s"], [0], {"t": [0, 3]}, True),
    ("no readers at all", "t", [], [], {"t": []}, True),
    ("a listed type then one that is not", "t", ["s", "s"], [3, 1], {"t": [1, 3]}, False),
    ("both listed", "t", ["s", "s"], [3, 2], {"t": [2, 3]}, True),
    ("only the first node of a layer counts", "t", ["s"], [2], {"t": [2]}, True),
    ("the positions of sesses_id decide", "t", ["s"], [0], {"t": [1]}, False),
]


@pytest.mark.parametrize("label, name, sesses, ids, next_ids, want", SKIP_CASES, ids=[c[0] for c in SKIP_CASES])
def test_can_skip(label, name, sesses, ids, next_ids, want):
    c = IBC(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    assert c._can_skip(name, sesses, ids, LAYERS, next_ids) is want


def test_can_skip_lookup_errors():
    c = IBC(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    for args, error in [(("t", [], [], LAYERS, {}), KeyError), (("t", ["s"], [9], LAYERS, {"t": [0]}), IndexError),
                        (("t", ["s"], [4], LAYERS, {"t": [0]}), IndexError)]:
        with pytest.raises(error):
            c._can_skip(*args)


# ---- weight and bias lookups -------------------------------------------------------------------

class Recording:
    """Wraps a graph object's get_array and records (name, ref) of each call."""

    def __init__(self, ir):
        self.calls, real = [], ir.get_array

        def get_array(x, ref=True, **kw):
            self.calls.append((x.name, ref) if not kw else (x.name, kw))
            return real(x, ref=ref)
        ir.get_array = get_array


def layer_model(node_inputs, op="Conv", records=()):
    node = helper.make_node(op, node_inputs, ["y"], name="n")
    inits = [numpy_helper.from_array(np.full(2, k, np.float32), r) for k, r in enumerate(records)]
    graph = helper.make_graph([node], "layer", [], [helper.make_tensor_value_info("y", 1, None)], initializer=inits)
    return helper.make_model(graph)


def lookup_ir(names):
    return make_ir({"x": [1, 2]}, [("Relu", ["x"], ["y"])], ["y"],
                   consts={n: np.full(2, 10 + k, np.float32) for k, n in enumerate(names)})


GWB_CASES = [
    ("no initializers", ["x", "w", "b"], [], (None, None), []),
    ("no bias", ["x", "w"], ["w"], ("w", None), [("w", True)]),
    ("a Gemm with a constant first input", ["w", "x"], ["w"], ("w", None), [("w", True)]),
    ("both inputs constant: the later record wins", ["a", "w", "b"], ["w", "a", "b"], ("a", "b"),
     [("w", True), ("a", True), ("b", False)]),
    ("one tensor as weight and bias", ["x", "w", "w"], ["w"], ("w", "w"), [("w", True), ("w", False)]),
]


@pytest.mark.parametrize("label, ins, records, want, calls", GWB_CASES, ids=[c[0] for c in GWB_CASES])
def test_get_w_b(label, ins, records, want, calls):
    ir = lookup_ir(["w", "a", "b"])
    c = IBC(ir, {}, {})
    rec = Recording(c.ir)
    model = layer_model(ins, records=records)
    before = model.SerializeToString()
    found = c._get_w_b(model)
    assert len(found) == 6 and (found[2], found[5]) == want and rec.calls == calls
    for rec_at, arr_at, name in ((0, 1, found[2]), (3, 4, found[5])):
        if name is None:
            assert found[rec_at] is None and found[arr_at] is None
        else:
            assert found[rec_at].name == name
            np.testing.assert_array_equal(found[arr_at], c.ir.get_const(name))
    if found[2] is not None:
        assert found[1] is c.ir.get_const(found[2]), "the weight is the working graph's array"
    if found[5] is not None:
        assert found[4] is not c.ir.get_const(found[5]), "the bias is a copy"
        found[3].name = "changed"
    assert model.SerializeToString() == before


def test_get_w_b_of_a_one_input_node_with_a_record_raises():
    c = IBC(lookup_ir(["w"]), {}, {})
    assert c._get_w_b(layer_model(["x"], op="Relu")) == (None,) * 6
    with pytest.raises(IndexError):
        c._get_w_b(layer_model(["x"], op="Relu", records=["w"]))


def weighted_layer(bias=True, op="Conv", weight_record=True):
    rng = np.random.default_rng(3)
    consts = {"w": rng.standard_normal((4, 3, 1, 1)).astype(np.float32)}
    ins = ["x", "w"]
    if bias:
        consts["b"] = rng.standard_normal(4).astype(np.float32)
        ins.append("b")
    ir = make_ir({"x": [1, 3, 2, 2]}, [(op, ins, ["y"])] if op == "Conv" else [("Relu", ["x"], ["y"])], ["y"],
                 consts=consts)
    layer = ir.create_ir_layers()[0][0]
    if not weight_record:
        del layer.graph.initializer[0]
    tab = {"x": {"dtype": "int8", "qtype": "sym", "scale": [0.02], "zero_point": [0], "min": [-2.56],
                 "max": [2.54]},
           "w": {"dtype": "int4", "qtype": "sym", "scale": [0.3] * 4, "zero_point": [0] * 4, "min": [-2.4] * 4,
                 "max": [2.1] * 4}}
    if bias:
        tab["b"] = {"dtype": "int32", "qtype": "sym", "scale": [1e-3] * 4, "zero_point": [0] * 4, "min": [-1] * 4,
                    "max": [1] * 4}
    return ir, layer, tab


@pytest.mark.parametrize("label, kw, keys", [
    ("weight and bias, weight first", {}, ["w", "b"]),
    ("no bias", {"bias": False}, ["w"]),
    ("another operator", {"op": "Relu"}, []),
    ("the weight is no record of the layer", {"weight_record": False}, []),
])
def test_gen_best_wb(monkeypatch, label, kw, keys):
    ir, layer, tab = weighted_layer(**kw)
    c = IBC(ir, {}, tab)
    calls = []
    real = quant_utils.fake_tensor
    monkeypatch.setattr(talvish, "fake_tensor", lambda a, e, n, g: calls.append((n.name, g)) or real(a, e, n, g))
    got = c._gen_best_wb(layer)
    assert list(got) == keys and len(calls) == len(keys)
    assert all(n == layer.graph.node[0].name and g is c.ir for n, g in calls)
    for k in keys:
        want = real(c.ir.get_const(k), tab[k], layer.graph.node[0], c.ir)
        np.testing.assert_array_equal(got[k], want)
    if keys:
        assert not np.array_equal(got["w"], c.ir.get_const("w")), "the weight is fake-quantized"


def test_gen_best_wb_with_a_session_derives_the_bias_entry_first():
    ir, layer, tab = weighted_layer()
    c = IBC(ir, {}, tab)
    old = tab["b"]["scale"]
    c._gen_best_wb(layer)
    assert tab["b"]["scale"] is old
    c._gen_best_wb(layer, sess="a session")
    assert tab["b"]["scale"] == pytest.approx([0.02 * 0.3] * 4)
    del tab["b"]
    with pytest.raises(KeyError):
        c._gen_best_wb(layer)
