"""Pixel and Lp normalization recognised in their exported forms and replaced by one Doravel."""
import numpy as np
import pytest

import vexa.api.rules.norm as norm
from conftest import apply_and_compare, assert_refused, make_ir
from norm_support import convert

F = np.float32
X4 = [2, 4, 3, 5]


# ---- pixel normalization from a sum of squares ------------------------------------------------------

def pixel_ir(shape=X4, axes=(3,), keepdims=0, target=None, exponent=2.0, numerator=1.0, x_first=True, extra=()):
    """Pow -> ReduceSum -> Add -> Sqrt -> Div(1, ·) -> Reshape -> Mul(x, ·)."""
    kept = [1 if i in [a % len(shape) for a in axes] else d for i, d in enumerate(shape)]
    consts = {"two": np.array(exponent, F), "axes": np.array(list(axes), np.int64), "eps": np.array([1e-6], F),
              "one": np.array(numerator, F), "tgt": np.array(target or kept, np.int64)}
    nodes = [("Pow", ["x", "two"], ["sq"], {}, "sq"),
             ("ReduceSum", ["sq", "axes"], ["s"], {"keepdims": keepdims}, "red"),
             ("Add", ["s", "eps"], ["se"], {}, "add"),
             ("Sqrt", ["se"], ["r"], {}, "root"),
             ("Div", ["one", "r"], ["inv"], {}, "div"),
             ("Reshape", ["inv", "tgt"], ["f"], {}, "rs"),
             ("Mul", ["x", "f"] if x_first else ["f", "x"], ["y"], {}, "mul")] + list(extra)
    return make_ir({"x": list(shape)}, nodes, ["y"] + [e[2][0] for e in extra], consts=consts)


@pytest.mark.parametrize("shape,axes,keepdims,target,x_first", [
    (X4, (3,), 0, None, True), (X4, (2, 3), 0, None, False), (X4, (2, 3), 1, None, True),
    ([1, 4, 3, 5], (2, 3), 0, [4, 1, 1], True),     # leading 1s dropped
    (X4, (-1,), 0, None, True)])
def test_pixel_norm(shape, axes, keepdims, target, x_first):
    ir = pixel_ir(shape=shape, axes=axes, keepdims=keepdims, target=target, x_first=x_first)
    assert convert(ir) == {"replace_pixel_norm": 1}
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    assert dor.name == "red_2pixeln" and ir.get_attr(dor, "mode") == "pixel"


@pytest.mark.parametrize("kw", [
    dict(axes=(1,)), dict(axes=(1, 2)), dict(axes=(3, 2)), dict(exponent=3.0), dict(numerator=2.0),
    dict(target=[2, 4, 1, 3]),            # the factor laid out along another axis
    dict(extra=[("Relu", ["r"], ["q"])])])
def test_pixel_norm_refusals(kw):
    ir = pixel_ir(**kw)
    assert_refused(ir, norm._p_replace_pixel_norm, list(ir.node)[:7])


# ---- pixel normalization from ReduceL2 ---------------------------------------------------------------

def pixel2_ir(shape=X4, axes=(1,), keepdims=1, reverse=False, extra=()):
    consts = {"eps": np.array([1e-6], F)}
    nodes = [("ReduceL2", ["x"], ["n"], {"axes": list(axes), "keepdims": keepdims}, "l2"),
             ("Add", ["eps", "n"], ["ne"], {}, "add"),
             ("Div", ["ne", "x"] if reverse else ["x", "ne"], ["y"], {}, "div")] + list(extra)
    return make_ir({"x": list(shape)}, nodes, ["y"] + [e[2][0] for e in extra], consts=consts)


@pytest.mark.parametrize("axes", [(1,), (3,), (-1,), (2, 3)])
def test_pixel_norm_from_reduce_l2(axes):
    # the epsilon moves under the root: x / (‖x‖ + 1e-6) against x / sqrt(‖x‖² + 1e-6)
    ir = pixel2_ir(axes=axes)
    assert convert(ir, rtol=1e-4) == {"replace_pixel_norm2": 1}
    assert next(n for n in ir.node if n.op_type == "Doravel").name == "l2_2pixeln"


@pytest.mark.parametrize("kw", [dict(axes=(1, 2)), dict(axes=(3, 2)), dict(keepdims=0), dict(reverse=True),
                                dict(shape=[2, 6, 16], axes=(0,))])
def test_pixel_norm_from_reduce_l2_refusals(kw):
    ir = pixel2_ir(**kw)
    assert_refused(ir, norm._p_replace_pixel_norm2, list(ir.node))


# ---- Lp normalization from a reduce and a division ---------------------------------------------------

def lp_ir(op="ReduceL2", clip=True, lo=1e-12, hi=1e10, axes=(1,), keepdims=1, shape=X4, extra=(), target=None):
    consts = {"tgt": np.array(target or shape, np.int64)}
    nodes = [(op, ["x"], ["n"], {"axes": list(axes), "keepdims": keepdims}, "red")]
    if clip:
        ins = ["n", "lo"]
        consts["lo"] = np.array(lo, F)
        if hi == "computed":
            ins.append("hi")
        elif hi is not None:
            ins.append("hi")
            consts["hi"] = np.array(hi, F)
        nodes += [("Clip", ins, ["c"], {}, "clip"), ("Expand", ["c", "tgt"], ["e"], {}, "expand"),
                  ("Div", ["x", "e"], ["y"], {}, "div")]
    else:
        nodes.append(("Div", ["x", "n"], ["y"], {}, "div"))
    nodes += list(extra)
    inputs = {"x": list(shape)}
    if hi == "computed":
        inputs["hi"] = []
    return make_ir(inputs, nodes, ["y"] + [e[2][0] for e in extra], consts=consts)


@pytest.mark.parametrize("op,mode", [("ReduceL2", "l2"), ("ReduceL1", "l1")])
@pytest.mark.parametrize("clip", [True, False])
def test_lp_norm_from_a_reduce(op, mode, clip):
    ir = lp_ir(op, clip)
    fired = convert(ir)
    assert sum(fired.values()) == 1 and list(fired)[0].startswith("fuse_reduce")
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    assert dor.name == "red_2lpnorm" + mode[1] and ir.get_attr(dor, "mode") == mode
    assert ir.get_attr(dor, "eps") == pytest.approx(1e-12, rel=1e-6)


@pytest.mark.parametrize("lo,hi,ok", [
    (1e-12, 1e10, True), (1e-12, 1e9, False), (1e-12, None, True), (1e-12, "computed", False),
    (1e-05, np.inf, True), (2e-05, 1e10, False), (0.0, 1e10, False)])
def test_lp_norm_clip_bounds(lo, hi, ok):
    ir = lp_ir(lo=lo, hi=hi)
    if ok:
        apply_and_compare(ir, norm._p_fuse_reducel2_div_to_lpnormalization, list(ir.node))
    else:
        assert_refused(ir, norm._p_fuse_reducel2_div_to_lpnormalization, list(ir.node))


@pytest.mark.parametrize("kw", [dict(extra=[("Relu", ["n"], ["q"])]), dict(extra=[("Relu", ["c"], ["q"])]),
                                dict(extra=[("Relu", ["e"], ["q"])]), dict(keepdims=0),
                                dict(target=[2, 2, 4, 3, 5]),        # an Expand beyond x's shape
                                dict(shape=[2, 6, 16], axes=(0, 2))])
def test_lp_norm_from_a_reduce_refusals(kw):
    ir = lp_ir(**kw)
    assert_refused(ir, norm._p_fuse_reducel2_div_to_lpnormalization, list(ir.node)[:4])


def test_lp_norm_from_a_reduce_quantization_guard():
    ir = lp_ir()
    assert_refused(ir, norm._p_fuse_reducel2_div_to_lpnormalization, list(ir.node), quant_tab={"expand": {}})
    apply_and_compare(ir, norm._p_fuse_reducel2_div_to_lpnormalization, list(ir.node), quant_tab={"x": {}})


# ---- Lp normalization written with powers ------------------------------------------------------------

def torch_lp_ir(p=(2.0, 0.5), scale=None, lo=1e-12, hi=None, scale_first=False, shape=(2, 6, 16), axes=(-1,),
                x_dtype=F):
    consts = {"p1": np.array(p[0], x_dtype), "p2": np.array(p[1], x_dtype), "axes": np.array(list(axes), np.int64),
              "lo": np.array(lo, x_dtype), "tgt": np.array(list(shape), np.int64)}
    nodes = [("Abs", ["x"], ["a"], {}, "abs"), ("Pow", ["a", "p1"], ["ap"], {}, "pow1"),
             ("ReduceSum", ["ap", "axes"], ["s"], {"keepdims": 1}, "red"), ("Pow", ["s", "p2"], ["n"], {}, "pow2")]
    clip_in = ["ns" if scale is not None else "n", "lo"]
    if hi is not None:
        consts["hi"] = np.array(hi, x_dtype)
        clip_in.append("hi")
    if scale is not None:
        consts["k"] = np.array(scale, x_dtype)
        nodes.append(("Mul", ["k", "n"] if scale_first else ["n", "k"], ["ns"], {}, "scale"))
        nodes += [("Clip", clip_in, ["c"], {}, "clip"), ("Div", ["x", "c"], ["y"], {}, "div")]
    else:
        nodes += [("Clip", clip_in, ["c"], {}, "clip"), ("Expand", ["c", "tgt"], ["e"], {}, "expand"),
                  ("Div", ["x", "e"], ["y"], {}, "div")]
    return make_ir({"x": (list(shape), x_dtype)}, nodes, [("y", list(shape), x_dtype)], consts=consts)


@pytest.mark.parametrize("p,mode", [((2.0, 0.5), "l2"), ((1.0, 1.0), "l1"), ((2, 0.5), "l2")])
@pytest.mark.parametrize("scale", [None, 2.0])
def test_torch_lp_norm(p, mode, scale):
    ir = torch_lp_ir(p=p, scale=scale)
    fired = convert(ir)
    assert fired == {"replace_torch_scale_l2norm" if scale else "replace_torch_lpnormalization": 1}
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    assert ir.get_attr(dor, "mode") == mode and dor.name == "red_2lpnorm" + mode[1]


def test_torch_scaled_lp_norm_with_an_active_clamp(rng):
    # x of small norm: the clamp decides.  x / max(2‖x‖, 0.25) = 0.5 · x / max(‖x‖, 0.125)
    ir = torch_lp_ir(scale=2.0, lo=0.25, scale_first=True)
    feeds = {"x": (rng.standard_normal([2, 6, 16]) * 0.005).astype(F)}
    rm, add = apply_and_compare(ir, norm._p_replace_torch_lpnormalization, list(ir.node), feeds=feeds)
    assert add[0].op_type == "Mul" and add[0].name == "red_2lpnorm2_scale_in" and list(add[0].output) == ["y"]
    assert float(ir.get_const(add[0].input[1])) == 0.5 and ir.get_const(add[0].input[1]).dtype == F
    dor = next(n for n in add if n.op_type == "Doravel")
    assert ir.get_attr(dor, "eps") == pytest.approx(0.125) and add[-1].output[0] == add[0].input[0]


def test_torch_lp_norm_float16():
    ir = torch_lp_ir(scale=2.0, x_dtype=np.float16, lo=1e-4)
    rm, add = apply_and_compare(ir, norm._p_replace_torch_lpnormalization, list(ir.node), atol=1e-3, rtol=1e-2)
    assert ir.get_const(add[0].input[1]).dtype == np.float16


@pytest.mark.parametrize("kw", [
    dict(p=(2.0, 1.0)), dict(p=(1.0, 0.5)), dict(p=(2.0, 2.0)), dict(p=(3.0, 1.0)), dict(p=(0.5, 2.0)),
    dict(scale=0.0), dict(scale=-2.0), dict(hi=100.0), dict(scale=2.0, hi=1e9)])
def test_torch_lp_norm_refusals(kw):
    ir = torch_lp_ir(**kw)
    assert_refused(ir, norm._p_replace_torch_lpnormalization, list(ir.node))


def test_torch_lp_norm_accepts_a_huge_upper_bound():
    ir = torch_lp_ir(hi=1e10)
    apply_and_compare(ir, norm._p_replace_torch_lpnormalization, list(ir.node))
