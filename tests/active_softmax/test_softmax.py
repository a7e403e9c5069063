"""Softmax rules: the extended single-axis softmax, written-out softmax, log-softmax,
log(softmax + c) and the softmax axis moved to the channel."""
import numpy as np
import onnx
import pytest

import vexa.api.rules.active as active
from active_support import convert, node_of, ops
from conftest import apply_and_compare, apply_answer, assert_refused, evaluate, make_ir
from vexa.api.model_check import full_check


def softmax_ir(shape, axis=None, op="Softmax", opset=13, **settings):
    attrs = {} if axis is None else {"axis": axis}
    return make_ir({"x": shape}, [(op, ["x"], ["y"], attrs, "sm")], ["y"], opset=opset, **settings)


# ---- operator forms ----------------------------------------------------------------

@pytest.mark.parametrize("opset,converts", [(12, False), (13, True), (17, True)])
def test_opset13_softmax_becomes_exsoftmax13(opset, converts):
    ir = softmax_ir([2, 3, 4], axis=1, opset=opset)
    report = convert(ir, ["convert_softmax_to_exsoftmax13"])
    if converts:
        sm = node_of(ir, "exSoftmax13")
        assert sm.name == "sm" and list(sm.input) == ["x"] and list(sm.output) == ["y"]
        assert ir.get_attr(sm, "axis") == 1
    else:
        assert report.total == 0 and ops(ir) == ["Softmax"]


@pytest.mark.parametrize("opset", [11, 13])
@pytest.mark.parametrize("axis,want", [(2, 2), (-1, 3), (3, 3), (None, "default")])
def test_softmax_with_trailing_ones_becomes_exsoftmax13(opset, axis, want):
    ir = softmax_ir([1, 8, 4, 1], axis=axis, opset=opset)
    if want == "default" and opset < 13:      # axis 1 by default: dimension 2 is 4
        assert_refused(ir, active._p_convert_convert_softmax_to_exsoftmax13_equal, [ir.node[0]])
        return
    rm, add = apply_and_compare(ir, active._p_convert_convert_softmax_to_exsoftmax13_equal, [ir.node[0]])
    assert [n.op_type for n in add] == ["exSoftmax13"]
    assert ir.get_attr(add[0], "axis") == (3 if want == "default" else want)


@pytest.mark.parametrize("axis,drop", [(1, None), (4, None), (-5, None), (2, "x"), (2, "y")])
def test_softmax_to_exsoftmax13_equal_refusals(axis, drop):
    ir = softmax_ir([1, 8, 4, 1], axis=axis, opset=11)
    if drop:
        del ir.shapes[drop]
    assert_refused(ir, active._p_convert_convert_softmax_to_exsoftmax13_equal, [ir.node[0]])


@pytest.mark.parametrize("opset", [11, 13])
@pytest.mark.parametrize("axis", [1, -1, None])
def test_logsoftmax_becomes_softmax_and_log(opset, axis):
    ir = softmax_ir([2, 3, 4], axis=axis, op="LogSoftmax", opset=opset)
    rm, add = apply_and_compare(ir, active._p_convert_logsoftmax_to_softmax_and_log, [ir.node[0]])
    assert [(n.op_type, n.name) for n in add] == [("Softmax", "sm_2softmax"), ("Log", "sm_2log")]
    assert add[1].input[0] == add[0].output[0] and list(add[1].output) == ["y"]
    default = 1 if opset < 13 else -1
    assert ir.get_attr(add[0], "axis") == (default if axis is None else axis)


def test_logsoftmax_names_avoid_taken_ones_and_bad_axes_refuse():
    ir = make_ir({"x": [2, 3]}, [("LogSoftmax", ["x"], ["y"], {"axis": 1}, "sm"),
                                 ("Relu", ["y"], ["sm_2log"], {}, "sm_2softmax")], ["sm_2log"])
    rm, add = apply_and_compare(ir, active._p_convert_logsoftmax_to_softmax_and_log, [ir.node[0]])
    assert "sm_2softmax" not in [n.name for n in add] and "sm_2log" not in [n.output[0] for n in add]
    ir = softmax_ir([2, 3], axis=2, op="LogSoftmax")
    assert_refused(ir, active._p_convert_logsoftmax_to_softmax_and_log, [ir.node[0]])


# ---- log(softmax(x) + c) ------------------------------------------------------------

def softmax_add_log_ir(shape=(2, 4, 3), axis=1, c=1e-6, const_first=False, opset=13, outputs=("w",),
                       extra_reader=False):
    # the Log's output is no graph output either: a Neg reads it
    attrs = {} if axis is None else {"axis": axis}
    add_in = ["c", "y"] if const_first else ["y", "c"]
    nodes = [("Softmax", ["x"], ["y"], attrs, "sm"), ("Add", add_in, ["a"], {}, "add"),
             ("Log", ["a"], ["z"], {}, "log"), ("Neg", ["z"], ["w"], {}, "neg")]
    if extra_reader:
        nodes.append(("Relu", ["y"], ["r"], {}, "relu"))
        outputs = tuple(outputs) + ("r",)
    return make_ir({"x": list(shape)}, nodes, list(outputs), consts={"c": np.asarray(c, np.float32)},
                   opset=opset)


def small_feeds(ir, lo=-1.0, hi=1.0):
    rng = np.random.default_rng(1)
    return {"x": rng.uniform(lo, hi, ir.get_shape("x")).astype(np.float32)}


@pytest.mark.parametrize("c", [1e-6, 0.0, 1e-4, [1e-6]])
@pytest.mark.parametrize("const_first", [False, True])
def test_softmax_add_log_becomes_log_softmax(c, const_first):
    ir = softmax_add_log_ir(c=c, const_first=const_first)
    nodes = list(ir.node)[:3]
    # dropping c changes each value by about c / softmax, softmax >= 0.04 on these inputs
    rm, add = apply_and_compare(ir, active._p_fuse_softmax_add_log_to_reducesum_log_sub, nodes,
                                feeds=small_feeds(ir), atol=30 * np.max(c) + 1e-6)
    assert list(rm) == nodes
    assert [n.op_type for n in add] == ["ReduceMax", "Sub", "Exp", "ReduceSum", "Log", "Sub"]
    assert list(add[-1].output) == ["z"]


@pytest.mark.parametrize("case", [
    dict(c=1.1e-4), dict(c=0.01), dict(c=[1e-6, 1e-6]), dict(c=-0.5), dict(c=np.nan),
    dict(outputs=("w", "y")), dict(outputs=("w", "a")), dict(outputs=("z",)),
    dict(extra_reader=True),
    # below opset 13 the Softmax normalizes the block [4, 3]
    dict(opset=11),
])
def test_softmax_add_log_refusals(case):
    ir = softmax_add_log_ir(**case)
    assert_refused(ir, active._p_fuse_softmax_add_log_to_reducesum_log_sub, list(ir.node)[:3])


def test_softmax_add_log_needs_a_constant_and_the_chain():
    ir = make_ir({"x": [2, 4], "k": [2, 4]},
                 [("Softmax", ["x"], ["y"], {"axis": 1}, "sm"), ("Add", ["y", "k"], ["a"], {}, "add"),
                  ("Log", ["a"], ["z"], {}, "log"), ("Neg", ["z"], ["w"], {}, "neg")], ["w"])
    assert_refused(ir, active._p_fuse_softmax_add_log_to_reducesum_log_sub, list(ir.node)[:3])
    ir = softmax_add_log_ir()
    sm, add, log, _ = ir.node
    assert_refused(ir, active._p_fuse_softmax_add_log_to_reducesum_log_sub, [sm, log, add])
    with pytest.raises(ValueError):
        active._p_fuse_softmax_add_log_to_reducesum_log_sub(ir, [sm, add])


def test_softmax_add_log_stays_finite_on_large_inputs():
    ir = softmax_add_log_ir(shape=(2, 6), axis=-1)
    x = np.linspace(0, 200, 12, dtype=np.float32).reshape(2, 6)
    apply_answer(ir, active._p_fuse_softmax_add_log_to_reducesum_log_sub(ir, list(ir.node)[:3]))
    z = -evaluate(ir, {"x": x})["w"]
    x64 = x.astype(np.float64)
    want = x64 - x64.max(-1, keepdims=True)
    want -= np.log(np.exp(want).sum(-1, keepdims=True))
    assert np.all(np.isfinite(z))
    np.testing.assert_allclose(z, want, atol=1e-4)


@pytest.mark.parametrize("opset,shape,axis", [(11, (2, 5, 1, 1), 1), (11, (2, 5), None), (13, (2, 4, 3), -1),
                                              (17, (2, 4, 3), 1), (18, (2, 4, 3), 1)])
def test_softmax_add_log_reductions_fit_the_opset(opset, shape, axis):
    ir = softmax_add_log_ir(shape=shape, axis=axis, opset=opset)
    feeds = small_feeds(ir)
    before = evaluate(ir, feeds)["w"]
    answer = active._p_fuse_softmax_add_log_to_reducesum_log_sub(ir, list(ir.node)[:3])
    apply_answer(ir, answer)
    np.testing.assert_allclose(evaluate(ir, feeds)["w"], before, atol=1e-4)
    rmax, rsum = answer[1][0], answer[1][3]
    assert len(rsum.input) == (2 if opset >= 13 else 1)
    assert len(rmax.input) == (2 if opset >= 18 else 1)
    if opset <= onnx.defs.onnx_opset_version():   # the checker knows the opsets of its own release
        full_check(ir.to_model())


# ---- softmax written out -------------------------------------------------------------

def torch_softmax_ir(shape=(2, 3, 4, 5), max_axes=(-1,), sum_axes=(-1,), max_keep=1, sum_keep=1, opset=12,
                     extra_reader=False):
    def reduce(op, src, dst, axes, keep, name):
        attrs = {} if keep is None else {"keepdims": keep}
        if opset >= 13 and op == "ReduceSum":
            return (op, [src, name + "_axes"], [dst], attrs, name)
        attrs["axes"] = list(axes)
        return (op, [src], [dst], attrs, name)

    consts = {"rs_axes": np.array(sum_axes, np.int64)} if opset >= 13 else {}
    nodes = [reduce("ReduceMax", "x", "m", max_axes, max_keep, "rm"), ("Sub", ["x", "m"], ["d"], {}, "sub"),
             ("Exp", ["d"], ["e"], {}, "exp"), reduce("ReduceSum", "e", "s", sum_axes, sum_keep, "rs"),
             ("Div", ["e", "s"], ["y"], {}, "div")]
    outputs = ["y"]
    if extra_reader:
        nodes.append(("Relu", ["e"], ["r"], {}, "relu"))
        outputs.append("r")
    return make_ir({"x": list(shape)}, nodes, outputs, consts=consts, opset=opset)


@pytest.mark.parametrize("axes", [(-1,), (3,)])
def test_max_subtracted_softmax_becomes_softmax(axes):
    ir = torch_softmax_ir(max_axes=axes, sum_axes=axes)
    report = convert(ir, ["replace_torch_softmax"])
    assert report.fired == {"replace_torch_softmax": 1}
    sm = node_of(ir, "Softmax")
    assert ops(ir) == ["Softmax"] and ir.get_attr(sm, "axis") == 3 and sm.name == "rm_2sm"


def test_max_subtracted_softmax_is_refused_from_opset13(log_records):
    ir = torch_softmax_ir(opset=13)
    assert_refused(ir, active._p_replace_torch_softmax, list(ir.node))
    assert log_records == [("w", "Not support convert to softmax in opset15!")]


@pytest.mark.parametrize("case", [
    dict(max_axes=(1,), sum_axes=(1,)),          # not the last axis
    dict(max_axes=(3,), sum_axes=(-1,)),         # compared as returned
    dict(max_axes=(2, 3), sum_axes=(2, 3)),
    dict(max_keep=0), dict(max_keep=None), dict(sum_keep=0),
    dict(extra_reader=True),
])
def test_max_subtracted_softmax_refusals(case):
    ir = torch_softmax_ir(**case)
    assert_refused(ir, active._p_replace_torch_softmax, list(ir.node)[:5])


def test_max_subtracted_softmax_checks_the_wiring_and_the_shape():
    # Sub(x, z) with the maximum computed but unused: not a softmax
    ir = make_ir({"x": [2, 5], "z": [2, 1]},
                 [("ReduceMax", ["x"], ["m"], {"axes": [1]}, "rm"), ("Sub", ["x", "z"], ["d"], {}, "sub"),
                  ("Exp", ["d"], ["e"], {}, "exp"), ("ReduceSum", ["e"], ["s"], {"axes": [1]}, "rs"),
                  ("Div", ["e", "s"], ["y"], {}, "div")], ["y"], opset=12)
    assert_refused(ir, active._p_replace_torch_softmax, list(ir.node))
    ir = torch_softmax_ir()
    del ir.shapes["x"]
    assert_refused(ir, active._p_replace_torch_softmax, list(ir.node))


def mxnet_softmax_ir(shape=(2, 3, 4, 5), axes=(1,), keep=1, opset=11, extra_reader=False):
    attrs = {} if keep is None else {"keepdims": keep}
    consts = {}
    if opset >= 13:
        consts["axes"] = np.array(axes, np.int64)
        rs = ("ReduceSum", ["e", "axes"], ["s"], attrs, "rs")
    else:
        rs = ("ReduceSum", ["e"], ["s"], dict(attrs, axes=list(axes)), "rs")
    nodes = [("Exp", ["x"], ["e"], {}, "exp"), rs, ("Div", ["e", "s"], ["y"], {}, "div")]
    outputs = ["y"]
    if extra_reader:
        nodes.append(("Relu", ["e"], ["r"], {}, "relu"))
        outputs.append("r")
    return make_ir({"x": list(shape)}, nodes, outputs, consts=consts, opset=opset)


@pytest.mark.parametrize("opset,shape,axes,want", [
    (11, (2, 3, 4, 5), (1,), ("exSoftmax13", 1)),
    (13, (2, 3, 4, 5), (1,), ("Softmax", 1)),
    (11, (2, 3, 4), (-1,), ("exSoftmax13", 2)),
])
def test_plain_softmax_becomes_one_node(opset, shape, axes, want):
    ir = mxnet_softmax_ir(shape=shape, axes=axes, opset=opset)
    report = convert(ir, ["replace_mxnet_softmax"])
    assert report.fired == {"replace_mxnet_softmax": 1}
    sm = node_of(ir, want[0])
    assert ir.get_attr(sm, "axis") == want[1] and sm.name == "rs_2sm" and list(sm.input) == ["x"]


@pytest.mark.parametrize("case", [dict(keep=0), dict(keep=None), dict(axes=(1, 2)), dict(extra_reader=True)])
def test_plain_softmax_refusals(case):
    ir = mxnet_softmax_ir(**case)
    assert_refused(ir, active._p_replace_mxnet_softmax, list(ir.node)[:3])


def test_plain_softmax_needs_the_shape_of_x():
    ir = mxnet_softmax_ir()
    del ir.shapes["x"]
    assert_refused(ir, active._p_replace_mxnet_softmax, list(ir.node))


# ---- the softmax axis moved to the channel ----------------------------------------------

def axis_ir(shape, axis, op="exSoftmax13", opset=13, producer=None, consumer=None, target="k7"):
    nodes, src = [], "x"
    if producer == "Transpose":
        nodes.append(("Transpose", ["x"], ["xt"], {"perm": list(range(len(shape)))}, "pre"))
        src = "xt"
    elif producer == "Reshape":
        nodes.append(("Reshape", ["x", "flat"], ["xt"], {}, "pre"))
        src = "xt"
    nodes.append((op, [src], ["y"], {"axis": axis}, "sm"))
    out = "y"
    if consumer == "Transpose":
        nodes.append(("Transpose", ["y"], ["z"], {"perm": list(range(len(shape)))}, "post"))
        out = "z"
    elif consumer == "Reshape":
        nodes.append(("Reshape", ["y", "flat"], ["z"], {}, "post"))
        out = "z"
    return make_ir({"x": list(shape)}, nodes, [out], consts={"flat": np.array(shape, np.int64)}, opset=opset,
                   npu_target=target)


def sm_node(ir):
    return next(n for n in ir.node if n.name == "sm")


@pytest.mark.parametrize("shape,axis,producer,perm,back,opened", [
    ([2, 8, 16, 32], -1, None, [0, 3, 2, 1], [0, 3, 2, 1], [2, 32, 16, 8]),
    ([2, 8, 1, 32], 3, None, [2, 3, 0, 1], [2, 3, 0, 1], [1, 32, 2, 8]),
    ([2, 1, 7, 9], 3, None, [0, 3, 2, 1], [0, 3, 2, 1], [2, 9, 7, 1]),
    ([1, 4, 1, 6], 0, "Transpose", [2, 0, 1, 3], [1, 2, 0, 3], [1, 1, 4, 6]),
    ([2, 3, 4, 5, 6], 4, None, [0, 4, 2, 3, 1], None, None),
])
def test_transpose_form_moves_the_axis_to_1(shape, axis, producer, perm, back, opened):
    ir = axis_ir(shape, axis, producer=producer)
    sm = sm_node(ir)
    rm, add = apply_and_compare(ir, active._p_convert_softmax_axis_to_1, [sm])
    assert rm == [sm] and [n.op_type for n in add] == ["Transpose", "exSoftmax13", "Transpose"]
    assert [n.name for n in add] == ["sm_pre_tp", "sm_new", "sm_after_tp"]
    assert ir.get_attr(add[0], "perm") == perm and ir.get_attr(add[1], "axis") == 1
    if back is not None:
        assert ir.get_attr(add[2], "perm") == back and ir.get_shape(add[0].output[0]) == opened


def test_transpose_form_refuses_axis3_on_the_native_targets():
    for target in ("m6", "j4", "j5", "z8", "z9"):
        ir = axis_ir([2, 8, 16, 32], 3, target=target)
        assert_refused(ir, active._p_convert_softmax_axis_to_1, [sm_node(ir)])
    ir = axis_ir([2, 8, 16, 32], 2, target="m6")
    apply_and_compare(ir, active._p_convert_softmax_axis_to_1, [sm_node(ir)])


@pytest.mark.parametrize("kwargs", [
    dict(shape=[2, 8, 16, 32], axis=1), dict(shape=[2, 8, 16, 32], axis=-3),
    dict(shape=[1, 5, 7, 9], axis=2),                    # no Transpose next to it, leading 1
    dict(shape=[2, 5, 7], axis=2, producer="Transpose"),  # rank 3
    dict(shape=[2, 3, 4, 5], axis=2, op="Softmax", consumer="Reshape"),   # leading dimension 2
    dict(shape=[1, 3, 4, 5], axis=2, op="Softmax", opset=11),            # no Reshape next to it
    dict(shape=[1, 3, 4, 5], axis=2, op="Softmax", consumer="Reshape", opset=13),  # flattened only below 13
    dict(shape=[1, 3, 4, 5], axis=4, op="Softmax", consumer="Reshape", opset=11),
    dict(shape=[1, 3, 0, 5], axis=2, op="Softmax", consumer="Reshape", opset=11),  # zero-size below 14
])
def test_softmax_axis_refusals(kwargs):
    ir = axis_ir(**kwargs)
    assert_refused(ir, active._p_convert_softmax_axis_to_1, [sm_node(ir)])


@pytest.mark.parametrize("shape,axis,where,opset,matrix", [
    ([1, 3, 4, 5], 2, "consumer", 11, [3, 20]),
    ([1, 3, 4, 5], 0, "consumer", 11, [1, 60]),
    ([1, 3, 4, 5], 3, "producer", 11, [12, 5]),
    ([1, 6, 10], 2, "consumer", 11, [6, 10]),
    ([1, 3, 4, 1], 2, "consumer", 13, [3, 4]),
    ([1, 0, 4, 1], 2, "consumer", 14, [0, 4]),
])
def test_reshape_form_normalizes_the_flattened_block(shape, axis, where, opset, matrix):
    ir = axis_ir(shape, axis, op="Softmax", opset=opset, **{where: "Reshape"})
    sm = sm_node(ir)
    rm, add = apply_and_compare(ir, active._p_convert_softmax_axis_to_1, [sm])
    assert [n.op_type for n in add] == ["Reshape", "Softmax", "Reshape"]
    assert [n.name for n in add] == ["sm_pre_reshape", "sm_new", "sm_after_reshape"]
    assert ir.get_const(add[0].input[1]).tolist() == matrix
    assert ir.get_const(add[2].input[1]).tolist() == shape
    assert ir.get_attr(add[0], "allowzero") == (1 if 0 in shape else None)


def test_softmax_axis_needs_both_shapes():
    for drop in ("x", "y"):
        ir = axis_ir([2, 8, 16, 32], 2)
        del ir.shapes[drop]
        assert_refused(ir, active._p_convert_softmax_axis_to_1, [sm_node(ir)])
