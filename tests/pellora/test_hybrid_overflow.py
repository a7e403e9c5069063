"""The hybrid quantization's entry, float range gathering, float16 overflow fallback and table check."""
import copy
import os

import numpy as np
import pytest

from conftest import calibration_set, make_ir
from quant_fixtures import record_bars
from vexa.api import pellora
from vexa.api.pellora import Pellora
from vexa.api.quant_utils import cal_scale_zp
from vexa.api.quantizer import Quantizer


@pytest.fixture
def bar(monkeypatch):
    return record_bars(monkeypatch)


def mul_ir(k=1e5):
    """x -> Conv -> Relu -> Mul(k) -> Conv -> Relu -> y."""
    rng = np.random.default_rng(0)
    return make_ir({"x": [1, 3, 8, 8]},
                   [("Conv", ["x", "w1", "b1"], ["c1"]), ("Relu", ["c1"], ["r1"]), ("Mul", ["r1", "k"], ["m"]),
                    ("Conv", ["m", "w2", "b2"], ["c2"]), ("Relu", ["c2"], ["y"])], ["y"],
                   consts={"w1": rng.standard_normal((4, 3, 3, 3)).astype(np.float32),
                           "b1": np.zeros(4, np.float32), "k": np.float32(k),
                           "w2": rng.standard_normal((2, 4, 1, 1)).astype(np.float32),
                           "b2": np.zeros(2, np.float32)})


def quantized(tmp_path, ir, n=3, **kw):
    param, _ = calibration_set(tmp_path, ir, n, seed=0, **kw)
    return param, Quantizer(ir, param).run(param["inputs_meta"])


# ---- the entry --------------------------------------------------------------------------------

def test_constructor(quant_cnn):
    tab, param = {}, {"qalgorithm": "minmax"}
    p = Pellora(quant_cnn, param, True, tab)
    assert list(vars(p)) == ["ir", "param", "data", "quant_tab", "do_quant", "adjust_cgf", "cos_thresh",
                             "euc_thresh"]
    assert (p.ir, p.param, p.quant_tab) == (quant_cnn, param, tab) and p.ir is quant_cnn and p.quant_tab is tab
    assert (p.data, p.cos_thresh, p.euc_thresh, p.adjust_cgf) == (None, 0.98, None, {"custom_quantize_layers": {}})
    assert Pellora(quant_cnn, param, False, tab).data == {}
    quant_cnn.qat = True
    assert Pellora(quant_cnn, param, 0, tab, 0.5, 2.0).data is None
    assert Pellora(ir=quant_cnn, param=param, do_quant=1, quant_tab=tab, euc_thresh=3).euc_thresh == 3
    with pytest.raises(TypeError):
        Pellora(quant_cnn, param, True)


def road(monkeypatch, p, record, qalgorithm):
    """Substitutes the host pieces and the stages of `run()` by recorders; the calls in order."""
    calls = []
    fresh = {"t": {"qtype": "sym", "dtype": "int8"}}
    monkeypatch.setattr(pellora, "apply_hybrid_cfg", lambda ir, tab, cfg, **kw: calls.append(("apply", tab, kw)))
    monkeypatch.setattr(pellora, "compute_param", lambda ir, tab, param: calls.append(("compute", tab)))

    class Search:
        def __init__(self, ir, param, tab):
            calls.append(("search", tab))

        def run(self):
            calls.append(("search.run",))

    class Optimizer:
        def __init__(self, ir):
            pass

        def run(self, tab):
            calls.append(("optimize", tab))
            return fresh
    monkeypatch.setattr(pellora, "Dorvane", Search)
    monkeypatch.setattr(pellora, "QuantOptimizer", Optimizer)

    def stage(label):
        def go():
            calls.append((label,))
            if record:
                p.adjust_cgf["custom_quantize_layers"]["t"] = "int16"
        return go
    for label in ("_adjust_accuracy", "_get_layer_data", "_adjust_overflow"):
        setattr(p, label, stage(label))
    p.param["qalgorithm"] = qalgorithm
    assert p.run() == 0
    return [c[0] for c in calls], calls, fresh


@pytest.mark.parametrize("do_quant, qat, record, qalgorithm, want", [
    (True, False, False, "mmse", ["_adjust_accuracy"]),
    (False, False, False, "mmse", ["_get_layer_data", "_adjust_overflow"]),
    (False, False, True, "kl_divergence", ["_get_layer_data", "_adjust_overflow", "apply", "optimize", "compute"]),
    (True, False, True, "MMSE", ["_adjust_accuracy", "apply", "optimize", "compute"]),
    (True, False, True, "mmse", ["_adjust_accuracy", "apply", "optimize", "compute", "search", "search.run",
                                 "optimize", "compute"]),
    (True, True, True, "none", ["_get_layer_data", "_adjust_overflow", "apply", "optimize", "compute"]),
])
def test_the_road_of_run(monkeypatch, quant_cnn, do_quant, qat, record, qalgorithm, want):
    quant_cnn.qat = qat
    tab = {"t": {"dtype": "int8"}}
    p = Pellora(quant_cnn, {}, do_quant, tab)
    got, calls, fresh = road(monkeypatch, p, record, qalgorithm)
    assert got == want
    if record:
        k = got.index("apply")
        assert calls[k] == ("apply", tab, {"repeat_tip": False, "ignore_target": True}) and calls[k + 1][1] is tab
        assert all(c[1] is fresh for c in calls[k + 2:] if len(c) > 1), "after the check, the optimizer's table"
        assert p.quant_tab is fresh
    else:
        assert p.quant_tab is tab
    assert p.data == ({} if not do_quant or qat else None)


# ---- float range gathering ------------------------------------------------------------------

def count_runs(monkeypatch):
    """Per session built, the number of times it ran."""
    runs = []
    real = pellora.Session

    class Counted(real):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            runs.append(0)
            self.k = len(runs) - 1

        def run(self, *a, **kw):
            runs[self.k] += 1
            return super().run(*a, **kw)
    monkeypatch.setattr(pellora, "Session", Counted)
    return runs


@pytest.mark.parametrize("size, lines, batches, tips", [
    (1000000, 200, [134, 66], ["I Get Overflow 1/2", "I Get Overflow 2/2"]),
    (2 ** 28, 3, [1, 1, 1], ["I Get Overflow 1/3", "I Get Overflow 2/3", "I Get Overflow 3/3"]),
    (2 ** 27, 2, [1, 1], ["I Get Overflow 1/2", "I Get Overflow 2/2"]),
    (1000, 5, [5], ["I Get Overflow "]),
    (0, 2, [2], ["I Get Overflow "]),
])
def test_run_batches(tmp_path, monkeypatch, bar, size, lines, batches, tips):
    ir = make_ir({"x": [1, 4]}, [("Relu", ["x"], ["r"]), ("Neg", ["r"], ["y"])], ["y"])
    param, _ = calibration_set(tmp_path, ir, lines, seed=0)
    ir.get_size = lambda name: size
    runs = count_runs(monkeypatch)
    p = Pellora(ir, param, False, {})
    assert p._get_layer_data() == 0
    assert [b.desc for b in bar.made] == tips and all(b.ncols == 100 for b in bar.made)
    assert runs == [n for n in batches for _ in range(2)], "two layers a batch, one run a sample"
    assert set(p.data) == {"x", "r", "y"}


def test_ranges_cover_every_batch_and_sample(tmp_path, monkeypatch, bar, log_records):
    ir = make_ir({"x": [1, 4], "h": ([1, 4], np.float16)},
                 [("Relu", ["x"], ["r"]), ("Add", ["x", "r"], ["a"]), ("Cast", ["h"], ["hc"], {"to": 1}),
                  ("Add", ["a", "hc"], ["y"])], ["y"])
    param, _ = calibration_set(tmp_path, ir, 4, seed=0)
    samples = []
    real = pellora.get_input_img

    def load(path, *a):
        img = real(path, *a)
        if os.path.basename(path).endswith("_0.npy"):     # a sample of x
            samples.append(path)
            if len(samples) == 1:
                img = img.copy()
                img.flat[0] = 1e6           # far out in the first sample (the first batch) only
        return img
    monkeypatch.setattr(pellora, "get_input_img", load)
    ir.get_size = lambda name: 2 ** 27      # one sample a batch
    p = Pellora(ir, param, False, {})
    p._get_layer_data()
    assert len(samples) == 4, "each line of x is read once, however many layers read it"
    assert p.data["x"]["max"] == [1e6] and p.data["a"]["max"][0] >= 1e6
    assert "h" not in p.data and "hc" in p.data
    assert log_records[-1] == ("d", "")
    assert all(type(v) is float for e in p.data.values() for v in e["min"] + e["max"])


def test_intermediates_and_nan(tmp_path, monkeypatch, bar):
    ir = make_ir({"x": [1, 4]}, [("Relu", ["x"], ["r"])], ["r"])
    param, _ = calibration_set(tmp_path, ir, 3, seed=0)
    real = pellora.Session

    class WithInters(real):
        def run(self, feed, inters=None, table=None):
            out = super().run(feed, inters, table)
            inters["inside"] = {"tensor": np.array([float(feed["x"].sum()), np.nan])[:1 + (len(seen) == 0)],
                                "dtype": "float32", "qtype": None}
            inters["r"] = {"tensor": np.array([-50.0]), "dtype": "float32", "qtype": None}
            seen.append(1)
            return out
    seen = []
    monkeypatch.setattr(pellora, "Session", WithInters)
    p = Pellora(ir, param, False, {})
    p._get_layer_data()
    assert p.data["inside"]["is_inter"] is True and np.isnan(p.data["inside"]["min"][0])
    assert p.data["r"]["is_inter"] is True and p.data["r"]["min"] == [-50.0], "the merged range of both records"
    assert "is_inter" not in p.data["x"]


# ---- float16 overflow fallback ----------------------------------------------------------------

def overflow_case(tmp_path, monkeypatch, ranges):
    """(the pass on mul_ir's min-max table with these recorded ranges, the table, a copy of it, the
    settings of every quantizer the pass builds)."""
    ir = mul_ir()
    param, tab = quantized(tmp_path, ir)
    made = []
    monkeypatch.setattr(pellora, "Quantizer", lambda ir, s: made.append(s) or Quantizer(ir, s))
    p = Pellora(ir, param, False, tab)
    p.data = ranges
    return p, tab, copy.deepcopy(tab), made


@pytest.mark.parametrize("lo, hi, word", [
    (-65504.0, 65504.0, None), (-1.0, 65504.5, "Max"), (-70000.0, 1.0, "Min"), (-70000.0, 70000.0, "Max"),
    (0.0, float("inf"), "Max"), (float("nan"), float("nan"), None), (-float("inf"), 0.0, "Min"),
])
def test_overflow_test(tmp_path, monkeypatch, log_records, lo, hi, word):
    p, tab, before, made = overflow_case(tmp_path, monkeypatch, {"m": {"min": [lo], "max": [hi]}})
    p._adjust_overflow()
    if word is None:
        assert p.adjust_cgf["custom_quantize_layers"] == {} and log_records == []
        assert len(made) == 1 and tab == before, "the table is requantized, and nothing was cleared to refill"
        return
    assert log_records == [("w", "Tensor name:'m' value range exceeds Fp16 %s, convert it to Int16" % word)]
    assert p.adjust_cgf["custom_quantize_layers"] == {"m": "int16", "c2": "int16"}


def test_overflow_clears_and_refills_the_neighbours(tmp_path, monkeypatch):
    ranges = {"r1": {"min": [0.0], "max": [1.0]}, "m": {"min": [0.0], "max": [1e6]}, "y": {"min": [0], "max": [1]}}
    p, tab, before, made = overflow_case(tmp_path, monkeypatch, ranges)
    param = p.param
    del tab["w1"]
    p._adjust_overflow()
    assert list(made[0].items()) == [("qtype", "sym"), ("dtype_a", "int16"), ("dtype_w", "int16"),
                                     ("qmethod", "channel"), ("qalgorithm", "minmax"), ("qnbins", 1024),
                                     ("inputs_meta", param["inputs_meta"]), ("sparse_infer", False)]
    fresh = p.quantizer.quant_tab
    cleared = {"r1", "m", "w2", "b2"}            # the Mul's inputs (its constant has none), the Conv's inputs
    for name in tab:
        if name in cleared:
            assert tab[name] is fresh[name] and tab[name]["dtype"] == "float16", name
        else:
            assert tab[name] == before[name], name
    assert "k" not in tab and "c2" not in tab and "w1" not in tab, "no entry is created"
    assert p.adjust_cgf["custom_quantize_layers"] == {"m": "int16", "c2": "int16"}


def test_overflow_with_an_empty_table(tmp_path, monkeypatch):
    ir = mul_ir()
    param, _ = calibration_set(tmp_path, ir, 2, seed=0)
    p = Pellora(ir, param, False, {})
    p.data = {"x": {"min": [-1e9], "max": [0.0]}}
    p._adjust_overflow()
    assert p.adjust_cgf["custom_quantize_layers"] == {"x": "int16", "c1": "int16"} and p.quant_tab == {}
    assert not hasattr(p, "quantizer")


# ---- the table check ----------------------------------------------------------------------------

def test_check_defaults_and_messages(quant_cnn, log_records):
    tab = {"a": {"qtype": None, "dtype": ""}, "b": {"qtype": "asym", "dtype": ""},
           "c": {"qtype": "sym", "dtype": "int8", "min": (0.5,), "max": [np.float32(0.5)], "scale": [1],
                 "zero_point": [True]},
           "d": {"qtype": "sym", "dtype": "int8", "min": [], "max": [1.0], "scale": [0.5], "zero_point": [0]},
           "e": {"qtype": "sym", "dtype": "int8", "min": 0.5, "max": (1,), "scale": np.array([0.5, 0.1]),
                 "zero_point": [0.0]}}
    p = Pellora(quant_cnn, {}, True, tab)
    assert p._optimize_param() == 0 and p.quant_tab is tab
    assert (tab["a"]["dtype"], tab["b"]["dtype"]) == ("float16", "float16")
    assert log_records == [("w", "a has not quantize param!")], "no type check unless the graph asks"
    log_records.clear()
    quant_cnn.check = True
    p._optimize_param()
    assert log_records == [("w", "a has not quantize param!"),
                           ("e", "c: min != list"), ("e", "c: max_type != float"), ("e", "c: scale_type != float"),
                           ("e", "c: zp_type != int"),
                           ("e", "e: min != list"), ("e", "e: max != list"), ("e", "e: max_type != float"),
                           ("e", "e: scale != list"), ("e", "e: scale_type != float"), ("e", "e: zp_type != int")]
    log_records.clear()
    Pellora(quant_cnn, {}, True, {})._optimize_param()
    assert log_records == []


def test_adjust_quant_param(tmp_path):
    ir = mul_ir()
    param, tab = quantized(tmp_path, ir)
    p = Pellora(ir, param, True, tab)
    p._adjust_quant_param("x", ir.node[0], "int16")
    want = dict(tab["x"])
    cal_scale_zp(ir, want)
    assert tab["x"]["dtype"] == "int16" and tab["x"]["scale"] == want["scale"]
    assert tab["b1"]["scale"] == pytest.approx([want["scale"][0] * s for s in tab["w1"]["scale"]])
    tab["r1"]["min"], tab["r1"]["scale"] = [], [7.0]
    p._adjust_quant_param("r1", ir.node[3], "int16")
    assert tab["r1"]["dtype"] == "int16" and tab["r1"]["scale"] == [7.0]


# ---- end to end ----------------------------------------------------------------------------------

def test_a_tensor_beyond_float16_moves_to_int16(tmp_path, bar):
    ir = mul_ir()
    param, tab = quantized(tmp_path, ir, 4)
    p = Pellora(ir, param, False, tab)
    assert p.run() == 0
    assert p.adjust_cgf["custom_quantize_layers"] == {"m": "int16", "c2": "int16", "y": "int16"}
    assert p.data["m"]["max"][0] > 65504 and p.data["r1"]["max"][0] < 65504
    final = p.quant_tab
    assert final["m"]["dtype"] == final["y"]["dtype"] == "int16"
    for name in ("m", "y"):
        want = dict(final[name])
        cal_scale_zp(ir, want)
        assert final[name]["scale"] == want["scale"] and final[name]["scale"][0] > 1.0, "recomputed for int16"
    assert final["x"]["dtype"] == "int8"
