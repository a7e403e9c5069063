"""The weight equalization end to end: the module, the pass over its pairs, quality."""
import copy

import numpy as np
import pytest

from conftest import assert_same_function, calibration_set, evaluate, graph_state, make_ir, random_feeds, simulate
from equalize_support import (Net, add_of_two_convs, boost_one_channel, chain_of_three_convs, check_top_level,
                              random_equalize_net, rename_nodes, use_bars)
from vexa.api import brenmoor
from vexa.api.brenmoor import Brenmoor
from vexa.api.quantizer import Quantizer

FIELDS = {"ir": None, "param": None, "quant_tab": None, "act": {}, "batch_size": 0, "optimize_level": 1,
          "iterations": 2, "including_bias": False, "including_act": False, "bias_multiplier": 0.5,
          "act_multiplier": 0.5, "value_threshold": 0.5, "entropy": {}, "entropy_w": {}}


def test_module_names_constants_fields_and_methods(quant_cnn):
    check_top_level(brenmoor, Brenmoor)
    param, tab = {"inputs_meta": {}}, {"input": {"dtype": "int8"}}
    before = (graph_state(quant_cnn), copy.deepcopy(param), copy.deepcopy(tab))
    q = Brenmoor(quant_cnn, param, tab)
    assert list(vars(q)) == list(FIELDS)
    assert (q.ir is quant_cnn, q.param is param, q.quant_tab is tab) == (True, True, True)
    for field, value in FIELDS.items():
        if value is not None:
            assert getattr(q, field) == value and type(getattr(q, field)) is type(value), field
    assert (graph_state(quant_cnn), param, tab) == before
    assert Brenmoor(ir=quant_cnn, param=param, quant_tab=tab).quant_tab is tab
    for args in [(quant_cnn, param), (quant_cnn, param, tab, None)]:
        with pytest.raises(TypeError):
            Brenmoor(*args)


@pytest.fixture
def bars(monkeypatch):
    return use_bars(monkeypatch, brenmoor)


# ---- the pass ----------------------------------------------------------------------------------

def column(values):
    """A weight of one 1x1 kernel value per channel: [C, 1, 1, 1] (producer) or reshaped by the caller."""
    return np.asarray(values, np.float32).reshape(-1, 1, 1, 1)


def pair_net(up, down, bias=None, between="Relu"):
    """x -> Conv p (weights `up`, one value per output channel) -> [between] -> Conv c (input channel k
    holds down[k]) -> out."""
    net = Net(np.random.default_rng(0), 1)
    h = net.conv("x", 1, len(up), weight=column(up), bias=False if bias is None else bias, name="p")
    if between:
        h = net.op(between, [h])
    out = net.conv(h, len(up), 1, weight=np.asarray(down, np.float32).reshape(1, -1, 1, 1), bias=False, name="c")
    return net.build([out])


def weights(ir, name):
    return ir.get_const(name + "_w").ravel()


PAIRS = [
    # label, producer, consumer, iterations, producer after, consumer after
    ("the worked pair, one iteration", [4, 1], [1, 4], 1, [2, 2], [2, 2]),
    ("the worked pair, unchanged by the second", [4, 1], [1, 4], 2, [2, 2], [2, 2]),
    ("a clipped channel, one iteration", [400, 1], [1, 1], 1, [40, 1], [10, 1]),
    ("a clipped channel meets in the second", [400, 1], [1, 1], 2, [20, 1], [20, 1]),
    ("below the threshold", [0.2, 4], [0.1, 1], 2, [0.2, 2], [0.1, 2]),
    ("signs kept, magnitudes met", [-4, 1], [1, -4], 1, [-2, 2], [2, -2]),
]


@pytest.mark.parametrize("label, up, down, iterations, up_after, down_after", PAIRS, ids=[p[0] for p in PAIRS])
def test_one_pair(bars, label, up, down, iterations, up_after, down_after):
    ir = pair_net(up, down)
    before = copy.deepcopy(ir)
    q = Brenmoor(ir, {}, {})
    q.iterations = iterations
    assert q.run() is None
    np.testing.assert_allclose(weights(ir, "p"), up_after, rtol=1e-6)
    np.testing.assert_allclose(weights(ir, "c"), down_after, rtol=1e-6)
    assert bars[0].kwargs == {"desc": "I Layerwise Equalization", "total": iterations}
    assert len(bars[0].items) == iterations
    assert_same_function(before, ir)


def test_bias_and_activation_columns_join_the_producer_side(bars):
    ir = pair_net([4, 1], [1, 4], bias=np.array([16, 0], np.float32))
    before = copy.deepcopy(ir)
    q = Brenmoor(ir, {}, {})
    q.iterations, q.including_bias = 1, True
    q.run()
    s = np.array([np.sqrt(1 / 8), 2])                     # up [8, 1]: the bias column, halved, wins channel 0
    np.testing.assert_allclose(weights(ir, "p"), [4 * s[0], 2], rtol=1e-6)
    np.testing.assert_allclose(ir.get_const("p_b"), [16 * s[0], 0], rtol=1e-6)
    assert_same_function(before, ir)

    ir = pair_net([4, 1], [1, 4])
    q = Brenmoor(ir, {}, {})
    calls = []

    def get_layer_range():
        calls.append(1)
        q.act["p_y"] = np.array([[2.0, 1.0], [10.0, 3.0]], np.float32)   # halved: up [4, 5]
    q.get_layer_range = get_layer_range
    q.iterations, q.including_act, q.act_multiplier = 2, True, 0.5
    q.run()
    assert len(calls) == 2                                 # once an iteration, from the weights of the last
    s1 = np.array([0.5, np.sqrt(4 / 5)])
    s2 = np.sqrt(np.array([1 / s1[0], 4 / s1[1]]) / np.array([4 * s1[0], 5]))   # act planted again: up [2, 5]
    np.testing.assert_allclose(weights(ir, "p"), np.array([4, 1]) * s1 * s2, rtol=1e-5)


def test_factors_that_are_not_finite_and_positive_are_one(bars):
    ir = pair_net([0, 4], [0, 1])
    q = Brenmoor(ir, {}, {})
    q.value_threshold, q.iterations = 0, 1              # channel 0: 0 / 0 is NaN
    q.run()
    np.testing.assert_array_equal(weights(ir, "p"), [0, 2])
    np.testing.assert_array_equal(weights(ir, "c"), [0, 2])
    ir = pair_net([4, 1], [1, 4])
    before = graph_state(ir)
    q = Brenmoor(ir, {}, {})
    q.iterations = 1
    q.calculate_scale = lambda **kw: np.array([-2.0, np.inf], np.float32)
    q.run()
    assert graph_state(ir) == before


def recorded(q):
    """Replaces the key-value methods of the instance by recording ones."""
    seen = []
    up, down = q.key_value_from_upstream, q.key_value_from_downstream
    q.key_value_from_upstream = lambda op, **kw: seen.append(("up", op.name)) or up(op, **kw)
    q.key_value_from_downstream = lambda op: seen.append(("down", op.name)) or down(op)
    return seen


def test_a_chain_gives_two_pairs_in_order(bars):
    rng = np.random.default_rng(3)
    net = Net(rng, 3)
    h = net.op("Relu", [net.conv("x", 3, 4, kernel=3, name="c1")])
    h = net.op("Relu", [net.conv(h, 4, 6, kernel=3, name="c2")])
    ir = net.build([net.op("Identity", [net.conv(h, 6, 2, kernel=3, name="c3")], name="out")])
    before = copy.deepcopy(ir)
    q = Brenmoor(ir, {}, {})
    seen = recorded(q)
    q.run()
    assert seen == [("up", "c1"), ("down", "c2"), ("up", "c2"), ("down", "c3")] * 2
    assert_same_function(before, ir)


def test_a_fan_out_and_two_producers(bars):
    net = Net(np.random.default_rng(0), 1)
    r = net.op("Relu", [net.conv("x", 1, 2, weight=column([4, 1]), bias=False, name="p")])
    b = net.conv(r, 2, 1, weight=np.array([1, 1], np.float32).reshape(1, 2, 1, 1), bias=False, name="b")
    c = net.conv(r, 2, 1, weight=np.array([1, 4], np.float32).reshape(1, 2, 1, 1), bias=False, name="c")
    ir = net.build([net.op("Concat", [b, c], {"axis": 1})])
    before = copy.deepcopy(ir)
    q = Brenmoor(ir, {}, {})
    q.iterations = 1
    q.run()                                              # down [1, 4], the larger of the two per channel
    np.testing.assert_allclose([weights(ir, "p"), weights(ir, "b"), weights(ir, "c")], [[2, 2], [2, 0.5], [2, 2]])
    assert_same_function(before, ir)

    net = Net(np.random.default_rng(0), 1)
    s = net.op("Add", [net.conv("x", 1, 2, weight=column([4, 1]), bias=False, name="p"),
                       net.conv("x", 1, 2, weight=column([2, 1]), bias=False, name="q")])
    ir = net.build([net.conv(s, 2, 1, weight=np.array([1, 4], np.float32).reshape(1, 2, 1, 1), bias=False,
                             name="c")])
    before = copy.deepcopy(ir)
    q = Brenmoor(ir, {}, {})
    q.iterations, q.optimize_level = 1, 2
    seen = recorded(q)
    q.run()                                              # up [4, 1], the larger of the two producers
    assert seen == [("up", "p"), ("up", "q"), ("down", "c")]
    np.testing.assert_allclose([weights(ir, "p"), weights(ir, "q"), weights(ir, "c")], [[2, 2], [1, 2], [2, 2]])
    assert_same_function(before, ir)


@pytest.mark.parametrize("how", ["empty", "repeated"])
@pytest.mark.parametrize("build, level, pairs", [(add_of_two_convs, 2, 1), (chain_of_three_convs, 1, 2)],
                         ids=["add", "chain"])
def test_nodes_without_names_of_their_own(bars, build, level, pairs, how):
    """Empty or repeated node names change nothing: the same pairs, the same weights as with distinct names,
    and the same function."""
    def run(ir):
        q = Brenmoor(ir, {}, {})
        q.optimize_level = level
        seen = recorded(q)
        q.run()
        return seen
    named = build()
    run(named)
    ir = rename_nodes(build(), how)
    before = copy.deepcopy(ir)
    seen = run(ir)
    assert [kind for kind, _ in seen].count("down") == pairs * 2, "one consumer side per pair and iteration"
    for k in named.consts:
        np.testing.assert_array_equal(ir.get_const(k), named.get_const(k), err_msg=k)
    assert_same_function(before, ir)


@pytest.mark.parametrize("kind", ["a Sigmoid on the path", "an Add with a BatchNormalization operand",
                                  "no convolution", "iterations 0"])
def test_nothing_to_equalize(bars, kind):
    rng = np.random.default_rng(1)
    calls = []
    if kind == "a Sigmoid on the path":
        ir = pair_net([4, 1], [1, 4], between="Sigmoid")
    elif kind == "an Add with a BatchNormalization operand":
        net = Net(rng, 2)
        for k in ("s", "bb", "m", "v"):
            net.consts[k] = np.ones(2, np.float32)
        bn = net.op("BatchNormalization", [net.conv("x", 2, 2, name="z"), "s", "bb", "m", "v"])
        ir = net.build([net.conv(net.op("Add", [net.conv("x", 2, 2, name="p"), bn]), 2, 2, name="c")])
    elif kind == "no convolution":
        ir = make_ir({"x": [1, 2, 2, 2]}, [("Relu", ["x"], ["y"])], ["y"])
    else:
        ir = pair_net([4, 1], [1, 4])
    before = graph_state(ir)
    q = Brenmoor(ir, {}, {})
    q.optimize_level, q.including_act = 2, True
    q.iterations = 0 if kind == "iterations 0" else 2
    q.get_layer_range = lambda: calls.append(1)
    q.run()
    assert graph_state(ir) == before and len(calls) == q.iterations


def test_a_failure_is_raised_by_run(bars):
    q = Brenmoor(pair_net([4, 1], [1, 4]), {}, {})
    q.including_act = True
    q.get_layer_range = lambda: 0                        # no range for the producer's output
    with pytest.raises(KeyError):
        q.run()
    q = Brenmoor(pair_net([4, 1], [1, 4]), {}, {})
    q.optimize_level = 5
    with pytest.raises(KeyError):
        q.run()


def test_pairs_that_would_change_the_function_are_left_alone(bars):
    """A pair whose producer also feeds a graph output, or whose weight another node reads."""
    rng = np.random.default_rng(2)
    net = Net(rng, 2)
    h = net.op("Relu", [net.conv("x", 2, 3, weight=column([40, 1, 1]).repeat(2, 1), name="p")], name="r")
    shown = net.build(["r_y", net.conv(h, 3, 2, name="c")])
    net = Net(rng, 2)
    h = net.op("Relu", [net.conv("x", 2, 3, weight=column([40, 1, 1]).repeat(2, 1), name="p")])
    out = net.conv(h, 3, 3, name="c")
    net.nodes.append(("Conv", [out, "c_w"], ["out"], {}, "c2"))
    shared = net.build(["out"])
    for ir in (shown, shared):
        before = graph_state(ir)
        Brenmoor(ir, {}, {}).run()
        assert graph_state(ir) == before


@pytest.mark.parametrize("flags", [{}, {"including_bias": True, "including_act": True}])
def test_end_to_end_on_quant_cnn(tmp_path, quant_cnn, flags):
    param, held = calibration_set(tmp_path, quant_cnn, 3, seed=0)
    tab = Quantizer(quant_cnn, param).run(param["inputs_meta"])
    saved = copy.deepcopy(tab)
    before = copy.deepcopy(quant_cnn)
    q = Brenmoor(quant_cnn, param, tab)
    for k, v in flags.items():
        setattr(q, k, v)
    q.run()
    assert tab == saved and q.quant_tab is tab
    assert_same_function(before, quant_cnn, held)
    assert bool(q.act) == bool(flags)


def spread_cnn(rng, c=16, spread=100.0):
    """x -> Conv a (c channels, channel k's weights and bias times f_k, f spread `spread` times) -> Relu ->
    Conv b (input column k divided by f_k) -> Relu -> GlobalAveragePool -> Flatten -> out: one pair."""
    f = np.geomspace(1 / np.sqrt(spread), np.sqrt(spread), c).astype(np.float32)
    rng.shuffle(f)
    wa = (rng.standard_normal((c, 3, 3, 3)) * 0.3).astype(np.float32) * f[:, None, None, None]
    ba = (rng.standard_normal(c) * 0.1).astype(np.float32) * f
    wb = (rng.standard_normal((8, c, 3, 3)) * 0.3).astype(np.float32) / f[None, :, None, None]
    net = Net(rng, 3, size=8)
    h = net.op("Relu", [net.conv("x", 3, c, kernel=3, weight=wa, bias=ba, name="a")])
    h = net.op("GlobalAveragePool", [net.op("Relu", [net.conv(h, c, 8, kernel=3, weight=wb, name="b")])])
    return net.build([net.op("Flatten", [h], name="out")])


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def test_quality_spread_weights(tmp_path):
    ir = spread_cnn(np.random.default_rng(7))
    param, held = calibration_set(tmp_path, ir, 8, seed=0, held=8, qmethod="tensor")
    want = evaluate(ir, held)["out_y"]
    before = copy.deepcopy(ir)
    cos_before = cosine(simulate(ir, Quantizer(ir, param).run(param["inputs_meta"]), held)["out_y"], want)
    Brenmoor(ir, param, {}).run()
    np.testing.assert_allclose(evaluate(ir, held)["out_y"], want, rtol=1e-4, atol=1e-4 * np.abs(want).max())
    u = np.abs(ir.get_const("a_w")).reshape(16, -1).max(axis=1)
    d = np.abs(ir.get_const("b_w")).transpose(1, 0, 2, 3).reshape(16, -1).max(axis=1)
    u0 = np.abs(before.get_const("a_w")).reshape(16, -1).max(axis=1)
    np.testing.assert_allclose(u, d, rtol=1e-4)         # every channel's two sides have met
    cos_after = cosine(simulate(ir, Quantizer(ir, param).run(param["inputs_meta"]), held)["out_y"], want)
    print("producer key values spread %.1f -> %.1f; per-tensor int8 cosine %.6f -> %.6f"
          % (u0.max() / u0.min(), u.max() / u.min(), cos_before, cos_after))
    assert u.max() / u.min() < u0.max() / u0.min() / 5
    assert cos_after >= cos_before
    assert_same_function(before, ir, held)


def float32_atol(ir, feeds):
    """The absolute tolerance between two float32 evaluations of one function whose sums run in different
    orders (the BLAS's blocking sets the order, and rescaled weights round differently): a float32 sum of K
    products is off by at most K * u * the sum of their magnitudes (u = 2**-24), each side once.  K is the
    graph's longest convolution reduction (input channels per group times kernel size), the magnitudes
    are taken at the scale of the outputs; an element much smaller than that scale, left by cancellation,
    carries the error of its terms."""
    k = 1
    for n in ir.node:
        if n.op_type in ("Conv", "ConvTranspose"):
            w = ir.get_const(n.input[1])
            out = w.shape[0] if n.op_type == "Conv" else w.shape[1] * (ir.get_attr(n, "group") or 1)
            k = max(k, w.size // out)
    scale = max(float(np.abs(v).max()) for v in evaluate(ir, feeds).values())
    return 1e-4 + 2 * k * 2.0 ** -24 * scale


def test_randomised_networks_keep_their_function(tmp_path):
    rng = np.random.default_rng(33)
    changed = 0
    for trial in range(12):
        ir = random_equalize_net(rng)
        boost_one_channel(ir, rng, 30)                     # one output channel with outsized weights
        feeds = random_feeds(ir, seed=trial)
        before = copy.deepcopy(ir)
        q = Brenmoor(ir, None, {})
        q.optimize_level = int(rng.integers(1, 3))
        q.iterations = int(rng.integers(1, 4))
        q.including_bias = bool(rng.random() < 0.5)
        if rng.random() < 0.4:
            q.param, _ = calibration_set(tmp_path / str(trial), ir, int(rng.integers(1, 3)), seed=trial)
            q.including_act = True
        q.run()
        assert_same_function(before, ir, feeds, rtol=1e-4, atol=float32_atol(before, feeds))
        changed += any(not np.array_equal(ir.get_const(k), before.get_const(k)) for k in ir.consts)
    assert changed >= 4
