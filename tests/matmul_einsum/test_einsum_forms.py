"""Einsums of one or many inputs, and reductions, cumulative sums and element gathers written as Einsums."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import assert_refused, assert_same_function, drive, make_ir

TOL = dict(atol=1e-4, rtol=1e-4)
MM = ["vexa.api.rules.matmul"]


def convert(ir, key, **tol):
    before = ir.deepcopy()
    report = drive(ir, MM, keys=[key] if isinstance(key, str) else key)
    assert all(report.fired.get(k) for k in ([key] if isinstance(key, str) else key[:1])), "nothing converted"
    assert_same_function(before, ir, **(tol or TOL))
    return ir


def einsum_ir(equation, shapes, out, opset=13, name="E", attrs=None, dtype=np.float32):
    names = ["x%d" % i for i in range(len(shapes))]
    attrs = {"equation": equation} if attrs is None else attrs
    return make_ir({n: (list(s), dtype) for n, s in zip(names, shapes)},
                   [("Einsum", names, ["y"], attrs, name)], [("y", out)], opset=opset)


def reduce_axes(ir, node):
    from vexa.api.ir_utils import get_reduce_axes
    return get_reduce_axes(ir, node)


# ---- many inputs ------------------------------------------------------------------------------

def test_three_inputs_split_one_pair_per_call():
    ir = einsum_ir("ab,bc,cd->ad", [[2, 3], [3, 4], [4, 5]], [2, 5])
    rm, add = mm._p_convert_Nin_einsum(ir, [ir.node[0]])
    assert [n.name for n in add] == ["E", "E_1"]
    assert [ir.get_attr(n, "equation") for n in add] == ["ab,bc->ac", "ac,cd->ad"]
    t = add[0].output[0]
    assert ir.get_shape(t) == [2, 4] and np.dtype(ir.get_dtype(t)) == np.float32
    assert list(add[0].input) == ["x0", "x1"] and list(add[1].input) == [t, "x2"] and list(add[1].output) == ["y"]
    convert(einsum_ir("ab,bc,cd->ad", [[2, 3], [3, 4], [4, 5]], [2, 5]), "convert_Nin_einsum")


def test_four_inputs_take_two_applications():
    ir = convert(einsum_ir("ab,bc,cd,de->ae", [[2, 3], [3, 4], [4, 5], [5, 6]], [2, 6]), "convert_Nin_einsum")
    got = {n.name: ir.get_attr(n, "equation") for n in ir.node}
    assert got == {"E": "ab,bc->ac", "E_2": "ac,cd->ad", "E_2_1": "ad,de->ae"}


@pytest.mark.parametrize("equation,shapes,out,first,kept_shape", [
    ("a,a,b->b", [[3], [3], [4]], [4], "a,a->", []),              # a pair that keeps nothing
    ("ab,cd,bc->ad", [[2, 3], [4, 5], [3, 4]], [2, 5], "ab,bc->ac", [2, 4]),
    ("ab,ab,bc->ac", [[1, 3], [2, 3], [3, 4]], [2, 4], "ab,ab->ab", [2, 3]),   # a broadcast a
    ("ba,ab,bc->ac", [[3, 1], [2, 3], [3, 4]], [2, 4], "ba,ab->ba", [3, 2]),
])
def test_pairs_and_the_shapes_recorded(equation, shapes, out, first, kept_shape):
    ir = einsum_ir(equation, shapes, out)
    _, add = mm._p_convert_Nin_einsum(ir, [ir.node[0]])
    assert ir.get_attr(add[0], "equation") == first and ir.get_shape(add[0].output[0]) == kept_shape
    convert(einsum_ir(equation, shapes, out), "convert_Nin_einsum")


def test_a_taken_name_for_the_rest_becomes_a_fresh_one():
    ir = make_ir({"x0": [2, 3], "x1": [3, 4], "x2": [4, 5]},
                 [("Einsum", ["x0", "x1", "x2"], ["y"], {"equation": "ab,bc,cd->ad"}, "E"),
                  ("Relu", ["y"], ["E_1"], {}, "E_1")], [("E_1", [2, 5])])
    _, add = mm._p_convert_Nin_einsum(ir, [ir.node[0]])
    assert add[1].name not in ("E_1", "E") and add[0].name == "E"


@pytest.mark.parametrize("equation,shapes,attrs", [
    ("ab,bc->ac", [[2, 3], [3, 4]], None),
    ("...ab,bc,cd->ad", [[2, 3], [3, 4], [4, 5]], None),
    ("ab,bc,cd", [[2, 3], [3, 4], [4, 5]], None),
    ("aa,ab,bc->c", [[2, 2], [2, 4], [4, 5]], None),
    ("ab,bc,cd->ad", [[2, 3], [3, 4], []], None),                # a scalar input
    ("ab,bc,cd->ad", [[2, 3], [3, 4], [4, 5]], {}),              # no equation
    ("ab,bc->ac", [[2, 3], [3, 4], [4, 5]], None),               # two terms for three inputs
    ("ab,bc,c->ac", [[2, 3], [3, 4], [4, 5]], None),             # a term shorter than its input
    ("ab,ab,bc->ac", [[2, 3], [4, 3], [3, 4]], None),            # a of 2 and 4
])
def test_many_input_refusals(equation, shapes, attrs):
    ir = einsum_ir(equation, shapes, None, attrs=attrs)
    assert_refused(ir, mm._p_convert_Nin_einsum, [ir.node[0]])


def test_many_inputs_with_an_unknown_shape_refuse():
    ir = einsum_ir("ab,bc,cd->ad", [[2, 3], [3, 4], [4, 5]], [2, 5])
    ir.shapes.pop("x1")
    assert_refused(ir, mm._p_convert_Nin_einsum, [ir.node[0]])


# ---- one input ---------------------------------------------------------------------------------

@pytest.mark.parametrize("opset", [12, 13])
@pytest.mark.parametrize("equation,shape,axes,perm", [
    ("ij->ji", [2, 3], None, [1, 0]), ("ij->ij", [2, 3], None, [0, 1]), ("bij->bji", [4, 2, 3], None, [0, 2, 1]),
    ("ijk->ik", [2, 3, 4], [1], [0, 1]), ("ijk->kj", [2, 3, 4], [0], [1, 0]),
    ("ijkl->lj", [2, 3, 4, 5], [0, 2], [1, 0]), ("ij->", [2, 3], [0, 1], None), ("ij->i", [2, 3], [1], [0]),
    ("ijk->ji", [2, 3, 4], [2], [1, 0]),
])
def test_one_input(equation, shape, axes, perm, opset):
    ir = convert(einsum_ir(equation, [shape], None, opset=opset), "convert_1in_einsum")
    types = [n.op_type for n in ir.node]
    assert types == (["ReduceSum"] if axes else []) + (["Transpose"] if perm else [])
    if axes:
        red = ir.node[0]
        assert reduce_axes(ir, red) == axes and ir.get_attr(red, "keepdims") == 0
        assert (len(red.input) == 2) == (opset >= 13)
    if perm:
        assert ir.get_attr(ir.node[-1], "perm") == perm
    assert ir.node[-1].output[0] == "y"


@pytest.mark.parametrize("equation,shape,attrs", [
    ("i...->i", [2, 3], None), ("ij", [2, 3], None), ("ii->i", [3, 3], None),
    ("ij->ik", [2, 3], None),          # an output symbol the input lacks
    ("ij->ii", [2, 3], None),          # named twice
    ("ijk->ik", [2, 3], None),         # a term longer than the input's rank
    ("->", [2, 3], None),              # an empty term for a tensor of two dimensions
    ("ij->ji", [2, 3], {}),            # no equation
    ("ij->ji", [], None),              # an empty shape
])
def test_one_input_refusals(equation, shape, attrs):
    ir = einsum_ir(equation, [shape], None, attrs=attrs)
    assert_refused(ir, mm._p_convert_1in_einsum, [ir.node[0]])


def test_one_input_left_alone_for_two_or_an_unknown_shape():
    ir = einsum_ir("ij,jk->ik", [[2, 3], [3, 4]], [2, 4])
    assert_refused(ir, mm._p_convert_1in_einsum, [ir.node[0]])
    ir = einsum_ir("ij->ji", [[2, 3]], [3, 2])
    ir.shapes.pop("x0")
    assert_refused(ir, mm._p_convert_1in_einsum, [ir.node[0]])


# ---- GatherElements -------------------------------------------------------------------------

def gather_ir(data, indices, axis=0, computed=False, attrs=None, dtype=np.float32):
    attrs = {"axis": axis} if attrs is None else attrs
    inputs = {"x": (list(data), dtype)}
    consts = {}
    if computed:
        inputs["i"] = (list(np.shape(indices)), np.int64)
    else:
        consts["i"] = np.asarray(indices, dtype=np.int64)
    return make_ir(inputs, [("GatherElements", ["x", "i"], ["y"], attrs, "ge")], ["y"], consts=consts)


def random_indices(shape, size, seed=0):
    return np.random.default_rng(seed).integers(-size, size, shape)


@pytest.mark.parametrize("data,ishape,axis,equation", [
    ([2, 3], [2, 2], 1, "ab,acb->ac"),
    ([4, 5, 6], [7, 5, 6], 0, "abc,dbca->dbc"),
    ([4, 5, 6], [4, 5, 2], 2, "abc,abdc->abd"),
    ([4, 5, 6], [4, 5, 2], -1, "abc,abdc->abd"),
    ([4, 5, 6], [4, 3, 6], -2, "abc,adcb->adc"),
    ([4, 5, 6], [4, 3, 6], 1, "abc,adcb->adc"),
    ([5], [3], 0, "a,ba->b"),
])
def test_gather_elements(data, ishape, axis, equation):
    indices = random_indices(ishape, data[axis])
    ir = gather_ir(data, indices, axis)
    _, add = mm._p_gatherelements_to_einsum(ir, [ir.node[0]])
    (e,) = add
    assert (e.name, list(e.output), ir.get_attr(e, "equation")) == ("ge_2einsum", ["y"], equation)
    onehot = ir.get_const(e.input[1])
    assert onehot.shape == tuple(ishape) + (data[axis],) and onehot.dtype == np.float32
    np.testing.assert_array_equal(onehot, np.eye(data[axis], dtype=np.float32)[indices % data[axis]])
    convert(gather_ir(data, indices, axis), "gatherelements_to_conv")


def test_gather_elements_one_hot_rows_and_defaults():
    ir = gather_ir([2, 3], [[0, 2], [1, -1]], attrs={"axis": 1})
    _, (e,) = mm._p_gatherelements_to_einsum(ir, [ir.node[0]])
    assert ir.get_const(e.input[1]).tolist() == [[[1, 0, 0], [0, 0, 1]], [[0, 1, 0], [0, 0, 1]]]
    ir = convert(gather_ir([3, 2], [[2, 0], [-3, 1]], attrs={}), "gatherelements_to_conv")   # axis 0
    ir = gather_ir([3, 2], [[1, 0]], axis=0, dtype=np.float16)
    _, (e,) = mm._p_gatherelements_to_einsum(ir, [ir.node[0]])
    assert ir.get_const(e.input[1]).dtype == np.float16


@pytest.mark.parametrize("data,indices,kw", [
    ([4, 5, 6], random_indices([2, 3, 6], 5), dict(axis=1)),    # another extent outside the axis
    ([4, 5, 6], random_indices([4, 5], 6), dict(axis=1)),       # another rank
    ([2, 3], [[0, 3]], dict(axis=1)),                           # an index past the end
    ([2, 3], [[0, -4]], dict(axis=1)),
    ([2, 3], [[0, 1]], dict(axis=2)),                           # an axis out of range
    ([2, 3], [[0, 1]], dict(axis=1, computed=True)),
])
def test_gather_elements_refusals(data, indices, kw):
    ir = gather_ir(data, indices, **kw)
    assert_refused(ir, mm._p_gatherelements_to_einsum, [ir.node[0]])


# ---- ReduceSum, ReduceMean and CumSum ---------------------------------------------------------

def reduce_ir(op, shape, axes=None, opset=13, attrs=None, dtype=np.float32, name="r", **settings):
    attrs = dict(attrs or {})
    consts, ins = {}, ["x"]
    if op == "CumSum":
        consts["ax"] = np.asarray(axes, dtype=np.int64)
        ins.append("ax")
    elif axes is not None:
        if op == "ReduceSum" and opset >= 13:
            consts["ax"] = np.asarray(axes, dtype=np.int64)
            ins.append("ax")
        else:
            attrs["axes"] = list(axes)
    return make_ir({"x": (list(shape), dtype)}, [(op, ins, ["y"], attrs, name)], ["y"], consts=consts,
                   opset=opset, **settings)


KEYS = {"ReduceSum": "convert_reducesum_to_einsum", "ReduceMean": "convert_reducemean_to_einsum",
        "CumSum": "convert_cumsum_to_einsum"}
rule = mm._p_convert_accumulate_op_to_einsum


@pytest.mark.parametrize("op,shape,axes,attrs,equation,weight,types", [
    ("ReduceSum", [2, 3, 4], [1], {"keepdims": 1}, "abc,b->ac", np.ones(3), ["Einsum", "Reshape"]),
    ("ReduceMean", [2, 3, 4], [1, 2], {"keepdims": 0}, "abc,bc->a", np.full((3, 4), 1 / 12), ["Einsum"]),
    ("ReduceSum", [2, 3], [0, 1], {"keepdims": 0}, "ab,abc->c", np.ones((2, 3, 1)), ["Einsum", "Reshape"]),
    ("ReduceMean", [2, 3], [0, 1], {"keepdims": 1}, "ab,abc->c", np.full((2, 3, 1), 1 / 6), ["Einsum", "Reshape"]),
    ("ReduceSum", [2, 3, 4], [0, 1, 2], {}, "abc,abcd->d", np.ones((2, 3, 4, 1)), ["Einsum", "Reshape"]),
    ("ReduceSum", [2, 3, 4], [-1, 0], {}, "abc,ac->b", np.ones((2, 4)), ["Einsum", "Reshape"]),
    ("ReduceMean", [1, 8, 7, 7], [3, 2], {}, "abcd,cd->ab", np.full((7, 7), 1 / 49), ["Einsum", "Reshape"]),
    ("ReduceSum", [1, 8, 7, 7], [2, 3], {}, "abcd,cd->ab", np.ones((7, 7)), ["Einsum", "Reshape"]),
    ("ReduceMean", [8, 7, 7], [1, 2], {"keepdims": 0}, "abc,bc->a", np.full((7, 7), 1 / 49), ["Einsum"]),
    ("CumSum", [2, 3, 4], 1, {}, "abc,db->adc", np.tril(np.ones((3, 3))), ["Einsum"]),
    ("CumSum", [2, 3, 4], -2, {"exclusive": 0, "reverse": 0}, "abc,db->adc", np.tril(np.ones((3, 3))), ["Einsum"]),
    ("CumSum", [2, 3, 4], [1], {}, "abc,db->adc", np.tril(np.ones((3, 3))), ["Einsum"]),
    ("CumSum", [5, 6], -1, {"exclusive": 1}, "ab,cb->ac", np.tril(np.ones((6, 6)), -1), ["Einsum"]),
    ("CumSum", [5, 6], -1, {"reverse": 1}, "ab,cb->ac", np.triu(np.ones((6, 6))), ["Einsum"]),
    ("CumSum", [5, 6], -1, {"exclusive": 1, "reverse": 1}, "ab,cb->ac", np.triu(np.ones((6, 6)), 1), ["Einsum"]),
    ("CumSum", [5, 1], 1, {"exclusive": 1}, "ab,cb->ac", np.zeros((1, 1)), ["Einsum"]),
    ("CumSum", [5, 1], 1, {}, "ab,cb->ac", np.ones((1, 1)), ["Einsum"]),
])
def test_accumulations_as_einsum(op, shape, axes, attrs, equation, weight, types):
    ir = reduce_ir(op, shape, axes, attrs=attrs)
    rm, add = rule(ir, [ir.node[0]])
    assert [n.op_type for n in add] == types and add[0].name == "r" and [n.name for n in rm] == ["r"]
    assert ir.get_attr(add[0], "equation") == equation
    w = ir.get_const(add[0].input[1])
    assert w.dtype == np.float32
    np.testing.assert_allclose(w, weight.astype(np.float32), rtol=1e-6)
    assert list(add[-1].output) == ["y"]
    convert(reduce_ir(op, shape, axes, attrs=attrs), KEYS[op])


def test_output_shapes_recorded():
    ir = reduce_ir("ReduceSum", [2, 3, 4], [1], attrs={"keepdims": 1})
    _, (e, r) = rule(ir, [ir.node[0]])
    assert ir.get_shape(e.output[0]) == [2, 4] and ir.get_const(r.input[1]).tolist() == [2, 1, 4]
    for keep, shape in ((0, []), (1, [1, 1])):    # an all-reduce: the graph's output keeps its shape
        ir = reduce_ir("ReduceMean", [2, 3], [0, 1], attrs={"keepdims": keep})
        _, (e, r) = rule(ir, [ir.node[0]])
        assert ir.get_shape(e.output[0]) == [1] and ir.get_shape("y") == shape
        assert ir.get_const(r.input[1]).tolist() == shape


@pytest.mark.parametrize("keep,types", [(1, ["GlobalAveragePool"]), (0, ["GlobalAveragePool", "Reshape"])])
def test_mean_over_the_plane_is_a_global_average_pool(keep, types):
    ir = convert(reduce_ir("ReduceMean", [1, 8, 7, 7], [2, 3], attrs={"keepdims": keep}),
                 "convert_reducemean_to_einsum")
    assert [n.op_type for n in ir.node] == types and ir.node[-1].output[0] == "y"
    ir = convert(reduce_ir("ReduceMean", [1, 8, 7, 7], [-2, -1], attrs={"keepdims": keep}),
                 "convert_reducemean_to_einsum")
    assert [n.op_type for n in ir.node] == types


def test_empty_axes_input_reduces_every_axis():
    ir = make_ir({"x": [2, 3]}, [("ReduceSum", ["x", "ax"], ["y"], {"keepdims": 0}, "r")], ["y"],
                 consts={"ax": np.zeros(0, np.int64)})
    convert(ir, "convert_reducesum_to_einsum")
    assert ir.get_attr(ir.node[0], "equation") == "ab,abc->c"


def test_dynamic_inputs(log_records):
    ir = reduce_ir("ReduceSum", [2, 3, 4], [1], dynamic_shapes=True, n_dynamic=1)
    assert rule(ir, [ir.node[0]])[1]
    ir = reduce_ir("ReduceSum", [2, 3, 4], [1], dynamic_shapes=True, n_dynamic=2)
    assert_refused(ir, rule, [ir.node[0]])
    assert list(log_records) == [
        ("w", "The 'dynamic_input' function is enabled, disable convert_accumulate_op_to_einsum!")]
    assert reduce_ir("ReduceSum", [2], [0]).n_dynamic == 0


@pytest.mark.parametrize("op,shape,axes,kw", [
    ("ReduceSum", [2, 3], [1], dict(dtype=np.float16)),
    ("ReduceSum", [2, 3], [1], dict(dtype=np.int32)),
    ("ReduceSum", [2, 3], None, dict(attrs={"noop_with_empty_axes": 1})),  # the node copies its input
    ("ReduceSum", [4, 1, 5], [1], {}),                                       # nothing summed
    ("ReduceMean", [4, 1, 5], [1], {}),
    ("ReduceSum", [2, 3], [2], {}),                                          # an axis out of range
    ("ReduceSum", [2] + [1] * 25, [0], {}),                                  # 26 dimensions
    ("ReduceMax", [2, 3], [1], {}),
    ("CumSum", [2, 8193], 1, {}),
    ("CumSum", [2, 3], 2, {}),
    ("CumSum", [2, 3], -3, {}),
    ("CumSum", [2, 3], [0, 1], {}),
    ("CumSum", [2, 3], 1, dict(attrs={"exclusive": 2})),
    ("CumSum", [2, 3], 1, dict(attrs={"reverse": -1})),
    ("CumSum", [2] + [1] * 25, 0, {}),
])
def test_accumulation_refusals(op, shape, axes, kw):
    ir = reduce_ir(op, shape, axes, **kw)
    assert_refused(ir, rule, [ir.node[0]])


def test_cumsum_of_the_longest_axis():
    ir = reduce_ir("CumSum", [1, 8192], 1)
    _, (e,) = rule(ir, [ir.node[0]])
    w = ir.get_const(e.input[1])
    assert w.shape == (8192, 8192) and w[8191, 0] == 1 and w[0, 1] == 0


def test_computed_cumsum_axis_refuses():
    ir = make_ir({"x": [2, 3], "ax": ([], np.int64)}, [("CumSum", ["x", "ax"], ["y"], {}, "r")], ["y"])
    assert_refused(ir, rule, [ir.node[0]])


@pytest.mark.parametrize("graph,keys", [
    (lambda: reduce_ir("ReduceSum", [2, 3, 4], [1, 2]), ["convert_reducesum_to_einsum"]),
    (lambda: reduce_ir("CumSum", [2, 3, 4], 1, attrs={"reverse": 1}), ["convert_cumsum_to_einsum"]),
    (lambda: gather_ir([4, 5, 6], random_indices([4, 3, 6], 5), 1), ["gatherelements_to_conv"]),
    (lambda: einsum_ir("ab,bc,cd->ad", [[2, 3], [3, 4], [4, 5]], [2, 5]), ["convert_Nin_einsum"]),
    (lambda: einsum_ir("ijk->ki", [[2, 3, 4]], [4, 2]), ["convert_1in_einsum"]),
])
def test_lowered_to_the_end_with_the_two_input_rule(graph, keys):
    ir = convert(graph(), keys + ["convert_2in_einsum_to_trazzek"])
    assert "Einsum" not in [n.op_type for n in ir.node]
    if "convert_1in_einsum" not in keys:
        assert "Trazzek" in [n.op_type for n in ir.node]
