"""Softplus, Mish, log-sigmoid, gated linear unit and Abs forms."""
import numpy as np
import pytest

import vexa.api.rules.active as active
from active_support import convert, node_of, ops
from conftest import apply_and_compare, assert_refused, evaluate, make_ir, random_feeds

F32 = np.float32


def chain(nodes, consts=None, shape=(2, 3, 4), dtype=F32, outputs=("y",), extra=None, opset=13):
    descs = [(op, list(ins), [out], {}, name) for op, ins, out, name in nodes]
    outs = list(outputs)
    if extra:
        descs.append(("Neg", [extra], ["outside"], {}, "outside_reader"))
        outs.append("outside")
    return make_ir({"x": (list(shape), dtype)}, descs, outs,
                   consts={k: np.asarray(v) for k, v in (consts or {}).items()}, opset=opset)


def matched(ir):
    return [n for n in ir.node if n.name != "outside_reader"]


# ---- Softplus and Mish ------------------------------------------------------------------------

def exp_add_log(c=1.0, const_first=False, **kw):
    add = ["c", "e"] if const_first else ["e", "c"]
    return chain([("Exp", ["x"], "e", "exp"), ("Add", add, "a", "add"), ("Log", ["a"], "y", "log")],
                 {"c": np.asarray(c, F32)}, **kw)


@pytest.mark.parametrize("c", [1.0, np.ones((1, 1, 1, 1)), 1])
@pytest.mark.parametrize("const_first", [False, True])
def test_exp_add_log_becomes_softplus(c, const_first):
    ir = exp_add_log(c, const_first, shape=(1, 2, 3, 4))
    report = convert(ir, ["replace_exp_add_log_by_softplus"])
    assert report.total == 1 and ops(ir) == ["Softplus"]
    sp = ir.node[0]
    assert sp.name == "exp_2softplus" and list(sp.input) == ["x"] and list(sp.output) == ["y"]


@pytest.mark.parametrize("case", [dict(c=2.0), dict(c=0.999999), dict(c=1.0001), dict(c=[1.0, 1.0]),
                                  dict(extra="e"), dict(extra="a"),
                                  # a [1, 1, 1, 1] one raises the rank of a 3-D result
                                  dict(c=np.ones((1, 1, 1, 1)))])
def test_exp_add_log_refusals(case):
    ir = exp_add_log(**case)
    assert_refused(ir, active._p_replace_exp_add_log_by_softplus, matched(ir))


def test_exp_add_log_needs_a_constant():
    ir = make_ir({"x": [2, 3], "k": [2, 3]}, [("Exp", ["x"], ["e"], {}, "exp"), ("Add", ["e", "k"], ["a"], {}, "add"),
                                             ("Log", ["a"], ["y"], {}, "log")], ["y"])
    assert_refused(ir, active._p_replace_exp_add_log_by_softplus, list(ir.node))


@pytest.mark.parametrize("order", [("x", "t"), ("t", "x")])
def test_softplus_tanh_mul_becomes_exmish(order):
    ir = chain([("Softplus", ["x"], "s", "sp"), ("Tanh", ["s"], "t", "tanh"), ("Mul", list(order), "y", "mul")])
    report = convert(ir, ["replace_softplus_tanh_mul_by_exmish"])
    assert report.total == 1 and ops(ir) == ["exMish"] and ir.node[0].name == "sp_2exmish"


@pytest.mark.parametrize("mul_in,extra", [(("t", "t"), None), (("t", "k"), None), (("x", "t"), "s"),
                                          (("x", "t"), "t")])
def test_softplus_tanh_mul_refusals(mul_in, extra):
    ir = chain([("Softplus", ["x"], "s", "sp"), ("Tanh", ["s"], "t", "tanh"), ("Mul", list(mul_in), "y", "mul")],
               {"k": F32(2)}, extra=extra)
    assert_refused(ir, active._p_replace_softplus_tanh_mul_by_exmish, matched(ir))


# ---- log-sigmoid -----------------------------------------------------------------------------------

def log_sigmoid(c=1e-6, const_first=False, dtype=F32, outputs=("z",), shape=(2, 3, 4), **kw):
    # the Log's output is read by a Neg, so that it is no graph output
    add = ["c", "s"] if const_first else ["s", "c"]
    return chain([("Sigmoid", ["x"], "s", "sig"), ("Add", add, "a", "add"), ("Log", ["a"], "y", "log"),
                  ("Neg", ["y"], "z", "neg")], {"c": np.asarray(c, dtype)}, dtype=dtype, outputs=outputs,
                 shape=shape, **kw)


RULES = {"min": active._p_fuse_sigmoid_add_log_to_softplus_for_min_value_x,
         "max": active._p_fuse_sigmoid_add_log_to_softplus_for_max_value_x}


@pytest.mark.parametrize("form,ops_made", [("min", ["Sub", "Softplus", "Sub"]), ("max", ["Softplus", "Sub"])])
@pytest.mark.parametrize("c", [1e-6, 1e-4, 0.0, np.full((1, 1, 1, 1), 1e-5)])
@pytest.mark.parametrize("const_first", [False, True])
def test_log_sigmoid_becomes_softplus(form, ops_made, c, const_first):
    ir = log_sigmoid(c, const_first, shape=(1, 2, 3, 4))
    # dropping c changes log(sigmoid(x)) by about c / sigmoid(x)
    rm, add = apply_and_compare(ir, RULES[form], list(ir.node)[:3], atol=1e-3)
    assert [n.op_type for n in add] == ops_made and list(add[-1].output) == ["y"]


@pytest.mark.parametrize("form", ["min", "max"])
@pytest.mark.parametrize("case", [dict(c=1e-3), dict(c=-0.5), dict(c=[1e-6, 1e-6]), dict(outputs=("z", "s")),
                                  dict(outputs=("z", "a")), dict(outputs=("y",)), dict(extra="s"),
                                  dict(c=np.full((1, 1, 1, 1), 1e-6))])
def test_log_sigmoid_refusals(form, case):
    ir = log_sigmoid(**case)
    nodes = matched(ir)[:3]
    assert_refused(ir, RULES[form], nodes)


def test_registered_log_sigmoid_matches_over_a_wide_range():
    ir = log_sigmoid(c=0.0, shape=(1, 61))
    x = np.linspace(-30, 30, 61, dtype=F32).reshape(1, 61)
    report = convert(ir, ["fuse_sigmoid_add_log_to_softplus_for_small_value_x"], feeds={"x": x}, atol=1e-5)
    assert report.total == 1
    z = evaluate(ir, {"x": x})["z"]
    np.testing.assert_allclose(-z, np.log(1 / (1 + np.exp(-x.astype(np.float64)))), atol=1e-5)


def test_registered_log_sigmoid_on_float16_builds_a_valid_graph():
    ir = log_sigmoid(c=np.float16(0), dtype=np.float16)
    convert(ir, ["fuse_sigmoid_add_log_to_softplus_for_small_value_x"], atol=1e-2)
    subs = [n for n in ir.node if n.op_type == "Sub"]
    assert all(ir.get_const(n.input[0]).dtype == np.float16 for n in subs)


# ---- gated linear unit ------------------------------------------------------------------------------------

def split_glu(shape=(1, 8, 16, 32), axis=-1, sizes=None, gate=1, mul_order=("a", "s"), outputs=2, extra=None,
              opset=13):
    attrs = {} if axis is None else {"axis": axis}
    outs = ["a", "b", "c"][:outputs]
    ins = ["x"]
    consts = {}
    if sizes is not None:
        consts["sizes"] = np.array(sizes, np.int64)
        ins.append("sizes")
    descs = [("Split", ins, outs, attrs, "split"), ("Sigmoid", [outs[gate]], ["s"], {}, "sig")]
    order = [{"a": outs[1 - gate], "s": "s"}.get(t, t) for t in mul_order]
    descs.append(("Mul", order, ["y"], {}, "mul"))
    graph_outs = ["y"] + outs[2:]
    if extra:
        descs.append(("Neg", [extra], ["outside"], {}, "outside_reader"))
        graph_outs.append("outside")
    return make_ir({"x": list(shape)}, descs, graph_outs, consts=consts, opset=opset)


@pytest.mark.parametrize("shape,axis,want", [((1, 8, 16, 32), -1, 3), ((2, 6, 5), 1, 1), ((4, 10), None, 0),
                                             ((1, 8, 4, 4), 1, 1)])
@pytest.mark.parametrize("mul_order", [("a", "s"), ("s", "a")])
def test_split_sigmoid_mul_becomes_vonnix(shape, axis, want, mul_order):
    ir = split_glu(shape, axis, mul_order=mul_order)
    report = convert(ir, ["fuse_split_sigmoid_mul_to_glu"])
    assert report.total == 1
    glu = node_of(ir, "Vonnix")
    assert ir.get_attr(glu, "axis") == want and glu.name == "sig_2glu" and list(glu.input) == ["x"]


@pytest.mark.parametrize("case", [
    dict(outputs=3), dict(gate=0), dict(mul_order=("x", "s")), dict(mul_order=("b", "s")),
    dict(extra="s"), dict(extra="a"),
])
def test_split_sigmoid_mul_refusals(case):
    ir = split_glu(**case)
    assert_refused(ir, active._p_fuse_split_sigmoid_mul_to_glu, matched(ir)[:3])


def test_split_sigmoid_mul_needs_recorded_equal_halves():
    ir = split_glu()
    ir.shapes["a"] = [1, 8, 16, 10]
    assert_refused(ir, active._p_fuse_split_sigmoid_mul_to_glu, list(ir.node))
    ir = split_glu()
    del ir.shapes["a"], ir.shapes["b"]
    assert_refused(ir, active._p_fuse_split_sigmoid_mul_to_glu, list(ir.node))
    ir = split_glu()
    del ir.shapes["x"]
    assert_refused(ir, active._p_fuse_split_sigmoid_mul_to_glu, list(ir.node))


def vonnix_ir(shape, axis):
    attrs = {} if axis is None else {"axis": axis}
    return make_ir({"x": list(shape)}, [("Vonnix", ["x"], ["y"], attrs, "glu")], ["y"])


@pytest.mark.parametrize("shape,axis,target", [
    ((2, 8, 6, 10), 3, [96, 10, 1, 1]), ((4, 16), 1, [4, 16, 1, 1]), ((4, 16), 0, [1, 4, 1, 16]),
    ((16,), 0, [1, 16, 1, 1]), ((2, 3, 8, 5, 7), 2, [6, 8, 5, 7]), ((2, 4, 4, 5, 6, 8), 1, [2, 4, 4, 240]),
    ((2, 3, 8), 2, [6, 8, 1, 1]), ((2, 3, 8), -1, [6, 8, 1, 1]), ((2, 8, 6, 10), -3, [2, 8, 6, 10]),
])
def test_vonnix_brought_to_four_dimensions(shape, axis, target):
    ir = vonnix_ir(shape, axis)
    report = convert(ir, ["standardize_4d_glu"])
    assert report.total == 1 and ops(ir) == ["Reshape", "Vonnix", "Reshape"]
    assert ir.get_const(ir.node[0].input[1]).tolist() == target and ir.get_attr(ir.node[1], "axis") == 1


@pytest.mark.parametrize("shape,axis", [((2, 8, 6, 10), 1), ((2, 8, 6, 10), None), ((2, 8, 6, 10), 4)])
def test_vonnix_refusals(shape, axis):
    ir = vonnix_ir(shape, axis)
    assert_refused(ir, active._p_standardize_4d_glu, [ir.node[0]])


def test_vonnix_needs_known_shapes():
    for drop in ("x", "y"):
        ir = vonnix_ir((2, 8, 6, 10), 3)
        del ir.shapes[drop]
        assert_refused(ir, active._p_standardize_4d_glu, [ir.node[0]])


# ---- Abs --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float16, F32, np.float64])
def test_abs_becomes_leakyrelu(dtype):
    ir = chain([("Abs", ["x"], "y", "abs")], dtype=dtype)
    report = convert(ir, ["convert_abs_to_leakyrelu"])
    assert report.total == 1
    leaky = node_of(ir, "LeakyRelu")
    assert leaky.name == "abs_2leakyrelu" and list(leaky.input) == ["x"] and list(leaky.output) == ["y"]
    alpha = next(a for a in leaky.attribute if a.name == "alpha")
    assert alpha.type == alpha.FLOAT and alpha.f == -1.0


@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.int64, np.bool_, None])
def test_abs_of_other_types_stays(dtype):
    ir = chain([("Abs", ["x"], "y", "abs")], dtype=np.int32 if dtype in (None, np.bool_) else dtype)
    if dtype is None:
        del ir.dtypes["x"]
    elif dtype is np.bool_:
        ir.dtypes["x"] = np.dtype(np.bool_)
    assert_refused(ir, active._p_convert_abs_to_leakyrelu, [ir.node[0]])
