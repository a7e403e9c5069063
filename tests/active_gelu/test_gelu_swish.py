"""GELU, Swish and HardSwish recognised in their exported forms."""
import math

import numpy as np
import pytest

import vexa.api.rules.active as active
from active_support import convert, node_of, ops
from conftest import apply_and_compare, assert_refused, make_ir

F32 = np.float32
SQRT2_F = np.float32(math.sqrt(2))


def graph(nodes, consts, shape=(2, 3, 4), outputs=("y",), opset=13, extra_reader=None):
    """nodes as (op, inputs, output, name); constants by name; x the one graph input."""
    descs = [(op, ins, [out], {}, name) for op, ins, out, name in nodes]
    outs = list(outputs)
    if extra_reader:
        descs.append(("Neg", [extra_reader], ["outside"], {}, "outside_reader"))
        outs.append("outside")
    return make_ir({"x": list(shape)}, descs, outs, consts={k: np.asarray(v) for k, v in consts.items()},
                   opset=opset)


# ---- GELU, erf form ---------------------------------------------------------------------------

def erf_gelu(case, sqrt2=SQRT2_F, one=F32(1), half=F32(0.5), half_first=False, one_first=False, **kw):
    c = {"sqrt2": sqrt2, "one": one, "half": half}
    head = [("Div", ["x", "sqrt2"], "d", "div"), ("Erf", ["d"], "e", "erf"),
            ("Add", ["one", "e"] if one_first else ["e", "one"], "a", "add")]
    halving = (lambda src, out: ("Mul", ["half", src] if half_first else [src, "half"], out, "half"))
    if case == "mul_first":      # (x * 0.5) * (erf(x / sqrt2) + 1)
        nodes = [("Mul", ["x", "half"], "h", "half")] + head + [("Mul", ["h", "a"], "y", "prod")]
    elif case == "half_inside":  # x * ((erf(x / sqrt2) + 1) * 0.5)
        nodes = head + [halving("a", "h"), ("Mul", ["x", "h"], "y", "prod")]
    else:                        # (x * (erf(x / sqrt2) + 1)) * 0.5
        nodes = head + [("Mul", ["x", "a"], "p", "prod"), halving("p", "y")]
    return graph(nodes, c, **kw)


ERF_KEYS = ["replace_torch_gelu", "replace_torch_gelu3", "replace_torch_gelu4"]


@pytest.mark.parametrize("case", ["mul_first", "half_inside", "half_last"])
@pytest.mark.parametrize("half_first", [False, True])
def test_erf_gelu_becomes_exgelu(case, half_first):
    if case == "mul_first" and half_first:
        pytest.skip("in the Mul-first order x is the halving Mul's first input")
    ir = erf_gelu(case, half_first=half_first)
    report = convert(ir, ERF_KEYS)
    assert report.total == 1 and ops(ir) == ["exGelu"]
    g = ir.node[0]
    assert g.name == "half_2gelu" and list(g.input) == ["x"] and list(g.output) == ["y"] and not g.attribute


@pytest.mark.parametrize("case", ["mul_first", "half_inside", "half_last"])
@pytest.mark.parametrize("change", [
    dict(one_first=True),                                    # 1 + erf(...)
    dict(sqrt2=np.float64(math.sqrt(2))),                   # the double sqrt(2) is not the single one
    dict(sqrt2=np.full(4, SQRT2_F)), dict(one=np.ones(4, F32)), dict(half=np.full(4, 0.5, F32)),
    dict(half=F32(0.25)),
])
def test_erf_gelu_refusals(case, change):
    ir = erf_gelu(case, **change)
    assert_refused(ir, active._p_replace_torch_gelu, list(ir.node))


def test_erf_gelu_without_the_half_is_no_gelu():
    # x * (erf(x / sqrt2) + 1) alone, with the Mul-first half dead: the product reads x instead of x * 0.5
    ir = graph([("Mul", ["x", "half"], "h", "half"), ("Div", ["x", "sqrt2"], "d", "div"), ("Erf", ["d"], "e", "erf"),
                ("Add", ["e", "one"], "a", "add"), ("Mul", ["x", "a"], "y", "prod")],
               {"sqrt2": SQRT2_F, "one": F32(1), "half": F32(0.5)})
    assert_refused(ir, active._p_replace_torch_gelu, list(ir.node))


# ---- GELU, tanh forms -----------------------------------------------------------------------------

def tanh9(c_cube=0.044715, c_scale=math.sqrt(2 / math.pi), cube_order="xx_x", square=("x", "x"), dtype=F32,
          **kw):
    c = {"k1": np.asarray(c_cube, dtype), "k2": np.asarray(c_scale, dtype), "one": np.asarray(1, dtype),
         "half": np.asarray(0.5, dtype)}
    cube_in = ["xx", "x"] if cube_order == "xx_x" else ["x", "xx"]
    nodes = [("Mul", list(square), "xx", "sq"), ("Mul", cube_in, "x3", "cube"), ("Mul", ["x3", "k1"], "s3", "m1"),
             ("Add", ["x", "s3"], "in", "a0"), ("Mul", ["in", "k2"], "sc", "m2"), ("Tanh", ["sc"], "th", "tanh"),
             ("Add", ["th", "one"], "t1", "a1"), ("Mul", ["t1", "x"], "p", "m3"), ("Mul", ["p", "half"], "y", "m4")]
    return graph(nodes, c, **kw)


def tanh8(c=None, commute=None, **kw):
    consts = {"half": F32(0.5), "three": F32(3), "k1": F32(0.044715), "k2": F32(math.sqrt(2 / math.pi)),
              "one": F32(1)}
    consts.update(c or {})
    nodes = [("Mul", ["x", "half"], "h", "m0"), ("Pow", ["x", "three"], "x3", "pow"), ("Mul", ["x3", "k1"], "s3", "m1"),
             ("Add", ["x", "s3"], "in", "a0"), ("Mul", ["in", "k2"], "sc", "m2"), ("Tanh", ["sc"], "th", "tanh"),
             ("Add", ["th", "one"], "t1", "a1"), ("Mul", ["h", "t1"], "y", "m3")]
    if commute is not None:
        op, ins, out, name = nodes[commute]
        nodes[commute] = (op, ins[::-1], out, name)
    return graph(nodes, consts, **kw)


# the tanh forms approximate the erf form that exGelu computes to about 5e-4
TANH_ATOL = 1e-3


@pytest.mark.parametrize("cube_order", ["xx_x", "x_xx"])
def test_nine_operator_tanh_gelu_becomes_exgelu(cube_order):
    ir = tanh9(cube_order=cube_order)
    report = convert(ir, ["replace_torch_tanh_gelu"], atol=TANH_ATOL)
    assert report.total == 1 and ops(ir) == ["exGelu"] and ir.node[0].name == "sq_2gelu"


def test_nine_operator_tanh_gelu_lets_the_result_fan_out():
    ir = tanh9(extra_reader="y")
    nodes = [n for n in ir.node if n.name != "outside_reader"]
    rm, add = apply_and_compare(ir, active._p_replace_torch_tanh_gelu, nodes, atol=TANH_ATOL)
    assert list(add[0].output) == ["y"]


@pytest.mark.parametrize("change", [dict(c_scale=0.79788), dict(c_cube=0.0447), dict(square=("x", "one")),
                                    dict(extra_reader="xx"), dict(extra_reader="th"), dict(outputs=("y", "sc"))])
def test_nine_operator_tanh_gelu_refusals(change):
    ir = tanh9(**change)
    nodes = [n for n in ir.node if n.name != "outside_reader"]
    assert_refused(ir, active._p_replace_torch_tanh_gelu, nodes)


@pytest.mark.parametrize("shape", [(), (1,), (1, 1, 1, 1)])
@pytest.mark.parametrize("three", [F32(3), np.int64(3)])
def test_eight_operator_tanh_gelu_becomes_exgelu(shape, three):
    c = {k: np.asarray(v).reshape(shape) for k, v in
         {"half": F32(0.5), "three": three, "k1": F32(0.044715), "k2": F32(math.sqrt(2 / math.pi)),
          "one": F32(1)}.items()}
    ir = tanh8(c=c, shape=(1, 2, 3, 4))
    report = convert(ir, ["replace_torch_gelu2"], atol=TANH_ATOL)
    assert report.total == 1 and ops(ir) == ["exGelu"] and ir.node[0].name == "m3_2gelu"


@pytest.mark.parametrize("change", [
    dict(c={"k1": np.float64(0.044715)}), dict(c={"k2": np.float64(math.sqrt(2 / math.pi))}),
    dict(c={"three": F32(2)}), dict(c={"half": np.full(4, 0.5, F32)}),
    dict(commute=0), dict(commute=2), dict(commute=3), dict(commute=7),
    dict(extra_reader="x3"), dict(extra_reader="th"),
])
def test_eight_operator_tanh_gelu_refusals(change):
    ir = tanh8(**change)
    nodes = [n for n in ir.node if n.name != "outside_reader"]
    assert_refused(ir, active._p_replace_torch_gelu2, nodes)


# ---- Swish ------------------------------------------------------------------------------------------

def swish(inner=None, c=None, final=("x", "s"), shape=(2, 3, 4), **kw):
    nodes, consts = [], {}
    src = "x"
    if inner:
        consts["c"] = np.asarray(c, F32)
        ins = ["x", "c"] if inner[1] == "xc" else ["c", "x"]
        nodes.append((inner[0], ins, "t", "inner"))
        src = "t"
    nodes += [("Sigmoid", [src], "s", "sig"), ("Mul", list(final), "y", "mul")]
    return graph(nodes, consts, shape=shape, **kw)


@pytest.mark.parametrize("final", [("x", "s"), ("s", "x")])
@pytest.mark.parametrize("key", ["replace_exswish", "fuse_sigmoid_mul_to_exswish"])
def test_plain_swish_becomes_exswish(final, key):
    ir = swish(final=final)
    report = convert(ir, [key])
    assert report.fired == {key: 1} and ops(ir) == ["exSwish"]
    sw = ir.node[0]
    assert sw.name == ("sig_2swish" if key == "replace_exswish" else "mul_2exswish") and not sw.attribute


@pytest.mark.parametrize("final", [("x", "s"), ("s", "x")])
@pytest.mark.parametrize("inner,c,attr", [("Mul", 2.0, "beta"), ("Mul", 1.0, "beta"), ("Add", 0.5, "gamma"),
                                          ("Mul", [[[2.0]]], "beta")])
def test_scaled_and_offset_swish_become_exswish(final, inner, c, attr):
    ir = swish(inner=(inner, "xc"), c=c, final=final)
    report = convert(ir, ["replace_exswish2", "replace_exswish3"])
    assert report.total == 1 and ops(ir) == ["exSwish"]
    sw = ir.node[0]
    assert sw.name == "sig_2swish" and list(sw.input) == ["x"]
    assert [a.name for a in sw.attribute] == [attr] and ir.get_attr(sw, attr) == float(np.ravel(c)[0])


@pytest.mark.parametrize("case", [dict(inner=("Mul", "cx"), c=2.0), dict(inner=("Mul", "xc"), c=[1.0, 2.0, 3.0, 4.0]),
                                  dict(inner=("Mul", "xc"), c=2.0, extra_reader="t"),
                                  dict(inner=("Add", "xc"), c=0.5, extra_reader="s")])
def test_scaled_swish_refusals(case):
    ir = swish(**case)
    nodes = [n for n in ir.node if n.name != "outside_reader"]
    assert_refused(ir, active._p_replace_exswish2, nodes)


def test_sigmoid_mul_search_refusals_and_choice():
    ir = graph([("Sigmoid", ["x"], "s", "sig"), ("Mul", ["s", "s"], "y", "mul")], {})
    assert_refused(ir, active._p_fuse_sigmoid_mul_to_exswish, [ir.node[0]])       # x read by the Sigmoid alone
    ir = swish(extra_reader="s")
    assert_refused(ir, active._p_fuse_sigmoid_mul_to_exswish, [ir.node[0]])
    ir = swish(outputs=("y", "s"))
    assert_refused(ir, active._p_fuse_sigmoid_mul_to_exswish, [ir.node[0]])
    # x feeds two Muls, only the second takes s
    ir = graph([("Mul", ["x", "x"], "xx", "square"), ("Sigmoid", ["x"], "s", "sig"), ("Mul", ["x", "s"], "y", "mul")],
               {}, outputs=("y", "xx"))
    rm, add = apply_and_compare(ir, active._p_fuse_sigmoid_mul_to_exswish, [ir.node[1]])
    assert [n.name for n in rm] == ["sig", "mul"] and add[0].name == "mul_2exswish"


def test_plain_swish_refusals():
    for final in (("x", "x"), ("s", "s"), ("s", "c")):
        ir = graph([("Sigmoid", ["x"], "s", "sig"), ("Mul", list(final), "y", "mul")], {"c": F32(2)})
        assert_refused(ir, active._p_replace_exswish, list(ir.node))
    ir = swish(extra_reader="s")
    assert_refused(ir, active._p_replace_exswish, [n for n in ir.node if n.name != "outside_reader"])


# ---- HardSwish -----------------------------------------------------------------------------------------

def torch_hardswish(product=1, three=F32(3), lo=F32(0), hi=F32(6), sixth=F32(1 / 6), **kw):
    c = {"three": three, "lo": lo, "hi": hi, "sixth": sixth}
    head = [("Add", ["x", "three"], "a", "add"), ("Clip", ["a", "lo", "hi"], "c", "clip")]
    if product == 1:      # (x * clip) * (1/6)
        tail = [("Mul", ["x", "c"], "m", "mul0"), ("Mul", ["m", "sixth"], "y", "mul1")]
    else:                 # x * (clip * (1/6))
        tail = [("Mul", ["c", "sixth"], "m", "mul0"), ("Mul", ["x", "m"], "y", "mul1")]
    return graph(head + tail, c, **kw)


HS_KEYS = ["replace_torch_hardswish", "replace_torch_hardswish2"]


@pytest.mark.parametrize("opset,op", [(13, "exHardSwish"), (14, "HardSwish")])
@pytest.mark.parametrize("product", [1, 2])
def test_torch_hardswish_becomes_one_node(opset, op, product):
    ir = torch_hardswish(product, opset=opset)
    report = convert(ir, HS_KEYS)
    assert report.total == 1 and ops(ir) == [op]
    hs = ir.node[0]
    assert hs.name == "add_2hs" and list(hs.input) == ["x"] and list(hs.output) == ["y"] and not hs.attribute


@pytest.mark.parametrize("product", [1, 2])
def test_both_hardswish_keys_take_both_products(product):
    # the one rule function serves both keys, whichever product it is handed
    ir = torch_hardswish(product)
    apply_and_compare(ir, active._p_replace_torch_hardswish, list(ir.node))


@pytest.mark.parametrize("product", [1, 2])
@pytest.mark.parametrize("change", [
    dict(sixth=F32(0.1666)), dict(sixth=np.float64(1 / 6 + 2e-8)), dict(sixth=F32(0.1)),
    dict(hi=F32(6.5)), dict(lo=F32(0.5)), dict(three=F32(3.5)), dict(three=np.full(4, 3, F32)),
    dict(extra_reader="a"), dict(extra_reader="c"), dict(extra_reader="m"),
])
def test_torch_hardswish_refusals(product, change):
    ir = torch_hardswish(product, **change)
    assert_refused(ir, active._p_replace_torch_hardswish, [n for n in ir.node if n.name != "outside_reader"])


def test_torch_hardswish_operand_orders():
    ir = graph([("Add", ["three", "x"], "a", "add"), ("Clip", ["a", "lo", "hi"], "c", "clip"),
                ("Mul", ["x", "c"], "m", "mul0"), ("Mul", ["m", "sixth"], "y", "mul1")],
               {"three": F32(3), "lo": F32(0), "hi": F32(6), "sixth": F32(1 / 6)})
    assert_refused(ir, active._p_replace_torch_hardswish, list(ir.node))
    ir = graph([("Add", ["x", "three"], "a", "add"), ("Clip", ["a", "lo", "hi"], "c", "clip"),
                ("Mul", ["c", "x"], "m", "mul0"), ("Mul", ["m", "sixth"], "y", "mul1")],
               {"three": F32(3), "lo": F32(0), "hi": F32(6), "sixth": F32(1 / 6)})
    assert_refused(ir, active._p_replace_torch_hardswish, list(ir.node))


def hardsigmoid_mul(alpha=1 / 6, beta=None, order=("h", "x"), **kw):
    attrs = {} if alpha is None else {"alpha": alpha}
    if beta is not None:
        attrs["beta"] = beta
    descs = [("HardSigmoid", ["x"], ["h"], attrs, "hsig"), ("Mul", list(order), ["y"], {}, "mul")]
    outs = list(kw.pop("outputs", ("y",)))
    if kw.pop("extra_reader", False):
        descs.append(("Neg", ["h"], ["n"], {}, "neg"))
        outs.append("n")
    return make_ir({"x": [2, 3, 4]}, descs, outs, **kw)


@pytest.mark.parametrize("order", [("h", "x"), ("x", "h")])
@pytest.mark.parametrize("opset,op", [(13, "exHardSwish"), (14, "HardSwish")])
@pytest.mark.parametrize("alpha,beta", [(1 / 6, None), (0.166667, 0.5), (float(F32(1 / 6)), None)])
def test_hardsigmoid_mul_becomes_hardswish(order, opset, op, alpha, beta):
    ir = hardsigmoid_mul(alpha, beta, order, opset=opset)
    report = convert(ir, ["fuse_hardsigmoid_mul_to_hardswish"])
    assert report.total == 1 and ops(ir) == [op] and ir.node[0].name == "hsig_2hardswish"


@pytest.mark.parametrize("case", [dict(alpha=None), dict(alpha=0.2), dict(alpha=0.16667), dict(beta=0.4),
                                  dict(extra_reader=True), dict(outputs=("y", "h"))])
def test_hardsigmoid_mul_refusals(case):
    ir = hardsigmoid_mul(**case)
    assert_refused(ir, active._p_fuse_hardsigmoid_mul_to_hardswish, list(ir.node)[:2])


# ---- an inner tensor read outside the pattern ------------------------------------------------------------

@pytest.mark.parametrize("build,rule,inner", [
    (lambda r: erf_gelu("mul_first", extra_reader=r), "_p_replace_torch_gelu", ["h", "d", "e", "a"]),
    (lambda r: erf_gelu("half_inside", extra_reader=r), "_p_replace_torch_gelu", ["d", "e", "a", "h"]),
    (lambda r: erf_gelu("half_last", extra_reader=r), "_p_replace_torch_gelu", ["d", "e", "a", "p"]),
    (lambda r: tanh8(extra_reader=r), "_p_replace_torch_gelu2", ["h", "x3", "s3", "in", "sc", "th", "t1"]),
    (lambda r: tanh9(extra_reader=r), "_p_replace_torch_tanh_gelu", ["xx", "x3", "s3", "in", "sc", "th", "t1", "p"]),
    (lambda r: swish(extra_reader=r), "_p_replace_exswish", ["s"]),
    (lambda r: swish(inner=("Mul", "xc"), c=2.0, extra_reader=r), "_p_replace_exswish2", ["t", "s"]),
    (lambda r: torch_hardswish(1, extra_reader=r), "_p_replace_torch_hardswish", ["a", "c", "m"]),
    (lambda r: torch_hardswish(2, extra_reader=r), "_p_replace_torch_hardswish", ["a", "c", "m"]),
])
def test_an_inner_tensor_read_outside_refuses(build, rule, inner):
    for tensor in inner:
        ir = build(tensor)
        assert_refused(ir, getattr(active, rule), [n for n in ir.node if n.name != "outside_reader"])


# ---- a one-element constant of more dimensions than x --------------------------------------------------

WIDE = np.ones((1, 1, 1, 1), F32)


@pytest.mark.parametrize("build,rule", [
    (lambda: erf_gelu("half_inside", sqrt2=WIDE * SQRT2_F), "_p_replace_torch_gelu"),
    (lambda: erf_gelu("mul_first", half=WIDE * 0.5), "_p_replace_torch_gelu"),
    (lambda: tanh8(c={"three": WIDE * 3}), "_p_replace_torch_gelu2"),
    (lambda: tanh9(c_scale=WIDE * math.sqrt(2 / math.pi)), "_p_replace_torch_tanh_gelu"),
    (lambda: swish(inner=("Mul", "xc"), c=WIDE * 2), "_p_replace_exswish2"),
    (lambda: torch_hardswish(1, three=WIDE * 3), "_p_replace_torch_hardswish"),
    (lambda: torch_hardswish(2, sixth=WIDE / 6), "_p_replace_torch_hardswish"),
])
def test_a_constant_that_raises_the_rank_refuses(build, rule):
    # x is 3-D: dropping the [1, 1, 1, 1] constant would drop the fourth dimension of the result
    ir = build()
    assert_refused(ir, getattr(active, rule), list(ir.node))
