"""The range search's building blocks: construction, error measures, session feeding, entry bookkeeping."""
import numpy as np
import pytest
from onnx import helper, numpy_helper
from scipy.spatial import distance
from sklearn import metrics

from conftest import calibration_set, make_ir
from dorvane_support import FakeSession, flags  # noqa: F401
from vexa.api import dorvane
from vexa.api.dorvane import Dorvane
from vexa.api.norbix import zindler
from vexa.api.quant_utils import fake_tensor
from vexa.api.session import Session

METHODS = ["__init__", "_fast_cosine", "_calc_mse", "_copy_node_tab", "_sess_run", "_update_inputs_data",
           "_get_w_b", "_update_par", "_gen_best_wb", "_can_skip", "_run", "run"]


def test_construction(quant_cnn, flags):
    param, tab = {"inputs_meta": {}}, {"input": {"dtype": "int8"}}
    d = Dorvane(quant_cnn, param, tab)
    facts = [
        (list(vars(d)), ["ir", "param", "quant_tab", "n_iter_a", "n_iter_w", "batch_size"]),
        ((d.n_iter_a, d.n_iter_w, d.batch_size), (50, 50, 0)),
        ((d.param is param, d.quant_tab is tab), (True, True)),
        ((d.ir is quant_cnn, type(d.ir) is type(quant_cnn)), (False, True)),
        ([n.name for n in d.ir.node], [n.name for n in quant_cnn.node]),
        ((dorvane.use_cpputils, dorvane.DEBUG_MMSE_SKIP, dorvane.DEBUG_TQDM_MORE), (True, False, True)),
        ([k for k in vars(Dorvane) if k in METHODS], METHODS),
        (Dorvane.__bases__, (object,)),
    ]
    for got, want in facts:
        assert got == want
    d.ir.set_const("conv1.weight", np.zeros_like(d.ir.get_const("conv1.weight")))
    assert np.any(quant_cnn.get_const("conv1.weight")), "the search's copy shares constants with the caller's graph"
    assert Dorvane(ir=quant_cnn, param=param, quant_tab=tab).quant_tab is tab
    for args in [(quant_cnn, param), (quant_cnn, param, tab, None)]:
        with pytest.raises(TypeError):
            Dorvane(*args)


# ---- error measures -----------------------------------------------------------------------

def views(rng):
    base = rng.standard_normal((6, 8)).astype(np.float32)
    return {"contiguous": base, "transposed": base.T, "sliced": base[:, ::2]}


@pytest.mark.parametrize("view", ["contiguous", "transposed", "sliced"])
def test_calc_mse_copies_only_what_is_not_c_contiguous(rng, monkeypatch, flags, view):
    u = views(rng)[view]
    v = rng.standard_normal(u.shape).astype(np.float32)
    before = u.copy()
    seen = []
    real = zindler.mean_squared_error
    monkeypatch.setattr(zindler, "mean_squared_error", staticmethod(lambda a, b: seen.append(a) or real(a, b)))
    d = Dorvane(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    want = metrics.mean_squared_error(u.flatten(), v.flatten())
    assert d._calc_mse(u, v) == pytest.approx(want, rel=1e-6)
    assert (seen[0] is u) == (view == "contiguous") and seen[0].flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(u, before)
    dorvane.use_cpputils = False
    assert d._calc_mse(u, v) == pytest.approx(want, rel=1e-12) and len(seen) == 1
    for flag in (True, False):
        dorvane.use_cpputils = flag
        assert d._calc_mse(u, u) == 0.0


def test_fast_cosine_hands_views_over_as_they_are(rng, monkeypatch, flags):
    d = Dorvane(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    seen = []
    real = zindler.cosine
    monkeypatch.setattr(zindler, "cosine", staticmethod(lambda a, b: seen.append(a) or real(a, b)))
    for u in views(rng).values():
        v = rng.standard_normal(u.shape).astype(np.float32)
        a, b = u.ravel().astype(np.float64), v.ravel().astype(np.float64)
        assert d._fast_cosine(u, v) == pytest.approx(a @ b / np.linalg.norm(a) / np.linalg.norm(b), rel=1e-6)
        assert seen[-1] is u
    dorvane.use_cpputils = False
    u, v = rng.standard_normal(40)[::2], rng.standard_normal(20)
    assert d._fast_cosine(u, v) == pytest.approx(1.0 - distance.cosine(u, v), rel=1e-12)
    assert d._fast_cosine(u, u) == pytest.approx(1.0)


# ---- session feeding -------------------------------------------------------------------------

def head_ir():
    """x [1, 3, 224, 224] -> GlobalAveragePool -> Flatten -> Gemm to 1000 classes."""
    rng = np.random.default_rng(1)
    return make_ir({"x": [1, 3, 224, 224]},
                   [("GlobalAveragePool", ["x"], ["g"]), ("Flatten", ["g"], ["f"]),
                    ("Gemm", ["f", "w", "b"], ["y"], {"transB": 1})], ["y"],
                   consts={"w": rng.standard_normal((1000, 3)).astype(np.float32),
                           "b": rng.standard_normal(1000).astype(np.float32)})


@pytest.mark.parametrize("batch_size, stacked, runs_per_layer", [(0, (4, 3, 224, 224), 1), (4, (4, 1, 3, 224, 224), 4)])
def test_update_inputs_data_stacks_the_samples(tmp_path, monkeypatch, batch_size, stacked, runs_per_layer):
    ir = head_ir()
    param, _ = calibration_set(tmp_path, ir, 4, seed=0)
    x_entry = {"dtype": "int8", "qtype": "sym", "scale": [0.05], "zero_point": [0], "min": [-6.4], "max": [6.35]}
    d = Dorvane(ir, param, {"x": x_entry})
    d.batch_size = batch_size
    paths = dorvane.get_input_paths(param["inputs_meta"]["dataset"])
    layers = d.ir.create_ir_layers()[0]
    loads = []
    real_load = dorvane.get_input_img
    monkeypatch.setattr(dorvane, "get_input_img", lambda *a: loads.append(a[0]) or real_load(*a))
    f, q = {}, {}
    runs = []
    for layer in layers:
        sess = Session(d.ir, layer)
        sess.run = lambda feed, real=sess.run: runs.append(1) or real(feed)
        assert d._update_inputs_data(sess, f, q, paths) is True
    assert len(loads) == 4, "the samples of a model input are read once"
    assert f["x"].shape == q["x"].shape == stacked and f["x"].dtype == np.float32
    assert len(runs) == 3 * runs_per_layer
    samples = [np.load(p[0]) for p in paths]
    for i, x in enumerate(samples):
        want_x = x if batch_size else x[0]
        np.testing.assert_array_equal(f["x"][i], want_x)
        np.testing.assert_array_equal(q["x"][i], fake_tensor(want_x, x_entry))
        want_y = x.mean(axis=(2, 3)) @ ir.get_const("w").T + ir.get_const("b")
        np.testing.assert_allclose(f["y"][i], want_y if batch_size else want_y[0], rtol=1e-4, atol=1e-4)
    assert f["y"].shape == ((4, 1, 1000) if batch_size else (4, 1000))
    assert set(q) == {"x"}, "only model inputs are stored on the quantized path"


def test_update_inputs_data_answers_false_for_an_input_it_cannot_find(tmp_path):
    ir = make_ir({"x": [1, 4]}, [("Relu", ["x"], ["z"]), ("Add", ["x", "z"], ["y"])], ["y"])
    param, _ = calibration_set(tmp_path, ir, 3, seed=0)
    d = Dorvane(ir, param, {})
    layers = d.ir.create_ir_layers()[0]
    paths = dorvane.get_input_paths(param["inputs_meta"]["dataset"])
    f, q = {}, {}
    add = Session(d.ir, layers[1])
    assert d._update_inputs_data(add, f, q, paths) is False
    assert set(f) == set(q) == {"x"} and f["x"].shape == (3, 4)
    assert d._update_inputs_data(Session(d.ir, layers[0]), f, q, paths) is True
    assert d._update_inputs_data(add, f, q, paths) is True
    np.testing.assert_allclose(f["y"], f["x"] + np.maximum(f["x"], 0))


def test_sess_run_per_sample_and_whole(monkeypatch):
    marks = []
    monkeypatch.setattr(dorvane, "simu_symmetric", lambda a, ir, e, s: marks.append(e["tag"]) or a + 100.0)
    d = Dorvane(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {"x": {"tag": "x"}, "w": {"tag": "w"}})

    def forward(feed):
        out = feed["x"].reshape(feed["x"].shape[0], -1)[:, :1] * np.ones((1, 1000)) + feed["w"].sum()
        return [out.astype(np.float16 if not sess.calls[1:] else np.float32)]
    sess = FakeSession(["x"], ["y"], forward)
    x = np.ones((4, 1, 3, 224, 224), np.float32)
    feed = {"x": x, "w": np.ones((2, 2), np.float32), "s": np.zeros(4)}
    d.batch_size = 4
    out = d._sess_run(sess, feed, ["w"])
    assert marks == ["x", "w"], "each fed name with an entry is simulated once, before the per-sample runs"
    assert feed["x"] is not x and feed["x"][0, 0, 0, 0, 0] == 101.0 and feed["s"].sum() == 0, \
        "the caller's feed holds the simulated arrays"
    assert sess.calls == [{"x": (1, 3, 224, 224), "w": (2, 2), "s": ()}] * 4
    assert len(out) == 1 and out[0].shape == (4, 1, 1000) and out[0].dtype == np.float16
    np.testing.assert_allclose(out[0], 101.0 + 4 * 101.0)
    d.batch_size = 0
    sess.calls.clear()
    whole = d._sess_run(sess, {"x": np.ones((4, 3, 224, 224), np.float32), "w": np.ones(2)}, quant=False)
    assert sess.calls == [{"x": (4, 3, 224, 224), "w": (2,)}] and whole[0].shape == (4, 1000)
    assert len(marks) == 2


# ---- entry bookkeeping -----------------------------------------------------------------------

def entry(scale, zp, mins, maxs, **kw):
    return dict({"dtype": "int8", "scale": list(scale), "zero_point": list(zp), "min": list(mins),
                 "max": list(maxs)}, **kw)


S32 = float(np.float32(np.float32(0.1) * np.float32(0.5)))

UPDATE_CASES = [
    ("one factor, 32-bit scale", entry([0.1], [0], [-12.8], [12.7]), 0.5,
     {"scale": [S32], "min": [-128 * S32], "max": [127 * S32]}),
    ("per channel", entry([0.1, 0.2, 0.3], [0, 1, 0], [-1, -2, -3], [1, 2, 3]), [1.0, 0.5, 0.0],
     {"scale": [0.1, 0.1, 0.3], "min": [-1, -129 * 0.1, -3], "max": [1, 126 * 0.1, 3]}),
    ("empty channel range", entry([0.1, 0.2], [0, 0], [0.5, -1], [0.5, 1]), [2.0, 2.0],
     {"scale": [0.1, 0.4], "min": [0.5, -128 * 0.4], "max": [0.5, 127 * 0.4]}),
    ("replace: the codes of qmode_dtype", entry([0.1], [0], [-12.8], [12.7], dtype="float16", qmode="replace",
                                                 qmode_dtype="int8"), 0.5,
     {"scale": [S32], "min": [-128 * S32], "max": [127 * S32]}),
    ("factor 1", entry([0.1], [3], [-13.1], [12.4]), 1.0, {"scale": [0.1], "min": [-13.1], "max": [12.4]}),
]


@pytest.mark.parametrize("label, par, s, want", UPDATE_CASES, ids=[c[0] for c in UPDATE_CASES])
def test_update_par(label, par, s, want):
    d = Dorvane(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    lists = {k: par[k] for k in ("scale", "zero_point", "min", "max")}
    zp = list(par["zero_point"])
    d._update_par({"s": s, "cos": 0.0}, par)
    for key, values in want.items():
        assert par[key] == pytest.approx(values, rel=1e-12, abs=0), key
        assert all(type(v) is float or v == w for v, w in zip(par[key], values))
    assert par["zero_point"] == zp and par["zero_point"] is lists["zero_point"]
    per_channel = type(s) is list or s == 1.0
    assert all((par[k] is lists[k]) == per_channel for k in ("scale", "min", "max")), \
        "lists are changed in place per channel, replaced for one factor"
    if label.startswith("one factor"):
        assert par["scale"][0] == float(np.float32(par["scale"][0])) and par["min"][0] != -6.4


def test_update_par_missing_keys():
    d = Dorvane(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    with pytest.raises(KeyError):
        d._update_par({"cos": 1.0}, entry([0.1], [0], [-1], [1]))
    with pytest.raises(KeyError):
        d._update_par({"s": 0.5}, {"scale": [0.1], "zero_point": [0], "min": [-1], "max": [1]})


def test_copy_node_tab_copies_one_level():
    scale = [0.5]
    tab = {"a": {"dtype": "int8", "scale": scale}, "w": {"dtype": "int8", "scale": [0.1]}}
    d = Dorvane(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, tab)
    got = d._copy_node_tab(helper.make_node("Conv", ["a", "w", "b", "a"], ["y"]))
    assert list(got) == ["a", "w"] and got["a"] == tab["a"] and got["a"] is not tab["a"]
    assert got["a"]["scale"] is scale
    got["a"]["scale"] = [9.0]
    got["w"]["scale"].append(0.2)
    assert tab["a"]["scale"] == [0.5] and tab["w"]["scale"] == [0.1, 0.2]
    assert d._copy_node_tab(helper.make_node("Relu", ["q"], ["r"])) == {}


def test_can_skip(quant_cnn):
    d = Dorvane(quant_cnn, {}, {})
    layers, _, next_ids = d.ir.create_ir_layers(fuse_op=True)
    kinds = [layer.graph.node[0].op_type for layer in layers]
    pos = {name: [kinds.index(k)] for name, k in
           [("/pool/MaxPool_output_0", "Conv"), ("/Relu_2_output_0", "Flatten")]}
    one = FakeSession(["t"], ["o"], None)
    two = FakeSession(["t", "u"], ["o"], None)
    cases = [
        ("input", [one], next_ids["input"], True),                           # a model input
        ("/pool/MaxPool_output_0", [one], pos["/pool/MaxPool_output_0"], False),
        ("/Relu_2_output_0", [one], pos["/Relu_2_output_0"], True),          # read by a pass-through only
        ("/Relu_output_0", [one], next_ids["/Relu_output_0"][:1], True),     # a reader was not fed
        ("/Relu_output_0", [one, two], next_ids["/Relu_output_0"], True),    # a reader of two inputs
    ]
    for name, sesses, ids, want in cases:
        assert d._can_skip(name, sesses, ids, layers, next_ids) is want, name


def layer_model(node, records):
    graph = helper.make_graph([node], "layer", [], [], initializer=records)
    return helper.make_model(graph)


def test_get_w_b(rng):
    w, b, a = (rng.standard_normal(s).astype(np.float32) for s in ((4, 3, 1, 1), (4,), (3, 4)))
    ir = make_ir({"x": [1, 3, 2, 2]}, [("Conv", ["x", "w"], ["y"])], ["y"], consts={"w": w})
    d = Dorvane(ir, {}, {})
    layer = d.ir.create_ir_layers()[0][0]
    before = layer.SerializeToString()
    rec, arr, name, *bias = d._get_w_b(layer)
    assert (name, bias) == ("w", [None, None, None]) and rec is not layer.graph.initializer[0]
    assert arr is d.ir.get_const("w") and layer.SerializeToString() == before
    gemm = helper.make_node("Gemm", ["A", "B", "C"], ["y"])
    model = layer_model(gemm, [numpy_helper.from_array(a.T.copy(), "B"), numpy_helper.from_array(a, "A"),
                               numpy_helper.from_array(b, "C")])
    rec, arr, name, brec, barr, bname = d._get_w_b(model)
    assert (name, bname) == ("A", "C"), "the initializer listed later is the weight"
    np.testing.assert_array_equal(arr, a)
    np.testing.assert_array_equal(barr, b)
    with pytest.raises(IndexError):
        d._get_w_b(layer_model(helper.make_node("Relu", ["A"], ["y"]), [numpy_helper.from_array(a, "A")]))


def test_an_empty_calibration_list_is_the_host_error(tmp_path, quant_cnn):
    param, _ = calibration_set(tmp_path, quant_cnn, 1, seed=0)
    open(param["inputs_meta"]["dataset"], "w").close()
    d = Dorvane(quant_cnn, param, {})
    with pytest.raises(ValueError, match="names no calibration sample"):
        d.run()
    assert d.batch_size == 0
