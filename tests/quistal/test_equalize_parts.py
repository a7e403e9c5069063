"""The equalizations' shared methods as the activation equalization binds them: rescaling, key values and
their reduction, the pair search, the concentration score and the scale."""
import numpy as np
import pytest

from conftest import graph_state, make_ir
from equalize_support import Net, expected, grouped_row, rename_nodes, single
from vexa.api import quistal
from vexa.api.quistal import Quistal


# ---- rescaling ---------------------------------------------------------------------------------

RESCALE_CASES = [
    ("Conv", "up", (4, 3, 2, 2), None, 4),
    ("Conv", "up", (4, 3, 3), 2, 4),
    ("Conv", "down", (4, 3, 2, 2), 1, 3),
    ("Conv", "down", (4, 3, 1, 1), 2, 6),
    ("Conv", "down", (6, 1, 2, 2, 2), 3, 3),
    ("ConvTranspose", "up", (4, 3, 1, 1), 2, 6),
    ("ConvTranspose", "up", (3, 2, 2, 2), None, 2),
    ("ConvTranspose", "down", (4, 6, 2), 2, 4),
]


@pytest.mark.parametrize("op_type, side, shape, group, n", RESCALE_CASES,
                         ids=["%s-%s-%s-g%s" % c[:4] for c in RESCALE_CASES])
@pytest.mark.parametrize("with_bias", [False, True])
def test_rescaling_in_plain_channel_order(op_type, side, shape, group, n, with_bias):
    s = np.linspace(0.5, 4.0, n).astype(np.float32)
    bias = np.arange(1, n + 1, dtype=np.float32) if with_bias and side == "up" else (
        np.ones(shape[0] if op_type == "Conv" else shape[1] * (group or 1), np.float32) if with_bias else None)
    ir, node = single(op_type, shape, group, bias)
    stored_w = ir.get_const("w")
    before_w, before_b = stored_w.copy(), None if bias is None else ir.get_const("b").copy()
    q = Quistal(ir, {}, {})
    getattr(q, "scale_to_upstream" if side == "up" else "scale_to_downstream")(node, s)
    np.testing.assert_allclose(ir.get_const("w"), expected(before_w, s, op_type, side, group or 1, side == "up"),
                               rtol=1e-6)
    assert ir.get_const("w").shape == shape and ir.get_const("w").dtype == np.float32
    np.testing.assert_array_equal(stored_w, before_w), "the array get_const gave is not changed in place"
    if bias is not None:
        want_b = before_b / s if side == "up" else before_b
        np.testing.assert_allclose(ir.get_const("b"), want_b, rtol=1e-6)


def test_factors_of_one_keep_the_weights():
    ir, node = single("Conv", (4, 2, 3, 3), None, np.ones(4))
    q = Quistal(ir, {}, {})
    w = ir.get_const("w").copy()
    q.scale_to_upstream(node, np.ones(4, np.float32))
    q.scale_to_downstream(node, np.ones(2, np.float32))
    np.testing.assert_array_equal(ir.get_const("w"), w)


@pytest.mark.parametrize("op_type", ["Relu", "Gemm", "MatMul", "Trazzek"])
def test_rescaling_refuses_other_types(op_type):
    ir, node = single("Conv", (2, 2, 1, 1), None, np.ones(2))
    node.op_type, node.name = op_type, "r1"
    before = graph_state(ir)
    q = Quistal(ir, {}, {})
    for method in (q.scale_to_upstream, q.scale_to_downstream, q.key_value_from_upstream):
        args = (node, np.ones(2)) if method != q.key_value_from_upstream else (node,)
        with pytest.raises(TypeError) as err:
            method(*args)
        assert str(err.value) == "Unsupported Op type r1(%s) for Equalization Optimization." % op_type
    assert graph_state(ir) == before


# ---- key values --------------------------------------------------------------------------------

KV_CASES = [
    ("grouped Conv consumer", "Conv", "down", (4, 2, 3, 3), 2, (4, 18), "grouped"),
    ("depthwise Conv consumer", "Conv", "down", (8, 1, 3, 3), 8, (8, 9), "grouped"),
    ("Conv consumer", "Conv", "down", (16, 8, 3, 3), 1, (8, 144), "grouped"),
    ("Conv consumer without group", "Conv", "down", (4, 2, 1, 1), None, (2, 4), "grouped"),
    ("ConvTranspose consumer", "ConvTranspose", "down", (4, 6, 2, 2), 2, (4, 24), "rows"),
    ("ConvTranspose producer", "ConvTranspose", "up", (4, 3, 2, 2), 1, (3, 16), "grouped"),
    ("grouped ConvTranspose producer", "ConvTranspose", "up", (4, 6, 3, 3), 2, (12, 18), "grouped"),
    ("grouped Conv producer", "Conv", "up", (8, 3, 3, 3), 2, (8, 27), "rows"),
]


@pytest.mark.parametrize("label, op_type, side, shape, group, want_shape, layout", KV_CASES,
                         ids=[c[0] for c in KV_CASES])
def test_key_value_rows(label, op_type, side, shape, group, want_shape, layout):
    ir, node = single(op_type, shape, group)
    q = Quistal(ir, {}, {})
    kv = q.key_value_from_upstream(node) if side == "up" else q.key_value_from_downstream(node)
    assert kv.shape == want_shape
    w = ir.get_const("w")
    for r in range(want_shape[0]):
        want = grouped_row(w, r, group or 1) if layout == "grouped" else w[r].ravel()
        np.testing.assert_array_equal(kv[r], want)


def test_grouped_rows_are_channel_within_group_first():
    ir, node = single("Conv", (4, 2, 1, 1), 2)
    rows = Quistal(ir, {}, {}).key_value_from_downstream(node)
    w = ir.get_const("w")[:, :, 0, 0]           # [o, i]: input channel (o // 2) * 2 + i
    reads = [w[:2, 0], w[2:, 0], w[:2, 1], w[2:, 1]]   # input channels 0, 2, 1, 3
    np.testing.assert_array_equal(rows, np.stack(reads))
    ir, node = single("ConvTranspose", (4, 6, 3, 3), 2)
    rows = Quistal(ir, {}, {}).key_value_from_upstream(node)
    w = ir.get_const("w")
    np.testing.assert_array_equal(rows[1], w[2:4, 0].ravel())   # row 1: output channel 6 (group 1, channel 0)


@pytest.mark.parametrize("flags, act, columns", [
    ({}, None, 27),
    ({"including_bias": True}, None, 28),
    ({"including_act": True}, "none entry", 27),
    ({"including_act": True}, (8, 2), 29),
    ({"including_bias": 1, "including_act": "yes", "bias_multiplier": 2, "act_multiplier": 0.25}, (8, 2), 30),
])
def test_producer_columns(flags, act, columns):
    bias = np.arange(8, dtype=np.float32)
    ir, node = single("Conv", (8, 3, 3, 3), None, bias)
    q = Quistal(ir, {}, {})
    if act == "none entry":
        q.act["y"] = None
    elif act is not None:
        q.act["y"] = np.arange(16, dtype=np.float32).reshape(act)
    kv = q.key_value_from_upstream(node, **flags)
    assert kv.shape == (8, columns)
    np.testing.assert_array_equal(kv[:, :27], ir.get_const("w").reshape(8, 27))
    if flags.get("including_bias"):
        np.testing.assert_allclose(kv[:, 27], bias * flags.get("bias_multiplier", 0.5))
    if columns >= 29:
        np.testing.assert_allclose(kv[:, -2:], q.act["y"] * flags.get("act_multiplier", 0.5))
    ir2, node2 = single("Conv", (8, 3, 3, 3))
    assert Quistal(ir2, {}, {}).key_value_from_upstream(node2, including_bias=True).shape == (8, 27)


def test_key_value_errors_and_other_types():
    for op_type, side, shape in [("Conv", "down", (4, 4)), ("Conv", "down", (1, 1, 1, 1, 1, 1)),
                                 ("ConvTranspose", "up", (4, 4))]:
        ir, node = single(op_type, shape)
        q = Quistal(ir, {}, {})
        with pytest.raises(ValueError, match=r"^Unexpected dimension of weight of n\.$"):
            q.key_value_from_upstream(node) if side == "up" else q.key_value_from_downstream(node)
    ir, node = single("Conv", (4, 4))
    node.op_type = "Gemm"
    assert Quistal(ir, {}, {}).key_value_from_downstream(node) is ir.get_const("w")
    ir, node = single("Conv", (2, 3, 1, 1))
    with pytest.raises(KeyError):
        Quistal(ir, {}, {}).key_value_from_upstream(node, including_act=True)


def test_reduce_by_axis():
    q = Quistal(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    a, b = np.array([[1, -5, 2, 0], [0, 1, 1, 1], [-2, 2, 0, 0]], float), np.array([[0, 1], [7, 0], [0, -9]], float)
    np.testing.assert_array_equal(q.reduce_by_axis([a, b], quistal.ABSOLUTE_MAX), [5, 7, 9])
    row = [np.array([[1.0, -3.0]])]
    got = [q.reduce_by_axis(row, m)[0] for m in (quistal.ABSOLUTE_MEAN, quistal.SQUARE_MAX, quistal.SQUARE_MEAN)]
    assert got == [2.0, 9.0, 5.0]
    np.testing.assert_array_equal(q.reduce_by_axis([a[:2, :3], np.array([[4, 0, -6]])], quistal.ABSOLUTE_MAX, 0),
                                  [4, 5, 6])
    np.testing.assert_array_equal(q.reduce_by_axis([a], quistal.ABSOLUTE_MAX, axis=1.0), [5, 1, 2])
    with pytest.raises(TypeError):
        q.reduce_by_axis([a], quistal.ABSOLUTE_MAX, "1")
    for method, text in [(1, "1"), ((1,), "(1,)"), ((5,), "(5,)")]:
        with pytest.raises(NotImplementedError) as err:
            q.reduce_by_axis([a], method)
        assert str(err.value) == "Equalization method %s is not support." % text
    with pytest.raises(ValueError):
        q.reduce_by_axis([a, np.ones((4, 2))], (7,))
    # float32 key-value matrices, the pass's case: a NaN, a transposed view, a tuple, a matrix of no columns
    f = np.random.default_rng(0).standard_normal((6, 40)).astype(np.float32)
    f[4, 33] = np.nan
    g = np.random.default_rng(1).standard_normal((3, 6)).astype(np.float32).T
    for params in ([f, g], (g, f, np.zeros((6, 0), np.float32)), [f[:, ::3]]):
        want = np.abs(np.concatenate(params, axis=1)).max(axis=1)
        got = q.reduce_by_axis(params, quistal.ABSOLUTE_MAX, axis=-1)
        assert got.dtype == np.float32 and got.shape == (6,)
        np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError):
        q.reduce_by_axis([f, g[:5]], quistal.ABSOLUTE_MAX)


# ---- the pair search ---------------------------------------------------------------------------

def search(net, outputs, start, level=1):
    ir = net.build(outputs)
    q = Quistal(ir, {}, {})
    q.optimize_level = level
    node = next(n for n in ir.node if n.name == start)
    down = q.find_down_node(node)
    up = q.find_up_node(down[0]) if down[0] else None
    return ir, q, down, up


def names(found):
    return None if found is None or found[0] is None else list(found[1])


def graph(kind, rng):
    """The search cases: (net, outputs, start, level, consumers, producers)."""
    net = Net(rng, 2)
    if kind == "no consumers":
        net.conv("x", 2, 2, name="a")
        return net, [net.op("Relu", ["x"])], "a", 1, [], None
    if kind == "relu to two":
        r = net.op("Relu", [net.conv("x", 2, 2, name="a")])
        out = net.op("Add", [net.conv(r, 2, 2, name="b"), net.conv(r, 2, 2, name="c")])
        return net, [out], "a", 1, ["b", "c"], ["a"]
    if kind == "relu and concat":
        h = net.conv("x", 2, 2, name="a")
        out = net.op("Concat", [net.conv(net.op("Relu", [h]), 2, 2, name="b"), h], {"axis": 1})
        return net, [out], "a", 1, None, None
    if kind == "diamond":
        r = net.op("Relu", [net.conv("x", 2, 2, name="a")])
        pool = {"kernel_shape": [1, 1]}
        s = net.op("Add", [net.op("MaxPool", [r], pool), net.op("AveragePool", [r], pool)])
        return net, [net.conv(s, 2, 2, name="y")], "a", 2, ["y"], ["a"]
    if kind == "batch norm":
        h = net.conv("x", 2, 2, name="a")
        for k in ("s", "bb", "m", "v"):
            net.consts[k] = np.ones(2, np.float32)
        bn = net.op("BatchNormalization", [h, "s", "bb", "m", "v"])
        return net, [net.conv(bn, 2, 2, name="y")], "a", 1, None, None
    if kind.startswith("add"):
        level = 1 if "level 1" in kind else 2
        if "concat" in kind:
            other = net.op("Concat", [net.conv("x", 2, 1, name="q1"), net.conv("x", 2, 1, name="q2")], {"axis": 1})
        elif "constant" in kind:
            net.consts["k"] = np.ones((1, 2, 1, 1), np.float32)
            other = "k"
        elif "input" in kind:
            other = net.op("Relu", ["x"])
        else:
            other = net.conv("x", 2, 2, name="z")
        s = net.op("Add", [net.conv("x", 2, 2, name="a"), other])
        out = net.conv(s, 2, 2, name="y")
        if level == 1 or "conv" not in kind:
            return net, [out], "a", level, None if level == 1 else ["y"], None
        return net, [out], "a", 2, ["y"], ["a", "z"]
    if kind == "prelu slope":
        net.consts["slope"] = np.full((2, 1, 1), 0.1, np.float32)
        p = net.op("PRelu", [net.conv("x", 2, 2, name="a"), "slope"])
        return net, [net.conv(p, 2, 2, name="y")], "a", 1, ["y"], ["a"]
    if kind == "direct":
        return net, [net.conv(net.conv("x", 2, 2, name="a"), 2, 2, name="y")], "a", 1, ["y"], ["a"]
    if kind == "conv transpose":
        r = net.op("LeakyRelu", [net.conv("x", 2, 2, name="a", transposed=True)], {"alpha": 0.1})
        return net, [net.conv(r, 2, 2, name="y", transposed=True)], "a", 1, ["y"], ["a"]
    if kind == "start output is a graph output":
        h = net.conv("x", 2, 2, name="a")
        return net, [h, net.conv(h, 2, 2, name="y")], "a", 1, None, None
    if kind == "chain output is a graph output":
        r = net.op("Relu", [net.conv("x", 2, 2, name="a")])
        return net, [r, net.conv(r, 2, 2, name="y")], "a", 1, None, None
    raise KeyError(kind)


SEARCH_CASES = ["no consumers", "relu to two", "relu and concat", "diamond", "batch norm", "add at level 1",
                "add at level 2 conv", "add at level 2 concat", "add at level 2 constant", "add at level 2 input",
                "prelu slope", "direct", "conv transpose", "start output is a graph output",
                "chain output is a graph output"]


@pytest.mark.parametrize("kind", SEARCH_CASES)
def test_pair_search(kind):
    net, outputs, start, level, consumers, producers = graph(kind, np.random.default_rng(0))
    ir, q, down, up = search(net, outputs, start, level)
    assert names(down) == consumers
    if consumers:
        assert names(up) == producers
        assert [n.name for n in down[0]] == consumers and all(n in ir.node for n in down[0])


@pytest.mark.parametrize("how", ["empty", "repeated"])
@pytest.mark.parametrize("kind", ["relu to two", "diamond", "add at level 2 conv"])
def test_pair_search_knows_nodes_without_their_names(kind, how):
    """With empty or repeated names each convolution is still found once, and distinct ones stay distinct."""
    net, outputs, start, level, consumers, producers = graph(kind, np.random.default_rng(0))
    ir = net.build(outputs)
    index = {n.name: k for k, n in enumerate(ir.node)}
    node = ir.node[index[start]]
    rename_nodes(ir, how)
    q = Quistal(ir, {}, {})
    q.optimize_level = level
    down = q.find_down_node(node)
    up = q.find_up_node(down[0])

    def positions(ops):
        return [next(k for k, n in enumerate(ir.node) if n is op) for op in ops]
    assert positions(down[0]) == [index[c] for c in consumers]
    assert positions(up[0]) == [index[p] for p in producers]
    assert down[1] == [n.name for n in down[0]] and up[1] == [n.name for n in up[0]]


def test_find_up_node_of_nothing_and_a_bad_level():
    net, outputs, start, *_ = graph("relu to two", np.random.default_rng(0))
    ir = net.build(outputs)
    q = Quistal(ir, {}, {})
    assert q.find_up_node([]) == ([], [])
    q.optimize_level = 3
    with pytest.raises(KeyError):
        q.find_down_node(ir.node[0])


# ---- concentration score and scale -------------------------------------------------------------

def gini(values):
    x = np.sort(np.abs(np.ravel(values)).astype(np.float64))
    x = x[x >= 1e-4]
    n, total = x.size, x.sum()
    return 0.0 if n * total == 0 else float(np.sum((2 * np.arange(1, n + 1) - n - 1) * x) / (n * total))


@pytest.mark.parametrize("values, want", [
    ([1, 2, 3, 4], 0.25), ([-4, 3, -2, 1], 0.25), ([1, 1, 1, 97], 0.72), ([0, 0, 5], 0.0), ([2, 2, 2], 0.0),
    ([7], 0.0), ([], 0.0), ([5e-5, 1e-5], 0.0), ([1, 3], 0.25), ([3, 0.00005, 1], 0.25),
    ([1e-4, 3e-4], (3e-4 - 1e-4) / (2 * 4e-4)), ([9.9e-5, 3e-4], 0.0),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_cal_entropy(values, want, dtype):
    q = Quistal(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    got = q.cal_entropy(np.asarray(values, dtype))
    assert isinstance(got, float) and got == pytest.approx(want, rel=1e-6, abs=1e-12)


def test_cal_entropy_of_lists_large_arrays_and_nan(rng):
    q = Quistal(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    a, b = rng.standard_normal((2, 3)), rng.standard_normal((1, 3))
    assert q.cal_entropy([a, b]) == q.cal_entropy(np.concatenate([a, b]))
    for dtype in (np.float32, np.float64):
        big = (rng.standard_normal((5, 8, 40, 40)) * rng.random((1, 8, 1, 1)) * 3).astype(dtype)
        big.reshape(-1)[::97] = 0
        assert q.cal_entropy(list(big)) == pytest.approx(gini(big), rel=1e-9)
    # Large float32 inputs are bucketed and shared out over threads: many equal values (one large bucket),
    # magnitudes straddling the threshold, a transposed view, a NaN far from the front.
    mixed = np.concatenate([rng.standard_normal(600000), np.full(300000, 0.75), rng.random(200000) * 2e-4,
                            rng.standard_normal(400000) * 1e4]).astype(np.float32)
    rng.shuffle(mixed)
    assert q.cal_entropy(mixed) == pytest.approx(gini(mixed), rel=1e-9)
    view = mixed.reshape(1000, 1500).T
    assert q.cal_entropy([view[:700], view[700:]]) == pytest.approx(gini(mixed), rel=1e-9)
    mixed[-3] = np.nan
    assert np.isnan(q.cal_entropy(mixed))
    assert np.isnan(q.cal_entropy(np.array([1.0, np.nan, 2.0], np.float32)))
    with pytest.raises(ValueError):
        q.cal_entropy([])


def test_calculate_scale_of_the_activation_equalization():
    q = Quistal(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})
    u, d = np.array([4, 1, 0], np.float32), np.array([1, 4, 0], np.float32)
    got = q.calculate_scale(u, d, 0.5)
    assert got.dtype == np.float32 and got.shape == (3,) and np.all(got == 0.5)
    assert q.calculate_scale(upstream_key_values=u, downstream_key_values=d, value_threshold=0.5,
                             scale_clip_value=3).shape == (3,)
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        q.calculate_scale(u, d, 0.5, 0)
    with pytest.raises(TypeError):
        q.calculate_scale(u, d, 0.5, "ten")
