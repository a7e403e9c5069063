"""Layers and sessions: running the graph layer by layer gives what the whole graph computes."""
import numpy as np

from conftest import evaluate, make_ir, random_feeds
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
