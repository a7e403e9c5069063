"""The weight equalization's methods as Brenmoor binds them: the rescaling in its direction, the key values,
the consumer search, the concentration score and the equalization scale."""
import numpy as np
import pytest

from conftest import graph_state, make_ir
from equalize_support import Net, expected, grouped_row, single
from vexa.api import brenmoor, quistal
from vexa.api.brenmoor import Brenmoor


def plain():
    return Brenmoor(make_ir({"x": [1]}, [("Relu", ["x"], ["y"])], ["y"]), {}, {})


# ---- rescaling: producers multiplied, consumers divided ----------------------------------------

RESCALE_CASES = [
    ("Conv", "up", (2, 1, 1, 1), None, 2),
    ("Conv", "up", (4, 3, 3), None, 4),             # one-dimensional kernel
    ("Conv", "up", (4, 1, 2, 2, 2), 2, 4),          # three-dimensional kernel, grouped: still axis 0
    ("ConvTranspose", "up", (4, 3, 1, 1), 2, 6),
    ("ConvTranspose", "up", (3, 4, 2, 2), None, 4),
    ("Conv", "down", (4, 3, 2, 2), None, 3),
    ("Conv", "down", (4, 3, 3, 3), 2, 6),
    ("ConvTranspose", "down", (4, 6, 2, 2), 2, 4),
]


@pytest.mark.parametrize("op_type, side, shape, group, n", RESCALE_CASES,
                         ids=["%s-%s-%s-g%s" % c[:4] for c in RESCALE_CASES])
@pytest.mark.parametrize("with_bias", [False, True])
def test_rescaling_in_the_weight_direction(op_type, side, shape, group, n, with_bias):
    s = np.linspace(0.5, 4.0, n).astype(np.float32)
    c_out = shape[0] if op_type == "Conv" else shape[1] * (group or 1)
    bias = np.arange(1, c_out + 1, dtype=np.float32) if with_bias else None
    ir, node = single(op_type, shape, group, bias)
    stored = ir.get_const("w")
    w0 = stored.copy()
    q = Brenmoor(ir, {}, {})
    assert getattr(q, "scale_to_upstream" if side == "up" else "scale_to_downstream")(node, s) is None
    np.testing.assert_allclose(ir.get_const("w"), expected(w0, s, op_type, side, group or 1, side == "down"),
                               rtol=1e-6)
    assert ir.get_const("w").shape == shape and ir.get_const("w").dtype == np.float32
    np.testing.assert_array_equal(stored, w0)  # the array get_const gave is not changed in place
    if bias is not None:
        np.testing.assert_allclose(ir.get_const("b"), bias * s if side == "up" else bias, rtol=1e-6)


def test_rescaling_worked_values_and_refusals():
    ir, node = single("Conv", (2, 1, 1, 1), None, [1, 1])
    ir.set_const("w", np.array([1, 2], np.float32).reshape(2, 1, 1, 1))
    q = Brenmoor(ir, {}, {})
    q.scale_to_upstream(node, np.array([0.5, 4], np.float32))
    np.testing.assert_array_equal(ir.get_const("w").ravel(), [0.5, 8])
    np.testing.assert_array_equal(ir.get_const("b"), [0.5, 4])
    w = ir.get_const("w").copy()
    q.scale_to_downstream(node, np.ones(1, np.float32))
    np.testing.assert_array_equal(ir.get_const("w"), w)
    for op_type in ("Relu", "Add", "Gemm", "MatMul", "Trazzek"):
        node.op_type, node.name = op_type, "r1"
        before = graph_state(ir)
        fetched = []
        real = ir.get_const
        ir.get_const = lambda name: fetched.append(name) or real(name)
        for method in (q.scale_to_upstream, q.scale_to_downstream):
            with pytest.raises(TypeError) as err:
                method(node, np.ones(2))
            assert str(err.value) == "Unsupported Op type r1(%s) for Equalization Optimization." % op_type
        del ir.get_const
        assert fetched == [] and graph_state(ir) == before


# ---- key values ----------------------------------------------------------------------------

KV_CASES = [
    ("Conv producer", "Conv", "up", (8, 3, 3, 3), None, (8, 27), "rows"),
    ("grouped ConvTranspose producer", "ConvTranspose", "up", (4, 6, 3, 3), 2, (12, 18), "grouped"),
    ("grouped Conv consumer", "Conv", "down", (4, 2, 1, 1), 2, (4, 2), "grouped"),
    ("depthwise Conv consumer", "Conv", "down", (16, 1, 3, 3), 16, (16, 9), "grouped"),
    ("Conv consumer", "Conv", "down", (32, 16, 3, 3), None, (16, 288), "grouped"),
    ("ConvTranspose consumer", "ConvTranspose", "down", (16, 8, 2, 2), 4, (16, 32), "rows"),
]


@pytest.mark.parametrize("label, op_type, side, shape, group, want_shape, layout", KV_CASES,
                         ids=[c[0] for c in KV_CASES])
def test_key_value_rows(label, op_type, side, shape, group, want_shape, layout):
    ir, node = single(op_type, shape, group)
    q = Brenmoor(ir, {}, {})
    kv = q.key_value_from_upstream(node) if side == "up" else q.key_value_from_downstream(node)
    assert kv.shape == want_shape
    w = ir.get_const("w")
    want = np.stack([grouped_row(w, r, group or 1) if layout == "grouped" else w[r].ravel()
                     for r in range(want_shape[0])])
    np.testing.assert_array_equal(kv, want)
    if label == "grouped ConvTranspose producer":
        np.testing.assert_array_equal(kv[1], w[2:4, 0].ravel())  # row 1: output channel 6
    if label == "grouped Conv consumer":                         # rows: input channels 0, 2, 1, 3
        np.testing.assert_array_equal(kv, w[:, :, 0, 0].reshape(2, 2, 2).transpose(2, 0, 1).reshape(4, 2))
    np.testing.assert_array_equal(q.reduce_by_axis([kv], method=brenmoor.ABSOLUTE_MAX), np.abs(want).max(axis=1))


@pytest.mark.parametrize("flags, act, columns", [
    ({"including_bias": True}, None, 28),
    ({"including_act": True}, (8, 2), 29),
    ({"including_bias": True, "including_act": True}, (8, 2), 30),
    ({"including_bias": True, "including_act": True}, "none entry", 28),
])
def test_producer_columns(flags, act, columns):
    bias = np.arange(8, dtype=np.float32) - 3
    ir, node = single("Conv", (8, 3, 3, 3), None, bias)
    q = Brenmoor(ir, {}, {})
    q.act["y"] = None if act == "none entry" else np.arange(16, dtype=np.float32).reshape(act)
    kv = q.key_value_from_upstream(node, **flags)
    assert kv.shape == (8, columns)
    parts = [ir.get_const("w").reshape(8, 27)]
    if flags.get("including_bias"):
        parts.append(0.5 * bias[:, None])
    if act not in (None, "none entry"):
        parts.append(0.5 * q.act["y"])
    np.testing.assert_array_equal(kv, np.concatenate(parts, axis=1))
    ir2, node2 = single("Conv", (8, 3, 3, 3))
    assert Brenmoor(ir2, {}, {}).key_value_from_upstream(node2, including_bias=True).shape == (8, 27)


def test_key_value_errors():
    for op_type, side, shape in [("Conv", "down", (4, 4)), ("Conv", "down", (1, 1, 1, 1, 1, 1)),
                                 ("ConvTranspose", "up", (4, 4))]:
        ir, node = single(op_type, shape)
        with pytest.raises(ValueError, match=r"^Unexpected dimension of weight of n\.$"):
            q = Brenmoor(ir, {}, {})
            q.key_value_from_upstream(node) if side == "up" else q.key_value_from_downstream(node)
    ir, node = single("Conv", (2, 2, 1, 1))
    node.op_type = "Relu"
    fetched = []
    real = ir.get_const
    ir.get_const = lambda name: fetched.append(name) or real(name)
    with pytest.raises(TypeError, match=r"^Unsupported Op type n\(Relu\) for Equalization Optimization\.$"):
        Brenmoor(ir, {}, {}).key_value_from_upstream(node)
    assert fetched == []


def test_reduce_by_axis_knows_only_its_own_selectors():
    q = plain()
    a, b = np.array([[1, -5, 2], [0, 1, 1], [-2, 2, 0], [3, 0, 0]], float), np.array([[0, 1], [7, 0], [0, -9], [1, 1]])
    joined = np.concatenate([a, b], axis=1)
    np.testing.assert_array_equal(q.reduce_by_axis([a, b], brenmoor.ABSOLUTE_MEAN), np.abs(joined).mean(axis=1))
    np.testing.assert_array_equal(q.reduce_by_axis([a, b], method=brenmoor.SQUARE_MAX), (joined ** 2).max(axis=1))
    for method, text in [(1, "1"), (quistal.ABSOLUTE_MAX, "(1,)")]:
        with pytest.raises(NotImplementedError) as err:
            q.reduce_by_axis([a], method)
        assert str(err.value) == "Equalization method %s is not support." % text


# ---- consumer search -----------------------------------------------------------------------

def search_graph(kind):
    """(graph, start node, level, consumer names or None)."""
    net = Net(np.random.default_rng(0), 2)
    if kind == "no consumers":
        net.conv("x", 2, 2, name="a")
        return net.build([net.op("Relu", ["x"])]), "a", 1, []
    if kind == "direct":
        return net.build([net.conv(net.conv("x", 2, 2, name="a"), 2, 2, name="b")]), "a", 1, ["b"]
    if kind == "relu to two":
        r = net.op("Relu", [net.conv("x", 2, 2, name="a")])
        return net.build([net.op("Add", [net.conv(r, 2, 2, name="b"), net.conv(r, 2, 2, name="c")])]), "a", 1, \
            ["b", "c"]
    if kind == "relu, maxpool, conv transpose":
        r = net.op("MaxPool", [net.op("Relu", [net.conv("x", 2, 2, name="a")])], {"kernel_shape": [1, 1]})
        return net.build([net.conv(r, 2, 2, name="t", transposed=True)]), "a", 1, ["t"]
    if kind == "relu that is a graph output":
        net.op("Relu", [net.conv("x", 2, 2, name="a")], name="r")
        return net.build(["r_y"]), "a", 1, None
    if kind.startswith("add at level"):
        out = net.conv(net.op("Add", [net.conv("x", 2, 2, name="a"), net.conv("x", 2, 2, name="z")]), 2, 2, name="b")
        return net.build([out]), "a", int(kind[-1]), None if kind.endswith("1") else ["b"]
    if kind == "relu to a conv and a concat":
        r = net.op("Relu", [net.conv("x", 2, 2, name="a")])
        return net.build([net.op("Concat", [net.conv(r, 2, 2, name="b"), r], {"axis": 1})]), "a", 1, None
    if kind == "relu and add joined":
        h = net.conv("x", 2, 2, name="a")
        out = net.conv(net.op("Add", [net.op("Relu", [h]), h]), 2, 2, name="b")
        return net.build([out]), "a", 2, ["b"]
    if kind == "a second output is not followed":
        h = net.conv("x", 2, 2, name="a")
        net.nodes[-1] = ("Conv", net.nodes[-1][1], [h, "extra"], net.nodes[-1][3], "a")
        out = net.op("Concat", [net.conv(h, 2, 2, name="b"), net.op("Sigmoid", ["extra"])], {"axis": 1})
        return net.build([out]), "a", 1, ["b"]
    raise KeyError(kind)


SEARCH = ["no consumers", "direct", "relu to two", "relu, maxpool, conv transpose", "relu that is a graph output",
          "add at level 1", "add at level 2", "relu to a conv and a concat", "relu and add joined",
          "a second output is not followed"]


@pytest.mark.parametrize("kind", SEARCH)
def test_find_down_node(kind):
    ir, start, level, want = search_graph(kind)
    q = Brenmoor(ir, {}, {})
    q.optimize_level = level
    nodes, names = q.find_down_node(next(n for n in ir.node if n.name == start))
    if want is None:
        assert (nodes, names) == (None, None)
    else:
        assert list(names) == want and [n.name for n in nodes] == want and all(n in ir.node for n in nodes)


# ---- concentration score and scale ---------------------------------------------------------

def test_cal_entropy():
    q = plain()
    for values, want in [([1, 3], 0.25), ([-3, 1], 0.25), ([3, 0.00005, 1], 0.25), ([1, 1, 1, 1, 100], 396 / 520),
                         ([5e-5, 0, -2e-5], 0.0), ([2, 2, 2], 0.0), ([4], 0.0)]:
        assert q.cal_entropy(np.asarray(values, np.float32)) == pytest.approx(want, rel=1e-6)
    rng = np.random.default_rng(2)
    a, b = rng.standard_normal((1, 4, 2, 2)).astype(np.float32), rng.standard_normal((1, 4, 2, 2)).astype(np.float32)
    assert q.cal_entropy([a, b]) == q.cal_entropy(np.concatenate([a, b]))
    assert np.isnan(q.cal_entropy(np.array([1, np.nan], np.float32)))


# (u, d, the scale with threshold 0.5 and clip 10)
SCALES = [(4, 1, 0.5), (1, 4, 2), (9, 1, 1 / 3), (1, 9, 3), (2, 2, 1), (400, 1, 0.1), (1, 400, 10),
          (0.375, 0.125, 1 / np.sqrt(3)), (0.37, 0.125, 1), (0.5, 0, 0.1), (0.4, 0, 1), (0, 0.5, 10), (0, 0.4, 1),
          (0, 0, 1)]


def test_calculate_scale():
    q = plain()
    u = np.array([c[0] for c in SCALES], np.float32)
    d = np.array([c[1] for c in SCALES], np.float32)
    u0 = u.copy()
    got = q.calculate_scale(upstream_key_values=u, downstream_key_values=d, value_threshold=0.5)
    assert got.dtype == np.float32 and got.shape == u.shape
    np.testing.assert_allclose(got, [c[2] for c in SCALES], rtol=1e-6)
    assert np.isnan(q.calculate_scale(u, d, 0)[-1])                  # both 0 under a threshold of 0
    np.testing.assert_array_equal(q.calculate_scale(u, d, 0.5, 1), np.ones(len(SCALES)))
    half = q.calculate_scale(u, d, 0.5, scale_clip_value=0.5)
    np.testing.assert_array_equal(half, np.where(u + d < 0.5, 1, 0.5))
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        q.calculate_scale(u, d, 0.5, 0)
    with pytest.raises(TypeError):
        q.calculate_scale(u, d, 0.5, "ten")
    np.testing.assert_array_equal(u, u0)                              # the inputs are not changed
