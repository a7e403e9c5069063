"""Rules in no table: the PyTorch LayerNorm subgraph to exLayerNorm, the channels-last GroupNorm to InstanceNormalization."""
import numpy as np
import pytest

import vexa.api.rules.norm as norm
from conftest import apply_and_compare, assert_refused, make_ir
from norm_support import stats_nodes

F = np.float32


def torch_ln_ir(shape=(2, 6, 16), axes=(-1,), var_axes=None, cast=False, exponent=2.0, eps=1e-5, eps_first=False,
                sub=("x", "m"), div=("d", "s"), keepdims=1, gamma=None, beta=None, extra=(), shape_known=True):
    """ReduceMean -> Sub -> [Cast] -> Pow -> ReduceMean -> Add -> Sqrt -> Div [-> Mul gamma -> Add beta]."""
    consts = {"e": np.asarray(exponent, F) if not isinstance(exponent, str) else None, "eps": np.asarray(eps, F)}
    inputs = {"x": list(shape)}
    if isinstance(exponent, str):
        del consts["e"]
        inputs["e"] = []
    nodes = stats_nodes(axes, var_axes, keepdims, cast, sub=sub, div=div, eps_first=eps_first, exponent="e")
    out = "y"
    if gamma is not None:
        consts["gamma"] = np.asarray(gamma, F)
        nodes.append(("Mul", ["y", "gamma"], ["yg"], {}, "gmul"))
        out = "yg"
        if beta is not None:
            consts["beta"] = np.asarray(beta, F)
            nodes.append(("Add", ["beta", "yg"], ["yb"], {}, "badd"))
            out = "yb"
    nodes += list(extra)
    ir = make_ir(inputs, nodes, [out] + [e[2][0] for e in extra], consts=consts)
    if not shape_known:
        del ir.shapes["x"]
    return ir


def matched(ir):
    return [n for n in ir.node if n.name not in ("gmul", "badd", "outside")][:8]


@pytest.mark.parametrize("kw,transposes,normalized", [
    (dict(), None, [16]),
    (dict(cast=True), None, [16]),
    (dict(exponent=2), None, [16]),
    (dict(eps_first=True), None, [16]),
    (dict(shape=(2, 3, 4, 5), axes=(2, 3)), None, [4, 5]),
    (dict(shape=(2, 3, 4, 5), axes=(1, 2)), ([0, 3, 1, 2], [0, 2, 3, 1]), [3, 4]),
    (dict(shape=(2, 3, 4, 5), axes=(3, 2)), ([0, 1, 3, 2], [0, 1, 3, 2]), [5, 4]),
    (dict(shape=(2, 3, 4, 5), axes=(2,)), ([0, 1, 3, 2], [0, 1, 3, 2]), [4]),
])
def test_torch_layernorm_recognised(kw, transposes, normalized):
    ir = torch_ln_ir(**kw)
    nodes = matched(ir)
    rm, add = apply_and_compare(ir, norm._p_replace_torch_layernorm, nodes)
    assert rm is nodes
    ln = next(n for n in add if n.op_type == "exLayerNorm")
    assert ln.name == "mean_2layer_norm" and ir.get_attr(ln, "normalized_shape") == normalized
    assert ir.get_attr(ln, "elementwise_affine") == 0 and ir.get_attr(ln, "eps") == pytest.approx(1e-5)
    if transposes:
        assert [n.name for n in add] == ["mean_2layer_norm_transpose1", "mean_2layer_norm",
                                         "mean_2layer_norm_transpose2"]
        assert [ir.get_attr(add[i], "perm") for i in (0, 2)] == list(transposes)
        assert list(ln.input) == ["mean_2layer_norm_transpose1_output"] and list(add[2].output) == ["y"]
    else:
        assert len(add) == 1 and list(ln.output) == ["y"]


@pytest.mark.parametrize("kw", [
    dict(exponent=3.0), dict(exponent=[2.0, 2.0]), dict(exponent="computed"), dict(eps=[1e-5, 1e-5]),
    dict(shape=(2, 4, 6), axes=(2,), var_axes=(1, 2)), dict(shape=(4, 6), axes=(1,)), dict(shape_known=False),
    dict(sub=("m", "x")), dict(div=("s", "d")), dict(keepdims=0), dict(extra=[("Relu", ["v"], ["q"], {}, "outside")])])
def test_torch_layernorm_refusals(kw):
    ir = torch_ln_ir(**kw)
    assert_refused(ir, norm._p_replace_torch_layernorm, matched(ir))


@pytest.mark.parametrize("count", [6, 9])
def test_torch_layernorm_other_counts(count):
    ir = torch_ln_ir()
    nodes = (matched(ir) * 2)[:count]
    assert_refused(ir, norm._p_replace_torch_layernorm, nodes)


@pytest.mark.parametrize("shape,axes,g_shape,b_shape,folds,relaid", [
    ((2, 6, 16), (2,), [16], [16], True, None),
    ((2, 6, 16), (2,), [1, 1, 16], [1, 1, 16], False, None),
    ((2, 3, 4, 5), (2,), [1, 1, 4, 1], [1, 1, 4, 1], True, [4]),
    ((2, 3, 4, 5), (2,), [4, 1], [4, 1], True, [4]),
    ((2, 3, 4, 5), (2,), [1, 1, 4, 1], [4, 1], False, None),
    ((2, 4, 4, 5), (2,), [1, 4, 1, 1], [1, 4, 1, 1], False, None),
    ((2, 3, 4, 5), (1, 2), [1, 3, 4, 1], [1, 3, 4, 1], True, [3, 4]),
    ((2, 3, 4, 5), (1, 2), [1, 1, 4, 1], [1, 1, 4, 1], True, [3, 4]),    # fewer values: broadcast first
    ((2, 3, 4, 5), (3, 2), [1, 1, 4, 5], [1, 1, 4, 5], True, [5, 4]),    # values land where the data's do
])
def test_torch_layernorm_fold(rng, shape, axes, g_shape, b_shape, folds, relaid):
    gamma = rng.uniform(0.5, 2, g_shape).astype(F)
    beta = rng.standard_normal(b_shape).astype(F)
    ir = torch_ln_ir(shape=shape, axes=axes, gamma=gamma, beta=beta)
    rm, add = apply_and_compare(ir, norm._p_replace_torch_layernorm, matched(ir))
    ln = next(n for n in add if n.op_type == "exLayerNorm")
    assert ir.get_attr(ln, "elementwise_affine") == (1 if folds else 0)
    assert (len(rm) == 9) == folds and (list(add[-1].output) == ["yb" if folds else "y"])
    if relaid:
        assert list(ir.get_const(ln.input[1]).shape) == relaid and list(ir.get_const(ln.input[2]).shape) == relaid


@pytest.mark.parametrize("gamma,beta", [(1.0, 0.5), (2.0, 0.0)])
def test_torch_layernorm_identity_halves_do_not_fold(gamma, beta):
    ir = torch_ln_ir(gamma=np.full([16], gamma, F), beta=np.full([16], beta, F))
    rm, add = apply_and_compare(ir, norm._p_replace_torch_layernorm, matched(ir))
    assert len(rm) == 7 and ir.get_attr(add[0], "elementwise_affine") == 0


def test_torch_layernorm_fold_needs_a_lone_reader(rng):
    ir = torch_ln_ir(gamma=rng.uniform(0.5, 2, [16]).astype(F), beta=np.ones([16], F),
                     extra=[("Relu", ["y"], ["q"], {}, "outside")])
    rm, add = apply_and_compare(ir, norm._p_replace_torch_layernorm, matched(ir))
    assert len(rm) == 7


# ---- the channels-last GroupNorm ---------------------------------------------------------------------

def group_norm_ir(rng, shape=(1, 8, 8, 32), groups=32, tail=None, split=None, sub=("r", "m"), dtype=F, extra=()):
    n, h, w, c = shape
    split = split or [groups, c // groups]
    consts = {"t0": np.array([n, h, w] + split, np.int64), "t1": np.array(list(shape), np.int64),
              "two": np.array(2.0, dtype), "eps": np.array([1e-5], dtype)}
    nodes = [("Reshape", ["x", "t0"], ["r"], {}, "gn"),
             ("ReduceMean", ["r"], ["m"], {"axes": [1, 2, 4], "keepdims": 1}, "mean"),
             ("Sub", list(sub), ["d"], {}, "sub"), ("Pow", ["d", "two"], ["q"], {}, "pow"),
             ("ReduceMean", ["q"], ["v"], {"axes": [1, 2, 4], "keepdims": 1}, "var"),
             ("Add", ["v", "eps"], ["ve"], {}, "add"), ("Sqrt", ["ve"], ["s"], {}, "sqrt"),
             ("Div", ["d", "s"], ["dn"], {}, "div"), ("Reshape", ["dn", "t1"], ["y"], {}, "back")]
    out = "y"
    if tail == "sigmoid":
        nodes.append(("Sigmoid", ["y"], ["z"], {}, "sig"))
        out = "z"
    elif tail is not None:
        g_shape, b_shape = tail
        consts["gamma"] = rng.uniform(0.5, 2, g_shape).astype(dtype)
        consts["beta"] = rng.standard_normal(b_shape).astype(dtype)
        nodes += [("Mul", ["y", "gamma"], ["yg"], {}, "gmul"), ("Add", ["yg", "beta"], ["yb"], {}, "badd")]
        out = "yb"
    nodes += list(extra)
    return make_ir({"x": (list(shape), dtype)}, nodes, [out] + [e[2][0] for e in extra], consts=consts)


def test_group_norm_channels_equal_groups():
    ir = group_norm_ir(None, tail="sigmoid")
    rm, add = apply_and_compare(ir, norm._p_replace_tf_group_norm, list(ir.node)[:9])
    assert [n.op_type for n in add] == ["Transpose", "InstanceNormalization", "Transpose"]
    assert [n.name for n in add] == ["x_tp0_gn", "x_in_gn", "y"] and list(add[-1].output) == ["y"]
    inorm = add[1]
    assert np.all(ir.get_const(inorm.input[1]) == 1) and np.all(ir.get_const(inorm.input[2]) == 0)
    assert ir.get_const(inorm.input[1]).shape == (32,) and ir.get_attr(inorm, "epsilon") == pytest.approx(1e-5)


def test_group_norm_folds_a_per_channel_tail(rng):
    ir = group_norm_ir(rng, tail=([32], [32]))
    rm, add = apply_and_compare(ir, norm._p_replace_tf_group_norm, list(ir.node)[:9])
    assert len(rm) == 11 and len(add) == 3 and list(add[1].input[1:]) == ["gamma", "beta"]
    assert list(add[-1].output) == ["yb"]


@pytest.mark.parametrize("tail", [([1, 1, 1, 32], [1, 1, 1, 32]), ([32], [1, 32])])
def test_group_norm_tails_that_do_not_fold(rng, tail):
    ir = group_norm_ir(rng, tail=tail)
    rm, add = apply_and_compare(ir, norm._p_replace_tf_group_norm, list(ir.node)[:9])
    assert len(rm) == 9 and "gmul" in [n.name for n in ir.node]


def test_group_norm_with_fewer_groups(rng):
    ir = group_norm_ir(rng, shape=(2, 16, 16, 64), groups=8, tail=([64], [64]))
    rm, add = apply_and_compare(ir, norm._p_replace_tf_group_norm, list(ir.node)[:9])
    assert [n.op_type for n in add] == ["Transpose", "Reshape", "InstanceNormalization", "Reshape", "Transpose"]
    assert list(ir.get_const(add[1].input[1])) == [0, 8, -1, 0]
    assert list(ir.get_const(add[3].input[1])) == [2, 64, 16, 16]
    assert ir.get_const(add[2].input[1]).shape == (8,) and len(rm) == 9


def test_group_norm_float16_creates_float16_scale():
    ir = group_norm_ir(None, shape=(1, 4, 4, 8), groups=4, dtype=np.float16)
    rm, add = apply_and_compare(ir, norm._p_replace_tf_group_norm, list(ir.node)[:9], atol=1e-2, rtol=1e-2)
    assert ir.get_const(add[2].input[1]).dtype == np.float16


@pytest.mark.parametrize("case", ["exponent 3", "axes", "split", "m - x", "outside reader", "out shape"])
def test_group_norm_refusals(rng, case):
    kw = {}
    if case == "split":
        kw = dict(shape=(1, 4, 4, 12), groups=4, split=[4, 2])     # 4 · 2 is not 12
    elif case == "m - x":
        kw["sub"] = ("m", "r")
    elif case == "outside reader":
        kw["extra"] = [("Relu", ["s"], ["o"], {}, "outside")]
    ir = group_norm_ir(rng, **kw)
    if case == "exponent 3":
        ir.set_const("two", np.array(3.0, F))
    elif case == "axes":
        ir.set_attr(ir.node[4], "axes", [1, 2])
    elif case == "out shape":
        ir.set_shape("y", [1, 8, 32, 8])
    assert_refused(ir, norm._p_replace_tf_group_norm, list(ir.node)[:9])


def test_entries_take_their_arguments_as_rules_do():
    ir = torch_ln_ir()
    with pytest.raises(TypeError, match="_p_replace_tf_group_norm"):
        norm._p_replace_tf_group_norm(ir)
    with pytest.raises(TypeError, match="_p_replace_torch_layernorm"):
        norm._p_replace_torch_layernorm(ir, [], {}, None)
    assert norm._p_replace_torch_layernorm(nodes=matched(ir), ir=ir, quant_tab={"x": {}})[1]
