"""Layer and mean-variance normalization recognised in their exported forms and replaced by one Doravel."""
import numpy as np
import pytest

import vexa.api.rules.norm as norm
from conftest import apply_and_compare, assert_refused, make_ir
from norm_support import convert, op_types

F = np.float32


def ln_ir(shape=(2, 6, 16), axes=(-1,), square="pow", gamma=None, beta=None, tail=(), eps_first=False,
          var_axes=None, keepdims=(1, 1), sub=("x", "m"), div=("d", "s"), outputs=(), extra=()):
    """ReduceMean -> Sub -> [Cast] -> square -> ReduceMean -> Add -> Sqrt -> Div [-> Mul gamma [-> Add beta]]."""
    consts = {"eps": np.array([1e-5], F)}
    mk = lambda k, a: dict({"axes": list(a)}, **({} if k is None else {"keepdims": k}))  # noqa: E731
    nodes = [("ReduceMean", ["x"], ["m"], mk(keepdims[0], axes), "mean"), ("Sub", list(sub), ["d"], {}, "sub")]
    sq_in = "d"
    if square == "cast":
        nodes.append(("Cast", ["d"], ["dc"], {"to": 1}, "cast"))
        sq_in = "dc"
    if square == "mul":
        nodes.append(("Mul", [sq_in, sq_in], ["q"], {}, "sq"))
    else:
        consts["two"] = np.array(2.0, F)
        nodes.append(("Pow", [sq_in, "two"], ["q"], {}, "sq"))
    nodes += [("ReduceMean", ["q"], ["v"], mk(keepdims[1], var_axes or axes), "var"),
              ("Add", ["eps", "v"] if eps_first else ["v", "eps"], ["ve"], {}, "add"),
              ("Sqrt", ["ve"], ["s"], {}, "sqrt"),
              ("Div", list(div), ["y"], {}, "div")]
    out = "y"
    c = shape[-1]
    if gamma is not None:
        if isinstance(gamma, str):
            g_in = gamma
        else:
            consts["gamma"] = np.asarray(gamma, F) if not np.isscalar(gamma) else np.full([c], gamma, F)
            g_in = "gamma"
        nodes.append(("Mul", ["y", g_in], ["yg"], {}, "gmul"))
        out = "yg"
        if beta is not None:
            consts["beta"] = np.asarray(beta, F) if not np.isscalar(beta) else np.full([c], beta, F)
            nodes.append(("Add", ["yg", "beta"], ["yb"], {}, "badd"))
            out = "yb"
    nodes += list(tail) + list(extra)
    inputs = {"x": list(shape)}
    if isinstance(gamma, str):
        inputs[gamma] = [c]
    outs = [out] + list(outputs) + [e[2][0] for e in extra]
    return make_ir(inputs, nodes, outs, consts=consts)


def matched(ir, count):
    return list(ir.node)[:count]


def test_layer_norm_btc_with_gamma_and_beta(rng):
    ir = ln_ir(gamma=rng.uniform(0.5, 2, [16]), beta=rng.standard_normal([16]))
    nodes = matched(ir, 7)
    rm, add = apply_and_compare(ir, norm._p_replace_torch_layernorm2, nodes)
    assert rm is nodes and [n.name for n in rm][-2:] == ["gmul", "badd"]
    assert [n.op_type for n in add] == ["Transpose", "Reshape", "Doravel", "Reshape", "Transpose"]
    dor = add[2]
    assert dor.name == "mean_2ln" and ir.get_attr(dor, "mode") == "layer" and list(add[-1].output) == ["yb"]
    assert [list(ir.get_const(i).shape) for i in dor.input[1:]] == [[1, 16, 1, 1]] * 2


def test_layer_norm_nchw_over_the_channel():
    ir = ln_ir(shape=(2, 8, 4, 4), axes=(1,))
    assert convert(ir) == {"replace_torch_layernorm": 1}
    assert op_types(ir) == ["Doravel"]


@pytest.mark.parametrize("square,key", [("pow", "replace_torch_layernorm"), ("mul", "replace_torch_layernorm3"),
                                        ("cast", "replace_torch_layernorm2")])
def test_layer_norm_forms_through_the_driver(rng, square, key):
    ir = ln_ir(square=square, gamma=rng.uniform(0.5, 2, [16]), beta=rng.standard_normal([16]), eps_first=True)
    assert convert(ir) == {key: 1}
    assert op_types(ir).count("Doravel") == 1 and "Mul" not in op_types(ir)


@pytest.mark.parametrize("case,kept", [
    ("div two readers", ["Mul", "Add"]),
    ("computed gamma", ["Mul"]),
    ("add after div", ["Add"]),
    ("mul two readers", ["Add", "Relu"]),
    ("identity pair", []),
    ("gamma without layout", ["Mul", "Add"]),
    ("beta without layout", ["Add"]),
])
def test_layer_norm_absorption(rng, case, kept):
    kw = dict(gamma=rng.uniform(0.5, 2, [16]), beta=rng.standard_normal([16]))
    if case == "div two readers":
        kw["extra"] = [("Relu", ["y"], ["r"], {}, "relu")]
        kept = kept + ["Relu"]
    elif case == "computed gamma":
        kw = dict(gamma="w")
    elif case == "add after div":
        kw = dict(tail=[("Add", ["y", "c"], ["z"], {}, "cadd")])
    elif case == "mul two readers":
        kw["extra"] = [("Relu", ["yg"], ["r"], {}, "relu")]
    elif case == "identity pair":
        kw = dict(gamma=1.0, beta=0.0)
    elif case == "gamma without layout":
        kw = dict(shape=(2, 3, 4, 5, 6), gamma=np.ones([4, 1, 1], F) * 2, beta=np.ones([6], F))
    elif case == "beta without layout":
        kw = dict(shape=(2, 3, 4, 5, 6), gamma=np.full([6], 2.0, F), beta=np.ones([4, 1, 1], F))
    ir = ln_ir(**kw)
    if case == "add after div":
        ir.set_const("c", np.ones([16], F))
        ir.rebuild()
    nodes = matched(ir, 7)
    rm, add = apply_and_compare(ir, norm._p_replace_torch_layernorm2, nodes)
    assert sorted(n.op_type for n in ir.node if n not in add) == sorted(kept)
    dor = next(n for n in add if n.op_type == "Doravel")
    if case == "identity pair":
        assert len(dor.input) == 1 and len(rm) == 9


@pytest.mark.parametrize("case", ["m - x", "s / d", "keepdims 0", "keepdims 0 on the variance", "inner reader",
                                  "axes differ", "exponent 3", "mul of two tensors", "eps two", "count 6"])
def test_layer_norm_refusals(case):
    kw = {}
    if case == "m - x":
        kw["sub"] = ("m", "x")
    elif case == "s / d":
        kw["div"] = ("s", "d")
    elif case == "keepdims 0":
        kw["keepdims"] = (0, 1)
    elif case == "keepdims 0 on the variance":
        kw["keepdims"] = (1, 0)
    elif case == "inner reader":
        kw["extra"] = [("Relu", ["v"], ["r"], {}, "relu")]
    elif case == "axes differ":
        kw = dict(shape=(2, 4, 6, 8), axes=(2,), var_axes=(1, 2))
    ir = ln_ir(**kw)
    if case == "exponent 3":
        ir.set_const("two", np.array(3.0, F))
    elif case == "mul of two tensors":
        ir = ln_ir(square="mul")
        next(n for n in ir.node if n.name == "sq").input[1] = "x"
        ir.rebuild()
    elif case == "eps two":
        ir.set_const("eps", np.array([1e-5, 1e-5], F))
    count = 6 if case == "count 6" else 7
    assert_refused(ir, norm._p_replace_torch_layernorm2, matched(ir, count))


# ---- the nine-operator mean-variance form ------------------------------------------------------------

def mvn_ir(rng, shape=(2, 8, 4, 4), axes=(1,), var_axes=None, scale=True, bias=True, **kw):
    c = shape[1]
    ir = ln_ir(shape=shape, axes=axes, var_axes=var_axes, **kw)
    # scale and bias per channel, as the form carries them
    nodes = [(n.op_type, list(n.input), list(n.output), {a.name: ir.get_attr(n, a.name) for a in n.attribute}, n.name)
             for n in ir.node]
    consts = dict(ir.consts)
    inputs = {"x": list(shape)}
    if scale:
        consts["scale"] = rng.uniform(0.5, 2, [1, c, 1, 1]).astype(F)
    else:
        inputs["scale"] = [1, c, 1, 1]
    if bias:
        consts["bias"] = rng.standard_normal([c, 1, 1]).astype(F)
    else:
        inputs["bias"] = [c, 1, 1]
    nodes += [("Mul", ["y", "scale"], ["ys"], {}, "smul"), ("Add", ["bias", "ys"], ["yb"], {}, "badd")]
    return make_ir(inputs, nodes, ["yb"], consts=consts)


def test_mean_variance_norm(rng):
    ir = mvn_ir(rng)
    # the layer-norm rows come first in the table and would take the same subgraph
    torch_keys = ["replace_torch_layernorm", "replace_torch_layernorm2", "replace_torch_layernorm3"]
    assert convert(ir, disable_rules=torch_keys) == {"replace_mean_variance_norm": 1}
    dor = ir.node[0]
    assert op_types(ir) == ["Doravel"] and dor.name == "mean_2mvnorm" and ir.get_attr(dor, "mode") == "mean_var"


@pytest.mark.parametrize("eps_first", [False, True])
def test_mean_variance_norm_epsilon_on_either_side(rng, eps_first):
    ir = mvn_ir(rng, eps_first=eps_first)
    apply_and_compare(ir, norm._p_replace_mean_variance_norm_, list(ir.node))


@pytest.mark.parametrize("kw", [dict(axes=(2, 3)), dict(axes=(1, 2)), dict(var_axes=(1, 2)), dict(scale=False),
                                dict(bias=False), dict(sub=("m", "x")), dict(div=("s", "d")), dict(keepdims=(0, 0))])
def test_mean_variance_norm_refusals(rng, kw):
    ir = mvn_ir(rng, **kw)
    assert_refused(ir, norm._p_replace_mean_variance_norm_, list(ir.node))


# ---- the twelve-operator mean-variance forms ---------------------------------------------------------

def tf_mvn_ir(rng, second=False, shape=(2, 8, 4, 4), axes=(1,), var_axes=None, offset_last=False, swap_roles=False,
              one_product=False, sub_m_first=False):
    c = shape[1]
    consts = {"eps": np.array([1e-3], F), "scale": rng.uniform(0.5, 2, [1, c, 1, 1]).astype(F),
              "offset": rng.standard_normal([1, c, 1, 1]).astype(F)}
    inputs = {"x": list(shape)}
    xg_in, mg_in = ("x", "g"), ("m", "g")
    if swap_roles:
        xg_in, mg_in = ("m", "g"), ("x", "g")
    if one_product:
        mg_in = ("m", "h")
        inputs["h"] = [1, c, 1, 1]
    nodes = [("ReduceMean", ["x"], ["m"], {"axes": list(axes), "keepdims": 1}, "mean"),
             ("Sub", ["m", "x"] if sub_m_first else ["x", "m"], ["d"], {}, "sub"),
             ("Mul", ["d", "d"], ["q"], {}, "sq"),
             ("ReduceMean", ["q"], ["v"], {"axes": list(var_axes or axes), "keepdims": 1}, "var"),
             ("Add", ["v", "eps"], ["ve"], {}, "add"),
             ("Sqrt", ["ve"], ["s"], {}, "sqrt"),
             ("Reciprocal", ["s"], ["r"], {}, "recip"),
             ("Mul", ["r", "scale"], ["g"], {}, "gmul")]
    px = ("Mul", list(xg_in), ["xg"], {}, "px")
    pm = ("Mul", list(mg_in), ["mg"], {}, "pm")
    off = ("Sub", ["mg", "offset"] if offset_last else ["offset", "mg"], ["o"], {}, "off")
    nodes += [px, pm, off] if not second else [px, off, pm]
    nodes.append(("Add", ["xg", "o"], ["y"], {}, "out"))
    return make_ir(inputs, nodes, ["y"], consts=consts)


@pytest.mark.parametrize("second", [False, True])
@pytest.mark.parametrize("axes,sub_m_first", [((1,), False), ((2, 3), False), ((1,), True)])
def test_tf_mean_variance_norm(rng, second, axes, sub_m_first):
    ir = tf_mvn_ir(rng, second=second, axes=axes, sub_m_first=sub_m_first)
    rule = norm._p_replace_tf_mean_variance_norm2_ if second else norm._p_replace_tf_mean_variance_norm_
    order = ["ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt", "Reciprocal", "Mul", "Mul",
             "Sub" if second else "Mul", "Mul" if second else "Sub", "Add"]
    assert [n.op_type for n in ir.node] == order
    apply_and_compare(ir, rule, list(ir.node))
    dor = next(n for n in ir.node if n.op_type == "Doravel")
    assert dor.name == "mean_2mvnorm" and ir.get_attr(dor, "mode") == "mean_var" and len(dor.input) == 3


def test_tf_mean_variance_norm_through_the_driver(rng):
    # either twin takes either order: the roles are found by what the nodes read
    for second in (False, True):
        fired = convert(tf_mvn_ir(rng, second=second))
        assert fired == {"replace_tf_mean_variance_norm": 1}


@pytest.mark.parametrize("second", [False, True])
@pytest.mark.parametrize("kw", [dict(var_axes=(2, 3)), dict(axes=(2, 3), var_axes=(1,)), dict(offset_last=True),
                                dict(swap_roles=True), dict(one_product=True)])
def test_tf_mean_variance_norm_refusals(rng, second, kw):
    ir = tf_mvn_ir(rng, second=second, **kw)
    rule = norm._p_replace_tf_mean_variance_norm2_ if second else norm._p_replace_tf_mean_variance_norm_
    assert_refused(ir, rule, list(ir.node))
