"""N-D element-wise, Expand, MatMul, axis and channel-wise operators lowered to four
dimensions by merging dimensions."""
import numpy as np
import pytest

from conftest import apply_and_compare, assert_refused, make_ir

F32 = np.float32


def const(shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(F32)


def dims():
    from vexa.api.rules import dims as module
    return module


def lowered(ir, node, rule, quant_tab=None):
    """Apply `rule` to `node` and prove it; the answer's added nodes."""
    removed, added = apply_and_compare(ir, rule, [node], quant_tab)
    assert removed == [] and all(n.op_type == "Reshape" for n in added)
    return added


# ---- the host helper ------------------------------------------------------------------

@pytest.mark.parametrize("x,y,want", [
    ([4, 1, 1, 5], [4, 3, 2, 5], ([4, 1, 5], [4, 6, 5])),
    ([1, 1, 1], [4, 1, 5], ([1], [20])),
    ([2, 3], [2, 3], ([6], [6])),
    ([5, 6], [1, 6], ([5, 6], [1, 6])),
    ([1, 2, 1, 3], [1, 2, 1, 3], ([6], [6])),          # both-1 positions join any run
    ([2, 1, 3, 1, 5], [1, 4, 1, 6, 5], ([2, 1, 3, 1, 5], [1, 4, 1, 6, 5])),
    ([1, 1], [1, 1], ([1], [1])),
    ([2, 3, 4], [2, 5, 4], ([2, 3, 4], [2, 5, 4])),     # a position that does not broadcast stays apart
])
def test_squeeze_broadcast_dims(x, y, want):
    from vexa.api.vexa_utils import squeeze_broadcast_dims
    got = squeeze_broadcast_dims(x, y)
    assert (list(got[0]), list(got[1])) == want
    # Merged shapes broadcast against each other as the originals did.
    a, b = np.ones(x), np.ones(y)
    if all(p == q or 1 in (p, q) for p, q in zip(x, y)):
        merged = (np.arange(a.size).reshape(x) + np.zeros(y)).reshape(-1)
        again = (np.arange(a.size).reshape(got[0]) + np.zeros(got[1])).reshape(-1)
        np.testing.assert_array_equal(merged, again)
    assert np.prod(got[0]) == a.size and np.prod(got[1]) == b.size


# ---- Add, Mul, Sub, Div ----------------------------------------------------------------

@pytest.mark.parametrize("op,s0,s1,new0,new1", [
    ("Add", [2, 3, 4, 5, 6], [2, 3, 4, 5, 6], [2, 3, 4, 30], [2, 3, 4, 30]),
    ("Mul", [2, 3, 4, 5, 6], [6], [2, 3, 20, 6], [1, 1, 1, 6]),
    ("Sub", [2, 3, 4, 5, 6], [5, 6], [2, 3, 4, 30], [1, 1, 1, 30]),
    ("Div", [2, 1, 3, 4, 5, 6], [2, 7, 1, 1, 1, 1], [2, 1, 3, 120], [2, 7, 1, 1]),
])
def test_elementwise(op, s0, s1, new0, new1):
    ir = make_ir({"a": s0, "b": s1}, [(op, ["a", "b"], ["y"])], ["y"])
    node = ir.node[0]
    lowered(ir, node, dims()._p_squeeze_nd_elementwise_op)
    assert [ir.get_shape(i) for i in node.input] == [new0, new1]


def test_elementwise_constant_reshaped_in_place_or_copied_when_shared():
    c = const([6])
    ir = make_ir({"a": [2, 3, 4, 5, 6], "b": [2, 3, 4, 5, 6]},
                 [("Mul", ["a", "c"], ["y"]), ("Add", ["b", "c"], ["z"])], ["y", "z"], {"c": c})
    mul, add = ir.node
    quant_tab = {"c": {"scale": [0.1], "zero_point": [0]}}
    added = lowered(ir, mul, dims()._p_squeeze_nd_elementwise_op, quant_tab)
    copy = mul.input[1]
    assert copy != "c" and copy.startswith("c") and list(ir.get_const(copy).shape) == [1, 1, 1, 6]
    assert quant_tab[copy] == quant_tab["c"] and add.input[1] == "c" and ir.get_shape("c") == [6]
    assert len(added) == 2
    # Now the Add is the only reader: its constant is reshaped under its own name.
    lowered(ir, add, dims()._p_squeeze_nd_elementwise_op)
    assert add.input[1] == "c" and ir.get_shape("c") == [1, 1, 1, 6]


def test_elementwise_same_tensor_twice_gets_two_reshapes():
    ir = make_ir({"a": [2, 3, 4, 5, 6]}, [("Mul", ["a", "a"], ["y"])], ["y"])
    added = lowered(ir, ir.node[0], dims()._p_squeeze_nd_elementwise_op)
    assert len(added) == 3


@pytest.mark.parametrize("s0,s1", [
    ([2, 1, 3, 1, 5], [1, 4, 1, 6, 5]),     # every try merges one entry too few
    ([2, 3, 4, 5], [2, 3, 4, 5]),           # four dimensions
])
def test_elementwise_refused(s0, s1):
    ir = make_ir({"a": s0, "b": s1}, [("Add", ["a", "b"], ["y"])], ["y"])
    assert_refused(ir, dims()._p_squeeze_nd_elementwise_op, [ir.node[0]])


# ---- Expand ---------------------------------------------------------------------------

@pytest.mark.parametrize("data,out,new_data,new_target", [
    ([2, 3, 4, 5, 6], [2, 3, 4, 5, 6], [6, 4, 5, 6], [6, 4, 5, 6]),
    ([1, 2, 3, 4, 5], [6, 2, 3, 4, 5], [1, 6, 4, 5], [6, 6, 4, 5]),
    ([2, 1, 3, 4, 5], [2, 6, 3, 4, 5], [2, 1, 12, 5], [2, 6, 12, 5]),
])
def test_expand(data, out, new_data, new_target):
    ir = make_ir({"x": data}, [("Expand", ["x", "s"], ["y"])], ["y"], {"s": np.array(out)})
    node = ir.node[0]
    lowered(ir, node, dims()._p_squeeze_nd_expand)
    assert ir.get_shape(node.input[0]) == new_data
    assert node.input[1] == "s" and ir.get_const("s").tolist() == new_target


def test_expand_shared_target_gets_a_copy():
    ir = make_ir({"x": [1, 2, 3, 4, 5], "z": [1, 1, 1, 1, 1]},
                 [("Expand", ["x", "s"], ["y"]), ("Expand", ["z", "s"], ["w"])], ["y", "w"],
                 {"s": np.array([6, 2, 3, 4, 5])})
    node, other = ir.node
    lowered(ir, node, dims()._p_squeeze_nd_expand)
    assert ir.get_const(node.input[1]).tolist() == [6, 6, 4, 5]
    assert other.input[1] == "s" and ir.get_const("s").tolist() == [6, 2, 3, 4, 5]


@pytest.mark.parametrize("inputs,consts,out", [
    ({"x": [1, 2, 1, 2, 1]}, {"s": np.array([3, 2, 3, 2, 3])}, None),      # no try fits
    ({"x": [2, 3, 4, 5]}, {"s": np.array([1, 2, 3, 4, 5])}, None),         # four-dimensional data
    ({"x": [1, 1, 1, 1, 1]}, {"s": np.array([2, 2, 2, 2, 2, 2])}, None),   # output of higher rank
    ({}, {"x": const([1, 2, 3, 4, 5]), "s": np.array([2, 2, 3, 4, 5])}, None),   # constant data
    ({"x": [1, 2, 3, 4, 5], "s": ([5], np.int64)}, {}, [6, 2, 3, 4, 5]),   # computed target shape
])
def test_expand_refused(inputs, consts, out):
    ir = make_ir(inputs, [("Expand", ["x", "s"], ["y"])], [("y", out)] if out else ["y"], consts)
    assert_refused(ir, dims()._p_squeeze_nd_expand, [ir.node[0]])


# ---- MatMul ---------------------------------------------------------------------------

@pytest.mark.parametrize("a,b,new_a,new_b", [
    ([2, 3, 4, 5, 6], [2, 3, 4, 6, 7], [6, 4, 5, 6], [6, 4, 6, 7]),
    ([1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 6, 7], [6, 4, 5, 6], [6, 4, 6, 7]),
    ([2, 3, 4, 5, 6], [6, 7], [6, 4, 5, 6], [1, 1, 6, 7]),
    ([2, 3, 1, 1, 5, 6], [2, 3, 4, 4, 6, 7], [6, 1, 5, 6], [6, 16, 6, 7]),
    ([2, 2, 2, 2, 2, 5, 6], [2, 2, 2, 2, 2, 6, 7], [16, 2, 5, 6], [16, 2, 6, 7]),
])
def test_matmul(a, b, new_a, new_b):
    ir = make_ir({"a": a}, [("MatMul", ["a", "w"], ["y"])], ["y"], {"w": const(b)})
    node = ir.node[0]
    added = lowered(ir, node, dims()._p_squeeze_nd_matmul)
    assert ir.get_shape(node.input[0]) == new_a
    assert node.input[1] == "w" and list(ir.get_const("w").shape) == new_b
    assert len(added) == 2


def test_matmul_shared_weight_gets_a_copy():
    w = const([6, 7])
    ir = make_ir({"a": [2, 3, 4, 5, 6], "b": [3, 6]},
                 [("MatMul", ["a", "w"], ["y"]), ("MatMul", ["b", "w"], ["z"])], ["y", "z"], {"w": w})
    node, other = ir.node
    lowered(ir, node, dims()._p_squeeze_nd_matmul)
    assert list(ir.get_const(node.input[1]).shape) == [1, 1, 6, 7]
    assert other.input[1] == "w" and list(ir.get_const("w").shape) == [6, 7]


@pytest.mark.parametrize("a,b", [
    ([2, 1, 4, 5, 6], [1, 3, 4, 6, 7]),     # no try merges the batch far enough
    ([2, 3, 5, 6], [2, 3, 6, 7]),           # four output dimensions
    ([1, 2, 3, 4, 5, 6], [6]),              # a vector operand
])
def test_matmul_refused(a, b):
    ir = make_ir({"a": a, "b": b}, [("MatMul", ["a", "b"], ["y"])], ["y"])
    assert_refused(ir, dims()._p_squeeze_nd_matmul, [ir.node[0]])


# ---- exSoftmax13, ReduceSum, TopK -------------------------------------------------------

@pytest.mark.parametrize("shape,axis,new_shape,new_axis", [
    ([2, 3, 4, 5, 6], 1, [2, 3, 4, 30], 1),
    ([2, 3, 4, 5, 6], 3, [2, 12, 5, 6], 2),
    ([2, 3, 4, 5, 6, 7], 2, [2, 3, 4, 210], 2),
    ([2, 3, 4, 5, 6, 7], 4, [2, 60, 6, 7], 2),
    ([2, 3, 4, 5, 6, 7], 0, [2, 3, 4, 210], 0),
    ([2, 3, 4, 5, 6, 7], -1, [2, 3, 120, 7], 3),
    ([1, 2, 1, 3, 1, 4, 5], 5, [2, 3, 4, 5], 2),
    ([1, 1, 1, 1, 2, 3], 5, [1, 1, 2, 3], 3),
    ([1, 2, 3, 4, 5, 6, 7], 6, [2, 3, 120, 7], 3),
    ([2, 3, 1, 4, 5], 2, [2, 3, 1, 20], 2),      # a size-1 axis dimension stays
])
def test_axis_op_softmax(shape, axis, new_shape, new_axis):
    ir = make_ir({"x": shape}, [("exSoftmax13", ["x"], ["y"], {"axis": axis})], [("y", shape)])
    node = ir.node[0]
    lowered(ir, node, dims()._p_squeeze_nd_axis_op)
    assert ir.get_shape(node.input[0]) == new_shape and ir.get_attr(node, "axis") == new_axis


def test_axis_op_topk_reshapes_both_outputs():
    ir = make_ir({"x": [2, 3, 4, 5, 6, 7]}, [("TopK", ["x", "k"], ["v", "i"], {"axis": 4})], ["v", "i"],
                 {"k": np.array([3])})
    node = ir.node[0]
    added = lowered(ir, node, dims()._p_squeeze_nd_axis_op)
    assert ir.get_shape(node.input[0]) == [2, 60, 6, 7] and ir.get_attr(node, "axis") == 2
    assert node.input[1] == "k" and len(added) == 3
    assert [ir.get_shape(o) for o in ir.outputs] == [[2, 3, 4, 5, 3, 7]] * 2


def test_axis_op_topk_without_axis_works_along_the_last():
    ir = make_ir({"x": [2, 3, 4, 5, 6]}, [("TopK", ["x", "k"], ["v", "i"])], ["v", "i"], {"k": np.array([2])})
    node = ir.node[0]
    lowered(ir, node, dims()._p_squeeze_nd_axis_op)
    assert ir.get_shape(node.input[0]) == [2, 3, 20, 6] and ir.get_attr(node, "axis") == 3


@pytest.mark.parametrize("keepdims", [0, 1])
def test_axis_op_reducesum(keepdims):
    from vexa.api.ir_utils import get_reduce_axes
    ir = make_ir({"x": [2, 3, 4, 5, 6]}, [("ReduceSum", ["x", "a"], ["y"], {"keepdims": keepdims})], ["y"],
                 {"a": np.array([-2])})
    node = ir.node[0]
    lowered(ir, node, dims()._p_squeeze_nd_axis_op)
    assert ir.get_shape(node.input[0]) == [2, 12, 5, 6] and get_reduce_axes(ir, node) == [2]
    assert ir.get_attr(node, "keepdims") == keepdims


@pytest.mark.parametrize("inputs,node,consts", [
    ({"x": [2, 3, 4, 5]}, ("exSoftmax13", ["x"], ["y"], {"axis": 1}), {}),
    ({"x": [2, 3, 4, 5, 6]}, ("ReduceSum", ["x", "a"], ["y"]), {"a": np.array([1, 2])}),
    ({"x": [2, 3, 4, 5, 6]}, ("ReduceSum", ["x"], ["y"]), {}),
])
def test_axis_op_refused(inputs, node, consts):
    ir = make_ir(inputs, [node], [node[2][0]], consts)
    assert_refused(ir, dims()._p_squeeze_nd_axis_op, [ir.node[0]])


def test_axis_op_refuses_topk_indices_without_shape():
    ir = make_ir({"x": [2, 3, 4, 5, 6]}, [("TopK", ["x", "k"], ["v", "i"], {"axis": 1})], ["v", "i"],
                 {"k": np.array([1])})
    del ir.shapes["i"]
    assert_refused(ir, dims()._p_squeeze_nd_axis_op, [ir.node[0]])


# ---- BatchNormalization ---------------------------------------------------------------

def bn_consts(c):
    rng = np.random.default_rng(3)
    return {"s": rng.random(c).astype(F32) + 0.5, "b": const([c]), "m": const([c], 4),
            "v": rng.random(c).astype(F32) + 0.5}


@pytest.mark.parametrize("shape,new_shape", [
    ([2, 3, 4, 5, 6, 7], [2, 3, 1, 840]),
    ([1, 16, 2, 3, 4, 5, 6], [1, 16, 1, 720]),
    ([1, 8, 1, 1, 1, 1], [1, 8, 1, 1]),
])
def test_channelwise(shape, new_shape):
    ir = make_ir({"x": shape}, [("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])], ["y"],
                 bn_consts(shape[1]))
    node = ir.node[0]
    lowered(ir, node, dims()._p_squeeze_nd_channelwise_op)
    assert ir.get_shape(node.input[0]) == new_shape and node.input[1:] == ["s", "b", "m", "v"]


def test_channelwise_constant_data():
    consts = dict(bn_consts(3), x=const([2, 3, 4, 5, 6, 7]))
    ir = make_ir({"z": [1]}, [("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"]),
                              ("Add", ["x", "z"], ["w"])], ["y", "w"], consts)
    node, other = ir.node
    added = lowered(ir, node, dims()._p_squeeze_nd_channelwise_op)
    assert len(added) == 1 and list(ir.get_const(node.input[0]).shape) == [2, 3, 1, 840]
    # The Add still reads the constant as it was.
    assert node.input[0] != "x" and other.input[0] == "x" and ir.get_shape("x") == [2, 3, 4, 5, 6, 7]


def test_channelwise_refuses_five_dims():
    ir = make_ir({"x": [2, 3, 4, 5, 6]}, [("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])], ["y"],
                 bn_consts(3))
    assert_refused(ir, dims()._p_squeeze_nd_channelwise_op, [ir.node[0]])


# ---- an operand whose shape the graph does not know -----------------------------------

UNSHAPED = [
    ("_p_squeeze_nd_elementwise_op", ("Add", ["t", "b"], ["y"]), {"b": const([2, 3, 4, 5, 6])}, [2, 3, 4, 5, 6]),
    ("_p_squeeze_nd_matmul", ("MatMul", ["t", "w"], ["y"]), {"w": const([6, 7])}, [2, 3, 4, 5, 7]),
    ("_p_squeeze_nd_expand", ("Expand", ["t", "s"], ["y"]), {"s": np.array([2, 3, 4, 5, 6])}, [2, 3, 4, 5, 6]),
    ("_p_squeeze_nd_axis_op", ("exSoftmax13", ["t"], ["y"], {"axis": 1}), {}, [2, 3, 4, 5, 6]),
    ("_p_squeeze_nd_channelwise_op", ("BatchNormalization", ["t", "s", "b", "m", "v"], ["y"]), bn_consts(3),
     [2, 3, 4, 5, 6, 7]),
    ("_p_merge_dims_and_convert_ND_to_4D", ("Concat", ["t", "b"], ["y"], {"axis": 1}), {"b": const([2, 3, 4, 5, 6])},
     [2, 6, 4, 5, 6]),
    ("_p_squeeze_1_in_nd", ("Transpose", ["t"], ["y"], {"perm": [0, 2, 1, 3, 4]}), {}, [1, 3, 2, 4, 5]),
    ("_p_squeeze_nd_transpose", ("Transpose", ["t"], ["y"], {"perm": [0, 1, 3, 2, 4]}), {}, [2, 3, 5, 4, 6]),
    ("_p_squeeze_to_4d_transpose", ("Transpose", ["t"], ["y"], {"perm": [0, 1, 3, 2, 4]}), {}, [2, 3, 5, 4, 6]),
]


@pytest.mark.parametrize("rule,node,consts,out", UNSHAPED, ids=[c[0] for c in UNSHAPED])
def test_unshaped_operand_is_refused(rule, node, consts, out):
    # t is reshaped to a target computed at run time: its shape is unknown.
    ir = make_ir({"z": [int(np.prod(out))], "shape": ([len(out)], np.int64)},
                 [("Reshape", ["z", "shape"], ["t"]), node], [("y", out)], consts)
    assert ir.get_shape("t") is None
    assert_refused(ir, getattr(dims(), rule), [ir.node[1]])
