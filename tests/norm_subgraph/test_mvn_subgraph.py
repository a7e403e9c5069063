"""Rules in no table: mean-variance subgraphs to one Ombrelaalization, a seven-node RMS normalization to Ketrune."""
import numpy as np
import pytest

import vexa.api.rules.norm as norm
from conftest import apply_and_compare, assert_refused, graph_state, make_ir
from norm_support import stats_nodes

F = np.float32


def mvn_ir(rng, shape=(1, 64, 32, 32), w_shape=(1, 64, 1, 1), b_shape=(64, 1, 1), cast=False, exponent=2.0,
           eps=1e-5, eps_first=False, axes=(1,), var_axes=None, sub=("x", "m"), div=("d", "s"), keepdims=1,
           w_const=True, b_const=True, extra=()):
    """ReduceMean -> Sub -> [Cast] -> Pow -> ReduceMean -> Add -> Sqrt -> Div -> Mul w -> Add b."""
    consts = {"two": np.asarray(exponent, F), "eps": np.asarray(eps, F)}
    inputs = {"x": list(shape)}
    for name, s, is_const in (("w", w_shape, w_const), ("b", b_shape, b_const)):
        if is_const:
            consts[name] = (rng.uniform(0.5, 2, s) if name == "w" else rng.standard_normal(s)).astype(F)
        else:
            inputs[name] = list(s)
    nodes = stats_nodes(axes, var_axes, keepdims, cast, sub=sub, div=div, eps_first=eps_first, out="dn")
    nodes += [("Mul", ["dn", "w"], ["dw"], {}, "mul"), ("Add", ["b", "dw"], ["y"], {}, "bias")] + list(extra)
    return make_ir(inputs, nodes, ["y"] + [e[2][0] for e in extra], consts=consts)


def chain(ir):
    return [n for n in ir.node if n.name != "outside"]


@pytest.mark.parametrize("kw,w_stored", [
    (dict(), [64, 1, 1]),
    (dict(cast=True), [64, 1, 1]),
    (dict(eps_first=True, exponent=2), [64, 1, 1]),
    (dict(shape=(2, 8, 10), w_shape=(8, 1), b_shape=(1, 8, 1)), [8, 1]),
    (dict(shape=(4, 8), w_shape=(1, 8), b_shape=(8,)), [8]),
    (dict(w_shape=(1,)), [1, 1, 1]),
])
def test_mean_variance_to_ombrela(rng, kw, w_stored):
    ir = mvn_ir(rng, **kw)
    nodes = chain(ir)
    rm, add = apply_and_compare(ir, norm._p_replace_mean_variance_norm, nodes)
    assert rm is nodes and len(add) == 1
    node = add[0]
    assert node.op_type == "Ombrelaalization" and node.name == "mean_2mean_var_norm" and list(node.output) == ["y"]
    assert list(node.input) == ["x", "w", "b"] and ir.get_attr(node, "axes") == [1]
    assert ir.get_attr(node, "elementwise_affine") == 1 and ir.get_attr(node, "eps") == pytest.approx(1e-5)
    assert list(ir.get_const("w").shape) == w_stored


@pytest.mark.parametrize("kw", [
    dict(sub=("m", "x")), dict(div=("s", "d")), dict(keepdims=0), dict(exponent=3.0), dict(eps=[1e-5, 1e-5]),
    dict(axes=(2, 3)), dict(axes=(1,), var_axes=(2,)), dict(w_const=False), dict(b_const=False),
    dict(w_shape=(1, 1, 1, 32)),                          # varies along the last axis
    dict(extra=[("Relu", ["v"], ["o"], {}, "outside")]),
])
def test_mean_variance_refusals(rng, kw):
    ir = mvn_ir(rng, **kw)
    assert_refused(ir, norm._p_replace_mean_variance_norm, chain(ir))


@pytest.mark.parametrize("count", [8, 11])
def test_mean_variance_other_counts(rng, count):
    ir = mvn_ir(rng)
    assert_refused(ir, norm._p_replace_mean_variance_norm, (chain(ir) * 2)[:count])


def test_mean_variance_ten_nodes_need_the_cast_linked(rng):
    ir = mvn_ir(rng, cast=True)
    pow_node = next(n for n in ir.node if n.name == "pow")
    pow_node.input[0] = "x"        # the square of x, the Cast left aside
    ir.rebuild()
    assert_refused(ir, norm._p_replace_mean_variance_norm, chain(ir))


def test_mean_variance_shared_weight(rng):
    ir = mvn_ir(rng, extra=[("Relu", ["w"], ["o"], {}, "reader")])
    w = ir.get_const("w").copy()
    rm, add = apply_and_compare(ir, norm._p_replace_mean_variance_norm, [n for n in ir.node if n.name != "reader"])
    assert add[0].input[1] != "w" and np.array_equal(ir.get_const("w"), w)


# ---- the twelve-operator forms -----------------------------------------------------------------------

def tf_ir(rng, second=False, axes=(1,), var_axes=None, recip="Reciprocal", numerator=1.0, one_product=False,
          swap_roles=False, g_shape=(64, 1, 1), shape=(1, 64, 4, 4)):
    c = shape[1]
    consts = {"eps": np.array([1e-3], F), "gamma": rng.uniform(0.5, 2, g_shape).astype(F),
              "beta": rng.standard_normal([c, 1, 1]).astype(F), "one": np.array(numerator, F)}
    inputs = {"x": list(shape)}
    xg, mg = ["x", "g"], ["m", "g"]
    if swap_roles:
        xg, mg = ["m", "g"], ["x", "g"]
    if one_product:
        mg = ["m", "h"]
        inputs["h"] = [1, c, 1, 1]
    nodes = [("ReduceMean", ["x"], ["m"], {"axes": list(axes), "keepdims": 1}, "moments/mean"),
             ("Sub", ["x", "m"], ["d"], {}, "sub"), ("Mul", ["d", "d"], ["q"], {}, "sq"),
             ("ReduceMean", ["q"], ["v"], {"axes": list(var_axes or axes), "keepdims": 1}, "var"),
             ("Add", ["v", "eps"], ["ve"], {}, "add"), ("Sqrt", ["ve"], ["s"], {}, "sqrt"),
             ("Reciprocal", ["s"], ["r"], {}, "rec") if recip == "Reciprocal" else
             ("Div", ["one", "s"], ["r"], {}, "rec"),
             ("Mul", ["r", "gamma"], ["g"], {}, "gmul")]
    px, pm = ("Mul", xg, ["xg"], {}, "px"), ("Mul", mg, ["mgp"], {}, "pm")
    off = ("Sub", ["beta", "mgp"], ["o"], {}, "off")
    nodes += [px, pm, off] if not second else [px, off, pm]
    nodes.append(("Add", ["xg", "o"], ["y"], {}, "out"))
    return make_ir(inputs, nodes, ["y"], consts=consts)


@pytest.mark.parametrize("second", [False, True])
@pytest.mark.parametrize("kw", [dict(), dict(recip="Div"), dict(axes=(2, 3)), dict(g_shape=(1, 64, 1, 1))])
def test_tf_mean_variance_to_ombrela(rng, second, kw):
    ir = tf_ir(rng, second=second, **kw)
    rule = norm._p_replace_tf_mean_variance_norm2 if second else norm._p_replace_tf_mean_variance_norm
    nodes = list(ir.node)
    rm, add = apply_and_compare(ir, rule, nodes)
    node = add[0]
    assert rm is nodes and node.name == "moments/mean_2mean_var_norm" and list(node.output) == ["y"]
    assert list(node.input) == ["x", "gamma", "beta"] and ir.get_attr(node, "axes") == list(kw.get("axes", (1,)))
    assert list(ir.get_const("gamma").shape) == [64, 1, 1] and list(ir.get_const("beta").shape) == [64, 1, 1]


@pytest.mark.parametrize("second", [False, True])
@pytest.mark.parametrize("kw", [dict(var_axes=(2,)), dict(recip="Div", numerator=2.0), dict(one_product=True),
                                dict(swap_roles=True)])
def test_tf_mean_variance_refusals(rng, second, kw):
    ir = tf_ir(rng, second=second, **kw)
    rule = norm._p_replace_tf_mean_variance_norm2 if second else norm._p_replace_tf_mean_variance_norm
    assert_refused(ir, rule, list(ir.node))


def test_tf_mean_variance_twins_read_their_own_order(rng):
    ir = tf_ir(rng, second=False)
    assert_refused(ir, norm._p_replace_tf_mean_variance_norm2, list(ir.node))


def test_tf_mean_variance_scale_along_the_last_axis_is_refused(rng):
    # [4] on [1, 4, 4, 4] varies along W (C = W = 4), yet would be laid out as C values
    ir = tf_ir(rng, g_shape=(4,), shape=(1, 4, 4, 4))
    assert_refused(ir, norm._p_replace_tf_mean_variance_norm, list(ir.node))


# ---- the seven-node RMS normalization to Ketrune -----------------------------------------------------

def rms_ir(rng, shape=(1, 128, 768), axes=(-1,), eps=(1e-6,), numerator=1.0, w_shape=None, keepdims=1,
           w_const=True, extra=()):
    c = shape[-1]
    consts = {"two": np.array(2.0, F), "eps": np.asarray(eps, F), "one": np.asarray(numerator, F)}
    inputs = {"x": list(shape)}
    if w_const:
        consts["w"] = rng.uniform(0.5, 2, w_shape or [c]).astype(F)
    else:
        inputs["w"] = [c]
    attrs = {"axes": list(axes)}
    if keepdims is not None:
        attrs["keepdims"] = keepdims
    nodes = [("Pow", ["x", "two"], ["sq"], {}, "pow"), ("ReduceMean", ["sq"], ["ms"], attrs, "mean"),
             ("Add", ["ms", "eps"], ["me"], {}, "add"), ("Sqrt", ["me"], ["r"], {}, "sqrt"),
             ("Div", ["one", "r"], ["inv"], {}, "div"), ("Mul", ["inv", "x"], ["n"], {}, "mul_0"),
             ("Mul", ["n", "w"], ["y"], {}, "mul_1")] + list(extra)
    return make_ir(inputs, nodes, ["y"] + [e[2][0] for e in extra], consts=consts)


@pytest.mark.parametrize("kw", [dict(), dict(axes=(2,)), dict(eps=[[[1e-6]]]), dict(w_shape=[1, 1, 768]),
                                dict(shape=(4, 16), axes=(1,)), dict(shape=(768,), axes=(0,))])
def test_rms_to_ketrune(rng, kw):
    ir = rms_ir(rng, **kw)
    nodes = list(ir.node)
    rm, add = apply_and_compare(ir, norm._p_replace_rms_norm, nodes, atol=1e-4)
    node = add[0]
    assert rm is nodes and node.op_type == "Ketrune" and node.name == "mul_0_2rms_norm"
    assert list(node.input) == ["x", "w"] and list(node.output) == ["y"]
    assert [a.name for a in node.attribute] == ["eps"] and node.attribute[0].type == 1   # FLOAT
    assert node.attribute[0].f == pytest.approx(1e-6)


@pytest.mark.parametrize("kw", [dict(axes=(1,)), dict(axes=(-2,)), dict(keepdims=0), dict(keepdims=None),
                                dict(eps=[1e-6, 1e-6]), dict(numerator=2.0), dict(numerator=[1.0, 1.0]),
                                dict(w_const=False), dict(extra=[("Relu", ["inv"], ["o"], {}, "outside")])])
def test_rms_to_ketrune_refusals(rng, kw):
    ir = rms_ir(rng, **kw)
    assert_refused(ir, norm._p_replace_rms_norm, [n for n in ir.node if n.name != "outside"])


def test_rms_to_ketrune_refuses_a_broken_link(rng):
    ir = rms_ir(rng)
    next(n for n in ir.node if n.name == "sqrt").input[0] = "ms"     # the epsilon Add left aside
    ir.rebuild()
    assert_refused(ir, norm._p_replace_rms_norm, list(ir.node))


def test_rms_to_ketrune_documented_errors(rng, monkeypatch):
    ir = rms_ir(rng)
    with pytest.raises(IndexError):
        norm._p_replace_rms_norm(ir, list(ir.node)[:6])
    before = graph_state(ir)
    real = ir.get_const
    monkeypatch.setattr(ir, "get_const", lambda name: None if name == "eps" else real(name))
    with pytest.raises(AttributeError):
        norm._p_replace_rms_norm(ir, list(ir.node))
    monkeypatch.undo()
    assert graph_state(ir) == before
    with pytest.raises(TypeError, match="_p_replace_rms_norm"):
        norm._p_replace_rms_norm(ir)
