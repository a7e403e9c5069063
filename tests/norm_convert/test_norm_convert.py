"""InstanceNormalization, LayerNormalization, exLayerNorm and LpNormalization converted to Doravel."""
import numpy as np
import pytest

import vexa.api.rules.norm as norm
from conftest import assert_refused, make_ir
from norm_support import convert, op_types


def in_ir(shape, rng, scale_shape=None, inputs=3, eps=1e-5):
    c = shape[1]
    consts = {"s": rng.uniform(0.5, 2, scale_shape or [c]).astype(np.float32),
              "b": rng.standard_normal(scale_shape or [c]).astype(np.float32)}
    ins = ["x", "s", "b"][:inputs]
    attrs = {} if eps is None else {"epsilon": eps}
    return make_ir({"x": shape}, [("InstanceNormalization", ins, ["y"], attrs, "in")], ["y"], consts=consts)


@pytest.mark.parametrize("shape", [[2, 8, 5, 6], [2, 8, 10], [3, 8]])
def test_instance_norm(rng, shape):
    ir = in_ir(shape, rng)
    # the per-channel scale and B land on the width, where a Mul and an Add apply them
    assert convert(ir) == {"convert_in_to_doravel": 1, "convert_doravel_to_doravel_mul_add": 1}
    assert "Doravel" in op_types(ir) and "InstanceNormalization" not in op_types(ir)


def test_instance_norm_without_epsilon_takes_the_onnx_default(rng):
    ir = in_ir([1, 4, 6, 6], rng, eps=None)
    convert(ir)
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    assert ir.get_attr(dor, "eps") == pytest.approx(1e-5)


def test_scale_read_by_two_instance_norms(rng):
    s = rng.uniform(0.5, 2, [8]).astype(np.float32)
    b = rng.standard_normal([8]).astype(np.float32)
    ir = make_ir({"x": [1, 8, 4, 4]},
                 [("InstanceNormalization", ["x", "s", "b"], ["y"], {}, "in1"), ("Relu", ["y"], ["r"]),
                  ("InstanceNormalization", ["r", "s", "b"], ["z"], {}, "in2")], ["y", "z"], consts={"s": s, "b": b})
    assert convert(ir)["convert_in_to_doravel"] == 2
    assert len({n.input[1] for n in ir.node if n.op_type == "Mul"}) == 2


@pytest.mark.parametrize("case", ["computed scale", "computed bias", "scale [C, 1]", "scale [C+1]", "no shape"])
def test_instance_norm_refusals(rng, case):
    ir = in_ir([1, 4, 6, 6], rng, scale_shape=[4, 1] if case == "scale [C, 1]" else
               [5] if case == "scale [C+1]" else None)
    node = ir.node[0]
    if case.startswith("computed"):
        ir = make_ir({"x": [1, 4, 6, 6], "s": [4], "b": [4]},
                     [("InstanceNormalization", ["x", "s", "b"], ["y"])], ["y"],
                     consts={"b" if case == "computed scale" else "s": np.ones([4], np.float32)})
        node = ir.node[0]
    if case == "no shape":
        del ir.shapes["x"]
    assert_refused(ir, norm._p_convert_in_to_doravel, [node])


def ln_ir(shape, axis, rng, bias=True, scale_shape=None, opset=17, **attrs):
    a = axis + len(shape) if axis < 0 else axis
    c_shape = scale_shape or shape[a:]
    consts = {"s": rng.uniform(0.5, 2, c_shape).astype(np.float32), "b": rng.standard_normal(c_shape).astype(np.float32)}
    ins = ["x", "s", "b"] if bias else ["x", "s"]
    return make_ir({"x": shape}, [("LayerNormalization", ins, ["y"], dict(axis=axis, **attrs), "ln")], ["y"],
                   consts=consts, opset=opset)


@pytest.mark.parametrize("shape,axis,bias", [
    ([2, 6, 16], -1, True), ([2, 6, 16], -1, False), ([2, 4, 3, 5], 1, True), ([3, 4, 5], 0, True),
    ([2, 4, 3, 5], -2, False)])
def test_layer_norm(rng, shape, axis, bias):
    ir = ln_ir(shape, axis, rng, bias=bias)
    assert convert(ir) == {"convert_layernorm_to_doravel": 1}


def test_layer_norm_with_an_empty_bias_name(rng):
    ir = make_ir({"x": [2, 6, 16]}, [("LayerNormalization", ["x", "s", ""], ["y"], {}, "ln")], ["y"],
                 consts={"s": rng.uniform(0.5, 2, [16]).astype(np.float32)}, opset=17)
    convert(ir)
    assert len(next(n for n in ir.node if n.op_type == "Doravel").input) == 2


@pytest.mark.parametrize("case", ["axis out of range", "mean read", "inv std output", "computed scale"])
def test_layer_norm_refusals(rng, case):
    if case == "axis out of range":
        ir = ln_ir([2, 6, 16], -1, rng)
        ir.set_attr(ir.node[0], "axis", 3)
    elif case == "computed scale":
        ir = make_ir({"x": [2, 6, 16], "s": [16]}, [("LayerNormalization", ["x", "s"], ["y"], {}, "ln")], ["y"],
                     opset=17)
    else:
        outs = ["y", "mean", "inv"]
        nodes = [("LayerNormalization", ["x", "s", "b"], outs, {}, "ln")]
        graph_outs = ["y"]
        if case == "mean read":
            nodes.append(("Relu", ["mean"], ["r"]))
            graph_outs.append("r")
        else:
            graph_outs.append("inv")
        ir = make_ir({"x": [2, 6, 16]}, nodes, graph_outs, opset=17,
                     consts={"s": np.ones([16], np.float32), "b": np.zeros([16], np.float32)})
    assert_refused(ir, norm._p_convert_layernorm_to_doravel, [ir.node[0]])


def exln_ir(shape, k, rng, affine=None, eps=1e-5, computed=False):
    attrs = {"normalized_shape": shape[len(shape) - k:]}
    if affine is not None:
        attrs["elementwise_affine"] = affine
    if eps is not None:
        attrs["eps"] = eps
    w_shape = shape[len(shape) - k:]
    consts = {"w": rng.uniform(0.5, 2, w_shape).astype(np.float32), "b": rng.standard_normal(w_shape).astype(np.float32)}
    inputs = {"x": shape}
    if computed:
        del consts["w"]
        inputs["w"] = w_shape
    return make_ir(inputs, [("exLayerNorm", ["x", "w", "b"], ["y"], attrs, "exln")], ["y"], consts=consts)


@pytest.mark.parametrize("shape,k,affine,eps", [
    ([2, 6, 16], 1, 1, 1e-5), ([2, 6, 16], 1, 0, 1e-6), ([2, 4, 3, 5], 2, None, None), ([3, 4, 5], 3, 1, 1e-5)])
def test_exlayernorm(rng, shape, k, affine, eps):
    ir = exln_ir(shape, k, rng, affine=affine, eps=eps)
    assert convert(ir) == {"convert_exlayernorm_to_doravel": 1}
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    assert len(dor.input) == (1 if affine == 0 else 3)


@pytest.mark.parametrize("case", ["computed weight", "no normalized_shape", "too long", "two inputs"])
def test_exlayernorm_refusals(rng, case):
    ir = exln_ir([2, 6, 16], 1, rng, affine=1, computed=case == "computed weight")
    node = ir.node[0]
    if case == "no normalized_shape":
        del node.attribute[:]
    elif case == "too long":
        ir.set_attr(node, "normalized_shape", [1, 2, 6, 16])
    elif case == "two inputs":
        del node.input[2]
    assert_refused(ir, norm._p_convert_exlayernorm_to_doravel, [node])


@pytest.mark.parametrize("shape,axis,p", [
    ([2, 8, 4, 5], 1, 2), ([2, 8, 4, 5], -1, 1), ([2, 8, 4, 5], -4, 2), ([2, 6, 16], -1, 2), ([2, 6, 16], 1, 1)])
def test_lp_norm(shape, axis, p):
    ir = make_ir({"x": shape}, [("LpNormalization", ["x"], ["y"], {"axis": axis, "p": p}, "lp")], ["y"])
    assert convert(ir) == {"convert_lpnorm_to_doravel": 1}
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    assert ir.get_attr(dor, "mode") == "l%d" % p and ir.get_attr(dor, "eps") == pytest.approx(1e-12)


def test_lp_norm_defaults_to_the_last_axis_and_p_2():
    ir = make_ir({"x": [2, 8, 4, 5]}, [("LpNormalization", ["x"], ["y"], {}, "lp")], ["y"])
    convert(ir)
    assert [n.op_type for n in ir.node] == ["Transpose", "Doravel", "Transpose"]


@pytest.mark.parametrize("attrs", [{"axis": 0}, {"axis": 4}, {"p": 3}])
def test_lp_norm_refusals(attrs):
    ir = make_ir({"x": [2, 8, 4, 5]}, [("LpNormalization", ["x"], ["y"], attrs, "lp")], ["y"])
    assert_refused(ir, norm._p_convert_lpnorm_to_doravel, [ir.node[0]])


def test_float16_layer_norm(rng):
    ir = make_ir({"x": ([2, 6, 16], np.float16)}, [("LayerNormalization", ["x", "s", "b"], ["y"], {}, "ln")],
                 [("y", [2, 6, 16], np.float16)], opset=17,
                 consts={"s": rng.uniform(0.5, 2, [16]).astype(np.float16),
                         "b": rng.standard_normal([16]).astype(np.float16)})
    assert convert(ir, atol=1e-2, rtol=1e-2) == {"convert_layernorm_to_doravel": 1}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")   # numpy's mean of nothing
@pytest.mark.parametrize("opset,fires", [(14, True), (13, False)])
def test_zero_size_instance_norm(opset, fires):
    ir = make_ir({"x": [1, 4, 0, 5]}, [("InstanceNormalization", ["x", "s", "b"], ["y"], {}, "in")], ["y"],
                 consts={"s": np.ones([4], np.float32), "b": np.ones([4], np.float32)}, opset=opset)
    assert convert(ir).get("convert_in_to_doravel") == (1 if fires else None)
