"""The range search end to end: the layer walk, the activation and weight clip-factor searches."""
import copy
import os
import pickle
import re

import numpy as np
import pytest

from conftest import calibration_set, evaluate, graph_state, make_ir, simulate
from quant_fixtures import random_cnn, record_bars
from dorvane_support import flags  # noqa: F401
from vexa.api import dorvane
from vexa.api.dorvane import Dorvane
from vexa.api.norbix import zindler
from vexa.api.quant_utils import cal_scale_zp, fake_tensor
from vexa.api.quantizer import Quantizer


@pytest.fixture
def bar(monkeypatch):
    return record_bars(monkeypatch)


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def searched_table(ir, param):
    return Quantizer(ir, param).run(param["inputs_meta"])


def small_search(ir, param, tab, n=6):
    d = Dorvane(ir, param, tab)
    d.n_iter_a = d.n_iter_w = n
    return d


def relu_conv(rng, c_in=3, c_out=4, size=6, bias=True, op="Conv", kernel=1):
    """x -> Relu -> r -> Conv (or another weighted operator) -> y."""
    w = rng.standard_normal((c_out, c_in) + (kernel,) * 2).astype(np.float32) * 0.3
    consts = {"w": w}
    ins = ["r", "w"]
    if bias:
        consts["b"] = rng.standard_normal(c_out).astype(np.float32)
        ins.append("b")
    return make_ir({"x": [1, c_in, size, size]}, [("Relu", ["x"], ["r"]), (op, ins, ["y"])], ["y"], consts=consts)


# ---- the walk ---------------------------------------------------------------------------------

def test_walk_end_state(tmp_path, quant_cnn, flags, log_records, capsys):
    param, _ = calibration_set(tmp_path, quant_cnn, 4, seed=0)
    tab = searched_table(quant_cnn, param)
    before = graph_state(quant_cnn)
    d = small_search(quant_cnn, param, tab)
    assert d.run() is None
    assert all(not e["scale"] and not e["zero_point"] for e in tab.values())
    assert d.batch_size == 4 and graph_state(quant_cnn) == before
    warning = ("The MMSE will consume a lot of memory!\n        If an error is reported due to insufficient memory, "
               "please increase the memory (For example, increase the swap partition size),\n        or reduce the "
               "number of datasets!")
    assert log_records == [("w", warning), ("i", "")]
    err = capsys.readouterr().err
    assert "I Dorvane       : " in err and "Dorvane (w 0%)" in err and "Dorvane (a" in err
    assert err.rstrip().splitlines()[-1].startswith("Dorvane: 100%")


def test_descriptions_and_the_accuracy_test_switch(tmp_path, monkeypatch, quant_cnn, flags, bar):
    param, _ = calibration_set(tmp_path, quant_cnn, 2, seed=0)
    small_search(quant_cnn, param, searched_table(quant_cnn, param)).run()
    texts = bar.made[0].texts
    assert texts[0] == "I Dorvane       " and bar.made[0].ncols == 100 and texts[-1] == "Dorvane"
    assert texts.count("Dorvane") == 1 and all("\n" not in t for t in texts)
    assert {t[:10] for t in texts[1:-1]} <= {"Dorvane (a", "Dorvane (n", "Dorvane (w"}
    monkeypatch.setenv("DEBUG_ACCURACY_TEST", "1")
    small_search(quant_cnn, param, searched_table(quant_cnn, param)).run()
    assert dorvane.DEBUG_TQDM_MORE is False and bar.made[1].texts == ["I Dorvane       "]
    monkeypatch.delenv("DEBUG_ACCURACY_TEST")
    small_search(quant_cnn, param, searched_table(quant_cnn, param)).run()
    assert dorvane.DEBUG_TQDM_MORE is False and bar.made[2].texts == ["I Dorvane       "]


def test_debug_cache_round_trip(tmp_path, monkeypatch, quant_cnn, flags, log_records):
    param, _ = calibration_set(tmp_path, quant_cnn, 2, seed=0)
    monkeypatch.chdir(tmp_path)
    dorvane.DEBUG_MMSE_SKIP = True
    tab = searched_table(quant_cnn, param)
    small_search(quant_cnn, param, tab).run()
    with open("check_mmse_tab.pkl", "rb") as f:
        stored = pickle.load(f)
    assert stored == tab and all(not e["scale"] for e in stored.values())
    log_records.clear()
    other = {"input": {"dtype": "int8", "old": True}, "extra": {"dtype": "int16"}}
    d = small_search(quant_cnn, param, other)
    d.run()
    assert other["input"] == tab["input"] and other["extra"] == {"dtype": "int16"} and set(tab) <= set(other)
    assert d.batch_size == 0 and log_records == []


class Planted:
    def __reduce__(self):
        return (os.getcwd, ())


def test_a_planted_pickle_is_refused(tmp_path, monkeypatch, quant_cnn, flags):
    monkeypatch.chdir(tmp_path)
    with open("check_mmse_tab.pkl", "wb") as f:
        pickle.dump({"input": {"dtype": "int8", "min": [Planted()]}}, f)
    dorvane.DEBUG_MMSE_SKIP = True
    tab = {}
    with pytest.raises(pickle.UnpicklingError, match="posix.getcwd"):
        Dorvane(quant_cnn, {}, tab).run()
    assert tab == {}
    with open("check_mmse_tab.pkl", "wb") as f:
        pickle.dump({"w": {"scale": [np.float32(0.5)], "arr": np.arange(3), "s": {1}}}, f)
    Dorvane(quant_cnn, {}, tab).run()
    assert tab["w"]["scale"] == [0.5] and tab["w"]["s"] == {1}


def test_a_failing_search_is_raised_by_run(tmp_path, quant_cnn, flags):
    param, _ = calibration_set(tmp_path, quant_cnn, 2, seed=0)
    tab = searched_table(quant_cnn, param)
    del tab["/pool/MaxPool_output_0"]["dtype"]
    d = small_search(quant_cnn, param, tab)
    with pytest.raises(KeyError, match="dtype"):
        d.run()
    assert tab["conv1.weight"]["scale"], "scales are emptied only by a finished search"
    with pytest.raises(TypeError):
        d._run(1)


# ---- the activation search -------------------------------------------------------------------

def recorder(monkeypatch):
    """Records the factor of every activation candidate."""
    factors = []
    real = dorvane.fake_tensor

    def spy(array, entry, *args, **kw):
        if not args and "a" in kw:
            factors.append(kw["a"])
        return real(array, entry, *args, **kw)
    monkeypatch.setattr(dorvane, "fake_tensor", spy)
    return factors


def act_entry(lo, hi, ori_lo=None, ori_hi=None, **kw):
    e = {"dtype": "int8", "qtype": "sym", "qmethod": "tensor", "scale": [], "zero_point": [], "min": [lo], "max": [hi],
         "ori_min": [lo if ori_lo is None else ori_lo], "ori_max": [hi if ori_hi is None else ori_hi]}
    e.update(kw)
    return e


def with_weights(ir, param, **entries):
    """The host quantizer's table with the given activation entries in place of its own."""
    tab = searched_table(ir, param)
    tab.update(entries)
    return tab


def spy_updates(d):
    seen = []
    real = d._update_par

    def spy(best, par):
        seen.append((dict(best), dict(par)))
        real(best, par)
    d._update_par = spy
    return seen


def test_factor_row_and_percentages(tmp_path, monkeypatch, rng, flags, bar):
    ir = relu_conv(rng, bias=False)
    param, _ = calibration_set(tmp_path, ir, 2, seed=0)
    tab = with_weights(ir, param, r=act_entry(0.0, 3.0))
    factors = recorder(monkeypatch)
    d = Dorvane(ir, param, tab)
    d.run()
    assert len(factors) == 50 and factors[0] == 0.5 and factors[1] == 0.5306122448979592 and factors[-1] == 2.0
    texts = bar.made[0].texts
    assert "Dorvane (a57%)" in texts and "Dorvane (a 0%)" in texts and "Dorvane (a58%)" not in texts


@pytest.mark.parametrize("hi, passes", [(9.0, 2), (9.0001, 1)])
def test_second_pass_at_nine_tenths_of_the_span(tmp_path, monkeypatch, rng, flags, bar, hi, passes):
    ir = relu_conv(rng, bias=False)
    param, _ = calibration_set(tmp_path, ir, 2, seed=0)
    factors = recorder(monkeypatch)
    small_search(ir, param, with_weights(ir, param, r=act_entry(0.0, hi, 0.0, 10.0)), n=4).run()
    assert len(factors) == 4 * passes
    assert any(t.startswith("Dorvane (n") for t in bar.made[0].texts) == (passes == 2)


@pytest.mark.parametrize("prepared, ori, wins", [(1.0, 1000.0, False), (0.05, 1.0, True)])
def test_the_second_pass_wins_only_by_a_smaller_error(tmp_path, rng, flags, prepared, ori, wins):
    ir = relu_conv(rng, bias=False)
    param, _ = calibration_set(tmp_path, ir, 4, seed=0)
    entry = act_entry(0.0, prepared * 3.0, 0.0, ori * 3.0)
    lows = entry["min"]
    d = small_search(ir, param, with_weights(ir, param, r=entry), n=8)
    seen = spy_updates(d)
    d.run()
    best, par = seen[-1]
    assert ("normal" in best) == wins
    if wins:
        assert par["max"] != [prepared * 3.0] and par["min"] == [0.0]
    else:
        assert par["max"] == [prepared * 3.0] and par["min"] is lows, "a losing pass leaves the entry's lists"


DTYPE_RULE = [
    ({"dtype": "int8"}, True), ({"dtype": "int16"}, True), ({"dtype": "int4"}, False),
    ({"dtype": "float16", "qmode": "replace", "qmode_dtype": "int8"}, True),
    ({"dtype": "int8", "qmode": "replace", "qmode_dtype": "float16"}, False),
    ({"dtype": "int8", "qmode": "other", "qmode_dtype": "float16"}, True),
]


@pytest.mark.parametrize("kw, searched", DTYPE_RULE)
def test_dtype_rule(tmp_path, monkeypatch, rng, flags, kw, searched):
    ir = relu_conv(rng, bias=False)
    param, _ = calibration_set(tmp_path, ir, 2, seed=0)
    factors = recorder(monkeypatch)
    entry = act_entry(0.0, 3.0, **kw)
    small_search(ir, param, with_weights(ir, param, r=entry), n=3).run()
    assert bool(factors) == searched
    assert entry["scale"] == [] and entry["min"] == [0.0] or searched


def test_a_tensor_read_by_two_layers_is_scored_on_both(tmp_path, rng, flags):
    w1, w2 = (rng.standard_normal((k, 3, 1, 1)).astype(np.float32) for k in (2, 5))
    ir = make_ir({"x": [1, 3, 4, 4]}, [("Relu", ["x"], ["r"]), ("Conv", ["r", "w1"], ["y1"]),
                                       ("Conv", ["r", "w2"], ["y2"])], ["y1", "y2"], consts={"w1": w1, "w2": w2})
    param, _ = calibration_set(tmp_path, ir, 3, seed=0)
    d = small_search(ir, param, with_weights(ir, param, r=act_entry(0.0, 3.0)), n=3)
    calls = []
    real = d._calc_mse
    d._calc_mse = lambda u, v: calls.append((u, v)) or real(u, v)
    d.run()
    joined = [u for u, v in calls if u.ndim == 1]
    assert len(joined) == 3 and joined[0].size == 3 * (2 + 5) * 16
    samples = np.stack([np.load(p[0]) for p in dorvane.get_input_paths(param["inputs_meta"]["dataset"])])
    want = evaluate(ir, {"x": samples[:, 0]})
    np.testing.assert_allclose(joined[0], np.hstack([want["y1"].ravel(), want["y2"].ravel()]), rtol=1e-5, atol=1e-5)


def test_a_two_input_layer_searches_each_tensor_on_its_own(tmp_path, rng, flags, monkeypatch):
    ir = make_ir({"x": [1, 3, 4, 4]}, [("Relu", ["x"], ["a"]), ("Abs", ["x"], ["b"]), ("Add", ["a", "b"], ["y"])],
                 ["y"])
    param, _ = calibration_set(tmp_path, ir, 3, seed=0)
    tab = searched_table(ir, param)
    wide = {k: 3 * tab[k]["max"][0] for k in ("a", "b")}
    for k in wide:
        tab[k]["max"] = [wide[k]]
    d = small_search(ir, param, tab, n=10)
    asked = []
    d._can_skip = lambda name, *a: asked.append(name) or True
    calls = []
    real = d._calc_mse
    d._calc_mse = lambda u, v: calls.append(u.shape) or real(u, v)
    d.run()
    assert "a" not in asked and "b" not in asked
    assert calls == [(3, 3, 4, 4)] * 20 or calls == [(3, 1, 3, 4, 4)] * 20
    assert all(tab[k]["max"][0] < wide[k] for k in wide), "each clipped on its own values"


# ---- the weight search -----------------------------------------------------------------------

def weight_case(tmp_path, rng, wkw=None, size=6, c_out=4, bias=True, op="Conv", samples=2):
    ir = relu_conv(rng, c_out=c_out, size=size, bias=bias, op=op)
    param, _ = calibration_set(tmp_path, ir, samples, seed=0)
    tab = Quantizer(ir, param).run(param["inputs_meta"])
    tab["w"].update(wkw or {})
    return ir, param, tab


def weight_search(ir, param, tab, n=5, sess=True):
    """The layer feed as the walk builds it, then `_gen_best_wb` on the Conv layer; (result, search)."""
    d = small_search(ir, param, tab, n)
    d.batch_size = len(dorvane.get_input_paths(param["inputs_meta"]["dataset"]))
    layers = d.ir.create_ir_layers(fuse_op=True, quant_tab=tab)[0]
    f, q = {}, {}
    paths = dorvane.get_input_paths(param["inputs_meta"]["dataset"])
    sessions = [dorvane.Session(d.ir, layer, forbit_release=True) for layer in layers]
    for s in sessions:
        d._update_inputs_data(s, f, q, paths)
    q["r"] = f["r"]
    return d, layers[-1], (sessions[-1] if sess else None), f, q


def test_types_and_entries_not_searched(tmp_path, rng, monkeypatch, flags):
    tables = []
    real = dorvane.cal_bias
    monkeypatch.setattr(dorvane, "cal_bias", lambda ir, node, entries: tables.append(entries) or
                        real(ir, node, entries))
    for wkw in ({"dtype": "float16"}, {"qmethod": "group4"}):
        ir, param, tab = weight_case(tmp_path, rng, wkw)
        before = copy.deepcopy(tab)
        d, layer, sess, f, q = weight_search(ir, param, tab)
        tables.clear()
        got = d._gen_best_wb(layer, sess, f, q, "r", tab["r"])
        assert list(got) == ["w", "b"] and tab == before
        assert len(tables) == 1 and tables[0] is tab, "the bias entry is derived again from the table itself"
        np.testing.assert_array_equal(got["w"], fake_tensor(ir.get_const("w"), before["w"], layer.graph.node[0], ir))
    relu_layer = d.ir.create_ir_layers(fuse_op=True, quant_tab=tab)[0][0]
    assert d._gen_best_wb(relu_layer, sess, f, q, "x", None) == {}


@pytest.mark.parametrize("size, per_channel", [(13, False), (14, True)])
def test_outputs_below_196_positions_take_one_factor(tmp_path, rng, flags, size, per_channel):
    ir, param, tab = weight_case(tmp_path, rng, size=size)
    d, layer, sess, f, q = weight_search(ir, param, tab)
    seen = spy_updates(d)
    d._gen_best_wb(layer, sess, f, q, "r", tab["r"])
    best = seen[0][0]
    assert (type(best["s"]) is list) == per_channel
    if per_channel:
        assert len(best["s"]) == 4 and len(best["cos"]) == 4


def test_gemm_per_channel_through_calc_mse(tmp_path, rng, monkeypatch, flags):
    w = rng.standard_normal((200, 12)).astype(np.float32)
    ir = make_ir({"x": [1, 12]}, [("Relu", ["x"], ["r"]), ("Gemm", ["r", "w", "b"], ["y"], {"transB": 1})], ["y"],
                 consts={"w": w, "b": rng.standard_normal(200).astype(np.float32)})
    param, _ = calibration_set(tmp_path, ir, 2, seed=0)
    tab = Quantizer(ir, param).run(param["inputs_meta"])
    d, layer, sess, f, q = weight_search(ir, param, tab, n=3)
    monkeypatch.setattr(zindler, "mean_squared_error_channel", staticmethod(lambda u, v: 1 / 0))
    calls = []
    real = d._calc_mse
    d._calc_mse = lambda u, v: calls.append(u.shape) or real(u, v)
    seen = spy_updates(d)
    got = d._gen_best_wb(layer, sess, f, q, "r", tab["r"])
    assert calls == [(2, 1)] * 600 and len(seen[0][0]["s"]) == 200 and list(got) == ["w", "b"]


def test_no_bias_ties_and_no_session(tmp_path, rng, flags):
    dorvane.use_cpputils = False          # every error through _calc_mse
    ir, param, tab = weight_case(tmp_path, rng, bias=False, size=14)
    d, layer, sess, f, q = weight_search(ir, param, tab)
    copies = []
    d._copy_node_tab = lambda node: copies.append(node) or {}
    d._calc_mse = lambda u, v: 1.0
    seen = spy_updates(d)
    got = d._gen_best_wb(layer, sess, f, q, "r", tab["r"])
    assert list(got) == ["w"] and copies == []
    assert seen[0][0]["s"] == [0.5] * 4, "among equal errors the first, smallest factor stays"
    ir, param, tab = weight_case(tmp_path, rng)
    before = copy.deepcopy(tab)
    d, layer, sess, f, q = weight_search(ir, param, tab, sess=False)
    got = d._gen_best_wb(layer)
    node = layer.graph.node[0]
    assert tab == before and list(got) == ["w", "b"]
    np.testing.assert_array_equal(got["b"], fake_tensor(ir.get_const("b"), tab["b"], node, ir))


def test_a_conv1d_layer_is_scored_along_its_channels(tmp_path, rng, flags):
    w = rng.standard_normal((6, 3, 3)).astype(np.float32)
    ir = make_ir({"x": [1, 3, 40]}, [("Relu", ["x"], ["r"]), ("Conv", ["r", "w"], ["y"], {"pads": [1, 1]})], ["y"],
                 consts={"w": w})
    param, _ = calibration_set(tmp_path, ir, 3, seed=0)
    tab = Quantizer(ir, param).run(param["inputs_meta"])
    for flag in (True, False):
        dorvane.use_cpputils = flag
        d, layer, sess, f, q = weight_search(ir, param, copy.deepcopy(tab))
        seen = spy_updates(d)
        d._gen_best_wb(layer, sess, f, q, "r", tab["r"])
        assert type(seen[0][0]["s"]) is list and len(seen[0][0]["s"]) == 6


# ---- mended cases -------------------------------------------------------------------------------

def test_nan_scores_leave_the_entries_as_prepared(tmp_path, quant_cnn, monkeypatch, flags):
    monkeypatch.setattr(zindler, "mean_squared_error_channel", staticmethod(lambda u, v: np.full(u.shape[1], np.nan)))
    param, _ = calibration_set(tmp_path, quant_cnn, 2, seed=0)
    tab = searched_table(quant_cnn, param)
    before = copy.deepcopy(tab)
    d = small_search(quant_cnn, param, tab)
    d._calc_mse = lambda u, v: float("nan")
    d.run()
    for name, e in tab.items():
        assert (e["min"], e["max"]) == (before[name]["min"], before[name]["max"]), name


def test_a_first_layer_whose_input_has_no_entry(tmp_path, rng, flags):
    ir, param, tab = weight_case(tmp_path, rng)
    del tab["x"], tab["r"]
    d = small_search(ir, param, tab)
    handed = []
    real = d._gen_best_wb
    d._gen_best_wb = lambda layer, sess, f, q, name, par, pbar: handed.append((name, par)) or \
        real(layer, sess, f, q, name, par, pbar)
    d.run()
    assert handed == [("x", None), ("r", None)] and tab["w"]["min"]


# ---- quality and the whole module ---------------------------------------------------------------

def test_searched_ranges_do_at_least_as_well_as_min_max(tmp_path, quant_cnn, flags):
    param, held = calibration_set(tmp_path, quant_cnn, 8, seed=3, outliers=True)
    minmax = searched_table(quant_cnn, param)
    tab = copy.deepcopy(minmax)
    Dorvane(quant_cnn, param, tab).run()
    want = evaluate(quant_cnn, held)["output"]
    base, got = cosine(simulate(quant_cnn, minmax, held)["output"], want), \
        cosine(simulate(quant_cnn, tab, held)["output"], want)
    print("held-out cosine: min-max %.6f, searched %.6f" % (base, got))
    assert got >= base
    for entry in tab.values():
        cal_scale_zp(quant_cnn, entry)
    assert cosine(simulate(quant_cnn, tab, held)["output"], want) > 0.98


def test_a_second_run_starts_from_the_emptied_table(tmp_path, quant_cnn, flags):
    param, held = calibration_set(tmp_path, quant_cnn, 3, seed=1)
    tab = searched_table(quant_cnn, param)
    d = small_search(quant_cnn, param, tab)
    d.run()
    d.run()
    for name, e in tab.items():
        assert np.all(np.isfinite(e["min"])) and not e["scale"], name
    want = evaluate(quant_cnn, held)["output"]
    assert cosine(simulate(quant_cnn, tab, held)["output"], want) > 0.98


MODULE_NAMES = ["os", "copy", "np", "Thread", "vexaLog", "cal_scale_zp", "cal_bias", "get_dtype_min_max",
                "fake_tensor", "simu_symmetric", "get_input_paths", "get_input_img", "preprocess_input", "Session",
                "no_change_node", "use_cpputils", "DEBUG_MMSE_SKIP", "DEBUG_TQDM_MORE", "Dorvane"]
PARAMS = {"__init__": "ir, param, quant_tab", "_fast_cosine": "u, v", "_calc_mse": "u, v",
          "_copy_node_tab": "node", "_sess_run": "sess, inputs, wb_names=[], quant=True",
          "_update_inputs_data": "sess, inputs_data_f, inputs_data_q, input_paths", "_get_w_b": "model",
          "_update_par": "best, par",
          "_gen_best_wb": "layer, sess=None, inputs_data_f=None, inputs_data_q=None, i_name=None, i_par=None, "
                          "pbar=None",
          "_can_skip": "i_name, sesses, sesses_id, ir_layers, next_ids", "_run": "", "run": ""}


def test_module_names():
    import threading
    from vexa.api import quant_utils, session, vexa_log, vexa_utils, quant_optimizer
    assert [k for k in vars(dorvane) if not k.startswith("__")] == MODULE_NAMES
    same = {"Thread": threading.Thread, "vexaLog": vexa_log.VEXALog, "fake_tensor": quant_utils.fake_tensor,
            "get_input_img": vexa_utils.get_input_img, "Session": session.Session,
            "no_change_node": quant_optimizer.no_change_node, "np": np, "os": os, "copy": copy}
    assert all(getattr(dorvane, k) is v for k, v in same.items())
    for method, params in PARAMS.items():
        head = getattr(Dorvane, method).__doc__.splitlines()[0]
        got = re.sub(r": object", "", head[head.index("(") + 1:head.rindex(")")]).replace(" = ", "=")
        assert got == ("self, " + params if params else "self"), method


# ---- randomised --------------------------------------------------------------------------------

def test_randomised_small_cnns(tmp_path):
    rng = np.random.default_rng(7)
    for trial in range(6):
        ir = random_cnn(rng)
        param, _ = calibration_set(tmp_path / str(trial), ir, int(rng.integers(1, 4)), seed=trial,
                                   outliers=bool(rng.random() < 0.5))
        tab = searched_table(ir, param)
        before = graph_state(ir)
        small_search(ir, param, tab, n=int(rng.integers(2, 6))).run()
        assert graph_state(ir) == before
        for name, e in tab.items():
            assert np.all(np.isfinite(e["min"] + e["max"])), (trial, name)
            assert all(lo <= 0 <= hi for lo, hi in zip(e["min"], e["max"])), (trial, name)
