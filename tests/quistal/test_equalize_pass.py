"""The activation equalization end to end: the module, the range collection, the pass and its pairs, quality."""
import copy

import numpy as np
import pytest

from conftest import assert_same_function, calibration_set, evaluate, graph_state, make_ir, random_feeds, simulate
from equalize_support import (Net, add_of_two_convs, boost_one_channel, chain_of_three_convs, check_top_level,
                              random_equalize_net, rename_nodes, use_bars)
from vexa.api import quistal, session, vexa_utils
from vexa.api.quantizer import Quantizer
from vexa.api.quistal import Quistal


def test_module_names_constants_fields_and_methods(quant_cnn):
    check_top_level(quistal, Quistal)
    param, tab = {"inputs_meta": {}}, {"input": {"dtype": "int8"}}
    before = (graph_state(quant_cnn), copy.deepcopy(param), copy.deepcopy(tab))
    q = Quistal(quant_cnn, param, tab)
    assert list(vars(q)) == ["ir", "param", "quant_tab", "act", "batch_size", "optimize_level", "iterations",
                             "entropy", "entropy_w"]
    assert (q.ir is quant_cnn, q.param is param, q.quant_tab is tab) == (True, True, True)
    assert (q.act, q.batch_size, q.optimize_level, q.iterations, q.entropy, q.entropy_w) == ({}, 0, 1, 1, {}, {})
    assert (graph_state(quant_cnn), param, tab) == before
    assert Quistal(ir=quant_cnn, param=param, quant_tab=tab).quant_tab is tab
    for args in [(quant_cnn, param), (quant_cnn, param, tab, None)]:
        with pytest.raises(TypeError):
            Quistal(*args)


# ---- range collection --------------------------------------------------------------------------

def stand_in_inputs(monkeypatch, n, shape):
    """n calibration samples without files: sample k is an array of shape `shape` holding k - n / 2."""
    loads = []
    monkeypatch.setattr(quistal, "get_input_paths", lambda dataset: [["s%d" % k] for k in range(n)])

    def get_input_img(path, layout, shape_, layout_, rgb2bgr):
        loads.append(path)
        return np.full(shape_, float(path[1:]) - n / 2, np.float32)
    monkeypatch.setattr(quistal, "get_input_img", get_input_img)
    monkeypatch.setattr(quistal, "preprocess_input", lambda img, layout, mean, std, dtype: img)
    return {"qalgorithm": "minmax",
            "inputs_meta": {"dataset": "list", "attrs": {"x": {"idx": 0, "shape": shape, "layout": "nchw",
                                                               "rgb2bgr": False, "mean": [], "std": [],
                                                               "dtype": "float32"}}}}, loads


@pytest.fixture
def bars(monkeypatch):
    return use_bars(monkeypatch, quistal)


BATCH_RULE = [
    ("minmax", 802816, 500, [167, 167, 166], ["1/3", "2/3", "3/3"], True),
    ("mmse", 802816, 500, [500], [""], False),
    ("kl_divergence", 2 ** 40, 7, [7], [""], False),
    ("minmax", 2 ** 28, 3, [1, 1, 1], ["1/3", "2/3", "3/3"], True),
    ("minmax", 0, 5, [5], [""], True),
    ("minmax", None, 5, [5], [""], True),
]


@pytest.mark.parametrize("algorithm, size, n, batches, tips, sized", BATCH_RULE,
                         ids=["%s-%s-%d" % c[:3] for c in BATCH_RULE])
def test_batch_rule(monkeypatch, bars, algorithm, size, n, batches, tips, sized):
    ir = make_ir({"x": [1, 2, 1, 1]}, [("Relu", ["x"], ["r"]), ("Neg", ["r"], ["y"])], ["y"])
    param, loads = stand_in_inputs(monkeypatch, n, [1, 2, 1, 1])
    param["qalgorithm"] = algorithm
    asked = []
    monkeypatch.setattr(ir, "get_size", lambda name: asked.append(name) or size)
    runs = []
    real = session.Session.run
    monkeypatch.setattr(session.Session, "run", lambda s, feed, *a: runs.append(1) or real(s, feed, *a))
    q = Quistal(ir, param, {})
    assert q.get_layer_range() == 0
    assert [b.kwargs["desc"] for b in bars] == ["I Quantizating " + t for t in tips]
    assert all(b.kwargs["ncols"] == 100 and len(b.items) == 2 for b in bars)
    assert bool(asked) == sized and len(runs) == 2 * n and len(loads) == n
    assert q.act["r"].shape == (2, n) and q.act["r"].dtype == np.float32
    np.testing.assert_array_equal(q.act["y"][0], np.maximum(np.arange(n) - n / 2, 0))
    assert set(q.entropy) == {"r", "y"}


def test_ranges_scores_and_what_gets_no_entry(tmp_path, monkeypatch):
    """act is per channel and sample; entropy from the first five samples; int64, float16 and 1-D outputs
    get no entry; a model input read by two layers is loaded once per sample."""
    rng = np.random.default_rng(1)
    consts = {"w": rng.standard_normal((3, 2, 1, 1)).astype(np.float32)}
    nodes = [("Conv", ["x", "w"], ["c"]), ("Relu", ["x"], ["rx"]), ("ArgMax", ["c"], ["am"], {"axis": 1}),
             ("Cast", ["c"], ["half"], {"to": 10}), ("ReduceMax", ["c"], ["one"], {"axes": [0, 2, 3], "keepdims": 0}),
             ("Flatten", ["c"], ["flat"]), ("Add", ["c", "c"], ["y"])]
    ir = make_ir({"x": [1, 2, 3, 3]}, nodes, ["y", "am", "half", "one", "rx", "flat"], consts=consts)
    param, _ = calibration_set(tmp_path, ir, 7, seed=0)
    loads = []
    real = quistal.get_input_img
    monkeypatch.setattr(quistal, "get_input_img", lambda *a: loads.append(a[0]) or real(*a))
    q = Quistal(ir, param, {})
    scored = []
    q.cal_entropy = lambda tensors: scored.append(len(tensors)) or 0.5
    q.get_layer_range()
    assert sorted(q.act) == ["c", "flat", "rx", "y"] and sorted(q.entropy) == sorted(q.act) and scored == [5] * 4
    assert len(loads) == 7, "the model input is loaded once per sample although two layers read it"
    xs = [np.load(p[0]) for p in vexa_utils.get_input_paths(param["inputs_meta"]["dataset"])]
    want = np.stack([np.abs(np.einsum("oc,nchw->nohw", consts["w"][:, :, 0, 0], x)).max(axis=(0, 2, 3)) for x in xs], 1)
    np.testing.assert_allclose(q.act["c"], want, rtol=1e-5)
    assert q.act["c"].shape == (3, 7) and q.act["rx"].shape == (2, 7) and q.act["flat"].shape == (27, 7)
    np.testing.assert_allclose(q.act["flat"][:, 0], np.abs(xs[0].reshape(2, -1).T @ consts["w"][:, :, 0, 0].T
                                                          ).T.reshape(-1), rtol=1e-5)
    q2 = Quistal(ir, dict(param), {})
    q2.entropy = None
    q2.get_layer_range()
    assert q2.entropy is None and "c" in q2.act


def test_ranges_of_large_outputs(monkeypatch):
    """The per-channel maxima of outputs large enough to be shared out over threads, against numpy; a NaN
    stays in its channel's range."""
    ir = make_ir({"x": [2, 24, 96, 96]}, [("Relu", ["x"], ["r"]), ("Neg", ["r"], ["y"])], ["y"])
    param, _ = stand_in_inputs(monkeypatch, 6, [2, 24, 96, 96])
    rng = np.random.default_rng(4)
    xs = [(rng.standard_normal((2, 24, 96, 96)) * rng.random((1, 24, 1, 1)) * 5).astype(np.float32) for _ in range(6)]
    xs[3][1, 7, 50, 2] = np.nan
    monkeypatch.setattr(quistal, "get_input_img", lambda path, *a: xs[int(path[1:])])
    q = Quistal(ir, param, {})
    q.get_layer_range()
    want = np.stack([np.abs(np.maximum(x, 0)).max(axis=(0, 2, 3)) for x in xs], 1)
    np.testing.assert_array_equal(q.act["r"], want)
    np.testing.assert_array_equal(q.act["y"], want)
    assert np.isnan(q.act["r"][7, 3]) and np.isfinite(np.delete(q.act["r"].ravel(), 7 * 6 + 3)).all()


# ---- the pass ----------------------------------------------------------------------------------

def pair_graph(rng, c=4, level=2):
    """x -> Conv p -> Relu -> Conv c -> out; with `level` 2 a second producer q is added to p's output."""
    net = Net(rng, 3)
    h = net.conv("x", 3, c, kernel=3, name="p")
    if level == 2:
        h = net.op("Add", [h, net.conv("x", 3, c, kernel=1, name="q")])
    h = net.op("Relu", [h])
    out = net.op("Identity", [net.conv(h, c, 2, kernel=3, name="c")], name="out")
    return net.build([out])


def planted(q, ranges):
    """Replaces the instance's range collection by one that stores the given ranges."""
    calls = []

    def get_layer_range():
        calls.append(1)
        q.act.update({k: np.asarray(v, np.float32).reshape(len(v), -1) for k, v in ranges.items()})
        return 0
    q.get_layer_range = get_layer_range
    return calls


FACTORS = [
    ("a channel exactly three deviations out is left out of the mean", [1] * 9 + [11], [1] * 9 + [11]),
    ("a factor of exactly 3", [3, 0, 0], [3, 1, 1]),
    ("just below 3", [2.99, 0, 0.01], None),
    ("all channels equal: no finite factor", [2, 2, 2, 2], None),
    ("all zero", [0, 0, 0, 0], None),
    ("not a number", [1, 1, np.nan, 30], None),
]


@pytest.mark.parametrize("label, ranges, factors", FACTORS, ids=[f[0] for f in FACTORS])
def test_factors_from_the_first_producer(rng, bars, label, ranges, factors):
    ir = pair_graph(rng, c=len(ranges))
    before = copy.deepcopy(ir)
    q = Quistal(ir, {}, {})
    q.optimize_level = 2
    planted(q, {"p_y": ranges, "q_y": [100.0] * len(ranges)})
    assert q.run() is None
    s = np.ones(len(ranges)) if factors is None else np.asarray(factors, np.float64)
    for name in ("p", "q"):
        np.testing.assert_allclose(ir.get_const(name + "_w"), before.get_const(name + "_w") / s[:, None, None, None],
                                   rtol=1e-6)
        np.testing.assert_allclose(ir.get_const(name + "_b"), before.get_const(name + "_b") / s, rtol=1e-6)
    np.testing.assert_allclose(ir.get_const("c_w"), before.get_const("c_w") * s[None, :, None, None], rtol=1e-6)
    np.testing.assert_array_equal(ir.get_const("c_b"), before.get_const("c_b"))
    assert_same_function(before, ir)
    assert [b.kwargs for b in bars][0] == {"desc": "I Quistal", "total": 1}


@pytest.mark.parametrize("iterations", [0, 1, 2])
def test_iterations(rng, bars, iterations):
    """Every iteration collects the ranges once and rescales from the weights the last one left: the same
    planted ranges give channel 9 the factor 11 once per iteration."""
    ir = pair_graph(rng, c=10, level=1)
    before = copy.deepcopy(ir)
    q = Quistal(ir, {}, {})
    q.iterations = iterations
    calls = planted(q, {"p_y": [1.0] * 9 + [11.0]})
    q.run()
    assert len(calls) == iterations and bars[0].kwargs["total"] == iterations and len(bars[0].items) == iterations
    s = np.ones(10)
    s[9] = 11.0 ** iterations
    np.testing.assert_allclose(ir.get_const("p_w"), before.get_const("p_w") / s[:, None, None, None], rtol=1e-6)
    np.testing.assert_allclose(ir.get_const("c_w"), before.get_const("c_w") * s[None, :, None, None], rtol=1e-6)
    assert_same_function(before, ir)


def skipped_pairs(kind, rng):
    """Graphs whose pair, if formed, would change the function: (graph, producer whose range is planted)."""
    net = Net(rng, 2)
    if kind == "a producer that also feeds another consumer":
        z = net.conv("x", 2, 4, name="z")
        s = net.op("Add", [net.conv("x", 2, 4, name="p"), z])
        out = net.op("Concat", [net.conv(net.op("Relu", [s]), 4, 2, name="c"), net.op("Sigmoid", [z])], {"axis": 1})
        return net.build([out]), 2
    if kind == "a weight read by another node":
        h = net.op("Relu", [net.conv("x", 2, 4, name="p")])
        out = net.conv(h, 4, 4, name="c", weight=np.ones((4, 4, 1, 1), np.float32))
        net.nodes.append(("Conv", [out, "c_w"], ["out"], {}, "c2"))
        return net.build(["out"]), 1
    if kind == "a graph output between the two":
        h = net.op("Relu", [net.conv("x", 2, 4, name="p")])
        return net.build([h, net.conv(h, 4, 2, name="c")]), 1
    if kind == "an Add with a constant":
        net.consts["k"] = np.full((1, 4, 1, 1), 3.0, np.float32)
        out = net.conv(net.op("Add", [net.conv("x", 2, 4, name="p"), "k"]), 4, 2, name="c")
        return net.build([out]), 2
    if kind == "an Add of a model input's branch":
        out = net.conv(net.op("Add", [net.conv("x", 2, 2, name="p"), net.op("Relu", ["x"])]), 2, 2, name="c")
        return net.build([out]), 2
    if kind == "channel counts that do not line up":
        s = net.op("Add", [net.conv("x", 2, 4, name="p"), net.conv("x", 2, 1, name="z")])
        return net.build([net.conv(s, 4, 2, name="c")]), 2
    raise KeyError(kind)


@pytest.mark.parametrize("kind", ["a producer that also feeds another consumer", "a weight read by another node",
                                  "a graph output between the two", "an Add with a constant",
                                  "an Add of a model input's branch", "channel counts that do not line up"])
def test_pairs_that_would_change_the_function_are_left_alone(rng, kind):
    ir, level = skipped_pairs(kind, rng)
    before = graph_state(ir)
    q = Quistal(ir, {}, {})
    q.optimize_level = level
    channels = 4 if "model input" not in kind else 2
    planted(q, {"p_y": [1.0] * (channels - 1) + [50.0], "z_y": [1.0] * channels})
    q.run()
    assert graph_state(ir) == before


@pytest.mark.parametrize("how", ["empty", "repeated"])
@pytest.mark.parametrize("build, level, ranges", [
    (add_of_two_convs, 2, {"p_y": [1, 1, 1, 50], "q_y": [1] * 4}),
    (chain_of_three_convs, 1, {"c1_y": [1, 1, 1, 50], "c2_y": [60, 1, 1, 1, 1, 1]}),
], ids=["add", "chain"])
def test_nodes_without_names_of_their_own(bars, build, level, ranges, how):
    """Empty or repeated node names change nothing: every pair rescaled as with distinct names, and the
    same function."""
    def run(ir):
        q = Quistal(ir, {}, {})
        q.optimize_level = level
        planted(q, ranges)
        q.run()
    named = build()
    run(named)
    ir = rename_nodes(build(), how)
    before = copy.deepcopy(ir)
    run(ir)
    for k in named.consts:
        np.testing.assert_array_equal(ir.get_const(k), named.get_const(k), err_msg=k)
    producers = [k[:-2] for k in ranges if k != "q_y"]
    assert all(not np.array_equal(named.get_const(p + "_w"), before.get_const(p + "_w")) for p in producers)
    assert_same_function(before, ir)


def test_a_failure_is_raised_by_run(tmp_path, quant_cnn, rng):
    ir = pair_graph(rng, level=1)
    q = Quistal(ir, {}, {})
    q.optimize_level = 3
    with pytest.raises(KeyError):
        q.run()
    param, _ = calibration_set(tmp_path, quant_cnn, 1, seed=0)
    with open(param["inputs_meta"]["dataset"], "w") as f:
        f.write("\n")
    with pytest.raises(ValueError):
        Quistal(quant_cnn, param, {}).run()


@pytest.mark.parametrize("level", [1, 2])
def test_end_to_end_on_quant_cnn(tmp_path, quant_cnn, level):
    param, held = calibration_set(tmp_path, quant_cnn, 4, seed=0)
    tab = Quantizer(quant_cnn, param).run(param["inputs_meta"])
    saved = copy.deepcopy(tab)
    before = copy.deepcopy(quant_cnn)
    q = Quistal(quant_cnn, param, tab)
    q.optimize_level = level
    q.run()
    assert tab == saved and q.quant_tab is tab
    assert_same_function(before, quant_cnn, held)
    assert len(q.act) == 10 and len(q.entropy) == 10


def outlier_cnn(rng, boost=20.0, c=16):
    """x -> Conv a (16 channels, channel 5 boosted) -> Relu -> Conv b -> Relu -> Conv c -> out; b's
    input column 5 compensates, so the float function is that of the plain network.  (With fewer than ten
    channels one outlier never lies three deviations out and stays in the mean it is divided by.)"""
    net = Net(rng, 3, size=8)
    wa = (rng.standard_normal((c, 3, 3, 3)) * 0.4).astype(np.float32)
    ba = (np.abs(rng.standard_normal(c)) * 0.1).astype(np.float32)
    wb = (rng.standard_normal((8, c, 3, 3)) * 0.2).astype(np.float32)
    wa[5] *= boost
    ba[5] *= boost
    wb[:, 5] /= boost
    h = net.op("Relu", [net.conv("x", 3, c, kernel=3, weight=wa, bias=ba, name="a")])
    h = net.op("Relu", [net.conv(h, c, 8, kernel=3, weight=wb, name="b")])
    out = net.op("Identity", [net.conv(h, 8, 4, kernel=3, name="c")], name="out")
    return net.build([out])


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def test_quality_a_boosted_channel(tmp_path):
    ir = outlier_cnn(np.random.default_rng(5))
    param, held = calibration_set(tmp_path, ir, 8, seed=0, held=8, qmethod="tensor")
    want = evaluate(ir, held)["out_y"]
    before = copy.deepcopy(ir)
    cos_before = cosine(simulate(ir, Quantizer(ir, param).run(param["inputs_meta"]), held)["out_y"], want)
    q = Quistal(ir, param, {})
    q.run()
    ranges = q.act["a_y"].max(axis=1)          # measured before the rescaling
    after = Quistal(ir, param, {})
    after.get_layer_range()
    new_ranges = after.act["a_y"].max(axis=1)
    others = np.delete(new_ranges, 5)
    got = evaluate(ir, held)["out_y"]
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())
    cos_after = cosine(simulate(ir, Quantizer(ir, param).run(param["inputs_meta"]), held)["out_y"], want)
    print("channel 5 range %.3g -> %.3g (others up to %.3g); int8 cosine %.6f -> %.6f"
          % (ranges[5], new_ranges[5], others.max(), cos_before, cos_after))
    assert ranges[5] > 10 * np.delete(ranges, 5).max()
    assert new_ranges[5] <= 1.5 * others.max()
    assert cos_after >= cos_before
    assert_same_function(before, ir, held)


def test_randomised_networks_keep_their_function(tmp_path):
    rng = np.random.default_rng(21)
    rescaled = 0
    for trial in range(12):
        ir = random_equalize_net(rng)
        boost_one_channel(ir, rng, 25)                        # one boosted output channel to equalize
        param, _ = calibration_set(tmp_path / str(trial), ir, int(rng.integers(1, 4)), seed=trial)
        feeds = random_feeds(ir, seed=trial)
        before = copy.deepcopy(ir)
        q = Quistal(ir, param, {})
        q.optimize_level = int(rng.integers(1, 3))
        q.iterations = int(rng.integers(1, 3))
        q.run()
        assert_same_function(before, ir, feeds, rtol=1e-4, atol=1e-4)
        rescaled += any(not np.array_equal(ir.get_const(k), before.get_const(k)) for k in ir.consts)
    assert rescaled >= 3
