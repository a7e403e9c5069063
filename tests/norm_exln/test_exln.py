"""Rules in no table: normalizations to exLayerNorm, and exLayerNorm laid out for the accelerator."""
import numpy as np
import pytest

import vexa.api.rules.norm as norm
from conftest import apply_and_compare, assert_refused, evaluate, make_ir
from vexa.base.extend_op.extend_op import node_infer

F = np.float32


# ---- LayerNormalization to exLayerNorm ---------------------------------------------------------------

def ln17_ir(rng, shape, axis, c_shape, bias=True, eps=1e-5, opset=17, extra=()):
    consts = {"s": rng.uniform(0.5, 2, c_shape).astype(F)}
    ins = ["x", "s"]
    if bias:
        consts["b"] = rng.standard_normal(c_shape).astype(F)
        ins.append("b")
    attrs = {"axis": axis}
    if eps is not None:
        attrs["epsilon"] = eps
    nodes = [("LayerNormalization", ins, ["y"], attrs, "ln")] + list(extra)
    return make_ir({"x": list(shape)}, nodes, ["y"] + [e[2][0] for e in extra], consts=consts, opset=opset)


@pytest.mark.parametrize("shape,axis,c_shape,bias,eps,target", [
    ([2, 3, 4, 5], 2, [4, 5], True, 1e-5, [6, 20, 1, 1]),
    ([2, 8, 16], -1, [16], True, 1e-5, [16, 16, 1, 1]),
    ([4, 6], 0, [4, 6], True, 1e-5, [1, 24, 1, 1]),
    ([2, 8, 16], -1, [16], False, 1e-5, [16, 16, 1, 1]),
    ([2, 8, 16], -1, [16], True, None, [16, 16, 1, 1]),
])
def test_layernorm_to_exlayernorm(rng, shape, axis, c_shape, bias, eps, target):
    ir = ln17_ir(rng, shape, axis, c_shape, bias=bias, eps=eps)
    rm, add = apply_and_compare(ir, norm._p_convert_layernorm_to_exlayernorm, [ir.node[0]])
    assert [n.op_type for n in add] == ["Reshape", "exLayerNorm", "Reshape"]
    assert [n.name for n in add] == ["ln_2exlayernorm_input_reshape", "ln_2exlayernorm",
                                     "ln_2exlayernorm_output_reshape"]
    assert list(ir.get_const(add[0].input[1])) == target and list(ir.get_const(add[2].input[1])) == shape
    ex = add[1]
    assert [a.name for a in ex.attribute] == ["elementwise_affine", "eps"][:2 if eps else 1] + ["normalized_shape"]
    assert ir.get_attr(ex, "normalized_shape") == [target[1], 1, 1] and ir.get_attr(ex, "elementwise_affine") == 1
    assert ex.input[2] == ("b" if bias else "ln_2exlayernorm_B")
    assert list(ir.get_const(ex.input[1]).shape) == [target[1], 1, 1]


@pytest.mark.parametrize("case", ["opset 16", "fewer elements", "computed scale", "mean read", "zero size"])
def test_layernorm_to_exlayernorm_refusals(rng, case):
    kw = dict(shape=[2, 3, 4, 5], axis=2, c_shape=[4, 5])
    if case == "opset 16":
        kw["opset"] = 16
    elif case == "fewer elements":
        kw["c_shape"] = [5]          # of lower rank than X[axis:]: it normalizes 20 values with 5 weights
    elif case == "zero size":
        kw["shape"] = [0, 3, 4, 5]
    ir = ln17_ir(rng, **kw) if case != "opset 16" else ln17_ir(rng, **kw)
    if case == "computed scale":
        ir = make_ir({"x": [2, 3, 4, 5], "s": [4, 5]}, [("LayerNormalization", ["x", "s"], ["y"], {"axis": 2}, "ln")],
                     ["y"], opset=17)
    elif case == "mean read":
        ir = make_ir({"x": [2, 3, 4, 5]}, [("LayerNormalization", ["x", "s"], ["y", "mean"], {"axis": 2}, "ln")],
                     ["y", "mean"], opset=17, consts={"s": np.ones([4, 5], F)})
    assert_refused(ir, norm._p_convert_layernorm_to_exlayernorm, [ir.node[0]])


# ---- InstanceNormalization to exLayerNorm ------------------------------------------------------------

def in_ir(shape, scale, bias, extra=(), opset=13):
    c = shape[1]
    consts = {"s": np.broadcast_to(np.asarray(scale, F), [c]).copy(),
              "b": np.broadcast_to(np.asarray(bias, F), [c]).copy()}
    nodes = [("InstanceNormalization", ["x", "s", "b"], ["y"], {"epsilon": 1e-5}, "in0")] + list(extra)
    return make_ir({"x": list(shape)}, nodes, ["y"] + [e[2][0] for e in extra], consts=consts, opset=opset)


@pytest.mark.parametrize("shape,scale,bias,count,target", [
    ([1, 16, 8, 8], 1.0, 0.0, 3, [16, 64, 1, 1]),
    ([1, 16, 8, 8], np.linspace(0.5, 1.5, 16), 0.0, 5, [16, 64, 1, 1]),
    ([1, 16, 8, 8], 1.0, 0.25, 5, [16, 64, 1, 1]),
    ([1, 6, 10], np.linspace(0.5, 1.5, 6), 0.5, 5, [6, 10, 1, 1]),
    ([1, 4, 2, 3, 5], np.linspace(0.5, 1.5, 4), 0.5, 5, [4, 30, 1, 1]),
])
def test_instance_norm_to_exlayernorm(shape, scale, bias, count, target):
    ir = in_ir(shape, scale, bias)
    rm, add = apply_and_compare(ir, norm._p_convert_in_to_ln, [ir.node[0]])
    assert len(add) == count and [n.name for n in add][:3] == ["in0_2ln_reshape1", "in0_2ln", "in0_2ln_reshape2"]
    assert list(ir.get_const(add[0].input[1])) == target
    assert ir.get_attr(add[1], "normalized_shape") == [target[1], 1, 1]
    assert ir.get_attr(add[1], "elementwise_affine") == 0 and len(add[1].input) == 1
    if count == 5:
        assert [n.name for n in add[3:]] == ["in0_2ln_mul", "in0_2ln_add"] and list(add[-1].output) == ["y"]
        assert ir.get_shape("s") == [shape[1]] + [1] * (len(shape) - 2)


def test_instance_norm_to_exlayernorm_keeps_a_shared_scale():
    ir = in_ir([1, 4, 3, 3], np.linspace(0.5, 1.5, 4), 0.5, extra=[("Relu", ["s"], ["z"], {}, "other")])
    s = ir.get_const("s").copy()
    apply_and_compare(ir, norm._p_convert_in_to_ln, [ir.node[0]])
    assert ir.get_shape("s") == [4] and np.array_equal(ir.get_const("s"), s)


@pytest.mark.parametrize("shape", [[2, 16, 8, 8], [1, 16]])
def test_instance_norm_to_exlayernorm_refusals(shape):
    ir = in_ir(shape, 1.0, 0.0)
    assert_refused(ir, norm._p_convert_in_to_ln, [ir.node[0]])


def test_instance_norm_to_exlayernorm_refuses_a_column_scale():
    ir = make_ir({"x": [1, 4, 3, 3]}, [("InstanceNormalization", ["x", "s", "b"], ["y"], {}, "in0")], ["y"],
                 consts={"s": np.ones([4, 1], F), "b": np.zeros([4], F)})
    assert_refused(ir, norm._p_convert_in_to_ln, [ir.node[0]])


# ---- the one-by-one mean-variance node to exLayerNorm ------------------------------------------------

def ombrela_ir(rng, shape, axes, affine=1, w_shape=None):
    c = shape[axes[0]]
    w_shape = w_shape or [1] * len(shape)
    consts = {"w": rng.uniform(0.5, 2, w_shape).astype(F), "b": rng.standard_normal(w_shape).astype(F)}
    attrs = {"axes": list(axes), "eps": 1e-5}
    if affine is not None:
        attrs["elementwise_affine"] = affine
    return make_ir({"x": list(shape)}, [("Ombrelaalization", ["x", "w", "b"], ["y"], attrs, "mvn")], ["y"],
                   consts=consts), c


@pytest.mark.parametrize("shape,axes,affine,normalized", [
    ([1, 64, 1, 1], [1], 1, [64, 1, 1]), ([1, 64, 1, 1], [-3], 1, [64, 1, 1]), ([1, 64, 1, 1], [1], 0, [64, 1, 1]),
    ([2, 32, 1], [1], 1, [32, 1]), ([1, 1, 6, 1], [2], None, [1, 6, 1])])
def test_1x1_mean_variance_to_exlayernorm(rng, shape, axes, affine, normalized):
    w_shape = [1] * len(shape)
    w_shape[axes[0] % len(shape)] = shape[axes[0] % len(shape)]
    ir, _ = ombrela_ir(rng, shape, axes, affine, w_shape)
    rm, add = apply_and_compare(ir, norm._p_convert_1x1_mean_variance_norm_by_layernorm, [ir.node[0]])
    ex = add[0]
    assert ex.name == "mvn_2_layernorm" and ir.get_attr(ex, "normalized_shape") == normalized
    assert list(ex.input) == (["x", "w", "b"] if affine else ["x"])
    assert ir.get_attr(ex, "elementwise_affine") == (1 if affine else 0)


@pytest.mark.parametrize("shape,axes", [([1, 64, 2, 1], [1]), ([2, 64, 1, 1], [0]), ([1, 4, 6, 1], [2]),
                                        ([1, 64, 1, 1], [1, 2])])
def test_1x1_mean_variance_refusals(rng, shape, axes):
    ir, _ = ombrela_ir(rng, shape, axes)
    assert_refused(ir, norm._p_convert_1x1_mean_variance_norm_by_layernorm, [ir.node[0]])


# ---- exLayerNorm reshaped to [A, B, 1, 1] ------------------------------------------------------------

def exln_ir(rng, shape, normalized, w_shape=None, npu_target="m6", inputs=3, extra=()):
    w_shape = w_shape or normalized
    consts = {"w": rng.uniform(0.5, 2, w_shape).astype(F), "b": rng.standard_normal(w_shape).astype(F)}
    nodes = [("exLayerNorm", ["x", "w", "b"][:inputs], ["y"],
              {"normalized_shape": list(normalized), "eps": 1e-5, "elementwise_affine": 1}, "ln")] + list(extra)
    return make_ir({"x": list(shape)}, nodes, ["y"] + [e[2][0] for e in extra], consts=consts, npu_target=npu_target)


@pytest.mark.parametrize("shape,normalized,target", [
    ([2, 3, 4, 5], [4, 5], [6, 20, 1, 1]), ([2, 3, 20, 1, 1], [20, 1, 1], [6, 20, 1, 1]), ([8], [8], [1, 8, 1, 1])])
def test_exlayernorm_reshaped(rng, shape, normalized, target):
    ir = exln_ir(rng, shape, normalized)
    rm, add = apply_and_compare(ir, norm._p_convert_layernorm_to_reshape_layernorm, [ir.node[0]])
    assert rm == [] and [n.name for n in add] == ["ln_reshape_0", "ln_reshape_1"]
    assert list(ir.get_const(add[0].input[1])) == target and list(ir.get_const(add[1].input[1])) == shape
    ln = next(n for n in ir.node if n.op_type == "exLayerNorm")
    assert ir.get_attr(ln, "normalized_shape") == [target[1], 1, 1]
    assert list(ir.get_const("w").shape) == [target[1], 1, 1]
    assert list(ln.input[:1]) == ["x_shape_0"] and list(ln.output) == ["y_shape_1"]


@pytest.mark.parametrize("case", ["unchanged", "plux", "not trailing", "rank 3", "short weight"])
def test_exlayernorm_reshaped_refusals(rng, case):
    kw = dict(shape=[2, 3, 4, 5], normalized=[4, 5])
    if case == "unchanged":
        kw = dict(shape=[6, 20, 1, 1], normalized=[20, 1, 1])
    elif case == "plux":
        kw["npu_target"] = "plux"
    elif case == "not trailing":
        kw["normalized"] = [3, 4]
        kw["w_shape"] = [4, 5]
    elif case == "rank 3":
        kw = dict(shape=[2, 8, 16], normalized=[16])
    elif case == "short weight":
        kw["w_shape"] = [5]
    ir = exln_ir(rng, **kw)
    assert_refused(ir, norm._p_convert_layernorm_to_reshape_layernorm, [ir.node[0]])


# ---- Transposes beside the Transposes around an exLayerNorm ------------------------------------------

def tp_exln_ir(rng, c=64, n=49, normalized=None, pre="Transpose", w_shape=None):
    normalized = normalized or [n, 1]
    w_shape = w_shape or normalized
    consts = {"w": rng.uniform(0.5, 2, w_shape).astype(F), "b": rng.standard_normal(w_shape).astype(F)}
    data_shape = [1, c] + ([n, 1] if normalized == [n, 1] else [1, n])
    first = ("Transpose", ["x"], ["t"], {"perm": [0, 3, 1, 2]}, "tin") if pre == "Transpose" else \
        ("Relu", ["x"], ["t"], {}, "tin")
    x_shape = [data_shape[i] for i in (0, 2, 3, 1)] if pre == "Transpose" else data_shape
    nodes = [first,
             ("exLayerNorm", ["t", "w", "b"], ["y"], {"normalized_shape": normalized, "eps": 1e-5,
                                                   "elementwise_affine": 1}, "norm_7"),
             ("Transpose", ["y"], ["z"], {"perm": [0, 2, 3, 1]}, "tout")]
    return make_ir({"x": x_shape}, nodes, ["z"], consts=consts)


def test_exlayernorm_between_transposes(rng):
    ir = tp_exln_ir(rng)
    ln = ir.node[1]
    rm, add = apply_and_compare(ir, norm._p_convert_exlayernorm_to_transpose_layernorm, [ln])
    assert rm == [] and [n.name for n in add] == ["norm_7tp_1", "norm_7tp_2"]
    assert ir.get_attr(add[0], "perm") == [1, 2, 0, 3] and ir.get_attr(add[1], "perm") == [3, 0, 1, 2]
    assert list(add[0].output) == ["ttp_1_out"] and list(ln.input[:1]) == ["ttp_1_out"]
    assert list(ln.output) == ["ytp_2_in"] and list(add[1].output) == ["y"]
    assert ir.get_attr(ln, "normalized_shape") == [49, 1, 1]
    assert list(ir.get_const("w").shape) == [49, 1, 1] and list(ir.get_const("b").shape) == [49, 1, 1]


@pytest.mark.parametrize("kw", [dict(normalized=[1, 49]), dict(normalized=[49, 7]), dict(normalized=[1, 1]),
                                dict(pre="Relu"), dict(w_shape=[49])])
def test_exlayernorm_between_transposes_refusals(rng, kw):
    ir = tp_exln_ir(rng, **kw)
    assert_refused(ir, norm._p_convert_exlayernorm_to_transpose_layernorm, [ir.node[1]])


# ---- the host's mean-variance node -------------------------------------------------------------------

def test_ombrela_against_numpy(rng):
    x = rng.standard_normal([2, 4, 3, 5]).astype(F)
    x[1, 2] = 3.0                                   # a constant slice: variance 0, no NaN
    w = rng.uniform(0.5, 2, [4, 1, 1]).astype(F)
    b = rng.standard_normal([4, 1, 1]).astype(F)
    ir, _ = ombrela_ir(rng, [2, 4, 3, 5], [2, 3])
    node = ir.node[0]
    ir.set_attr(node, "axes", [2, 3])
    (y,) = node_infer(ir, node, [x, w, b], None, None)
    m = x.mean(axis=(2, 3), keepdims=True)
    v = np.maximum((x.astype(np.float64) ** 2).mean(axis=(2, 3), keepdims=True) - m.astype(np.float64) ** 2, 0)
    want = (x - m) / np.sqrt(v + 1e-5) * w + b
    assert np.isfinite(y).all() and y.dtype == F
    np.testing.assert_allclose(y, want, rtol=1e-4, atol=1e-4)
    ir.set_attr(node, "elementwise_affine", 0)
    (y0,) = node_infer(ir, node, [x, w, b], None, None)
    np.testing.assert_allclose(y0, (x - m) / np.sqrt(v + 1e-5), rtol=1e-4, atol=1e-4)
    assert evaluate is not None
