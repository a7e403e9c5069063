"""The dims operator conversions: reductions, keepdims, constant dimensions, Expand, Tile, Resize, Mul."""
import numpy as np
import pytest

import vexa.api.rules.dims as dims
from conftest import apply_and_compare, assert_refused, make_ir


def reduce_ir(op, shape, axes=None, keepdims=None, dtype=np.float32, opset=13, tail=()):
    """A reduction of x; axes as an input where the opset takes them so, else as an attribute."""
    attrs, ins, consts = {}, ["x"], {}
    if keepdims is not None:
        attrs["keepdims"] = keepdims
    if axes is not None:
        if op == "ReduceSum" and opset >= 13:
            ins.append("axes")
            consts["axes"] = np.array(axes, np.int64)
        elif op in ("ArgMax", "ArgMin"):
            attrs["axis"] = axes
        else:
            attrs["axes"] = axes
    nodes = [(op, ins, ["y"], attrs, "red")] + list(tail)
    outputs = [tail[-1][2][0]] if tail else ["y"]
    return make_ir({"x": (shape, dtype)}, nodes, outputs, consts=consts, opset=opset)


# ---- ReduceSum to convolution -------------------------------------------------

@pytest.mark.parametrize("shape,axes,keepdims,ops,conv", [
    ([1, 16, 7, 9], [2], 1, ["Conv"], dict(w=[16, 1, 7, 1], kernel=[7, 1], group=16)),
    ([1, 16, 8, 9], [2], 1, ["Transpose", "Conv", "Transpose"], dict(w=[1, 8, 1, 1], kernel=[1, 1], group=1)),
    ([1, 4, 3, 12], [-1], 1, ["Transpose", "Conv", "Transpose"], dict(w=[1, 12, 1, 1], kernel=[1, 1], group=1)),
    ([2, 5, 3, 7], [3], 0, ["Conv", "Reshape"], dict(w=[5, 1, 1, 7], kernel=[1, 7], group=5)),
    ([1, 16, 4, 4], [1], 0, ["Conv", "Reshape"], dict(w=[1, 16, 1, 1], kernel=[1, 1], group=1)),
    ([1, 16, 4, 4], [-3], None, ["Conv"], dict(w=[1, 16, 1, 1], kernel=[1, 1], group=1)),
    ([2, 3, 9, 4], [2], 0, ["Transpose", "Conv", "Transpose", "Reshape"], dict(w=[1, 9, 1, 1], kernel=[1, 1], group=1)),
])
def test_reduce_sum_becomes_conv(shape, axes, keepdims, ops, conv):
    ir = reduce_ir("ReduceSum", shape, axes, keepdims)
    rs = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_convert_reduce_sum_to_conv, [rs])
    assert rm == [rs] and [n.op_type for n in add] == ops
    c = add[ops.index("Conv")]
    assert c.name == "red_2conv" and list(add[-1].output) == ["y"]
    assert (c.output[0] == "y") == (c is add[-1])
    w = ir.get_const(c.input[1])
    assert w.dtype == np.float32 and list(w.shape) == conv["w"] and np.all(w == 1)
    assert ir.get_attr(c, "kernel_shape") == conv["kernel"] and ir.get_attr(c, "group") == conv["group"]
    assert ir.get_attr(c, "pads") == [0, 0, 0, 0] and ir.get_attr(c, "auto_pad") == "NOTSET"


@pytest.mark.parametrize("dtype", [np.float16, np.float64])
@pytest.mark.parametrize("axes", [[1], [2]])
def test_reduce_sum_conv_weight_takes_the_data_type(dtype, axes):
    ir = reduce_ir("ReduceSum", [1, 4, 3, 5], axes, 1, dtype=dtype)
    rm, add = apply_and_compare(ir, dims._p_convert_reduce_sum_to_conv, [ir.node[0]], atol=1e-2, rtol=1e-2)
    assert ir.get_const(add[0].input[1]).dtype == dtype


@pytest.mark.parametrize("case", [
    dict(dtype=np.int32), dict(shape=[1, 4, 5]), dict(shape=[1, 2, 3, 4, 5]),
    dict(axes=[2, 3]), dict(axes=[0]), dict(axes=[-4]), dict(axes=[-5])])
def test_reduce_sum_to_conv_refusals(case):
    args = dict(shape=[1, 4, 5, 6], axes=[2], keepdims=1)
    args.update(case)
    ir = reduce_ir("ReduceSum", **args)
    assert_refused(ir, dims._p_convert_reduce_sum_to_conv, [ir.node[0]])


def test_reduce_sum_to_conv_needs_dtype_and_shapes():
    for drop in ("x", "y"):
        ir = reduce_ir("ReduceSum", [1, 4, 5, 6], [2], 1)
        del ir.shapes[drop]
        assert_refused(ir, dims._p_convert_reduce_sum_to_conv, [ir.node[0]])
    ir = reduce_ir("ReduceSum", [1, 4, 5, 6], [2], 1)
    del ir.dtypes["x"]
    assert_refused(ir, dims._p_convert_reduce_sum_to_conv, [ir.node[0]])


# ---- keepdims 1 ---------------------------------------------------------------

def cast(src, dst, name, to=1):
    return ("Cast", [src], [dst], {"to": to}, name)


@pytest.mark.parametrize("op,shape,axes,tail,reshape_after,recorded", [
    ("ReduceMean", [2, 3, 4], [1], (), "red", {}),
    ("ReduceMax", [2, 3, 4, 5], [0, 2], (), "red", {}),
    ("ReduceLogSumExp", [3, 4], [-1], (), "red", {}),
    # only ArgMax and ArgMin walk through Casts
    ("ReduceSum", [2, 3, 4], [1], (cast("y", "c", "ca"),), "red", {}),
    ("ArgMax", [1, 3, 5], 1, (cast("y", "a", "ca"), cast("a", "b", "cb"), ("Relu", ["b"], ["r"], {}, "relu")),
     "cb", {"y": [1, 1, 5], "a": [1, 1, 5]}),
    ("ArgMax", [1, 3, 5], -1, (cast("y", "a", "ca"), cast("a", "b", "cb"), ("Relu", ["b"], ["r"], {}, "relu")),
     "cb", {"y": [1, 3, 1], "a": [1, 3, 1]}),
    # no axis: ONNX's default 0
    ("ArgMin", [3, 2, 5], None, (cast("y", "a", "ca"),), "ca", {"y": [1, 2, 5]}),
    # a Cast whose output is the graph output
    ("ArgMax", [2, 6], 0, (cast("y", "a", "ca"),), "ca", {"y": [1, 6]}),
])
def test_keepdims_to_1(op, shape, axes, tail, reshape_after, recorded):
    ir = reduce_ir(op, shape, axes, 0, tail=tail)
    nod = ir.node[0]
    after = next(n for n in ir.node if n.name == reshape_after)
    former = after.output[0]
    o_shape = ir.get_shape("y")
    rm, add = apply_and_compare(ir, dims._p_convert_keepdims_to_1, [nod])
    assert rm == [] and [n.op_type for n in add] == ["Reshape"]
    assert ir.get_attr(nod, "keepdims") == 1
    assert list(add[0].output) == [former] and after.output[0] == add[0].input[0]
    assert ir.get_const(add[0].input[1]).tolist() == o_shape
    for name, s in recorded.items():
        assert ir.get_shape(name) == s


def test_keepdims_to_1_argmax_that_is_also_an_output_keeps_its_shape():
    ir = make_ir({"x": [2, 3, 4]}, [("ArgMax", ["x"], ["y"], {"axis": 1, "keepdims": 0}, "am"), cast("y", "c", "ca")],
                 ["y", "c"])
    am = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_convert_keepdims_to_1, [am])
    assert list(add[0].output) == ["y"] and ir.get_shape("y") == [2, 4]


def test_keepdims_to_1_argmin_with_two_readers_stays_in_front():
    ir = make_ir({"x": [2, 3, 4]}, [("ArgMin", ["x"], ["y"], {"axis": 2, "keepdims": 0}, "am"),
                                    cast("y", "a", "ca"), cast("y", "b", "cb")], ["a", "b"])
    am = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_convert_keepdims_to_1, [am])
    assert list(add[0].output) == ["y"]


def test_keepdims_to_1_without_keepdims_still_applies():
    ir = reduce_ir("ReduceMean", [2, 3, 4], [1])
    rm, add = apply_and_compare(ir, dims._p_convert_keepdims_to_1, [ir.node[0]])
    assert ir.get_const(add[0].input[1]).tolist() == [2, 1, 4]


@pytest.mark.parametrize("op,axes,keepdims", [
    ("ReduceMean", [1], 1), ("ReduceMean", [0, 1, 2], 0), ("ArgMax", 5, 0)])
def test_keepdims_to_1_refusals(op, axes, keepdims):
    tail = (cast("y", "c", "ca"),) if op == "ArgMax" else ()
    ir = reduce_ir(op, [2, 3, 4], axes, keepdims, tail=tail)
    if op == "ArgMax":
        ir.shapes["y"] = [2, 3]   # an axis out of range; the output shape as if it were valid
    assert_refused(ir, dims._p_convert_keepdims_to_1, [ir.node[0]])


# ---- ReduceL2 to Pow, ReduceSum, Pow -----------------------------------------------

@pytest.mark.parametrize("axes,keepdims,opset", [
    ([2, 3], 1, 13), ([1], 0, 13), ([-1], None, 13), ([2, 3], 0, 11), ([0, 1, 2, 3], 1, 13), ([0, 1, 3], 0, 13)])
def test_reduce_l2_becomes_pow_sum_pow(axes, keepdims, opset):
    ir = reduce_ir("ReduceL2", [1, 6, 5, 4], axes, keepdims, opset=opset)
    l2 = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_convert_reduce_L2_to_pow_sum_pow, [l2])
    assert rm == [l2] and [n.op_type for n in add] == ["Pow", "ReduceSum", "Pow"]
    p1, s, p2 = add
    for p, e in ((p1, 2.0), (p2, 0.5)):
        c = ir.get_const(p.input[1])
        assert c.dtype == np.float32 and c.shape == (1,) and c[0] == e
    assert s.name == "red_2rsum" and list(p2.output) == ["y"]
    if opset >= 13:
        assert ir.get_const(s.input[1]).tolist() == axes and ir.get_attr(s, "axes") is None
    else:
        assert len(s.input) == 1 and ir.get_attr(s, "axes") == axes
    assert ir.get_attr(s, "keepdims") == keepdims


@pytest.mark.parametrize("shape,axes,keepdims,opset", [
    ([4, 5, 6], [1], 1, 13), ([1, 2, 3, 4, 5], [1], 1, 13), (None, [1], 1, 13),
    # every axis dropped: the sum is 0-d, and the exponent of shape [1] would make it [1]
    ([1, 2, 3, 4], [0, 1, 2, -1], 0, 13), ([1, 2, 3, 4], None, 0, 11),
])
def test_reduce_l2_refusals(shape, axes, keepdims, opset):
    ir = reduce_ir("ReduceL2", shape or [1, 2, 3, 4], axes, keepdims, opset=opset)
    if shape is None:
        del ir.shapes["x"]
    assert_refused(ir, dims._p_convert_reduce_L2_to_pow_sum_pow, [ir.node[0]])


# ---- redundant constant dimensions ----------------------------------------------------

def elem_ir(op, feature, const, const_first=False, attrs=None, dtype=np.float32, other_reader=False):
    ins = ["c", "x"] if const_first else ["x", "c"]
    nodes = [(op, ins, ["y"], attrs or {}, "el")]
    outputs = ["y"]
    if other_reader:
        nodes.append(("Identity", ["c"], ["c2"], {}, "id"))
        outputs.append("c2")
    return make_ir({"x": (feature, dtype)}, nodes, outputs, consts={"c": np.asarray(const)})


def channel_const(shape, dtype=np.float32):
    c = np.arange(1, shape[1] + 1, dtype=np.float64).reshape(1, -1, 1, 1)
    return np.broadcast_to(c, shape).astype(dtype)


@pytest.mark.parametrize("op,feature,const,const_first,attrs,dtype,new_shape,copy", [
    ("Mul", [1, 3, 8, 8], np.full((1, 3, 8, 8), 2.0, np.float32), False, None, np.float32, [1, 1, 1, 1], True),
    ("Add", [2, 4], np.full((4,), 0.5, np.float32), False, None, np.float32, [1, 1], True),
    ("Add", [1, 1, 4, 4], np.full((1, 3, 4, 4), 1.5, np.float32), False, None, np.float32, [1, 3, 1, 1], False),
    ("Mul", [1, 3, 4, 4], channel_const([1, 3, 4, 4]), False, None, np.float32, [1, 3, 1, 1], False),
    ("Sub", [2, 3, 4, 4], channel_const([1, 3, 4, 4]), True, None, np.float32, [1, 3, 1, 1], False),
    ("Div", [1, 3, 4, 4], channel_const([1, 3, 4, 4]) + 1, True, None, np.float32, [1, 3, 1, 1], False),
    ("Greater", [1, 3, 4, 4], channel_const([1, 3, 4, 4]), True, None, np.float32, [1, 3, 1, 1], False),
    ("Mod", [1, 3, 4, 4], channel_const([1, 3, 4, 4]), False, {"fmod": 1}, np.float32, [1, 3, 1, 1], False),
    ("Mod", [1, 3, 4, 4], channel_const([1, 3, 4, 4], np.int64), False, None, np.int64, [1, 3, 1, 1], False),
    ("And", [1, 2, 3, 3], np.ones((1, 2, 3, 3), bool), False, None, bool, [1, 1, 1, 1], True),
    ("Or", [1, 2, 3], np.broadcast_to(np.array([True, False]).reshape(1, 2, 1), (1, 2, 3)), False, None, bool,
     [1, 2, 1], False),
])
def test_redundant_const_dims_are_cut(op, feature, const, const_first, attrs, dtype, new_shape, copy):
    ir = elem_ir(op, feature, const, const_first, attrs, dtype)
    el = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_eliminate_elements_op_redundancy_const_dim, [el])
    assert rm == [el] and len(add) == 1
    new = add[0]
    assert new.op_type == op and list(new.output) == ["y"]
    assert list(new.input) == (["c", "x"] if const_first else ["x", "c"])
    assert list(ir.get_const("c").shape) == new_shape and ir.get_const("c").dtype == np.asarray(const).dtype
    assert (new.name == "el") == copy
    if attrs:
        assert all(ir.get_attr(new, k) == v for k, v in attrs.items())


def test_redundant_const_dims_of_a_shared_constant_go_under_a_new_name():
    const = channel_const([1, 3, 4, 4])
    ir = elem_ir("Mul", [1, 3, 4, 4], const, other_reader=True)
    rm, add = apply_and_compare(ir, dims._p_eliminate_elements_op_redundancy_const_dim, [ir.node[0]])
    assert add[0].input[1] != "c" and ir.get_const(add[0].input[1]).shape == (1, 3, 1, 1)
    assert np.array_equal(ir.get_const("c"), const)


def test_redundant_const_dims_both_inputs_constant_treats_input_0_as_the_constant():
    a = np.full((2, 3), 4.0, np.float32)
    ir = make_ir({}, [("Add", ["a", "b"], ["y"], {}, "el")], ["y"], consts={"a": a, "b": np.ones((2, 3), np.float32)})
    rm, add = dims._p_eliminate_elements_op_redundancy_const_dim(ir, [ir.node[0]])
    assert ir.get_const("a").shape == (1, 1) and ir.get_const("b").shape == (2, 3)


@pytest.mark.parametrize("feature,const", [
    ([1, 3, 8, 8], np.full((1, 1, 1, 1), 2.0, np.float32)),                     # already a single value
    ([1, 3, 4, 4], np.arange(48, dtype=np.float32).reshape(1, 3, 4, 4)),        # varies along every axis
    ([1, 3, 4, 4], np.arange(12, dtype=np.float32).reshape(3, 4, 1)),           # lower rank, not all equal
    ([1, 2, 2], np.array([[[1.0, 1.0], [np.nan, np.nan]]], np.float32)),        # NaN never compares equal
    ([1, 2, 2], np.array([[[1.0, 1.0 + 1e-6], [2.0, 2.0]]], np.float32)),
    ([0, 3], np.zeros((0, 3), np.float32)),                                     # nothing to look at
])
def test_redundant_const_dims_refusals(feature, const):
    ir = elem_ir("Add", feature, const)
    assert_refused(ir, dims._p_eliminate_elements_op_redundancy_const_dim, [ir.node[0]])
    assert np.array_equal(ir.get_const("c"), const, equal_nan=True)


# ---- Expand to Gather before Reshape -------------------------------------------------

def expand_ir(src, dst, rs):
    return make_ir({"x": src}, [("Expand", ["x", "es"], ["e"], {}, "ex"), ("Reshape", ["e", "rs"], ["y"], {}, "rsh")],
                   ["y"], consts={"es": np.array(dst, np.int64), "rs": np.array(rs, np.int64)})


@pytest.mark.parametrize("src,dst,rs,axis,index,shape", [
    ([2, 1, 3], [2, 4, 3], [2, 12], 2, [0, 1, 2] * 4, [2, 1, 12]),
    ([2, 3, 1], [2, 3, 4], [2, 12], 1, [k // 4 for k in range(12)], [2, 12, 1]),
    ([1, 1, 3], [4, 1, 3], [12], 2, [0, 1, 2] * 4, [1, 1, 12]),
    ([5, 1, 2, 3], [5, 2, 2, 3], [5, 4, 3], 2, [0, 1, 0, 1], [5, 1, 4, 3]),
    # a target entry 0 that copies an axis the Gather leaves alone
    ([2, 1, 3], [2, 4, 3], [0, -1], 2, [0, 1, 2] * 4, [2, 1, 12]),
])
def test_expand_before_merging_reshape_becomes_gather(src, dst, rs, axis, index, shape):
    ir = expand_ir(src, dst, rs)
    ex, rsh = ir.node
    rm, add = apply_and_compare(ir, dims._p_convert_expand_to_gather_before_rs, [ex, rsh])
    assert rm == [ex] and [n.op_type for n in add] == ["Gather"]
    g = add[0]
    assert ir.get_attr(g, "axis") == axis and ir.get_const(g.input[1]).tolist() == index
    assert list(g.output) == ["e"] and ir.get_shape("e") == shape


@pytest.mark.parametrize("src,dst,rs", [
    ([1, 1, 3], [2, 4, 3], [8, 3]),       # two broadcast axes
    ([2, 4, 3], [2, 4, 3], [2, 12]),      # none
    ([2, 1, 3], [2, 4, 3], [2, 4, 3, 1]),  # the broadcast axis stays on its own
    ([2, 1, 3], [2, 4, 3], [24]),         # merged with two other axes
    ([1, 1, 6], [1, 4, 6], [2, 12]),      # two output axes above 1
    ([1, 3], [2, 4, 3], [2, 12]),         # the Expand raises the rank
    ([2, 1, 3], [2, 3, 3], [-1, 0]),      # the 0 would copy the extent the Gather changes
])
def test_expand_to_gather_refusals(src, dst, rs):
    ir = expand_ir(src, dst, rs)
    assert_refused(ir, dims._p_convert_expand_to_gather_before_rs, list(ir.node))


def test_expand_to_gather_refuses_a_broadcast_not_from_extent_1():
    ir = expand_ir([2, 1, 3], [2, 4, 3], [2, 12])
    ir.shapes["x"] = [2, 2, 3]
    assert_refused(ir, dims._p_convert_expand_to_gather_before_rs, list(ir.node))


# ---- Tile to Expand ---------------------------------------------------------------------

@pytest.mark.parametrize("shape,repeats,target", [
    ([1, 3, 1, 5], [2, 1, 4, 1], [2, 3, 4, 5]), ([2, 3], [1, 1], [2, 3]), ([1, 4], [3, 1], [3, 4])])
def test_tile_becomes_expand(shape, repeats, target):
    ir = make_ir({"x": shape}, [("Tile", ["x", "r"], ["y"], {}, "tile")], ["y"], consts={"r": np.array(repeats)})
    t = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_convert_tile_to_expand, [t])
    assert rm == [t] and [n.op_type for n in add] == ["Expand"]
    assert add[0].name == "tile" and list(add[0].output) == ["y"]
    c = ir.get_const(add[0].input[1])
    assert c.dtype == np.int64 and c.tolist() == target


def test_tile_of_a_0d_input_expands_to_an_empty_shape():
    ir = make_ir({"x": []}, [("Tile", ["x", "r"], ["y"], {}, "tile")], ["y"], consts={"r": np.zeros(0, np.int64)})
    rm, add = dims._p_convert_tile_to_expand(ir, [ir.node[0]])
    c = ir.get_const(add[0].input[1])
    assert c.dtype == np.int64 and c.shape == (0,)


@pytest.mark.parametrize("shape,repeats", [([2, 3], [2, 1]), ([1, 3], [2, 1, 1]), ([1, 3], None)])
def test_tile_to_expand_refusals(shape, repeats):
    consts = {} if repeats is None else {"r": np.array(repeats)}
    inputs = {"x": shape} if repeats is not None else {"x": shape, "r": ([2], np.int64)}
    ir = make_ir(inputs, [("Tile", ["x", "r"], ["y"], {}, "tile")], ["y"], consts=consts)
    assert_refused(ir, dims._p_convert_tile_to_expand, [ir.node[0]])


# ---- ReduceMean to pooling ----------------------------------------------------------------

@pytest.mark.parametrize("axes,keepdims,ops,kernel", [
    ([1], 1, ["Conv"], [1, 1]), ([1], 0, ["Conv", "Reshape"], [1, 1]),
    ([2], 1, ["AveragePool"], [5, 1]), ([-1], 0, ["AveragePool", "Reshape"], [1, 7]),
    ([-3], 1, ["Conv"], [1, 1]), ([2, 3], 1, ["GlobalAveragePool"], None),
    ([2, 3], 0, ["GlobalAveragePool", "Reshape"], None), ([2], None, ["AveragePool", "Reshape"], [5, 1]),
])
def test_reduce_mean_becomes_pooling(axes, keepdims, ops, kernel):
    ir = reduce_ir("ReduceMean", [2, 8, 5, 7], axes, keepdims)
    rm_node = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_convert_reduce_mean_to_avgpool, [rm_node])
    assert rm == [rm_node] and [n.op_type for n in add] == ops
    pool = add[0]
    assert pool.name == "red_2avg" and list(add[-1].output) == ["y"]
    if kernel:
        assert ir.get_attr(pool, "kernel_shape") == kernel and ir.get_attr(pool, "strides") == [1, 1]
    if pool.op_type == "Conv":
        w = ir.get_const(pool.input[1])
        assert w.dtype == np.float32 and w.shape == (1, 8, 1, 1) and np.allclose(w, 0.125)


@pytest.mark.parametrize("dtype", [np.float16, np.float64])
def test_reduce_mean_conv_weight_takes_the_data_type(dtype):
    ir = reduce_ir("ReduceMean", [2, 8, 5, 7], [1], 1, dtype=dtype)
    rm, add = apply_and_compare(ir, dims._p_convert_reduce_mean_to_avgpool, [ir.node[0]], atol=1e-2, rtol=1e-2)
    w = ir.get_const(add[0].input[1])
    assert w.dtype == dtype and np.all(w == dtype(0.125))


@pytest.mark.parametrize("axes,dtype,shape", [
    ([0], np.float32, [2, 8, 5, 7]), ([-4], np.float32, [2, 8, 5, 7]), ([3, 2], np.float32, [2, 8, 5, 7]),
    ([1, 2], np.float32, [2, 8, 5, 7]), ([1, 2, 3], np.float32, [2, 8, 5, 7]), ([1], np.int32, [2, 8, 5, 7]),
    ([1], np.float32, [8, 5, 7])])
def test_reduce_mean_to_pooling_refusals(axes, dtype, shape):
    ir = reduce_ir("ReduceMean", shape, axes, 1, dtype=dtype)
    assert_refused(ir, dims._p_convert_reduce_mean_to_avgpool, [ir.node[0]])


# ---- broadcast Mul ---------------------------------------------------------------------------

@pytest.mark.parametrize("a,b,sizes", [
    ([1, 3, 1, 1], [1, 3, 4, 4], {0: [1, 1, 4, 4]}),
    ([1, 3, 1, 4], [1, 1, 5, 4], {0: [1, 1, 5, 1], 1: [1, 3, 1, 1]}),
    ([2, 3, 4, 5], [1, 3, 1, 5], {1: [2, 1, 4, 1]}),
])
def test_broadcast_mul_gets_expands(a, b, sizes):
    ir = make_ir({"a": a, "b": b}, [("Mul", ["a", "b"], ["y"], {}, "m")], ["y"])
    mul = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_broadcast_mul_expand, [mul])
    assert rm == [] and [n.op_type for n in add] == ["Expand"] * len(sizes)
    for e, (pos, size) in zip(add, sorted(sizes.items())):
        src = "ab"[pos]
        assert e.name == e.output[0] == src + "_exp_for_m" and list(e.input) == [src, src + "_exp_for_m_size"]
        assert ir.get_const(e.input[1]).tolist() == size and mul.input[pos] == e.output[0]


def test_broadcast_mul_refusals(log_records):
    for a, b in (([1, 3, 4, 4], [1, 3, 4, 4]), ([3, 4, 4], [1, 3, 4, 4])):
        ir = make_ir({"a": a, "b": b}, [("Mul", ["a", "b"], ["y"], {}, "m")], ["y"])
        assert_refused(ir, dims._p_broadcast_mul_expand, [ir.node[0]])
    assert not log_records
    ir = make_ir({"a": [1, 3, 1, 1], "b": [1, 3, 4, 4]}, [("Mul", ["a", "b"], ["y"], {}, "m")], ["y"],
                 dynamic_shapes=True)
    assert_refused(ir, dims._p_broadcast_mul_expand, [ir.node[0]])
    assert log_records == [("w", "The 'dynamic_input' function is enabled, disable broadcast_mul_expand!")]


# ---- 1x1 Resize to Tile ----------------------------------------------------------------------

@pytest.mark.parametrize("x,tiles", [
    (1, [1]), (8, [8]), (9, [3, 3]), (16, [8, 2]), (64, [8, 8]), (100, [5, 5, 4]), (512, [8, 8, 8]),
    (27, [3, 3, 3]), (81, [3, 3, 3, 3]), (216, [8, 3, 3, 3]), (11, []), (22, []), (511, []), (513, [])])
def test_resize_tile_factors(x, tiles):
    assert dims._1x1_resize_to_tile_size(x, 512, 8) == tiles
    assert dims._1x1_resize_to_tile_size(x=x, MAX_FM_SIZE=512, MAX_KERNEL_SIZE=8) == tiles


def resize_ir(in_shape, out_shape):
    return make_ir({"x": in_shape}, [("Resize", ["x", "", "", "sizes"], ["y"], {"mode": "nearest"}, "rz")], ["y"],
                   consts={"sizes": np.array(out_shape, np.int64)})


@pytest.mark.parametrize("hw,repeats", [
    ((1, 1), [[1, 1, 1, 1]]), ((8, 8), [[1, 1, 8, 8]]), ((16, 4), [[1, 1, 8, 4], [1, 1, 2, 1]]),
    ((64, 64), [[1, 1, 8, 8]] * 2), ((2, 100), [[1, 1, 2, 5], [1, 1, 1, 5], [1, 1, 1, 4]]),
    ((512, 512), [[1, 1, 8, 8]] * 3), ((27, 5), [[1, 1, 3, 5], [1, 1, 3, 1], [1, 1, 3, 1]]),
])
def test_1x1_resize_becomes_tiles(hw, repeats):
    ir = resize_ir([1, 2, 1, 1], [1, 2, *hw])
    rz = ir.node[0]
    rm, add = apply_and_compare(ir, dims._p_convert_1x1_resize_to_tile, [rz])
    assert rm == [rz] and [n.op_type for n in add] == ["Tile"] * len(repeats)
    assert [ir.get_const(t.input[1]).tolist() for t in add] == repeats
    assert add[0].input[0] == "x" and list(add[-1].output) == ["y"]
    names = [t.name for t in add] + [t.input[1] for t in add] + [t.output[0] for t in add[:-1]]
    assert len(set(names)) == len(names)
    if len(add) == 1:
        assert add[0].name == "rz_2tile"
    else:
        assert [t.name for t in add[:2]] == ["rz_2tile_tile_0", "rz_2tile_tile_1"]


@pytest.mark.parametrize("in_shape,out_shape", [
    ([1, 2, 1, 1], [1, 2, 513, 2]), ([1, 2, 1, 1], [1, 2, 11, 2]), ([1, 2, 1, 1], [1, 2, 81, 1]),
    ([1, 2, 1, 1], [1, 2, 4, 216]), ([1, 3, 2, 2], [1, 3, 4, 4]), ([2, 1, 1], [2, 4, 4]),
    ([1, 2, 1, 1], [1, 4, 8, 8]), ([1, 2, 1, 1], [2, 2, 8, 8]), ([1, 2, 1, 1], [1, 2, 0, 4])])
def test_1x1_resize_to_tile_refusals(in_shape, out_shape):
    ir = resize_ir(in_shape, out_shape)
    ir.shapes["y"] = list(out_shape)
    consts = set(ir.consts)
    assert_refused(ir, dims._p_convert_1x1_resize_to_tile, [ir.node[0]])
    assert set(ir.consts) == consts
