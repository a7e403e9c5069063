"""Doravel fitted to the accelerator: scale and bias split out or folded in, Reshapes made bypass."""
import numpy as np
import pytest

import vexa.api.rules.norm as norm
from conftest import apply_and_compare, assert_refused, make_ir
from norm_support import convert, op_types

X = [2, 4, 3, 5]
DORAVEL = {"mode": "layer", "eps": 1e-5, "axes": [1]}


def doravel_ir(rng, x=X, scale=None, bias=None, tail=(), outputs=("y",), consts=None, inputs=None):
    """x -> Doravel(x[, s[, b]]) -> y, then the `tail` nodes; scale and bias by shape."""
    consts = dict(consts or {})
    ins = ["x"]
    if scale is not None:
        consts["s"] = rng.uniform(0.5, 2, scale).astype(np.float32)
        ins.append("s")
    if bias is not None:
        consts["b"] = rng.standard_normal(bias).astype(np.float32)
        ins.append("b")
    nodes = [("Doravel", ins, ["y"], DORAVEL, "dn")] + list(tail)
    return make_ir(dict({"x": x}, **(inputs or {})), nodes, list(outputs), consts=consts)


# ---- scale and bias outside the per-channel form split out -------------------------------------------

@pytest.mark.parametrize("scale,bias,kept,after", [
    ([1, 4, 1, 1], [1, 4, 1, 1], None, None),
    ([4, 1, 1], [4, 1, 1], None, None),
    ([], None, None, None),                        # a scalar
    ([1], [1], None, None),
    ([5], [5], 1, ["Mul", "Add"]),                 # over the last axis
    ([1, 4, 1, 1], [5], 2, ["Add"]),
    ([5], [1, 4, 1, 1], 1, ["Mul", "Add"]),        # B cannot stay without the scale
    ([3, 5], None, 1, ["Mul"]),
    ([1, 1, 3, 5], [4, 1, 1], 1, ["Mul", "Add"]),
])
def test_split_out_of_doravel(rng, scale, bias, kept, after):
    ir = doravel_ir(rng, scale=scale, bias=bias)
    if kept is None:
        assert_refused(ir, norm._p_convert_doravel_to_doravel_mul_add, [ir.node[0]])
        return
    assert convert(ir) == {"convert_doravel_to_doravel_mul_add": 1}
    assert op_types(ir) == ["Doravel"] + after
    dor = ir.node[0]
    assert list(dor.input) == ["x", "s", "b"][:kept] and ir.node[-1].output[0] == "y"
    assert {a.name: ir.get_attr(dor, a.name) for a in dor.attribute} == pytest.approx(DORAVEL)


@pytest.mark.parametrize("case", ["x alone", "3-D x", "5-D scale", "unshaped scale"])
def test_split_refusals(rng, case):
    if case == "x alone":
        ir = doravel_ir(rng)
    elif case == "3-D x":
        ir = doravel_ir(rng, x=[2, 4, 5], scale=[5])
    elif case == "5-D scale":
        ir = doravel_ir(rng, scale=[1, 1, 4, 3, 5])
    else:
        ir = doravel_ir(rng, scale=[5])
        del ir.shapes["s"]
    assert_refused(ir, norm._p_convert_doravel_to_doravel_mul_add, [ir.node[0]])


# ---- constant Mul and Add folded in ------------------------------------------------------------------

def fold_ir(rng, op, scale, bias, k_shape=(1, 4, 1, 1), x=X, k_first=False, extra=()):
    k = {"k": (rng.uniform(0.5, 2, k_shape) if op == "Mul" else rng.standard_normal(k_shape)).astype(np.float32)}
    ins = ["k", "y"] if k_first else ["y", "k"]
    return doravel_ir(rng, x=x, scale=scale, bias=bias, tail=[(op, ins, ["z"], {}, "f")] + list(extra),
                      outputs=["z"] + [e[2][0] for e in extra], consts=k)


@pytest.mark.parametrize("op,scale,bias,inputs", [
    ("Mul", None, None, ["x", "k"]),            # appended as the scale
    ("Mul", [1, 4, 1, 1], None, ["x", "s"]),    # scale times k
    ("Add", [1, 4, 1, 1], None, ["x", "s", "k"]),
    ("Add", [1, 4, 1, 1], [1, 4, 1, 1], ["x", "s", "b"]),
    ("Mul", [1, 1, 1, 1], None, ["x", "s"]),    # broadcast: the scale takes k's shape
])
@pytest.mark.parametrize("k_first", [False, True])
def test_fold_into_doravel(rng, op, scale, bias, inputs, k_first):
    ir = fold_ir(rng, op, scale, bias, k_first=k_first)
    assert convert(ir) == {"fuse_doravel_%s" % op.lower(): 1}
    assert op_types(ir) == ["Doravel"]
    dor = ir.node[0]
    assert list(dor.input) == inputs and list(dor.output) == ["z"]
    if inputs[-1] != "k":
        assert list(ir.get_const(inputs[-1]).shape) == [1, 4, 1, 1]


@pytest.mark.parametrize("op,scale,bias,k_shape,x", [
    ("Mul", [1, 4, 1, 1], [1, 4, 1, 1], (1, 4, 1, 1), X),   # B stands
    ("Add", None, None, (1, 4, 1, 1), X),                   # no scale
    ("Mul", None, None, (4,), X),
    ("Mul", None, None, (1, 4), X),
    ("Mul", None, None, (4, 1, 1), X),
    ("Mul", None, None, (2, 4, 1, 1), X),
    ("Mul", None, None, (1, 4, 3, 1), X),
    ("Mul", None, None, (1, 4, 1, 1), [2, 1, 3, 5]),        # enlarges a one-channel result
])
def test_fold_refusals(rng, op, scale, bias, k_shape, x):
    ir = fold_ir(rng, op, scale, bias, k_shape=k_shape, x=x)
    assert_refused(ir, norm._p_fuse_doravel_mul_add, [ir.node[0], ir.node[1]])


def test_fold_refuses_a_computed_operand_and_a_read_norm_output(rng):
    ir = doravel_ir(rng, tail=[("Mul", ["y", "k"], ["z"], {}, "f")], outputs=["z"], inputs={"k": [1, 4, 1, 1]})
    assert_refused(ir, norm._p_fuse_doravel_mul_add, [ir.node[0], ir.node[1]])
    ir = fold_ir(rng, "Mul", None, None, extra=[("Relu", ["y"], ["r"])])
    assert_refused(ir, norm._p_fuse_doravel_mul_add, [ir.node[0], ir.node[1]])


def test_fold_into_a_shared_scale(rng):
    ir = fold_ir(rng, "Mul", [1, 4, 1, 1], None, extra=[("Mul", ["x", "s"], ["w"])])
    s = ir.get_const("s").copy()
    apply_and_compare(ir, norm._p_fuse_doravel_mul_add, [ir.node[0], ir.node[1]])
    assert np.array_equal(ir.get_const("s"), s) and ir.node[0].input[1] != "s"


# ---- Reshape, Doravel, Reshape made bypass -----------------------------------------------------------

def rs_dor_rs_ir(rng, x, mid, axes=(1,), scale=None, extra=(), shared_shape=False):
    consts = {"m": np.array(mid, np.int64), "o": np.array(x, np.int64)}
    ins = ["t"]
    if scale is not None:
        consts["s"] = rng.uniform(0.5, 2, scale).astype(np.float32)
        ins.append("s")
    nodes = [("Reshape", ["x", "m"], ["t"], {}, "rs1"),
             ("Doravel", ins, ["u"], dict(DORAVEL, axes=list(axes)), "dn"),
             ("Reshape", ["u", "o"], ["y"], {}, "rs2")] + list(extra)
    if shared_shape:
        nodes.append(("Reshape", ["x", "m"], ["v"], {}, "rs3"))
    outs = ["y"] + [e[2][0] for e in extra] + (["v"] if shared_shape else [])
    return make_ir({"x": x}, nodes, outs, consts=consts)


def test_bypass_rs_doravel_rs_worked_example(rng):
    ir = rs_dor_rs_ir(rng, [1, 256, 120, 120], [32, 115200, 1, 1])
    rs1, dn, rs2 = ir.node
    rm, add = apply_and_compare(ir, norm._p_bypass_rs_doravel_rs, [rs1, dn, rs2], atol=1e-4)
    assert rm == [dn] and len(add) == 1 and add[0].name == "dn"
    assert ir.get_attr(add[0], "axes") == [1, 2, 3] and ir.get_attr(add[0], "mode") == "layer"
    assert list(ir.get_const("m")) == [32, 8, 1, 14400]
    assert ir.get_shape("t") == ir.get_shape("u") == [32, 8, 1, 14400]


def test_bypass_rs_doravel_rs_through_the_driver(rng):
    ir = rs_dor_rs_ir(rng, [2, 8, 6, 6], [4, 144, 1, 1], scale=[1])
    # the fuse tier would split the batch-changing Reshape first
    assert convert(ir, disable_rules=["bypass_norm"]) == {"bypass_rs_doravel_rs": 1}
    assert ir.get_shape("t") == [4, 4, 1, 36]


@pytest.mark.parametrize("case", ["axes [-3]", "axes [1, 2]", "c1 1.5", "scale of C", "zero", "second reader",
                                  "mid [N, C, 1]", "out differs", "already bypass", "shared shape"])
def test_bypass_rs_doravel_rs_refusals(rng, case):
    x, mid, kw = [1, 4, 6, 6], [2, 72, 1, 1], {}
    if case == "axes [-3]":
        kw["axes"] = [-3]
    elif case == "axes [1, 2]":
        kw["axes"] = [1, 2]
    elif case == "c1 1.5":
        x, mid = [1, 3, 4, 4], [2, 24, 1, 1]
    elif case == "scale of C":
        kw["scale"] = [1, 72, 1, 1]
    elif case == "zero":
        x, mid = [1, 0, 6, 6], [2, 0, 1, 1]
    elif case == "second reader":
        kw["extra"] = [("Relu", ["t"], ["r"])]
    elif case == "mid [N, C, 1]":
        mid = [2, 72, 1]
    elif case == "already bypass":
        x, mid = [1, 8, 1, 1], [2, 4, 1, 1]
    elif case == "shared shape":
        kw["shared_shape"] = True
    ir = rs_dor_rs_ir(rng, x, mid, **kw)
    if case == "out differs":
        ir.set_shape("y", [1, 4, 36, 1])
    if case == "shared shape":
        # a shared target is rewritten under a fresh name: applied, the other Reshape unchanged
        apply_and_compare(ir, norm._p_bypass_rs_doravel_rs, ir.node[:3])
        assert list(ir.get_const("m")) == mid and ir.node[0].input[1] != "m"
        return
    assert_refused(ir, norm._p_bypass_rs_doravel_rs, ir.node[:3])


def test_bypass_rs_doravel_rs_asks_the_modules_criterion(rng, monkeypatch):
    ir = rs_dor_rs_ir(rng, [1, 256, 120, 120], [32, 115200, 1, 1])
    monkeypatch.setattr(norm, "reshape_is_bypass", lambda ir, a, b: True)
    assert_refused(ir, norm._p_bypass_rs_doravel_rs, ir.node[:3])
    monkeypatch.setattr(norm, "reshape_is_bypass", lambda ir, a, b: False)
    assert_refused(ir, norm._p_bypass_rs_doravel_rs, ir.node[:3])
    with pytest.raises(ValueError):
        norm._p_bypass_rs_doravel_rs(ir, ir.node[:2])


# ---- a batch-changing Reshape split before a normalization --------------------------------------------

def bypass_norm_ir(rng, x, out, axes=(1,), scale=False, bias=False, extra=()):
    consts = {"o": np.array(out, np.int64)}
    ins = ["t"]
    c_shape = [1, out[1], 1, 1]
    if scale:
        consts["s"] = rng.uniform(0.5, 2, c_shape).astype(np.float32)
        ins.append("s")
    if bias:
        consts["b"] = rng.standard_normal(c_shape).astype(np.float32)
        ins.append("b")
    nodes = [("Reshape", ["x", "o"], ["t"], {}, "rs"),
             ("Doravel", ins, ["y"], dict(DORAVEL, axes=list(axes)), "dn"),
             ("Relu", ["y"], ["r"], {}, "tail")] + list(extra)
    return make_ir({"x": x}, nodes, ["r"] + [e[2][0] for e in extra], consts=consts)


@pytest.mark.parametrize("scale,bias,ops", [
    (True, True, ["Reshape", "Doravel", "Reshape", "Mul", "Add"]),
    (True, False, ["Reshape", "Doravel", "Reshape", "Mul"]),
    (False, False, ["Reshape", "Doravel", "Reshape"]),
])
def test_bypass_norm_worked_example(rng, scale, bias, ops):
    ir = bypass_norm_ir(rng, [1, 320, 64, 64], [32, 40960, 1, 1], scale=scale, bias=bias)
    nodes = ir.node[:2]
    rm, add = apply_and_compare(ir, norm._p_bypass_norm, nodes, atol=1e-4)
    assert rm is not None and [n.op_type for n in add] == ops and add[-1].output[0] == "y"
    assert list(ir.get_const(add[0].input[1])) == [32, 10, 64, 64]
    assert ir.get_attr(add[1], "axes") == [1, 2, 3] and ir.get_attr(add[1], "mode") == "layer"
    assert list(add[1].input) == [add[0].output[0]]
    assert ir.node_ban_swap_up == {add[2].name}


def test_bypass_norm_through_the_driver(rng):
    ir = bypass_norm_ir(rng, [1, 16, 4, 4], [4, 64, 1, 1], scale=True, bias=True)
    assert convert(ir) == {"bypass_norm": 1}


@pytest.mark.parametrize("x,out,axes,extra", [
    ([2, 8, 4, 4], [2, 128, 1, 1], [1], ()),            # keeps the batch
    ([1, 3, 8, 8], [2, 96, 1, 1], [1], ()),             # c = 1.5
    ([1, 320, 64, 64], [32, 10, 4096, 1], [2], ()),     # a part of each batch item
    ([1, 4, 2, 2], [4, 4, 1, 1], [0], ()),              # across the batch
    ([1, 16, 4, 4], [4, 64, 1, 1], [1], [("Relu", ["t"], ["q"])]),   # the Reshape output read elsewhere
    ([1, 16, 4, 4], [4, 4, 4, 4], [1, 2, 3], ()),       # already a bypass
    ([1, 0, 4, 4], [4, 0, 1, 1], [1], ()),              # no elements
])
def test_bypass_norm_refusals(rng, x, out, axes, extra):
    ir = bypass_norm_ir(rng, x, out, axes=axes, extra=extra)
    assert_refused(ir, norm._p_bypass_norm, ir.node[:2])


def test_bypass_norm_refuses_a_missing_axes_and_graph_outputs(rng):
    ir = bypass_norm_ir(rng, [1, 16, 4, 4], [4, 64, 1, 1])
    ir.node[1].attribute.remove(next(a for a in ir.node[1].attribute if a.name == "axes"))
    assert_refused(ir, norm._p_bypass_norm, ir.node[:2])
    ir = bypass_norm_ir(rng, [1, 16, 4, 4], [4, 64, 1, 1])
    ir.outputs.append("t")
    assert_refused(ir, norm._p_bypass_norm, ir.node[:2])
