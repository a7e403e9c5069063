"""The Doravel builder: layouts, re-laid constants, the identity drop, and what it refuses."""
import numpy as np
import pytest

import vexa.api.rules.norm as norm
from conftest import apply_answer, check_converted, evaluate, graph_state, make_ir, random_feeds


def layer_norm(x, axes, eps):
    m = x.mean(axis=tuple(axes), keepdims=True)
    v = ((x - m) ** 2).mean(axis=tuple(axes), keepdims=True)
    return (x - m) / np.sqrt(v + eps)


def identity_ir(shape, consts=None, opset=13, **settings):
    """x -> Identity -> y, the Identity standing for the node a rule replaces."""
    return make_ir({"x": shape}, [("Identity", ["x"], ["y"], {}, "ln")], ["y"], consts=consts, opset=opset,
                   **settings)


def build(ir, axes, scale_bias=(), eps=1e-5, mode="layer"):
    return norm._make_tp_rs_doravel(ir, "ln", "x", "y", ir.get_shape("x"), list(axes), eps, list(scale_bias), mode)


def applied(ir, nodes):
    apply_answer(ir, ([ir.node[0]], nodes))
    check_converted(ir)


@pytest.mark.parametrize("shape,axes,dynamic,tp1,rs1,rs2,tp2,ops", [
    ([2, 8, 4, 5], [1], False, None, None, None, None, ["Doravel"]),
    ([2, 8, 4, 5], [3], False, [0, 3, 1, 2], None, None, [0, 2, 3, 1], ["Transpose", "Doravel", "Transpose"]),
    ([2, 10, 64], [2], False, [0, 2, 1], [2, 64, 1, 10], [2, 64, 10], [0, 2, 1], None),
    ([8, 1, 64], [2], False, [2, 0, 1], [1, 64, 1, 8], [64, 8, 1], [1, 2, 0], None),
    ([8, 1, 64], [2], True, [0, 2, 1], [8, 64, 1, 1], [8, 64, 1], [0, 2, 1], None),
    ([4, 64], [1], False, [1, 0], [1, 64, 1, 4], [64, 4], [1, 0], None),
    ([4, 64], [1], True, None, [4, 64, 1, 1], [4, 64], None, ["Reshape", "Doravel", "Reshape"]),
    ([2, 8, 4, 5], [2, 3], False, [0, 2, 3, 1], [2, 20, 1, 8], [2, 4, 5, 8], [0, 3, 1, 2], None),
    ([2, 3, 4], [0, 1, 2], False, None, [1, 24, 1, 1], [2, 3, 4], None, ["Reshape", "Doravel", "Reshape"]),
])
def test_worked_layouts(shape, axes, dynamic, tp1, rs1, rs2, tp2, ops):
    ops = ops or ["Transpose", "Reshape", "Doravel", "Reshape", "Transpose"]
    ir = identity_ir(shape, dynamic_shapes=dynamic)
    nodes = build(ir, axes)
    assert [n.op_type for n in nodes] == ops
    assert nodes[0].input[0] == "x" and list(nodes[-1].output) == ["y"]
    by_type = {}
    for n in nodes:
        by_type.setdefault(n.op_type, []).append(n)
    dor = by_type["Doravel"][0]
    assert dor.name == "ln" and list(dor.input) == [dor.input[0]]
    assert ir.get_attr(dor, "mode") == "layer" and ir.get_attr(dor, "axes") == [1]
    assert ir.get_attr(dor, "eps") == pytest.approx(1e-5)
    if tp1:
        assert [ir.get_attr(t, "perm") for t in by_type["Transpose"]] == [tp1, tp2]
    if rs1:
        assert [list(ir.get_const(r.input[1])) for r in by_type["Reshape"]] == [rs1, rs2]
    feeds = random_feeds(ir)
    applied(ir, nodes)
    np.testing.assert_allclose(evaluate(ir, feeds)["y"], layer_norm(feeds["x"], axes, 1e-5), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("shape,axes,c_shape,stored", [
    ([2, 10, 64], [2], [64], [1, 64, 1, 1]),
    ([2, 8, 4, 5], [2, 3], [8, 1, 1], [1, 1, 1, 8]),     # per channel: the channels lie on the width
    ([2, 8, 4, 5], [2, 3], [4, 5], [1, 20, 1, 1]),
    ([1, 3, 4, 5], [3], [1, 1, 4, 1], [1, 1, 1, 4]),     # a single axis: the values stay on their axis
    ([2, 10, 64], [2], [], []),                          # a scalar is left as it is
])
def test_constants_follow_the_data(rng, shape, axes, c_shape, stored):
    scale = rng.uniform(0.5, 2, c_shape).astype(np.float32)
    bias = rng.standard_normal(c_shape).astype(np.float32)
    ir = identity_ir(shape, consts={"s": scale, "b": bias})
    feeds = random_feeds(ir)
    nodes = build(ir, axes, ["s", "b"])
    dor = [n for n in nodes if n.op_type == "Doravel"][0]
    assert list(dor.input[1:]) == ["s", "b"]
    assert list(ir.get_const("s").shape) == stored and list(ir.get_const("b").shape) == stored
    applied(ir, nodes)
    want = layer_norm(feeds["x"], axes, 1e-5) * scale + bias
    np.testing.assert_allclose(evaluate(ir, feeds)["y"], want, rtol=1e-4, atol=1e-5)


def test_dynamic_idx_forces_the_reshape_pair():
    ir = identity_ir([2, 8, 4, 5], dynamic_idx=0)
    nodes = build(ir, [1])
    assert [n.op_type for n in nodes] == ["Reshape", "Doravel", "Reshape"]
    assert [list(ir.get_const(n.input[1])) for n in (nodes[0], nodes[2])] == [[2, 8, 4, 5]] * 2


@pytest.mark.parametrize("scale,bias,inputs", [
    (1.0, 0.0, 1),      # both the identity: dropped, yet re-laid
    (1.0, 0.5, 3),      # one identity: both stay
    (1.0, None, 2),     # one constant alone is never dropped
])
def test_identity_scale_and_bias(scale, bias, inputs):
    consts = {"s": np.full([64], scale, np.float32)}
    if bias is not None:
        consts["b"] = np.full([64], bias, np.float32)
    ir = identity_ir([2, 10, 64], consts=consts)
    nodes = build(ir, [2], sorted(consts, reverse=True))
    dor = nodes[2]
    assert len(dor.input) == inputs
    assert list(ir.get_const("s").shape) == [1, 64, 1, 1]


def test_shared_constant_keeps_its_value(rng):
    scale = rng.uniform(0.5, 2, [64]).astype(np.float32)
    # the node being replaced and another node read the scale
    ir = make_ir({"x": [2, 10, 64]}, [("Mul", ["x", "s"], ["y"], {}, "ln"), ("Mul", ["x", "s"], ["z"])],
                 ["y", "z"], consts={"s": scale})
    feeds = random_feeds(ir)
    nodes = build(ir, [2], ["s"])
    fresh = nodes[2].input[1]
    assert fresh != "s" and np.array_equal(ir.get_const("s"), scale)
    assert list(ir.get_const(fresh).shape) == [1, 64, 1, 1]
    applied(ir, nodes)
    out = evaluate(ir, feeds)
    np.testing.assert_allclose(out["z"], feeds["x"] * scale)
    np.testing.assert_allclose(out["y"], layer_norm(feeds["x"], [2], 1e-5) * scale, rtol=1e-4, atol=1e-5)


def test_zero_size_tensors_need_allowzero():
    ir = identity_ir([0, 10, 64], opset=14)
    nodes = build(ir, [2])
    reshapes = [n for n in nodes if n.op_type == "Reshape"]
    assert [ir.get_attr(r, "allowzero") for r in reshapes] == [1, 1]
    feeds = {"x": np.zeros([0, 10, 64], np.float32)}
    applied(ir, nodes)
    assert evaluate(ir, feeds)["y"].shape == (0, 10, 64)


@pytest.mark.parametrize("shape,axes,names,opset", [
    ([2, 10, 64], [0, 2], [], 13),        # axis 0 where the batch stays in front
    ([2, 10, 64], [1, 1], [], 13),        # repeated
    ([2, 10, 64], [3], [], 13),           # out of range
    ([2, 10, 64], [-1], [], 13),          # not normalised
    ([2, 10, 64], [0, 1, 1], [], 13),     # as many as the rank, missing one
    ([2, 10, 64], [2], ["x"], 13),        # not a constant
    ([2, 10, 64], [2], ["s", "b", "s"], 13),
    ([2, 10, 64], [2], ["high"], 13),     # of higher rank than the data
    ([2, 10, 64], [2], ["wide"], 13),     # broadcasts, but enlarges the data
    ([2, 10, 64], [2], ["odd"], 13),      # does not broadcast
    ([2, 8, 4, 5], [2, 3], ["part"], 13),  # varies along one of two merged axes
    ([0, 10, 64], [2], [], 13),           # a Reshape to a zero size without allowzero
])
def test_refusals_leave_the_graph(shape, axes, names, opset):
    consts = {"s": np.ones([shape[-1]], np.float32), "b": np.zeros([shape[-1]], np.float32),
              "high": np.ones([1] * len(shape) + [shape[-1]], np.float32),
              "wide": np.ones([3] + [1] * (len(shape) - 1), np.float32),
              "odd": np.ones([3], np.float32), "part": np.ones([4, 1], np.float32)}
    ir = identity_ir(shape, consts=consts, opset=opset)
    before = graph_state(ir)
    with pytest.raises(ValueError):
        build(ir, axes, names)
    assert graph_state(ir) == before


def test_arguments_by_keyword():
    ir = identity_ir([2, 8, 4, 5])
    nodes = norm._make_tp_rs_doravel(ir=ir, name="n", i_name="x", o_name="y", i_shape=[2, 8, 4, 5], axes=[1],
                                     eps=1e-6, scale_bias=[], mode="rms")
    assert [n.op_type for n in nodes] == ["Doravel"] and ir.get_attr(nodes[0], "mode") == "rms"
    with pytest.raises(TypeError):
        norm._make_tp_rs_doravel(ir, "n", "x", "y", [2, 8, 4, 5], [1], 1e-6, [])
