"""RMS normalization recognised in its exported forms and replaced by one Doravel in mode "rms"."""
import numpy as np
import pytest

import vexa.api.rules.norm as norm
from conftest import apply_and_compare, assert_refused, make_ir
from norm_support import convert, op_types

F = np.float32


def reduce_node(op, src, dst, axes, keepdims=1, name="red"):
    """A reduction as opset 13 writes it: ReduceSum takes its axes as an input."""
    attrs = {} if keepdims is None else {"keepdims": keepdims}
    if op == "ReduceSum":
        return (op, [src, "axes"], [dst], attrs, name), {"axes": np.array(axes, np.int64)}
    return (op, [src], [dst], dict(attrs, axes=axes), name), {}


# ---- the graph walk --------------------------------------------------------------------------------

def walk_ir(square="pow", eps="right", root="sqrt", scale=None, reduce="ReduceMean", shape=(2, 6, 16), axes=(-1,),
            keepdims=1, extra=(), outputs=()):
    """x -> square -> reduce -> [Add eps] -> root -> division -> y, numerator x or a scale Mul."""
    consts, inputs, nodes = {}, {"x": list(shape)}, []
    if square == "pow":
        nodes.append(("Pow", ["x", "two"], ["sq"], {}, "sq"))
        consts["two"] = np.array(2.0, F)
    elif square == "pow_int":
        nodes.append(("Pow", ["x", "two"], ["sq"], {}, "sq"))
        consts["two"] = np.array([2], np.int64)
    elif square == "pow3":
        nodes.append(("Pow", ["x", "two"], ["sq"], {}, "sq"))
        consts["two"] = np.array(3.0, F)
    elif square == "pow_two_elements":
        nodes.append(("Pow", ["x", "two"], ["sq"], {}, "sq"))
        consts["two"] = np.array([2.0, 2.0], F)
    elif square == "mul":
        nodes.append(("Mul", ["x", "x"], ["sq"], {}, "sq"))
    else:   # Mul(x, y)
        nodes.append(("Mul", ["x", "x2"], ["sq"], {}, "sq"))
        inputs["x2"] = list(shape)
    red, c = reduce_node(reduce, "sq", "m", list(axes), keepdims)
    nodes.append(red)
    consts.update(c)
    src = "m"
    if eps is not None:
        consts["eps"] = np.array([1e-3], F) if eps != "two" else np.array([1e-3, 1e-3], F)
        nodes.append(("Add", ["m", "eps"] if eps != "left" else ["eps", "m"], ["me"], {}, "add"))
        src = "me"
    division = "Div"
    if root == "sqrt":
        nodes.append(("Sqrt", [src], ["r"], {}, "root"))
    else:
        e = {"pow0.5": 0.5, "pow-0.5": -0.5}[root]
        consts["half"] = np.array(e, F)
        nodes.append(("Pow", [src, "half"], ["r"], {}, "root"))
        division = "Mul" if e < 0 else "Div"
    num = "x"
    if scale is not None:
        if scale == "computed":
            inputs["w"] = [shape[-1]]
        else:
            consts["w"] = np.linspace(0.5, 1.5, shape[-1]).astype(F)
        nodes.append(("Mul", ["w", "x"] if scale == "wx" else ["x", "w"], ["xs"], {}, "scale"))
        num = "xs"
    nodes.append((division, [num, "r"] if division == "Div" else ["r", num], ["y"], {}, "div"))
    nodes += list(extra)
    return make_ir(inputs, nodes, ["y"] + list(outputs) + [e[2][0] for e in extra], consts=consts)


def reduce_of(ir):
    return next(n for n in ir.node if n.op_type.startswith("Reduce"))


@pytest.mark.parametrize("square", ["pow", "pow_int", "mul"])
@pytest.mark.parametrize("eps,root", [("right", "sqrt"), ("left", "pow0.5"), ("right", "pow-0.5"), (None, "sqrt"),
                                      (None, "pow0.5")])
@pytest.mark.parametrize("scale", [None, "xw", "wx", "computed"])
def test_walk(log_records, square, eps, root, scale):
    ir = walk_ir(square, eps, root, scale)
    rm, add = apply_and_compare(ir, norm._p_replace_rms_pixel_norm_graph, [reduce_of(ir)])
    assert [n.name for n in rm] == ["red", "sq"] + (["add"] if eps else []) + ["root", "div"] + \
        (["scale"] if scale else [])
    dor = next(n for n in add if n.op_type == "Doravel")
    assert dor.name == "red_2rmsn" and ir.get_attr(dor, "mode") == "rms"
    if scale:
        assert add[-1].op_type == "Mul" and add[-1].name == "red_rmsn_scale" and list(add[-1].output) == ["y"]
    warned = [r for r in log_records if "without epsilon" in str(r)]
    if eps is None:
        want = 9.999999747378752e-06
        assert ir.get_attr(dor, "eps") == pytest.approx(want, rel=1e-6)
    assert len(warned) == (1 if (eps is None and root == "sqrt") else 0)


def test_walk_pixel_form_through_the_driver():
    ir = walk_ir(reduce="ReduceSum", shape=(1, 8, 4, 4), axes=(1,))
    assert convert(ir) == {"replace_pixel_norm_graph": 1}
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    assert ir.get_attr(dor, "mode") == "pixel" and dor.name == "red_2rmsn"


def test_walk_rms_form_through_the_driver_keeps_a_following_mul():
    ir = walk_ir(shape=(2, 6, 16), extra=[("Mul", ["y", "w2"], ["z"], {}, "tail")])
    ir.set_const("w2", np.full([16], 0.5, F))
    ir.rebuild()
    assert convert(ir)["replace_rms_norm_graph"] == 1
    assert "tail" in [n.name for n in ir.node]


@pytest.mark.parametrize("case", [
    dict(square="pow3"), dict(square="pow_two_elements"), dict(square="mul_xy"),
    dict(eps=None, root="pow-0.5"), dict(eps="two"), dict(keepdims=0), dict(keepdims=None),
    dict(extra=[("Relu", ["sq"], ["q"])]), dict(extra=[("Relu", ["m"], ["q"])]),
    dict(outputs=["me"]), dict(outputs=["r"]), dict(scale="xw", outputs=["xs"]),
    dict(axes=(0,)),    # the builder has no layout for the batch next to other axes
])
def test_walk_refusals(case):
    ir = walk_ir(**case)
    assert_refused(ir, norm._p_replace_rms_pixel_norm_graph, [reduce_of(ir)])


def test_walk_refuses_a_wrong_division():
    ir = walk_ir()
    div = next(n for n in ir.node if n.name == "div")
    div.input[0], div.input[1] = div.input[1], div.input[0]     # root / x
    ir.rebuild()
    assert_refused(ir, norm._p_replace_rms_pixel_norm_graph, [reduce_of(ir)])
    ir = walk_ir(root="pow-0.5")
    next(n for n in ir.node if n.name == "div").op_type = "Div"
    ir.rebuild()
    assert_refused(ir, norm._p_replace_rms_pixel_norm_graph, [reduce_of(ir)])


def test_walk_division_output_may_be_read():
    ir = walk_ir(extra=[("Relu", ["y"], ["q"])])
    apply_and_compare(ir, norm._p_replace_rms_pixel_norm_graph, [reduce_of(ir)])


# ---- the chains with a weight ----------------------------------------------------------------------

def rms2_ir(count=7, square="pow", weight="const", cast_to=None, x_dtype=F, shape=(2, 6, 16), axes=(-1,),
            extra=(), w_shape=None):
    """Pow -> ReduceMean -> Add -> Sqrt -> Div(1, root) -> Mul(x, ·) [-> Cast] [-> Mul w]."""
    c = shape[-1]
    consts = {"eps": np.array([1e-5], x_dtype), "one": np.array(1.0, x_dtype)}
    inputs = {"x": (list(shape), x_dtype)}
    nodes = [("Pow", ["x", "two"], ["sq"], {}, "sq") if square == "pow" else ("Mul", ["x", "x"], ["sq"], {}, "sq"),
             ("ReduceMean", ["sq"], ["m"], {"axes": list(axes), "keepdims": 1}, "red"),
             ("Add", ["m", "eps"], ["me"], {}, "add"),
             ("Sqrt", ["me"], ["r"], {}, "root"),
             ("Div", ["one", "r"], ["inv"], {}, "div"),
             ("Mul", ["x", "inv"], ["n"], {}, "mul0")]
    if square == "pow":
        consts["two"] = np.array(2.0, x_dtype)
    out, out_type = "n", x_dtype
    if count == 8:
        nodes.append(("Cast", ["n"], ["nc"], {"to": cast_to}, "cast"))
        out = "nc"
        out_type = {1: np.float32, 10: np.float16}[cast_to]
    if count >= 7:
        w_type = out_type
        if weight == "const":
            consts["w"] = np.linspace(0.5, 1.5, int(np.prod(w_shape or [c]))).reshape(w_shape or [c]).astype(w_type)
        else:
            inputs["w"] = ([c], w_type)
        nodes.append(("Mul", [out, "w"], ["y"], {}, "mul1"))
        out = "y"
    nodes += list(extra)
    return make_ir(inputs, nodes, [(out, list(shape), out_type)] + [e[2][0] for e in extra], consts=consts)


@pytest.mark.parametrize("count,weight,removed,kept", [
    (6, None, 6, []),
    (7, "const", 7, []),
    (7, "computed", 6, ["Mul"]),
    (8, "const", 8, []),
    (8, "computed", 6, ["Cast", "Mul"]),
])
def test_rms_chain_with_a_weight(count, weight, removed, kept):
    ir = rms2_ir(count, weight=weight, cast_to=1)
    nodes = list(ir.node)
    rm, add = apply_and_compare(ir, norm._p_replace_rms_norm2, nodes)
    assert len(rm) == removed and [n.op_type for n in ir.node if n not in add] == kept
    dor = next(n for n in add if n.op_type == "Doravel")
    assert dor.name == "red_2rmsn" and ir.get_attr(dor, "mode") == "rms"
    assert len(dor.input) == (2 if removed > 6 else 1)


def test_rms_chain_weight_on_the_channels_of_btc():
    ir = rms2_ir(7, shape=(2, 6, 16))
    assert convert(ir) == {"replace_rms_norm": 1}
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    assert list(ir.get_const(dor.input[1]).shape) == [1, 16, 1, 1]


def test_rms_chain_self_mul_square_through_the_driver():
    ir = rms2_ir(6, square="mul")
    assert convert(ir) == {"replace_rms_norm5": 1}


def test_rms_chain_casting_to_float16_keeps_the_cast():
    ir = rms2_ir(8, cast_to=10)
    rm, add = apply_and_compare(ir, norm._p_replace_rms_norm2, list(ir.node), atol=1e-3, rtol=1e-2)
    assert len(rm) == 6 and [n.op_type for n in ir.node if n not in add] == ["Cast", "Mul"]


def test_rms_chain_weight_whose_layout_has_no_doravel_form():
    # a weight varying along one of the axes merged into the width: the Mul stays behind
    ir = rms2_ir(7, shape=(2, 3, 4, 5, 6), w_shape=[4, 1, 6])
    rm, add = apply_and_compare(ir, norm._p_replace_rms_norm2, list(ir.node))
    assert len(rm) == 6 and [n.op_type for n in ir.node if n not in add] == ["Mul"]


@pytest.mark.parametrize("case", ["two axes", "keepdims 0", "numerator 2", "exponent 3", "eps two", "other mul0",
                                  "unshaped", "inner reader", "axis 0", "broken link"])
def test_rms_chain_refusals(case):
    ir = rms2_ir(7, axes=(1, 2) if case == "two axes" else (0,) if case == "axis 0" else (-1,),
                 extra=[("Relu", ["r"], ["q"])] if case == "inner reader" else ())
    node = {n.name: n for n in ir.node}
    if case == "keepdims 0":
        ir.set_attr(node["red"], "keepdims", 0)
    elif case == "numerator 2":
        ir.set_const("one", np.array(2.0, F))
    elif case == "exponent 3":
        ir.set_const("two", np.array(3.0, F))
    elif case == "eps two":
        ir.set_const("eps", np.array([1e-5, 1e-5], F))
    elif case == "other mul0":
        node["mul0"].input[0] = "sq"
        ir.rebuild()
    elif case == "unshaped":
        del ir.shapes["x"]
    elif case == "broken link":
        node["root"].input[0] = "m"     # the root of the mean, the epsilon Add left aside
        ir.rebuild()
    assert_refused(ir, norm._p_replace_rms_norm2, list(ir.node)[:7])


# ---- the broadcast root ----------------------------------------------------------------------------

def rms6_ir(shape=(2, 6, 16), target=None, reverse=False, extra=()):
    consts = {"two": np.array(2.0, F), "eps": np.array([1e-5], F),
              "tgt": np.array(target or list(shape), np.int64)}
    nodes = [("Pow", ["x", "two"], ["sq"], {}, "sq"),
             ("ReduceMean", ["sq"], ["m"], {"axes": [-1], "keepdims": 1}, "red"),
             ("Add", ["eps", "m"], ["me"], {}, "add"),
             ("Sqrt", ["me"], ["r"], {}, "root"),
             ("Expand", ["r", "tgt"], ["re"], {}, "expand"),
             ("Div", ["re", "x"] if reverse else ["x", "re"], ["y"], {}, "div")] + list(extra)
    return make_ir({"x": list(shape)}, nodes, ["y"] + [e[2][0] for e in extra], consts=consts)


def test_rms_broadcast_root():
    ir = rms6_ir()
    assert convert(ir) == {"replace_rms_norm6": 1}
    assert next(n for n in ir.node if n.op_type == "Doravel").name == "red_2rms"


def test_rms_broadcast_root_allows_readers_of_the_division():
    ir = rms6_ir(extra=[("Relu", ["y"], ["q"])])
    apply_and_compare(ir, norm._p_replace_rms_norm6, list(ir.node)[:6])


@pytest.mark.parametrize("case", ["inner reader", "reversed", "oversized expand"])
def test_rms_broadcast_root_refusals(case):
    ir = rms6_ir(target=[3, 2, 6, 16] if case == "oversized expand" else None, reverse=case == "reversed",
                 extra=[("Relu", ["me"], ["q"])] if case == "inner reader" else ())
    assert_refused(ir, norm._p_replace_rms_norm6, list(ir.node)[:6])


# ---- the power -0.5 --------------------------------------------------------------------------------

def rms3_ir(axes=(-1,), exponent=-0.5, keepdims=1, shape=(2, 6, 16), x_last=False, extra=()):
    consts = {"eps": np.array([1e-5], F), "e": np.array(exponent, F)}
    nodes = [("Mul", ["x", "x"], ["sq"], {}, "sq"),
             ("ReduceMean", ["sq"], ["m"], {"axes": list(axes), "keepdims": keepdims}, "red"),
             ("Add", ["m", "eps"], ["me"], {}, "add"),
             ("Pow", ["me", "e"], ["inv"], {}, "pow"),
             ("Mul", ["inv", "x"] if x_last else ["x", "inv"], ["y"], {}, "mul")] + list(extra)
    return make_ir({"x": list(shape)}, nodes, ["y"] + [e[2][0] for e in extra], consts=consts)


@pytest.mark.parametrize("axes,x_last", [((-1,), False), ((2,), True)])
def test_rms_power(axes, x_last):
    ir = rms3_ir(axes=axes, x_last=x_last)
    assert convert(ir) == {"replace_rms_norm3": 1}


@pytest.mark.parametrize("kw", [dict(axes=(1,)), dict(axes=(1, 2)), dict(exponent=0.5), dict(exponent=-0.499),
                                dict(keepdims=0)])
def test_rms_power_refusals(kw):
    ir = rms3_ir(**kw)
    assert_refused(ir, norm._p_replace_rms_norm3, list(ir.node))


# ---- the sum, the root and the clip ----------------------------------------------------------------

def rms8_ir(shape=(1, 64, 128), axes=(2,), scale=None, lo=1e-3, hi="none", noop=None, scale_first=False, extra=()):
    n = int(np.prod([shape[a] for a in axes])) if axes else 1
    consts = {"axes": np.array(list(axes), np.int64), "s": np.array(1 / np.sqrt(n) if scale is None else scale, F)}
    inputs = {"x": list(shape)}
    clip_in = ["rs"]
    clip_in.append("" if lo is None else "lo")
    if lo is not None:
        consts["lo"] = np.array(lo, F)
    if hi == "computed":
        clip_in.append("hi")
        inputs["hi"] = []
    elif hi != "none":
        clip_in.append("hi")
        consts["hi"] = np.array(hi, F)
    red_attrs = {"keepdims": 1}
    if noop is not None:
        red_attrs["noop_with_empty_axes"] = noop
    nodes = [("Mul", ["x", "x"], ["sq"], {}, "sq"),
             ("ReduceSum", ["sq", "axes"], ["m"], red_attrs, "red"),
             ("Sqrt", ["m"], ["r"], {}, "root"),
             ("Mul", ["s", "r"] if scale_first else ["r", "s"], ["rs"], {}, "scale"),
             ("Clip", clip_in, ["c"], {}, "clip"),
             ("Div", ["x", "c"], ["y"], {}, "div")] + list(extra)
    return make_ir(inputs, nodes, ["y"] + [e[2][0] for e in extra], consts=consts)


@pytest.mark.parametrize("kw", [dict(), dict(scale_first=True), dict(hi=65537.0), dict(lo=0.0),
                                dict(shape=(1, 4, 8, 2), axes=(1, 2)), dict(scale=0.088388)])
def test_rms_sum_root_clip(kw):
    ir = rms8_ir(**kw)
    # max(rms, lo) is taken as sqrt(mean + lo²): off by at most lo² / (2 rms²) on inputs of unit scale
    assert convert(ir, atol=1e-5, rtol=1e-4) == {"replace_rms_norm8": 1}
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    lo = kw.get("lo", 1e-3)
    assert dor.name == "red_2rmsn" and ir.get_attr(dor, "eps") == pytest.approx(np.float32(lo) ** 2, rel=1e-5)


@pytest.mark.parametrize("kw", [dict(scale=0.0884), dict(hi=65536.0), dict(hi="computed"), dict(lo=-1e-6),
                                dict(lo=None), dict(noop=1, axes=())])
def test_rms_sum_root_clip_refusals(kw):
    ir = rms8_ir(**kw)
    assert_refused(ir, norm._p_replace_rms_norm8, list(ir.node))


# ---- an inner tensor read outside the pattern ------------------------------------------------------

@pytest.mark.parametrize("make,rule,inner", [
    (lambda e: rms2_ir(7, extra=e), norm._p_replace_rms_norm2, "inv"),
    (lambda e: rms6_ir(extra=e), norm._p_replace_rms_norm6, "re"),
    (lambda e: rms3_ir(extra=e), norm._p_replace_rms_norm3, "me"),
    (lambda e: rms8_ir(extra=e), norm._p_replace_rms_norm8, "rs"),
    (lambda e: walk_ir(extra=e), norm._p_replace_rms_pixel_norm_graph, "r"),
])
def test_outside_readers_refuse(make, rule, inner):
    ir = make([("Relu", [inner], ["q"], {}, "outside")])
    matched = [reduce_of(ir)] if rule is norm._p_replace_rms_pixel_norm_graph else \
        [n for n in ir.node if n.name != "outside"]
    assert_refused(ir, rule, matched)
