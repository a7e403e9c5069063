"""The hybrid quantization's accuracy path: error measures, fake-quantized constants, layer feature maps,
the float16 fallback; the module as a whole."""
import copy
import os
import re

import numpy as np
import pytest
import scipy.spatial.distance
from onnx import helper, numpy_helper

from conftest import calibration_set, evaluate, make_ir, simulate
from quant_fixtures import random_cnn, record_bars
from vexa.api import pellora
from vexa.api.pellora import Pellora, _cal_mse, _calc_err, tensor_state
from vexa.api.quant_utils import dequant_tensor, fake_tensor, quantize_tensor
from vexa.api.quantizer import Quantizer


@pytest.fixture(autouse=True)
def quiet_bar(monkeypatch):
    return record_bars(monkeypatch)


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def quantized(tmp_path, ir, n=2, **kw):
    param, _ = calibration_set(tmp_path, ir, n, seed=0, **kw)
    return param, Quantizer(ir, param).run(param["inputs_meta"])


# ---- error measures -----------------------------------------------------------------------------

@pytest.mark.parametrize("t, state", [([], "zero"), ([0.0, 0.0], "zero"), ([np.nan, np.inf], "nan"),
                                      ([0.0, np.inf], "inf"), ([1.0, 2.0], "unknow"), ([[0, -np.inf]], "inf")])
def test_tensor_state(t, state):
    assert tensor_state(np.array(t)) == state


def maps(f, q, fin):
    return {"t": np.asarray(f, np.float32)}, {"t": np.asarray(q, np.float32)}, {"t": np.asarray(fin, np.float32)}


V = [1.0, -2.0, 3.0, 0.5]
W = [1.1, -2.0, 2.5, 0.5]
ERR_CASES = [
    ("identical", V, V, V, None),
    ("float all zero", [0.0] * 4, V, W, (["f_zero"] * 2, ["f_zero"] * 2)),
    ("float NaN", [1.0, np.nan, 0.0, 1.0], V, W, (["f_nan"] * 2, ["f_nan"] * 2)),
    ("fake chain all zero", V, [0.0] * 4, W, "q_zero@0"),
    ("fake on float inputs all zero", V, W, [0.0] * 4, "q_zero@1"),
    ("fake NaN", V, [np.nan] * 4, W, "q_nan@0"),
    ("fake infinite", V, W, [1.0, np.inf, 0.0, 0.0], "q_inf@1"),
]


@pytest.mark.parametrize("label, f, q, fin, want", ERR_CASES, ids=[c[0] for c in ERR_CASES])
def test_calc_err(label, f, q, fin, want):
    cos, euc = _calc_err("t", *maps(f, q, fin))
    assert type(cos) is list and type(euc) is list
    a = np.asarray(f, np.float64)
    for i, other in enumerate((q, fin)):
        b = np.asarray(other, np.float64)
        if want is None or (isinstance(want, str) and int(want[-1]) != i):
            assert cos[i] == pytest.approx(a @ b / np.linalg.norm(a) / np.linalg.norm(b), rel=1e-6)
            assert euc[i] == pytest.approx(np.linalg.norm(a - b), rel=1e-6)
        elif isinstance(want, str):
            assert cos[i] == euc[i] == want[:-2]
    if isinstance(want, tuple):
        assert (cos, euc) == want
    if label == "identical":
        assert cos == [pytest.approx(1.0)] * 2 and euc == [0.0, 0.0]


@pytest.mark.parametrize("rms", [5e9, 3.6e10, 1e30, 1e-12, 1e-20, 1e-40])
def test_calc_err_at_any_magnitude(rng, rms):
    """Identical vectors match, and a close one is measured as in float64, far above and below float32's
    comfortable range (its sums of squares overflow above an rms of 5e9 and vanish below 1e-12)."""
    v = (rng.standard_normal(64) * rms).astype(np.float32)
    w = v * np.float32(1.0 + 1e-3) + (rng.standard_normal(64) * rms * 1e-2).astype(np.float32)
    cos, euc = _calc_err("t", {"t": v}, {"t": v}, {"t": w})
    assert cos[0] == pytest.approx(1.0, abs=1e-12) and euc[0] == 0.0
    assert cos[1] == pytest.approx(cosine(v, w), rel=1e-12)
    assert euc[1] == pytest.approx(np.linalg.norm(v.astype(np.float64) - w.astype(np.float64)), rel=1e-12)


def test_calc_err_when_a_distance_raises(monkeypatch):
    calls = []
    real = scipy.spatial.distance.euclidean

    def euclidean(u, v):
        calls.append(1)
        if len(calls) == 1:
            raise ValueError("no distance")
        return real(u, v)
    monkeypatch.setattr(scipy.spatial.distance, "euclidean", euclidean)
    cos, euc = _calc_err("t", *maps(V, W, W))
    assert cos[0] == euc[0] == "q_unknow" and cos[1] == pytest.approx(cosine(V, W)) and euc[1] > 0
    f = {"t": np.arange(6, dtype=np.float32).reshape(2, 3) + 1}
    q = {"t": (np.arange(6, dtype=np.float32) + 1).reshape(3, 2)}
    assert _calc_err("t", f, q, q)[1] == [0.0, 0.0], "arrays of equal counts compare in row-major order"


def test_cal_mse_against_numpy(rng):
    f, q, fin = (rng.standard_normal((2, 3, 4)).astype(np.float32) for _ in range(3))
    got = _cal_mse("t", {"t": f}, {"t": q[:, ::-1]}, {"t": fin.T})
    assert type(got) is list
    assert got[0] == pytest.approx(np.mean((f.ravel() - q[:, ::-1].ravel()) ** 2), rel=1e-6)
    assert got[1] == pytest.approx(np.mean((f.ravel() - fin.T.ravel()) ** 2), rel=1e-6)


# ---- fake-quantized constants -------------------------------------------------------------------

def layer_of(nodes, names):
    return helper.make_model(helper.make_graph(nodes, "layer", [], [], initializer=[
        numpy_helper.from_array(np.zeros(1, np.float32), n) for n in names]))


def const_ir(rng):
    consts = {"w": rng.standard_normal((4, 3, 1, 1)).astype(np.float32), "v": rng.standard_normal(4).astype(np.float32),
              "z": np.zeros((0,), np.float32), "u": rng.standard_normal(3).astype(np.float32)}
    ir = make_ir({"x": [1, 3, 2, 2]}, [("Conv", ["x", "w"], ["y"])], ["y"], consts=consts)
    tab = {n: {"dtype": "int8", "qtype": "sym", "scale": [0.05], "zero_point": [0], "min": [-6.4], "max": [6.35]}
           for n in ("w", "v", "z")}
    return ir, tab


def test_fake_weight_bias(rng, log_records):
    ir, tab = const_ir(rng)
    before = {k: v for k, v in ir.consts.items()}
    p = Pellora(ir, {}, True, tab)
    a = helper.make_node("Conv", ["x", "w"], ["y"], name="first")
    b = helper.make_node("Add", ["y", "w"], ["s"], name="second")
    c = helper.make_node("Mul", ["z", "u"], ["m"], name="third")
    d = helper.make_node("Sub", ["m", "z"], ["o"], name="fourth")
    bak = p._fake_weight_bias(layer_of([a, b, c, d], ["w", "v", "z", "u"]), tab)
    assert list(bak) == ["w"] and bak["w"] is before["w"], "backed up once, before the first replacement"
    once = fake_tensor(before["w"], tab["w"], a, ir)
    np.testing.assert_array_equal(ir.get_const("w"), fake_tensor(once, tab["w"], b, ir))
    assert ir.get_const("v") is before["v"] and ir.get_const("u") is before["u"], "no reader, or no entry"
    assert log_records == [("w", "The size of constant 'z' of the 'third'(Mul) node is zero!"),
                           ("w", "The size of constant 'z' of the 'fourth'(Sub) node is zero!")]
    for name, arr in bak.items():
        ir.set_const(name, arr)
    assert all(ir.get_const(k) is v for k, v in before.items())
    assert p._fake_weight_bias(helper.make_model(helper.make_graph([], "empty", [], [])), tab) == {}


def test_a_failing_fake_tensor_leaves_the_float_constants(rng, monkeypatch):
    ir, tab = const_ir(rng)
    tab["u"] = dict(tab["w"])
    before = dict(ir.consts)
    calls = []
    real = pellora.fake_tensor

    def failing(*a, **kw):
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("no codes")
        return real(*a, **kw)
    monkeypatch.setattr(pellora, "fake_tensor", failing)
    p = Pellora(ir, {}, True, tab)
    with pytest.raises(RuntimeError, match="no codes"):
        p._fake_weight_bias(layer_of([helper.make_node("Mul", ["w", "u"], ["m"])], ["w", "u"]), tab)
    assert all(ir.get_const(k) is v for k, v in before.items())


# ---- layer feature maps -------------------------------------------------------------------------

def two_readers(tmp_path, n=2, dtype=np.float32, **kw):
    """x -> Relu -> r -> Neg -> y and x -> Sigmoid -> s (outputs y and s)."""
    ir = make_ir({"x": ([1, 3, 4, 4], dtype)}, [("Relu", ["x"], ["r"]), ("Neg", ["r"], ["y"]),
                                                ("Sigmoid", ["x"], ["s"])], ["y", "s"], **kw)
    param, tab = quantized(tmp_path, ir, n)
    return ir, param, tab


def sessions(p):
    layers = p.ir.create_ir_layers()[0]
    return [pellora.Session(p.ir, layer) for layer in layers]


def test_feature_maps_of_a_layer(tmp_path, monkeypatch):
    ir, param, tab = two_readers(tmp_path)
    loads = []
    real = pellora.get_input_img
    monkeypatch.setattr(pellora, "get_input_img", lambda *a: loads.append(a) or real(*a))
    p = Pellora(ir, param, True, tab)
    paths = pellora.get_input_paths(param["inputs_meta"]["dataset"])[0]
    f, q, fin = {}, {}, {}
    relu, neg, sig = sessions(p)
    p._cal_feature_map(relu, relu, paths, f, q, fin)
    x = np.load(paths[0])
    np.testing.assert_array_equal(f["x"], x)
    np.testing.assert_array_equal(q["x"], fake_tensor(x, tab["x"]))
    assert fin["x"] is q["x"], "a model input with an entry: the chain's own array"
    np.testing.assert_array_equal(f["r"], np.maximum(x, 0))
    np.testing.assert_array_equal(q["r"], fake_tensor(np.maximum(q["x"], 0), tab["r"]))
    p._cal_feature_map(neg, neg, paths, f, q, fin)
    np.testing.assert_array_equal(fin["r"], fake_tensor(f["r"], tab["r"]))
    kept = q["x"]
    p._cal_feature_map(sig, sig, paths, f, q, fin)
    assert len(loads) == 4 and q["x"] is not kept, "a model input is prepared again for each layer reading it"
    assert all(a[1] == "nchw" and a[5] == 1 for a in loads)
    del tab["x"]
    f2, q2, fin2 = {}, {}, {}
    p._cal_feature_map(relu, relu, {"x": paths[0]}, f2, q2, fin2)
    assert fin2["x"] is f2["x"] and np.array_equal(q2["x"], f2["x"]), "no entry: only loaded and prepared"
    q2["r"] = "earlier"
    p._infer_by_sess(relu, q2)
    assert q2["r"] == "earlier", "an output already present keeps its array"


def test_expanded_batch(tmp_path, monkeypatch):
    ir, param, tab = two_readers(tmp_path, expand_batch_size=4)
    p = Pellora(ir, param, True, tab)
    relu = sessions(p)[0]
    runs = []
    real = relu.run
    relu.run = lambda feed, inters=None, table=None: runs.append(feed["x"].shape) or real(feed, inters, table)
    f, q, fin = {}, {}, {}
    p._cal_feature_map(relu, relu, pellora.get_input_paths(param["inputs_meta"]["dataset"])[0], f, q, fin)
    assert f["x"].shape == q["x"].shape == fin["x"].shape == (4, 1, 3, 4, 4), "the samples, each with its batch"
    assert runs == [(1, 3, 4, 4)] * 12 and f["r"].shape == (4, 1, 3, 4, 4) and f["r"].dtype == np.float32


@pytest.mark.parametrize("declared", ["int8", "float32"])
def test_prepared_model_inputs(tmp_path, declared):
    ir, param, tab = two_readers(tmp_path)
    param["inputs_meta"]["attrs"]["x"]["dtype"] = declared
    p = Pellora(ir, param, True, tab)
    paths = pellora.get_input_paths(param["inputs_meta"]["dataset"])[0]
    x = np.load(paths[0])
    got = p._get_inputs(paths, [0], ["nchw"], 0, "x", [1, 3, 4, 4], True)
    if declared == "int8":
        want = dequant_tensor(quantize_tensor(x, tab["x"], "int8"), tab["x"], "float32", "int8")
    else:
        want = fake_tensor(x, tab["x"])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)
    assert got.dtype == np.float32
    plain = p._get_inputs(paths, [0], ["nchw"], 0, "x", [1, 3, 4, 4], False)
    np.testing.assert_array_equal(plain, x)
    assert p._get_inputs(paths, [5], ["nchw"], 0, "x", [1, 3, 4, 4], True) == paths[0], "passed through"


def test_inputs_of_another_kind(tmp_path, log_records):
    ir, param, tab = two_readers(tmp_path)
    p = Pellora(ir, param, True, tab)
    with pytest.raises(TypeError):
        p._get_inputs(("a.npy",), [0], ["nchw"], 0, "x", [1, 3, 4, 4], True)
    assert log_records == [("e", "Not support inputs type!")]


# ---- the accuracy fallback -----------------------------------------------------------------------

def chain_ir(tmp_path):
    """x -> Relu -> a -> Neg -> b -> Abs -> c -> Sigmoid -> y; every tensor has an int8 entry."""
    ir = make_ir({"x": [1, 4]}, [("Relu", ["x"], ["a"]), ("Neg", ["a"], ["b"]), ("Abs", ["b"], ["c"]),
                                 ("Sigmoid", ["c"], ["y"])], ["y"])
    param, tab = quantized(tmp_path, ir)
    return ir, param, tab


def judged(monkeypatch, measures):
    """Substitutes `_calc_err` by a table of (cos, euc) per tensor; the tensors it was asked about.  The
    float16 check of a failing tensor (its float result against its float16 form) is measured for real."""
    asked = []
    real = pellora._calc_err

    def calc(name, f, q, fin):
        if q[name].dtype == np.float16:
            return real(name, f, q, fin)
        asked.append(name)
        cos, euc = measures[name]
        return [cos, 0.1], [euc, 0.0]
    monkeypatch.setattr(pellora, "_calc_err", calc)
    return asked


@pytest.mark.parametrize("cos, euc, cos_thresh, euc_thresh, recorded", [
    (0.9, 0.0, 0.9, None, False),
    (0.9, 0.0, np.nextafter(0.9, 1.0), None, True),
    (0.99, 2.0, 0.98, 2.0, False),
    (0.99, 2.5, 0.98, 2.0, True),
    (0.99, 1.5, 0.98, 2.0, False),
    (0.98, 1.0, 0.98, 2.0, False),
    ("q_zero", "q_zero", 0.98, None, False),
    ("f_nan", "f_nan", 0.98, 1.0, False),
])
def test_thresholds(tmp_path, monkeypatch, cos, euc, cos_thresh, euc_thresh, recorded):
    ir, param, tab = chain_ir(tmp_path)
    judged(monkeypatch, {"a": (cos, euc), "b": (0.999, 0.0), "c": (0.999, 0.0)})
    p = Pellora(ir, param, True, tab, cos_thresh=cos_thresh, euc_thresh=euc_thresh)
    p._adjust_accuracy()
    assert p.adjust_cgf["custom_quantize_layers"] == ({"a": "float16"} if recorded else {})


def test_what_is_examined(tmp_path, monkeypatch):
    ir, param, tab = chain_ir(tmp_path)
    tab["b"]["dtype"], tab["c"]["dtype"] = "int16", "float16"
    asked = judged(monkeypatch, {k: (0.1, 9.0) for k in "abcxy"})
    seen = []
    p = Pellora(ir, param, True, tab)
    real = p._cal_feature_map
    p._cal_feature_map = lambda q, f, paths, fm, qm, fin: (real(q, f, paths, fm, qm, fin), seen.append(list(qm)))
    p._adjust_accuracy()
    assert p.adjust_cgf["custom_quantize_layers"] == {"a": "float16"}
    assert "x" not in asked and "y" not in asked, "model inputs and outputs are not measured"
    assert seen == [["x", "a"], ["a", "b"], ["b", "c"], ["c", "y"]], "released after the last reader"
    assert asked == ["a", "a", "b", "b", "c", "c"], "a tensor is measured at every layer that still holds it"
    del tab["a"]
    asked.clear()
    Pellora(ir, param, True, tab)._adjust_accuracy()
    assert "a" not in asked


def test_an_exdataconvert_layer_is_examined_at_the_next(tmp_path, monkeypatch):
    ir = make_ir({"x": [1, 4]}, [("Relu", ["x"], ["a"]), ("exDataConvert", ["a"], ["b"], {"o_dtype": "float32"}),
                                 ("Neg", ["b"], ["y"])], ["y"])
    param, tab = quantized(tmp_path, ir)
    asked = judged(monkeypatch, {"a": (0.1, 0.0), "b": (0.1, 0.0)})
    p = Pellora(ir, param, True, tab)
    p._adjust_accuracy()
    assert asked == ["a", "a", "b"] and p.adjust_cgf["custom_quantize_layers"] == {"a": "float16", "b": "float16"}
    only = make_ir({"x": [1, 4]}, [("exDataConvert", ["x"], ["y"], {"o_dtype": "float32"})], ["y"])
    param, tab = quantized(tmp_path, only)
    asked.clear()
    Pellora(only, param, True, tab)._adjust_accuracy()
    assert asked == []


def test_a_failing_quantized_session_leaves_the_float_constants(tmp_path, monkeypatch, rng):
    w = rng.standard_normal((3, 4)).astype(np.float32)
    ir = make_ir({"x": [1, 4]}, [("Gemm", ["x", "w"], ["y"], {"transB": 1}), ("Relu", ["y"], ["z"])], ["z"],
                 consts={"w": w})
    param, tab = quantized(tmp_path, ir)
    w = ir.get_const("w")
    built = []
    real = pellora.Session

    def session(ir_, layer, *a):
        built.append(1)
        if len(built) == 2:
            raise RuntimeError("no session")
        return real(ir_, layer, *a)
    monkeypatch.setattr(pellora, "Session", session)
    with pytest.raises(RuntimeError, match="no session"):
        Pellora(ir, param, True, tab).run()
    assert ir.get_const("w") is w


@pytest.mark.parametrize("k, euc_thresh, recorded", [
    (1.0, None, True),
    (1e-9, None, False),        # below float16's smallest subnormal: all zeros
    (3.6e10, None, False),      # beyond float16's range: infinities
    (1e5, None, False),
    (1000.0, 2.0, True),
    (1000.0, 0.01, False),      # float16's own rounding lies farther off than the distance allows
])
def test_a_failing_tensor_moves_to_float16_only_when_float16_carries_it(tmp_path, monkeypatch, k, euc_thresh,
                                                                         recorded):
    """x -> Mul(k) -> a -> Neg -> y, with a measured as failing: recorded when its float result survives
    float16 by the same test."""
    ir = make_ir({"x": [1, 16]}, [("Mul", ["x", "k"], ["a"]), ("Neg", ["a"], ["y"])], ["y"],
                 consts={"k": np.array(k, np.float32)})
    param, tab = quantized(tmp_path, ir)
    judged(monkeypatch, {"a": (0.5, 5.0)})
    p = Pellora(ir, param, True, tab, euc_thresh=euc_thresh)
    p._adjust_accuracy()
    assert p.adjust_cgf["custom_quantize_layers"] == ({"a": "float16"} if recorded else {})


def test_a_tiny_middle_activation_keeps_its_type(tmp_path):
    """x -> Conv -> h -> Mul(1e-9) -> m -> Conv -> y with 4-bit weights: h and m both fail a strict
    threshold, but m's values (about 1e-9) are zeros in float16, so only h moves, and the output keeps
    its accuracy."""
    rng = np.random.default_rng(0)
    consts = {"w1": (rng.standard_normal((8, 3, 3, 3)) * 0.3).astype(np.float32),
              "b1": (rng.standard_normal(8) * 0.1).astype(np.float32), "k": np.array(1e-9, np.float32),
              "w2": (rng.standard_normal((4, 8, 3, 3)) * 0.3).astype(np.float32),
              "b2": (rng.standard_normal(4) * 1e-9).astype(np.float32)}
    ir = make_ir({"x": [1, 3, 8, 8]}, [("Conv", ["x", "w1", "b1"], ["h"], {"pads": [1] * 4}),
                                       ("Mul", ["h", "k"], ["m"]),
                                       ("Conv", ["m", "w2", "b2"], ["y"], {"pads": [1] * 4})], ["y"], consts=consts)
    param, held = calibration_set(tmp_path, ir, 4, seed=0, dtype_w="int4")
    tab = Quantizer(ir, param).run(param["inputs_meta"])
    before = copy.deepcopy(tab)
    p = Pellora(ir, param, True, tab, cos_thresh=0.999)
    assert p.run() == 0
    assert p.adjust_cgf["custom_quantize_layers"] == {"h": "float16"}
    want = evaluate(ir, held)["y"]
    base, got = cosine(simulate(ir, before, held)["y"], want), cosine(simulate(ir, p.quant_tab, held)["y"], want)
    assert got >= base - 1e-4 and got > 0.98


def test_the_fallback_moves_a_heavy_tailed_tensor_to_float16(tmp_path):
    """h = Exp(x) is heavy-tailed: one value of x at 5.5 in the second calibration sample sets its int8
    step to about 2, which leaves little of the first sample's h; s = Sigmoid(x) is fine in int8."""
    ir = make_ir({"x": [1, 2, 16, 16]}, [("Sigmoid", ["x"], ["s"]), ("Exp", ["x"], ["h"]), ("Add", ["s", "h"], ["y"])],
                 ["y"])
    param, held = calibration_set(tmp_path, ir, 3, seed=4)
    files = pellora.get_input_paths(param["inputs_meta"]["dataset"])
    spiked = np.load(files[1][0])
    spiked.flat[7] = 5.5
    np.save(files[1][0], spiked)
    tab = Quantizer(ir, param).run(param["inputs_meta"])
    before = copy.deepcopy(tab)
    p = Pellora(ir, param, True, tab)
    assert p.run() == 0
    assert p.adjust_cgf["custom_quantize_layers"] == {"h": "float16"}
    want = evaluate(ir, held)["y"]
    base, got = cosine(simulate(ir, before, held)["y"], want), cosine(simulate(ir, p.quant_tab, held)["y"], want)
    print("held-out cosine: min-max %.6f, with the fallback %.6f" % (base, got))
    assert got >= base and p.quant_tab["h"]["dtype"] == "float16"


# ---- the module complete -------------------------------------------------------------------------

MODULE_NAMES = ["np", "vexaLog", "Session", "skip_no_quant", "Quantizer", "QuantOptimizer", "apply_hybrid_cfg",
                "compute_param", "fake_tensor", "dequant_tensor", "simu_symmetric", "cal_scale_zp", "cal_bias",
                "preprocess_input", "get_input_img", "get_input_paths", "Dorvane", "LEVEL", "tensor_state",
                "_cal_mse", "_calc_err", "Pellora"]
MAPS = "name, f_feature_map, fake_feature_map, fake_feature_map_f_in"
SIGNATURES = {
    "tensor_state": "t", "_cal_mse": MAPS, "_calc_err": MAPS,
    "Pellora.__init__": "self, ir, param, do_quant, quant_tab, cos_thresh=0.98, euc_thresh=None",
    "Pellora.run": "self", "Pellora._get_layer_data": "self", "Pellora._update_layer_data": "self, name, array",
    "Pellora._adjust_overflow": "self",
    "Pellora._get_inputs": "self, inputs, inputs_pass_through, s_layout, i, inp_name, inp_shape, fake",
    "Pellora._infer_by_sess": "self, sess, feature_map, fake=True, can_dump=False",
    "Pellora._cal_feature_map": "self, q_sess, f_sess, input_paths, f_feature_map, fake_feature_map, "
                                "fake_feature_map_f_in",
    "Pellora._fake_weight_bias": "self, model, quant_tab", "Pellora._adjust_accuracy": "self",
    "Pellora._optimize_param": "self", "Pellora._adjust_quant_param": "self, name, node, dtype",
}


def params_of(fn):
    head = fn.__doc__.splitlines()[0]
    inner = head[head.index("(") + 1:head.rindex(")")]
    return re.sub(r": [A-Za-z_.\[\]]+", "", inner).replace(" = ", "=")


def test_module_names():
    from vexa.api import dorvane, quant_optimizer, quant_utils, quantizer, session, vexa_log, vexa_utils
    assert [k for k in vars(pellora) if not k.startswith("__")] == MODULE_NAMES
    same = {"np": np, "vexaLog": vexa_log.VEXALog, "Session": session.Session, "Quantizer": quantizer.Quantizer,
            "skip_no_quant": quantizer.skip_no_quant, "QuantOptimizer": quant_optimizer.QuantOptimizer,
            "compute_param": quant_utils.compute_param, "get_input_paths": vexa_utils.get_input_paths,
            "Dorvane": dorvane.Dorvane}
    assert all(getattr(pellora, k) is v for k, v in same.items())
    assert pellora.LEVEL == ["int8", "float16"] and Pellora.__bases__ == (object,)
    methods = [k.split(".")[1] for k in SIGNATURES if k.startswith("Pellora.")]
    assert [k for k in vars(Pellora) if k in methods] == methods
    for key, params in SIGNATURES.items():
        obj = pellora
        for part in key.split("."):
            obj = getattr(obj, part)
        assert params_of(obj).replace("initialize(", "") == params, key


def test_both_paths_end_to_end(tmp_path, quant_cnn, monkeypatch):
    param, tab = quantized(tmp_path, quant_cnn, 3)
    consts = dict(quant_cnn.consts)
    searches = []
    real = pellora.Dorvane

    class Counted(real):
        def run(self):
            searches.append(1)
            return real.run(self)
    monkeypatch.setattr(pellora, "Dorvane", Counted)
    param["qalgorithm"] = "mmse"
    p = Pellora(quant_cnn, param, True, copy.deepcopy(tab), cos_thresh=0.99999)
    assert p.run() == 0 and p.adjust_cgf["custom_quantize_layers"] and searches == [1]
    assert all(quant_cnn.consts[k] is v for k, v in consts.items())
    assert all(e["scale"] or e["dtype"] == "float16" or e.get("qtype") is None for e in p.quant_tab.values())
    q = Pellora(quant_cnn, param, False, copy.deepcopy(tab))
    assert q.run() == 0 and q.adjust_cgf["custom_quantize_layers"] == {} and searches == [1]


def test_randomised_small_cnns(tmp_path):
    rng = np.random.default_rng(11)
    for trial in range(5):
        ir = random_cnn(rng)
        param, tab = quantized(tmp_path / str(trial), ir, int(rng.integers(1, 4)),
                               outliers=bool(rng.random() < 0.5))
        consts = {k: v.copy() for k, v in ir.consts.items()}
        for do_quant in (True, False):
            p = Pellora(ir, param, do_quant, copy.deepcopy(tab), cos_thresh=float(rng.uniform(0.9, 1.0)),
                        euc_thresh=None if rng.random() < 0.5 else float(rng.uniform(0.1, 5.0)))
            assert p.run() == 0
            assert set(p.adjust_cgf["custom_quantize_layers"].values()) <= {"int16", "float16"}
            for name, e in p.quant_tab.items():
                assert isinstance(e, dict) and (not e or isinstance(e.get("dtype"), str)), (trial, name)
                assert all(type(v) is float for v in e.get("min", []) + e.get("max", [])), (trial, name)
            assert set(ir.consts) == set(consts)
            assert all(np.array_equal(ir.consts[k], v) for k, v in consts.items()), "constants unchanged"
