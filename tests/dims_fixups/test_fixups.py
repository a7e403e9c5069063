"""The dims fix-up rules: Gather, GatherND, keepdims, Flatten and the extended softmax axis."""
import numpy as np
import pytest

import vexa.api.rules.dims as dims
from conftest import apply_and_compare, assert_refused, make_ir, random_feeds


def gather_ir(data_shape, indices, axis=1, dtype=np.float32, out_shape=None, extra_reader=False):
    attrs = {} if axis is None else {"axis": axis}
    nodes = [("Gather", ["x", "idx"], ["y"], attrs, "g")]
    outputs = ["y"]
    if extra_reader:   # a second node reads the same indices constant
        nodes.append(("Gather", ["x", "idx"], ["y2"], attrs, "g2"))
        outputs.append("y2")
    ir = make_ir({"x": (data_shape, dtype)}, nodes, outputs, consts={"idx": np.asarray(indices)})
    if out_shape is not None:
        ir.shapes["y"] = list(out_shape)
    return ir


# ---- Gather to a 1x1 convolution -------------------------------------------

@pytest.mark.parametrize("indices", [[2, 0, 5], [-1], [3, 3], [7, -8, 0, 0]])
def test_gather_to_conv_selects_channels(indices):
    ir = gather_ir([1, 8, 4, 4], indices)
    g = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_gather_to_conv, [g])
    assert rm == [g] and [n.op_type for n in add] == ["Conv"]
    conv = add[0]
    assert conv.name == "g_2conv" and list(conv.output) == ["y"]
    w = ir.get_const(conv.input[1])
    assert w.dtype == np.float32 and w.shape == (len(indices), 8, 1, 1)
    assert [int(k) for k in np.argmax(w[:, :, 0, 0], axis=1)] == [k % 8 for k in indices]
    assert w.sum() == len(indices)


def test_gather_to_conv_keeps_a_shared_indices_constant():
    ir = gather_ir([1, 8, 2, 2], [2, 0, 5], extra_reader=True)
    g = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_gather_to_conv, [g])
    assert add[0].input[1] != "idx"
    assert ir.get_const("idx").tolist() == [2, 0, 5]


@pytest.mark.parametrize("case", [
    dict(axis=0), dict(axis=-3), dict(axis=None),
    dict(data_shape=[8, 4, 4], out_shape=[3, 4, 4]),
    dict(data_shape=[1, 8, 4, 4, 1], out_shape=[1, 3, 4, 4, 1]),
    dict(dtype=np.float16), dict(dtype=np.int8),
    dict(indices=np.array(2)), dict(indices=[[2, 0, 5]]),
    # the recorded output does not have one channel per index
    dict(out_shape=[1, 4, 4, 4]),
    # indices outside the input channels
    dict(indices=[2, 8, 0]), dict(indices=[-9, 0, 1]),
])
def test_gather_to_conv_refusals(case):
    args = dict(data_shape=[1, 8, 4, 4], indices=[2, 0, 5], axis=1)
    args.update(case)
    if "out_shape" not in case and np.ndim(args["indices"]) == 1 and args["axis"] == 1:
        args["out_shape"] = [1, 3, 4, 4]
    ir = gather_ir(**args)
    assert_refused(ir, dims._p_gather_to_conv, [ir.node[0]])
    assert ir.get_const("idx").tolist() == np.asarray(args["indices"]).tolist()


def test_gather_to_conv_needs_constant_indices_and_shapes():
    ir = make_ir({"x": [1, 8, 4, 4], "i": ([3], np.int64)}, [("Gather", ["x", "i"], ["y"], {"axis": 1})], ["y"])
    assert_refused(ir, dims._p_gather_to_conv, [ir.node[0]])
    ir = gather_ir([1, 8, 4, 4], [2, 0, 5])
    del ir.shapes["y"]
    assert_refused(ir, dims._p_gather_to_conv, [ir.node[0]])
    ir = gather_ir([1, 8, 4, 4], [2, 0, 5], out_shape=[1, 3, 4, 4])
    del ir.dtypes["x"]
    assert_refused(ir, dims._p_gather_to_conv, [ir.node[0]])


# ---- Gather with a 0-d index --------------------------------------------------

@pytest.mark.parametrize("index,axis", [(3, 0), (-1, 0), (2, None)])
def test_fix_gather_dims_reads_one_element_index(index, axis):
    ir = gather_ir([5], np.array(index, np.int64), axis=axis)
    nodes = [ir.node[0]]
    rm, add = apply_and_compare(ir, dims._p_fix_gather_dims, nodes)
    assert rm is nodes and [n.op_type for n in add] == ["Gather", "Reshape"]
    new, back = add
    assert new.input[0] == "x" and ir.get_const(new.input[1]).tolist() == [index]
    assert ir.get_attr(new, "axis") == axis
    # the one-element result goes back to 0-d for the tensor's readers
    assert list(back.input) == [new.output[0], back.input[1]] and list(back.output) == ["y"]
    assert ir.get_shape("y") == []


@pytest.mark.parametrize("data_shape,indices,drop", [
    ([5], [3], None),                 # already 1-D indices
    ([4, 5], np.array(1), None),      # a 2-D data gives a 1-D result
    ([5], np.array(3), "y"),          # no recorded output shape
    ([5], np.array(3), "x"),          # no recorded data shape
])
def test_fix_gather_dims_refusals(data_shape, indices, drop):
    ir = gather_ir(data_shape, np.asarray(indices, np.int64), axis=0)
    if drop:
        del ir.shapes[drop]
    assert_refused(ir, dims._p_fix_gather_dims, [ir.node[0]])


# ---- GatherND to Gather -------------------------------------------------------

def gathernd_ir(data_shape, idx_shape, data=None, indices=None, batch_dims=None):
    consts, inputs = {}, {}
    for name, shape, value, dtype in (("d", data_shape, data, np.float32), ("i", idx_shape, indices, np.int64)):
        if value is None:
            inputs[name] = (shape, dtype)
        else:
            consts[name] = np.asarray(value, dtype)
    attrs = {} if batch_dims is None else {"batch_dims": batch_dims}
    ir = make_ir(inputs, [("GatherND", ["d", "i"], ["y"], attrs, "gnd")], ["y"], consts=consts)
    if indices is None:
        ir.shapes["i"] = list(idx_shape)
    return ir


@pytest.mark.parametrize("data_shape,idx_shape,const_indices", [
    ([5, 3], [4, 1], False), ([5, 3], [2, 3, 1], False), ([6, 2, 3], [4, 1], True)])
def test_gathernd_becomes_reshape_and_gather(data_shape, idx_shape, const_indices, rng):
    values = rng.integers(-data_shape[0], data_shape[0], size=idx_shape)
    ir = gathernd_ir(data_shape, idx_shape, indices=values if const_indices else None)
    feeds = random_feeds(ir)
    if not const_indices:
        feeds["i"] = values
    g = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_convert_gathernd_to_gather, [g], feeds=feeds)
    assert rm == [g] and [n.op_type for n in add] == ["Reshape", "Gather"]
    assert ir.get_const(add[0].input[1]).tolist() == idx_shape[:-1]
    assert ir.get_attr(add[1], "axis") == 0 and list(add[1].output) == ["y"]


def test_gathernd_of_constants_folds():
    data = np.arange(15, dtype=np.float32).reshape(5, 3)
    ir = gathernd_ir([5, 3], [2, 1], data=data, indices=[[4], [-5]])
    g = ir.node[0]
    rm, add = dims._p_convert_gathernd_to_gather(ir, [g])
    assert rm == [g] and add == []
    assert np.array_equal(ir.get_const("y"), data[[4, 0]]) and ir.get_shape("y") == [2, 3]


@pytest.mark.parametrize("case", [
    dict(batch_dims=1), dict(idx_shape=[3]), dict(idx_shape=[4, 2]),
    # folding: the constant does not hold what its recorded shape says
    dict(data=np.zeros((5, 3)), indices=[[1], [2], [3]], recorded=[2, 1]),
    # folding: an index outside the data
    dict(data=np.zeros((5, 3)), indices=[[5], [0]]),
    dict(data=np.zeros((5, 3)), indices=[[0], [-6]]),
    # recorded sizes that are not plain integers
    dict(recorded=["n", 1]), dict(recorded=[np.int64(2), 1]),
])
def test_gathernd_refusals(case):
    recorded = case.pop("recorded", None)
    args = dict(data_shape=[5, 3], idx_shape=[2, 1])
    args.update(case)
    ir = gathernd_ir(**args)
    if recorded:
        ir.shapes["i"] = recorded
    assert_refused(ir, dims._p_convert_gathernd_to_gather, [ir.node[0]])
    assert "y" not in ir.consts


def test_gathernd_without_indices_shape_refuses():
    ir = gathernd_ir([5, 3], [2, 1])
    del ir.shapes["i"]
    assert_refused(ir, dims._p_convert_gathernd_to_gather, [ir.node[0]])


# ---- Gather keepdims ------------------------------------------------------------

@pytest.mark.parametrize("data_shape,axis,indices", [
    ([5, 6], 0, [[2, 3, 0], [4, 1, 1]]),
    ([4, 5], 1, [[0, 4], [-1, 2]]),
    ([4, 5], 1, np.array(3)),
    ([2, 3, 4], 2, [[[0], [3]], [[1], [2]]]),
])
def test_keepdims_flattens_indices_behind_a_reshape(data_shape, axis, indices):
    ir = gather_ir(data_shape, np.asarray(indices, np.int64), axis=axis)
    g = ir.node[0]
    out_shape = ir.get_shape("y")
    rm, add = apply_and_compare(ir, dims._p_keepdims, [g])
    assert rm == [] and [n.op_type for n in add] == ["Reshape"]
    assert list(add[0].output) == ["y"] and g.output[0] == add[0].input[0]
    assert ir.get_const(add[0].input[1]).tolist() == out_shape
    assert ir.get_const("idx").tolist() == np.asarray(indices).reshape(-1).tolist()


def test_keepdims_leaves_shared_indices_alone():
    idx = np.array([[1, 0], [2, 2]], np.int64)
    ir = gather_ir([3, 4], idx, axis=0, extra_reader=True)
    g = ir.node[0]
    apply_and_compare(ir, dims._p_keepdims, [g])
    assert g.input[1] != "idx" and ir.get_const(g.input[1]).tolist() == [1, 0, 2, 2]
    assert ir.get_const("idx").tolist() == idx.tolist()


def test_keepdims_refusals():
    ir = gather_ir([5, 6], [1, 2], axis=0)           # already 1-D
    assert_refused(ir, dims._p_keepdims, [ir.node[0]])
    ir = make_ir({"x": [5, 6], "i": ([2, 2], np.int64)}, [("Gather", ["x", "i"], ["y"], {"axis": 0})], ["y"])
    assert_refused(ir, dims._p_keepdims, [ir.node[0]])   # indices not constant
    ir = gather_ir([5, 6], [[1, 2]], axis=0)
    del ir.shapes["y"]
    assert_refused(ir, dims._p_keepdims, [ir.node[0]])
    assert ir.get_const("idx").tolist() == [[1, 2]]


def test_keepdims_on_another_type_only_adds_the_reshape():
    ir = make_ir({"x": [2, 3]}, [("Relu", ["x"], ["y"], {}, "r")], ["y"])
    rm, add = apply_and_compare(ir, dims._p_keepdims, [ir.node[0]])
    assert rm == [] and [n.op_type for n in add] == ["Reshape"]


# ---- Flatten to Reshape -----------------------------------------------------------

@pytest.mark.parametrize("shape,axis", [([2, 3, 4], 1), ([6, 5], 1), ([2, 3, 4], 0)])
def test_flatten_becomes_reshape(shape, axis):
    ir = make_ir({"x": shape}, [("Flatten", ["x"], ["y"], {"axis": axis}, "f")], ["y"])
    out_shape = ir.get_shape("y")
    nodes = [ir.node[0]]
    rm, add = apply_and_compare(ir, dims._p_cvt_flatten_to_reshape, nodes)
    assert rm is nodes and [n.op_type for n in add] == ["Reshape"]
    assert list(add[0].input)[0] == "x" and list(add[0].output) == ["y"]
    assert ir.get_const(add[0].input[1]).tolist() == out_shape


@pytest.mark.parametrize("tensor,shape", [("y", None), ("x", None), ("y", [24]), ("y", [2, 3, 4])])
def test_flatten_refusals(tensor, shape):
    ir = make_ir({"x": [2, 3, 4]}, [("Flatten", ["x"], ["y"], {"axis": 1})], ["y"])
    if shape is None:
        del ir.shapes[tensor]
    else:
        ir.shapes[tensor] = shape
    assert_refused(ir, dims._p_cvt_flatten_to_reshape, [ir.node[0]])


# ---- exSoftmax13 axis ---------------------------------------------------------------

def softmax_ir(shape, axis):
    return make_ir({"x": shape}, [("exSoftmax13", ["x"], ["y"], {"axis": axis}, "sm")], ["y"])


@pytest.mark.parametrize("shape,axis,form,arg", [
    ([2, 3, 4, 5], 2, "Transpose", [0, 2, 1, 3]),
    ([2, 3, 4, 5], 0, "Transpose", [1, 0, 2, 3]),
    ([2, 3, 4, 5], -2, "Transpose", [0, 2, 1, 3]),
    ([2, 3, 4, 5], -4, "Transpose", [1, 0, 2, 3]),
    ([4, 5, 6, 1], 2, "Transpose", [0, 2, 1, 3]),
    ([1, 3, 4, 5], 2, "Reshape", [3, 4, 1, 5]),
    ([4, 1, 6, 7], 0, "Reshape", [1, 4, 6, 7]),
    ([2, 3, 1, 5], 0, "Reshape", [1, 2, 3, 5]),
])
def test_softmax_axis_moved_to_1(shape, axis, form, arg):
    ir = softmax_ir(shape, axis)
    nodes = [ir.node[0]]
    rm, add = apply_and_compare(ir, dims._p_fix_softmax_axis, nodes)
    assert rm is nodes and [n.op_type for n in add] == [form, "exSoftmax13", form]
    sm = add[1]
    assert sm.name == "sm" and ir.get_attr(sm, "axis") == 1 and len(sm.attribute) == 1
    assert list(add[2].output) == ["y"]
    if form == "Transpose":
        assert ir.get_attr(add[0], "perm") == arg and ir.get_attr(add[2], "perm") == arg
    else:
        assert ir.get_const(add[0].input[1]).tolist() == arg
        assert ir.get_const(add[2].input[1]).tolist() == shape


@pytest.mark.parametrize("shape,axis", [
    ([1, 8, 16, 16], 0), ([2, 3, 4, 5], 1), ([2, 3, 4, 5], 3), ([2, 3, 4, 5], -1), ([2, 3, 4, 5], -3),
    ([2, 3, 4, 5], 4), ([3, 4, 5], 0), ([2, 3, 4, 5, 6], 2)])
def test_softmax_axis_refusals(shape, axis):
    ir = softmax_ir(shape, axis)
    assert_refused(ir, dims._p_fix_softmax_axis, [ir.node[0]])


def test_softmax_axis_without_shape_or_axis_refuses():
    ir = softmax_ir([2, 3, 4, 5], 2)
    del ir.shapes["x"]
    assert_refused(ir, dims._p_fix_softmax_axis, [ir.node[0]])
    ir = make_ir({"x": [2, 3, 4, 5]}, [("exSoftmax13", ["x"], ["y"])], ["y"])   # the default axis is the last
    assert_refused(ir, dims._p_fix_softmax_axis, [ir.node[0]])
