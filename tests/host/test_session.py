"""Layers and sessions: running the graph layer by layer gives what the whole graph computes."""
import numpy as np
import pytest

from conftest import evaluate, make_ir, random_feeds
from vexa.api.evaluator import EvaluationError
from vexa.api.session import Session


def small_net():
    rng = np.random.default_rng(1)
    return make_ir({"x": [2, 3, 6, 6]},
                   [("Conv", ["x", "w", "b"], ["c"], {"pads": [1, 1, 1, 1]}, "conv"),
                    ("Relu", ["c"], ["r"], {}, "relu"),
                    ("MaxPool", ["r"], ["p"], {"kernel_shape": [2, 2], "strides": [2, 2]}, "pool"),
                    ("Sigmoid", ["r"], ["s"], {}, "sig"),
                    ("ReduceMean", ["s"], ["m"], {"axes": [2, 3]}, "mean"),
                    ("Flatten", ["p"], ["f"], {}, "flat"),
                    ("Gemm", ["f", "g"], ["y"], {"transB": 1}, "fc")],
                   ["y", "m"],
                   {"w": rng.standard_normal((4, 3, 3, 3)).astype(np.float32),
                    "b": rng.standard_normal(4).astype(np.float32),
                    "g": rng.standard_normal((5, 36)).astype(np.float32)})


def test_layers_run_in_order_reproduce_the_graph():
    ir = small_net()
    feeds = random_feeds(ir)
    layers, can_frees, next_ids = ir.create_ir_layers(fuse_op=True, quant_tab={})
    assert [l.graph.node[0].op_type for l in layers] == ["Conv", "MaxPool", "Sigmoid", "ReduceMean", "Flatten", "Gemm"]
    assert [n.op_type for n in layers[0].graph.node] == ["Conv", "Relu"]
    assert [i.name for i in layers[0].graph.initializer] == ["w", "b"]
    assert next_ids["r"] == [1, 2] and next_ids["x"] == [0]
    assert "r" in can_frees[2] and "y" not in sum(can_frees, [])
    acts = dict(feeds)
    for k, layer in enumerate(layers):
        sess = Session(ir, layer, forbit_release=True)
        outs = sess.run({i.name: acts[i.name] for i in sess.get_inputs()})
        for o, arr in zip(sess.get_outputs(), outs):
            acts[o.name] = arr
        for name in can_frees[k]:
            acts.pop(name)
    want = evaluate(ir, feeds)
    for o in ir.outputs:
        np.testing.assert_allclose(acts[o], want[o], rtol=1e-6)


def test_feeding_a_weight_replaces_it_for_that_run():
    ir = small_net()
    layers, _, _ = ir.create_ir_layers(fuse_op=False)
    sess = Session(ir, layers[0])
    assert [o.name for o in sess.get_outputs()] == ["c"] and sess.get_outputs()[0].shape == [2, 3 + 1, 6, 6]
    x = random_feeds(ir)["x"]
    base = sess.run({"x": x})[0]
    zero = sess.run({"x": x, "w": np.zeros((4, 3, 3, 3), np.float32)})[0]
    np.testing.assert_allclose(zero, np.broadcast_to(ir.get_const("b").reshape(1, 4, 1, 1), zero.shape))
    np.testing.assert_array_equal(sess.run({"x": x})[0], base)
    # a batch other than the recorded one runs too
    assert sess.run({"x": np.concatenate([x, x])})[0].shape == (4, 4, 6, 6)


# ---- layering, release lists, snapshots and the run forms the quantization passes rely on ----

def branch_net(batch=1):
    """x -> Conv -> Relu -> Add(x) -> y, with a Sigmoid side output of the Conv input."""
    rng = np.random.default_rng(2)
    return make_ir({"x": [batch, 3, 6, 6]},
                   [("Sigmoid", ["x"], ["s"], {}, "sig"),
                    ("Conv", ["s", "w", "b"], ["c"], {"pads": [1, 1, 1, 1]}, "conv"),
                    ("Relu", ["c"], ["r"], {}, "relu"),
                    ("Add", ["r", "x"], ["y"], {}, "add")],
                   ["y", "s"],
                   {"w": rng.standard_normal((3, 3, 3, 3)).astype(np.float32),
                    "b": rng.standard_normal(3).astype(np.float32)})


def test_plain_layering_is_one_layer_per_node_and_can_frees_its_release_lists():
    for ir in (small_net(), branch_net()):
        layers, frees, next_ids = ir.create_ir_layers()
        assert [[n.name for n in l.graph.node] for l in layers] == [[n.name] for n in ir.node]
        assert ir.can_frees == frees
        named = sum(frees, [])
        assert len(named) == len(set(named))
        assert not set(named) & (set(ir.consts) | set(ir.outputs))
        for k, names in enumerate(frees):      # freed where last read, and read there
            for t in names:
                assert next_ids[t][-1] == k and t in ir.node[k].input
        ir.create_ir_layers(fuse_op=True)
        assert ir.can_frees == frees
    ir = branch_net()
    assert ir.can_frees == [[], [], ["c"], ["r", "x"]]   # "s" is a graph output, never freed


def test_fused_layering_follows_the_table():
    ir = branch_net()
    kinds = lambda layers: [[n.op_type for n in l.graph.node] for l in layers]
    fused = [["Sigmoid"], ["Conv", "Relu"], ["Add"]]
    assert kinds(ir.create_ir_layers(fuse_op=True)[0]) == fused
    assert kinds(ir.create_ir_layers(fuse_op=True, quant_tab={"r": {}})[0]) == fused
    assert kinds(ir.create_ir_layers(fuse_op=True, quant_tab={"c": {}})[0]) == [["Sigmoid"], ["Conv"], ["Relu"], ["Add"]]
    layers, frees, next_ids = ir.create_ir_layers(fuse_op=True)
    assert frees == [[], [], ["r", "x"]] and next_ids == {"x": [0, 2], "s": [1], "r": [2]}


def test_can_frees_follows_an_edit_once_the_maps_are_refreshed():
    ir = branch_net()
    assert ir.can_frees[3] == ["r", "x"]
    ir.node[3].input[1] = "s"
    ir.rebuild()
    assert ir.can_frees == [["x"], [], ["c"], ["r"]]


def test_sessions_compute_with_the_constants_they_were_built_with():
    ir = branch_net()
    layers, _, _ = ir.create_ir_layers()
    conv = layers[1]
    record = next(r for r in conv.graph.initializer if r.name == "w")
    x = random_feeds(ir)["x"]
    s = 1 / (1 + np.exp(-x))
    old = ir.get_array(record)
    assert old is ir.get_const("w")
    copied = ir.get_array(record, ref=False)
    assert copied is not old and np.array_equal(copied, old)
    before = Session(ir, conv)
    new = (old * -2).astype(np.float32)
    ir.set_array(record, new)
    assert ir.get_array(record) is new and ir.get_array("w") is new
    after = Session(ir, conv)
    ir.set_const("w", old)                       # the float constant back before either runs
    want = lambda w: evaluate(make_ir({"s": [1, 3, 6, 6]}, [("Conv", ["s", "w", "b"], ["c"], {"pads": [1, 1, 1, 1]})],
                                      ["c"], {"w": w, "b": ir.get_const("b")}), {"s": s})["c"]
    np.testing.assert_allclose(before.run({"s": s})[0], want(old), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(after.run({"s": s})[0], want(new), rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(copied, old)   # the backups kept their values


def test_records_the_graph_does_not_hold():
    from onnx import numpy_helper
    ir = branch_net()
    own = numpy_helper.from_array(np.arange(4, dtype=np.float32), "elsewhere")
    np.testing.assert_array_equal(ir.get_array(own), np.arange(4))
    empty = numpy_helper.from_array(np.zeros(4, np.float32), "nowhere")
    empty.ClearField("raw_data")
    with pytest.raises(KeyError, match="nowhere"):
        ir.get_array(empty)
    assert ir.get_array("nowhere") is None


def test_run_records_intermediates_and_quantizes_what_the_layer_computes():
    ir = small_net()
    layer = ir.create_ir_layers(fuse_op=True)[0][0]
    assert [n.op_type for n in layer.graph.node] == ["Conv", "Relu"]
    sess = Session(ir, layer)
    x = random_feeds(ir)["x"]
    c = evaluate(make_ir({"x": [2, 3, 6, 6]}, [("Conv", ["x", "w", "b"], ["c"], {"pads": [1, 1, 1, 1]})], ["c"],
                         {"w": ir.get_const("w"), "b": ir.get_const("b")}), {"x": x})["c"]
    inters = {}
    (r,) = sess.run({"x": x}, inters)
    assert list(inters) == ["c"] and inters["c"]["dtype"] == "float32" and inters["c"]["qtype"] is None
    np.testing.assert_allclose(inters["c"]["tensor"], c, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(r, np.maximum(c, 0), rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(sess.run({"x": x}, None, {})[0], r)     # an empty table: float

    def qdq(v, s, zp, lo, hi):
        return ((np.clip(np.round(v / s) + zp, lo, hi) - zp) * s).astype(np.float32)
    table = {"c": {"dtype": "int8", "qtype": "sym", "scale": [0.05], "zero_point": [0]},
             "r": {"dtype": "int8", "qtype": "asym", "scale": [0.02], "zero_point": [-128]},
             "w": {"dtype": "int8", "qtype": "sym", "scale": [1e-6], "zero_point": [0]}}   # constants stay
    inters = {}
    (rq,) = sess.run({"x": x}, inters, table)
    want = qdq(np.maximum(qdq(c, 0.05, 0, -128, 127), 0), 0.02, -128, -128, 127)
    np.testing.assert_allclose(rq, want, atol=1e-6)
    assert (inters["c"]["dtype"], inters["c"]["qtype"]) == ("int8", "sym")
    np.testing.assert_allclose(inters["c"]["tensor"], qdq(c, 0.05, 0, -128, 127), atol=1e-6)
    with pytest.raises(EvaluationError, match="x"):
        sess.run({"w": ir.get_const("w")})


@pytest.mark.parametrize("graph, n, ok", [
    (lambda: branch_net(1), 4, True),
    (lambda: branch_net(2), 4, False),                      # the recorded batch is not 1
    (lambda: make_ir({"x": [1, 3, 4]}, [("Reshape", ["x", "t"], ["y"])], ["y"],
                     {"t": np.array([1, -1], np.int64)}), 3, False),   # a batch fixed in a target shape
    (lambda: make_ir({"x": [1, 3, 4]}, [("Shape", ["x"], ["sh"]), ("Gather", ["sh", "i"], ["n"], {"axis": 0}),
                                        ("Unsqueeze", ["n", "a"], ["n1"]), ("Concat", ["n1", "m"], ["t"], {"axis": 0}),
                                        ("Reshape", ["x", "t"], ["y"])], ["y"],
                     {"i": np.array(0, np.int64), "a": np.array([0], np.int64),
                      "m": np.array([-1], np.int64)}), 3, True),    # the batch read from the input's shape
])
def test_expand_batch(graph, n, ok):
    from conftest import graph_state
    ir = graph()
    before = graph_state(ir)
    assert ir.expand_batch(n) is ok
    if not ok:
        assert graph_state(ir) == before
        return
    assert ir.get_shape(ir.inputs[0])[0] == n
    assert all(ir.get_shape(o)[0] == n for o in ir.outputs if ir.get_shape(o) is not None)
    feeds = random_feeds(ir)
    acts = dict(feeds)
    for layer in ir.create_ir_layers()[0]:
        sess = Session(ir, layer)
        outs = sess.run({i.name: acts[i.name] for i in sess.get_inputs()})
        acts.update({o.name: v for o, v in zip(sess.get_outputs(), outs)})
    single = graph()
    for k in range(n):
        got = evaluate(single, {i: v[k:k + 1] for i, v in feeds.items()})
        for o in ir.outputs:
            np.testing.assert_allclose(acts[o][k:k + 1], got[o], rtol=1e-5, atol=1e-6)
