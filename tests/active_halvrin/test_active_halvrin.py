"""Masked-softmax rules: Where and softmax fused into Halvrin, a mask convolution turned into a
Where, the boolean Cast in front of a mask, Reshape and Transpose folded around Halvrin, and
the Halvrin axis moved to the channel."""
import os
import sys

import numpy as np
import pytest

import vexa.api.rules.active as active
from active_support import convert, node_of, ops
from conftest import apply_and_compare, assert_refused, make_ir, random_feeds

HINT = "To disable this optimization, please set 'optimization_level = 2' in 'vexa.config'"


# ---- Where and softmax to Halvrin ---------------------------------------------------------

def where_softmax_ir(scores=(1, 2, 4, 8), mask=(1, 1, 1, 8), axis=3, suppress="X", value=-10000.0,
                     op="Softmax", opset=13, target="k7", second_reader=False, both_const=False):
    attrs = {} if axis is None else {"axis": axis}
    consts = {"big": np.asarray(value, np.float32)}
    inputs = {"m": (list(mask), np.bool_)}
    if both_const:
        consts["s"] = np.zeros(scores, np.float32)
    else:
        inputs["s"] = list(scores)
    branches = ["big", "s"] if suppress == "X" else ["s", "big"]
    nodes = [("Where", ["m"] + branches, ["w"], {}, "where"), (op, ["w"], ["y"], attrs, "sm")]
    outputs = ["y"]
    if second_reader:
        nodes.append(("Relu", ["w"], ["r"], {}, "relu"))
        outputs.append("r")
    return make_ir(inputs, nodes, outputs, consts=consts, opset=opset, npu_target=target)


WHERE_KEYS = ["fuse_where_softmax_to_halvrin", "fuse_where_softmax13_to_halvrin"]


@pytest.mark.parametrize("op", ["Softmax", "exSoftmax13"])
@pytest.mark.parametrize("suppress,mask_value", [("X", 1), ("Y", 0)])
@pytest.mark.parametrize("mask,axis", [((1, 1, 1, 8), 3), ((1, 1, 1, 1), -1), ((1, 2, 1, 1), 1)])
def test_where_and_softmax_become_halvrin(op, suppress, mask_value, mask, axis):
    ir = where_softmax_ir(mask=mask, axis=axis, suppress=suppress, op=op, value=-1e9 if suppress == "Y" else -1e4)
    report = convert(ir, WHERE_KEYS, atol=1e-6)
    assert report.total == 1 and ops(ir) == ["Halvrin"]
    h = ir.node[0]
    assert h.name == "sm" and list(h.input) == ["s", "m"] and list(h.output) == ["y"]
    assert ir.get_attr(h, "axis") == axis and ir.get_attr(h, "mask_value") == mask_value


@pytest.mark.parametrize("case", [
    dict(target="plux"), dict(target="x1"),
    dict(mask=(1, 1, 4, 8)), dict(mask=(2, 1, 1, 8)), dict(mask=(1, 1, 8)), dict(mask=(1, 1, 1, 1, 8)),
    dict(axis=-1),                        # -1 is compared as read: dimension 3 of the mask is 8
    dict(value=-10.0), dict(value=-5.0), dict(value=np.full(8, -1e4)),
    dict(both_const=True),
    dict(scores=(1, 2, 4, 1)),            # the Where broadcast the data to the mask
    dict(scores=(2, 1, 2, 4, 8)),         # a four-dimensional mask broadcast on five-dimensional scores
    dict(opset=11, axis=2, mask=(1, 1, 4, 1)),   # below 13 the Softmax normalizes [4, 8]
])
def test_where_softmax_refusals(case):
    ir = where_softmax_ir(**case)
    assert_refused(ir, active._p_fuse_where_softmax_to_halvrin, list(ir.node))


def test_where_softmax_needs_a_constant_branch_and_a_mask_shape():
    ir = make_ir({"m": ([1, 1, 1, 8], np.bool_), "a": [1, 2, 4, 8], "b": [1, 2, 4, 8]},
                 [("Where", ["m", "a", "b"], ["w"], {}, "where"), ("Softmax", ["w"], ["y"], {"axis": 3}, "sm")],
                 ["y"], npu_target="k7")
    assert_refused(ir, active._p_fuse_where_softmax_to_halvrin, list(ir.node))
    ir = where_softmax_ir()
    del ir.shapes["m"]
    assert_refused(ir, active._p_fuse_where_softmax_to_halvrin, list(ir.node))


def test_where_softmax_opset11_with_trailing_ones_and_a_second_reader():
    ir = where_softmax_ir(scores=(1, 2, 8, 1), mask=(1, 1, 8, 1), axis=2, opset=11)
    convert(ir, WHERE_KEYS, atol=1e-6)
    assert ops(ir) == ["Halvrin"]
    ir = where_softmax_ir(second_reader=True)
    where, sm = ir.node[0], ir.node[1]
    rm, add = apply_and_compare(ir, active._p_fuse_where_softmax_to_halvrin, [where, sm], atol=1e-6)
    assert rm == [sm] and sorted(ops(ir)) == ["Halvrin", "Relu", "Where"]


def test_where_softmax_without_axis_takes_the_default():
    ir = where_softmax_ir(mask=(1, 1, 1, 1), axis=None, op="exSoftmax13")
    rm, add = apply_and_compare(ir, active._p_fuse_where_softmax_to_halvrin, list(ir.node), atol=1e-6)
    assert ir.get_attr(add[0], "axis") == -1


# ---- a mask convolution to a Where -----------------------------------------------------------

def conv_add_ir(w=20.0, b=-20.0, conv_first=False, transpose=False, op="Softmax", opset=13, level=3, axis=3,
                dtype=np.float32, strides=None, conv_reader=False, add_reader=False, tp_reader=False):
    mshape = [1, 1, 8, 8] if strides else [1, 1, 4, 8]
    conv_attrs = {"kernel_shape": [1, 1]}
    if strides:
        conv_attrs["strides"] = [2, 1]
        mshape = [1, 1, 8, 8]
    nodes = [("Conv", ["M", "w", "b"], ["c"], conv_attrs, "conv"),
             ("Add", ["c", "s"] if conv_first else ["s", "c"], ["a"], {}, "add")]
    src = "a"
    if transpose:
        nodes.append(("Transpose", ["a"], ["t"], {"perm": [0, 1, 3, 2]}, "tp"))
        src = "t"
    nodes.append((op, [src], ["y"], {"axis": axis}, "sm"))
    outputs = ["y"]
    for flag, tensor in ((conv_reader, "c"), (add_reader, "a"), (tp_reader, "t")):
        if flag:
            nodes.append(("Neg", [tensor], [tensor + "_neg"], {}, tensor + "_reader"))
            outputs.append(tensor + "_neg")
    consts = {"w": np.full((1, 1, 1, 1), w, dtype), "b": np.full((1,), b, dtype)}
    return make_ir({"s": ([1, 2, 4, 8], dtype), "M": (mshape, dtype)}, nodes, outputs, consts=consts,
                   opset=opset, opt_level=level)


def mask_feeds(ir, seed=0):
    """Masks of 0 and 1 with at least one 1 in each row of the softmax axis (3, or 2 before a Transpose)."""
    feeds = random_feeds(ir, seed)
    m = (np.random.default_rng(seed).random(ir.get_shape("M")) < 0.5)
    m[..., 0] = True
    m[..., 0, :] = True
    feeds["M"] = m.astype(feeds["M"].dtype)
    return feeds


CONV_KEYS = ["fuse_conv_add_to_where_for_softmax", "fuse_conv_add_to_where_for_exsoftmax13",
             "fuse_conv_add_to_where_for_transpose_softmax", "fuse_conv_add_to_where_for_transpose_exsoftmax13"]


@pytest.mark.parametrize("transpose", [False, True])
@pytest.mark.parametrize("op", ["Softmax", "exSoftmax13"])
@pytest.mark.parametrize("b,conv_first", [(-20.0, False), (20.0, True), (-30.0, True)])
def test_mask_convolution_becomes_a_where(transpose, op, b, conv_first, log_records):
    ir = conv_add_ir(w=abs(b), b=b, conv_first=conv_first, transpose=transpose, op=op)
    # the suppressed positions weigh about exp(-w) against the others
    report = convert(ir, CONV_KEYS, feeds=mask_feeds(ir), atol=1e-6)
    assert report.total == 1
    want = ["Cast", "Transpose", "Transpose", "Where", op] if transpose else ["Cast", "Where", op]
    assert ops(ir) == want
    where = node_of(ir, "Where")
    assert ir.get_const(where.input[2]).tolist() == [[[[-abs(b)]]]] and where.input[2] == "add_inf_in"
    assert node_of(ir, op).name == "sm"
    assert log_records == [("w", "Conv op [conv] is used to suppress softmax output. "
                                 "Convert it to halvrin op for inference speedup.\n" + HINT)]


@pytest.mark.parametrize("case", [
    dict(w=10.0, b=-10.0), dict(w=-20.0, b=20.0), dict(w=20.0, b=-20.5), dict(level=2),
    dict(strides=True),
    dict(opset=11, axis=2), dict(opset=11, axis=-2),   # below 13 the Softmax normalizes [4, 8]
])
def test_mask_convolution_refusals(case, log_records):
    ir = conv_add_ir(**case)
    nodes = [n for n in ir.node if n.name in ("add", "sm")]
    assert_refused(ir, active._p_fuse_conv_add_to_where_for_softmax, nodes)
    assert log_records == []


def test_mask_convolution_passes_over_producers_that_do_not_fit():
    # no bias, a non-constant weight, a two-element weight: none is the mask convolution
    ir = make_ir({"s": [1, 2, 4, 8], "M": [1, 1, 4, 8], "W": [1, 1, 1, 1]},
                 [("Conv", ["M", "W", "b"], ["c"], {"kernel_shape": [1, 1]}, "conv"),
                  ("Add", ["s", "c"], ["a"], {}, "add"), ("Softmax", ["a"], ["y"], {"axis": 3}, "sm")],
                 ["y"], consts={"b": np.full((1,), -20.0, np.float32)})
    assert_refused(ir, active._p_fuse_conv_add_to_where_for_softmax, ir.node[1:])
    ir = make_ir({"s": [1, 2, 4, 8], "M": [1, 1, 4, 8]},
                 [("Conv", ["M", "w"], ["c"], {"kernel_shape": [1, 1]}, "conv"),
                  ("Add", ["s", "c"], ["a"], {}, "add"), ("Softmax", ["a"], ["y"], {"axis": 3}, "sm")],
                 ["y"], consts={"w": np.full((1, 1, 1, 1), 20.0, np.float32)})
    assert_refused(ir, active._p_fuse_conv_add_to_where_for_softmax, ir.node[1:])


@pytest.mark.parametrize("reader,kept", [
    ("conv_reader", {"Conv"}),
    ("add_reader", {"Conv", "Add"}),
    ("tp_reader", {"Conv", "Add", "Transpose"}),
])
def test_mask_convolution_keeps_what_others_read(reader, kept):
    ir = conv_add_ir(transpose=True, **{reader: True})
    nodes = [n for n in ir.node if n.name in ("add", "tp", "sm")]
    rm, add = apply_and_compare(ir, active._p_fuse_conv_add_to_where_for_softmax, nodes, feeds=mask_feeds(ir),
                                atol=1e-6)
    assert {n.op_type for n in rm} == {"Conv", "Add", "Transpose", "Softmax"} - kept


def test_mask_convolution_on_float16_scores_builds_a_valid_where():
    ir = conv_add_ir(dtype=np.float16)
    convert(ir, CONV_KEYS, feeds=mask_feeds(ir), atol=1e-3)
    where = node_of(ir, "Where")
    assert ir.get_const(where.input[2]).dtype == np.float16


# ---- the boolean Cast in front of a mask -------------------------------------------------------

def bool_cast_ir(level=3, two=True, source="reshape", extra_reader=None, cast_output=False, mask_value=0):
    nodes, consts = [], {}
    src = "mk"
    if source == "reshape":
        consts["shape"] = np.array([1, 1, 8, 1], np.int64)
        nodes += [("Reshape", ["mk", "shape"], ["r"], {}, "rs"),
                  ("Transpose", ["r"], ["t"], {"perm": [0, 1, 3, 2]}, "tp")]
        src = "t"
    elif source == "shape":
        nodes += [("Shape", ["s"], ["sh"], {}, "shape"), ("Cast", ["sh"], ["shf"], {"to": 1}, "tofloat"),
                  ("Reshape", ["shf", "four"], ["r"], {}, "rs"), ("Add", ["r", "mk"], ["t"], {}, "plus")]
        consts["four"] = np.array([1, 1, 1, 4], np.int64)
        src = "t"
    nodes.append(("Cast", [src], ["b"], {"to": 9}, "cast"))
    nodes.append(("Halvrin", ["s", "b"], ["y1"], {"axis": 3, "mask_value": mask_value}, "h1"))
    outputs = ["y1"]
    if two:
        nodes.append(("Halvrin", ["s2", "b"], ["y2"], {"axis": 3, "mask_value": 1 - mask_value}, "h2"))
        outputs.append("y2")
    if extra_reader == "other":
        nodes.append(("Not", ["b"], ["nb"], {}, "not"))
        outputs.append("nb")
    elif extra_reader == "data":
        nodes.append(("Halvrin", ["b", "b"], ["y3"], {"axis": 3, "mask_value": 1}, "h3"))
        outputs.append("y3")
    if cast_output:
        outputs.append("b")
    mshape = [1, 1, 1, 8] if source == "reshape" else [1, 1, 1, 4]
    width = 8 if source == "reshape" else 4
    inputs = {"mk": mshape, "s": [1, 2, 4, width], "s2": [1, 2, 4, width]}
    return make_ir(inputs, nodes, outputs, consts=consts, opt_level=level)


def zero_one_feeds(ir):
    feeds = random_feeds(ir)
    feeds["mk"] = (np.random.default_rng(3).random(feeds["mk"].shape) < 0.5).astype(np.float32)
    return feeds


def test_bool_cast_from_model_inputs_goes_at_level3(log_records):
    ir = bool_cast_ir(level=3)
    cast, h1, h2 = [n for n in ir.node if n.name in ("cast", "h1", "h2")]
    rm, add = apply_and_compare(ir, active._p_fuse_bool_op_to_halvrin, [h1], feeds=zero_one_feeds(ir))
    assert rm == [cast, h1, h2] and [n.name for n in add] == ["h1", "h2"]
    assert all(n.input[1] == "t" for n in add)
    assert log_records == [("w", "Cast op [cast] input value is unchange from model source input. "
                                 "This op will be removed for inference speedup, but the input ['mk'] should be "
                                 "feed as [0., 0., 1. ...], instead of float value not equal to 0/1.\n" + HINT)]


def test_bool_cast_is_read_back_as_float_below_level3(log_records):
    ir = bool_cast_ir(level=2)
    cast, h1, h2 = [n for n in ir.node if n.name in ("cast", "h1", "h2")]
    rm, add = apply_and_compare(ir, active._p_fuse_bool_op_to_halvrin, [h1], feeds=zero_one_feeds(ir))
    assert rm == [h1, h2] and [n.op_type for n in add] == ["Cast", "Halvrin", "Halvrin"]
    assert ir.get_attr(add[0], "to") == 1 and add[0].input[0] == "b"
    assert all(n.input[1] == add[0].output[0] for n in add[1:])
    assert log_records == []


@pytest.mark.parametrize("level", [2, 3])
@pytest.mark.parametrize("source", ["reshape", "direct", "shape"])
def test_bool_cast_through_the_driver(level, source):
    # a computed ancestor (Shape, Add) leaves nothing to remove: the float Cast goes in at any level
    ir = bool_cast_ir(level=level, source=source)
    report = convert(ir, ["fuse_bool_op_to_halvrin"], feeds=zero_one_feeds(ir))
    assert report.total == 1
    removed = level >= 3 and source != "shape"
    assert ("cast" in [n.name for n in ir.node]) != removed


@pytest.mark.parametrize("case", [dict(extra_reader="other"), dict(extra_reader="data")])
def test_bool_cast_refusals(case):
    ir = bool_cast_ir(**case)
    h1 = next(n for n in ir.node if n.name == "h1")
    assert_refused(ir, active._p_fuse_bool_op_to_halvrin, [h1])


def test_bool_cast_refuses_other_producers_and_types():
    ir = make_ir({"s": [1, 2, 4, 8], "mk": ([1, 1, 1, 8], np.bool_)},
                 [("Halvrin", ["s", "mk"], ["y"], {"axis": 3, "mask_value": 1}, "h")], ["y"])
    assert_refused(ir, active._p_fuse_bool_op_to_halvrin, [ir.node[0]])
    ir = make_ir({"s": [1, 2, 4, 8], "mk": [1, 1, 1, 8]},
                 [("Cast", ["mk"], ["b"], {"to": 1}, "cast"),
                  ("Halvrin", ["s", "b"], ["y"], {"axis": 3, "mask_value": 1}, "h")], ["y"])
    assert_refused(ir, active._p_fuse_bool_op_to_halvrin, [ir.node[1]])
    ir = bool_cast_ir(level=2, two=False)
    del ir.dtypes["y1"]
    assert_refused(ir, active._p_fuse_bool_op_to_halvrin, [next(n for n in ir.node if n.name == "h1")])


def test_bool_cast_writing_a_graph_output_stays():
    ir = bool_cast_ir(level=3, cast_output=True)
    h1 = next(n for n in ir.node if n.name == "h1")
    rm, add = apply_and_compare(ir, active._p_fuse_bool_op_to_halvrin, [h1], feeds=zero_one_feeds(ir))
    assert "Cast" not in [n.op_type for n in rm] and "b" in ir.outputs


def test_bool_cast_names_each_model_input_once(log_records):
    # two paths from one model input joined by a Reshape whose shape is computed from it too (the
    # rule only reads the graph, so the shape need not make sense as data)
    ir = make_ir({"mk": [1, 1, 1, 8], "s": [1, 2, 4, 8]},
                 [("Transpose", ["mk"], ["a"], {"perm": [0, 1, 2, 3]}, "ta"),
                  ("Squeeze", ["mk"], ["k"], {}, "sq"), ("Cast", ["k"], ["sh"], {"to": 7}, "ci"),
                  ("Reshape", ["a", "sh"], ["r"], {}, "rs"), ("Cast", ["r"], ["b"], {"to": 9}, "cast"),
                  ("Halvrin", ["s", "b"], ["y"], {"axis": 3, "mask_value": 1}, "h")], ["y"])
    h = next(n for n in ir.node if n.name == "h")
    rm, add = active._p_fuse_bool_op_to_halvrin(ir, [h])
    assert [n.name for n in rm] == ["cast", "h"]
    assert len(log_records) == 1 and "the input ['mk'] should" in log_records[0][1]


def test_bench_runs_in_quick_mode(capsys):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
    import bench_halvrin_trace
    assert bench_halvrin_trace.main(["--quick"]) == 0
    assert "ratio" in capsys.readouterr().out


# ---- Reshape and Transpose folded around Halvrin -------------------------------------------------

def fold_ir(x=(1, 4, 1, 8), halvrin_in=(1, 1, 4, 8), mask=(1, 1, 1, 8), axis=3, perm=(0, 2, 1, 3),
            reshape_reader=False, reshape_output=False, halvrin_reader=False):
    nodes = [("Reshape", ["x", "shape"], ["r"], {}, "rs"),
             ("Halvrin", ["r", "m"], ["h"], {"axis": axis, "mask_value": 1}, "hv"),
             ("Transpose", ["h"], ["y"], {"perm": list(perm)}, "tp")]
    outputs = ["y"]
    if reshape_reader:
        nodes.append(("Neg", ["r"], ["rn"], {}, "neg"))
        outputs.append("rn")
    if reshape_output:
        outputs.append("r")
    if halvrin_reader:
        nodes.append(("Neg", ["h"], ["hn"], {}, "hneg"))
        outputs.append("hn")
    return make_ir({"x": list(x), "m": (list(mask), np.bool_)}, nodes, outputs,
                   consts={"shape": np.array(halvrin_in, np.int64)})


@pytest.mark.parametrize("perm,new_perm", [((0, 2, 1, 3), None), ((0, 3, 2, 1), [0, 3, 1, 2])])
def test_reshape_halvrin_transpose_fold(perm, new_perm):
    ir = fold_ir(perm=perm)
    report = convert(ir, ["fuse_reshape_halvrin_transpose"], atol=1e-6)
    assert report.total == 1
    if new_perm is None:
        assert ops(ir) == ["Halvrin"] and list(ir.node[0].input) == ["x", "m"] and list(ir.node[0].output) == ["y"]
    else:
        assert ops(ir) == ["Halvrin", "Transpose"] and ir.get_attr(ir.node[1], "perm") == new_perm
        assert ir.get_shape("h") == [1, 4, 1, 8]


@pytest.mark.parametrize("case", [
    dict(axis=-1), dict(mask=(1, 1, 4, 8)), dict(mask=(1, 1, 1, 1)),
    dict(reshape_reader=True), dict(reshape_output=True), dict(halvrin_reader=True),
    dict(x=(4, 1, 8), halvrin_in=(1, 4, 8), mask=(1, 1, 8), perm=(1, 0, 2)),
    dict(x=(1, 2, 8, 8), halvrin_in=(1, 16, 1, 8), perm=(0, 1, 2, 3)),
])
def test_reshape_halvrin_transpose_refusals(case):
    ir = fold_ir(**case)
    assert_refused(ir, active._p_fuse_reshape_halvrin_transpose, list(ir.node)[:3])


# ---- the Halvrin axis moved to the channel -------------------------------------------------------

def halvrin_axis_ir(scores, axis, mask=None, mask_value=1):
    mask = [1] * len(scores) if mask is None else mask
    attrs = {"axis": axis} if axis is not None else {}
    if mask_value is not None:
        attrs["mask_value"] = mask_value
    return make_ir({"s": list(scores), "m": (list(mask), np.bool_)},
                   [("Halvrin", ["s", "m"], ["y"], attrs, "hv")], ["y"])


@pytest.mark.parametrize("scores,axis,mask,perm,back", [
    ([2, 8, 16, 1], 2, None, [3, 2, 1, 0], [3, 2, 1, 0]),
    ([1, 8, 16, 32], 2, None, [0, 2, 1, 3], [0, 2, 1, 3]),
    ([1, 8, 16, 32], -2, [1, 1, 16, 1], [0, 2, 1, 3], [0, 2, 1, 3]),
    ([2, 8, 16, 32], 0, [2, 1, 1, 32], [1, 0, 2, 3], [1, 0, 2, 3]),
    ([1, 4, 1, 6], 0, None, [2, 0, 1, 3], [1, 2, 0, 3]),
    ([6, 1, 1, 5], 0, None, [1, 0, 2, 3], [1, 0, 2, 3]),
])
def test_halvrin_axis_moves_to_1(scores, axis, mask, perm, back, log_records):
    ir = halvrin_axis_ir(scores, axis, mask)
    h = ir.node[0]
    rm, add = apply_and_compare(ir, active._p_convert_halvrin_axis_to_1, [h], feeds=random_feeds(ir))
    assert rm == [h] and [n.name for n in add] == ["hv_pre_tp", "hv_mask_pre_tp", "hv_new", "hv_after_tp"]
    assert ir.get_attr(add[0], "perm") == perm and ir.get_attr(add[1], "perm") == perm
    assert ir.get_attr(add[3], "perm") == back
    assert ir.get_attr(add[2], "axis") == 1 and ir.get_attr(add[2], "mask_value") == 1
    assert log_records == []


def test_halvrin_axis_on_three_dimensions_logs_and_goes_on(log_records):
    ir = halvrin_axis_ir([4, 10, 12], 2)
    rm, add = apply_and_compare(ir, active._p_convert_halvrin_axis_to_1, [ir.node[0]])
    assert ir.get_attr(add[0], "perm") == [0, 2, 1]
    assert log_records == [("e", "Halvrin only support 4D")]


def test_halvrin_axis_without_mask_value_leaves_it_out():
    ir = halvrin_axis_ir([1, 8, 16, 32], 2, mask_value=None)
    rm, add = active._p_convert_halvrin_axis_to_1(ir, [ir.node[0]])
    assert ir.get_attr(add[2], "axis") == 1 and ir.get_attr(add[2], "mask_value") is None


@pytest.mark.parametrize("axis,mask", [(1, None), (3, None), (-3, None), (-1, None), (None, None), (4, None),
                                       (2, [1, 16, 1])])
def test_halvrin_axis_refusals(axis, mask, log_records):
    ir = halvrin_axis_ir([1, 8, 16, 32], axis, mask)
    assert_refused(ir, active._p_convert_halvrin_axis_to_1, [ir.node[0]])
    assert log_records == []


def test_halvrin_axis_needs_both_shapes():
    for drop in ("s", "y"):
        ir = halvrin_axis_ir([1, 8, 16, 32], 2)
        del ir.shapes[drop]
        assert_refused(ir, active._p_convert_halvrin_axis_to_1, [ir.node[0]])
