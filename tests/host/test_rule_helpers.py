"""The shared rule helpers: the behaviours the rule modules rely on."""
import numpy as np
import pytest

from conftest import make_ir
from vexa.api import ir_utils
from vexa.api.rules import utils as rule_utils
from vexa.api.vexa_utils import (calc_shape_map, const_shape_fillup, elemwise_const_map,
                                 gen_gather_for_rs_tp_rs, get_elemwise_const, get_equivalent_perm_for_reshape,
                                 get_equivalent_perm_for_tp, get_op_type_around_node, reshape_unchanged_on_axis,
                                 squeeze_same)


@pytest.mark.parametrize("args,expected", [
    (([12, 5], [2, 3, 2, 5]), [([0], [0, 1, 2]), ([1], [3])]),
    (([1, 6, 5], [6, 5]), [([0, 1], [0]), ([2], [1])]),
    (([1, 64, 8, 8], [64, 64], True), [([1], [0]), ([2, 3], [1])]),
    (([6, 5], [5, 7]), []),
])
def test_calc_shape_map(args, expected):
    assert calc_shape_map(*args) == expected


@pytest.mark.parametrize("out_shape,in_shape,expected", [
    ([6, 4, 5], [2, 3, 4, 5], [[0, 1], [2], [3]]),
    ([3, 2, 20], [2, 3, 4, 5], None),
    ([6, 20], [1, 2, 3, 4, 5, 1], [[0, 1, 2], [3, 4, 5]]),
    ([1, 6], [2, 3], [[], [0, 1]]),
    ([7], [2, 3], None),
])
def test_calc_map_fuse(out_shape, in_shape, expected):
    assert rule_utils.calc_map_fuse(out_shape, in_shape) == expected


@pytest.mark.parametrize("a,b,expected", [
    ([1, 256, 120, 120], [32, 8, 1, 14400], True),
    ([1, 256, 120, 120], [32, 115200, 1, 1], False),
    ([1, 320, 64, 64], [32, 10, 64, 64], True),
    ([1, 96, 1, 4], [12, 8, 1, 4], True),
    ([1, 16, 1, 8], [1, 16, 8], True),
    ([2, 3, 4], [3, 2, 4], False),
    (None, [1, 2], False),
])
def test_reshape_is_bypass(a, b, expected):
    assert rule_utils.reshape_is_bypass(None, a, b) is expected
    assert ir_utils.reshape_is_bypass is rule_utils.reshape_is_bypass


def test_perm_helpers():
    assert squeeze_same([1, 4, 1, 6], [4, 6, 1]) and not squeeze_same([4, 6], [6, 4])
    assert get_equivalent_perm_for_reshape([2, 1, 3, 4], [2, 3, 1, 4]) == [0, 2, 1, 3]
    assert get_equivalent_perm_for_reshape([1, 5, 1, 7], [1, 1, 5, 7]) == [0, 2, 1, 3]
    assert get_equivalent_perm_for_reshape([2, 3], [3, 2]) is None
    assert get_equivalent_perm_for_reshape([2, 3, 4], [6, 4]) is None      # a Reshape that merges
    as_set = lambda ps: sorted(map(tuple, ps))
    assert as_set(get_equivalent_perm_for_tp([0, 2, 1, 3], in_shape=[4, 1, 1, 6])) == [(0, 1, 2, 3), (0, 2, 1, 3)]
    assert as_set(get_equivalent_perm_for_tp([3, 1, 2, 0], in_shape=[3, 6, 1, 1])) == [(2, 1, 3, 0), (3, 1, 2, 0)]
    assert as_set(get_equivalent_perm_for_tp([3, 1, 2, 0], out_shape=[1, 6, 1, 3])) == [(2, 1, 3, 0), (3, 1, 2, 0)]
    assert get_equivalent_perm_for_tp([1, 0], in_shape=[2, 3]) == [[1, 0]]
    # every answer transposes the data as the original permutation does
    x = np.arange(24).reshape(4, 1, 1, 6)
    for q in get_equivalent_perm_for_tp([0, 2, 1, 3], in_shape=list(x.shape)):
        np.testing.assert_array_equal(x.transpose(q), x.transpose(0, 2, 1, 3))


def test_const_helpers():
    assert const_shape_fillup(np.float32(2), 3).shape == (1, 1, 1)
    assert const_shape_fillup(np.ones((4, 5)), 4).shape == (1, 1, 4, 5)
    with pytest.raises(ValueError):
        const_shape_fillup(np.ones((1, 2, 3)), 2)
    cases = [
        (np.arange(128.).reshape(1, 128, 1, 1), [1, 8, 4, 4], [1, 128, 1, 1], (1, 8, 4, 4)),
        (np.arange(64.).reshape(64, 1), [64, 4, 8], [64, 32], (64, 1, 1)),
        (np.arange(2.).reshape(2, 1), [6], [2, 3], (6,)),
    ]
    for const, i_shape, m_shape, expected in cases:
        got = elemwise_const_map(const, calc_shape_map(i_shape, m_shape), i_shape, m_shape)
        assert got.shape == expected
        # the same elements in the same order, once broadcast
        full_m = np.broadcast_to(const, m_shape).reshape(-1)
        np.testing.assert_array_equal(np.broadcast_to(got, i_shape).reshape(-1), full_m)
    assert elemwise_const_map(np.float32(3), [([0], [0])], [4], [4]) is None


def test_reshape_unchanged_on_axis():
    assert reshape_unchanged_on_axis([2, 3, 4, 5], [6, 4, 5], 2) == (True, 1)
    assert reshape_unchanged_on_axis([2, 3, 4, 5], [6, 4, 5], -1) == (True, 2)
    assert reshape_unchanged_on_axis([2, 3, 4, 5], [6, 4, 5], 1) == (False, None)
    assert reshape_unchanged_on_axis([6, 4, 5], [2, 3, 4, 5], 0) == (False, None)   # split
    assert reshape_unchanged_on_axis([6, 4, 5], [2, 3, 4, 5], 1) == (True, 2)


def test_graph_queries():
    ir = make_ir({"x": [1, 4]}, [("Relu", ["x"], ["a"]), ("Add", ["a", "c"], ["b"]), ("Sigmoid", ["b"], ["d"]),
                                 ("Neg", ["b"], ["e"]), ("Mul", ["a", "a"], ["f"])], ["d", "e", "f"],
                 consts={"c": np.ones(4, np.float32)})
    relu, add, sig, neg, mul = ir.node
    assert get_elemwise_const(ir, add) == ("c", 1, "a", 0)
    assert get_elemwise_const(ir, mul) == (None, None, None, None)
    assert get_elemwise_const(ir, relu) == (None, None, None, None)
    assert get_op_type_around_node(ir, add) == {"Relu": 1, "Sigmoid": 1, "Neg": 1}
    assert get_op_type_around_node(ir, mul) == {"Relu": 1}
    # the walk needs one reader at each step
    assert ir_utils.get_connected_node(ir, relu, ["Add"]) == (None, None)
    assert ir_utils.get_connected_node(ir, add, ["Sigmoid"]) == (None, None)


def test_get_connected_node_walk():
    ir = make_ir({"x": [1, 4]}, [("Relu", ["x"], ["a"]), ("Neg", ["a"], ["b"]), ("Sigmoid", ["b"], ["d"])], ["d"])
    relu, neg, sig = ir.node
    assert ir_utils.get_connected_node(ir, relu, ["Neg"]) == (neg, neg.name)
    assert ir_utils.get_connected_node(ir, relu, ["Sigmoid"]) == (None, None)
    assert ir_utils.get_connected_node(ir, relu, ["Sigmoid"], skip_ops=["Neg"]) == (sig, sig.name)
    assert ir_utils.get_connected_node(ir, relu, ["Sigmoid"], skip_ops=["Neg"], exclude_ops=["Neg"]) == (None, None)
    assert ir_utils.get_connected_node(ir, neg, ["Relu"]) == (None, None)
    assert ir_utils.get_connected_node(ir, sig, ["Relu"]) == (None, None)   # a graph output ends the walk
    # a node of another domain (a call of a model-local function named after its module's class) is
    # neither the operator its type names nor one to pass through
    neg.domain = "m"
    assert ir_utils.get_connected_node(ir, relu, ["Neg"]) == (None, None)
    assert ir_utils.get_connected_node(ir, relu, ["Sigmoid"], skip_ops=["Neg"]) == (None, None)
    assert get_op_type_around_node(ir, relu) == {"m.Neg": 1}


def test_get_reduce_axes():
    ir = make_ir({"x": [2, 3, 4]}, [("ReduceSum", ["x", "ax"], ["a"], {"keepdims": 1}),
                                    ("ReduceSum", ["x"], ["b"], {"noop_with_empty_axes": 1}),
                                    ("ReduceSum", ["x", "none"], ["c"]),
                                    ("ReduceMean", ["x"], ["d"], {"axes": [-1, 0]})], ["a", "b", "c", "d"],
                 consts={"ax": np.array([-1], np.int64), "none": np.array([], np.int64)})
    a, b, c, d = ir.node
    assert ir_utils.get_reduce_axes(ir, a) == [-1]
    assert ir_utils.get_reduce_axes(ir, b) == []
    assert ir_utils.get_reduce_axes(ir, c) == [0, 1, 2]
    assert ir_utils.get_reduce_axes(ir, d) == [-1, 0]


def test_gen_gather_for_rs_tp_rs_and_swap_lists():
    _, order, _ = gen_gather_for_rs_tp_rs([64], [4, 16], [1, 0], None)
    assert order[:8] == [0, 16, 32, 48, 1, 17, 33, 49] and sorted(order) == list(range(64))
    assert gen_gather_for_rs_tp_rs([60], [4, 16], [1, 0], None) == (None, None, None)
    assert gen_gather_for_rs_tp_rs([64], [4, 16], [1, 1], None) == (None, None, None)
    ir = make_ir({"x": [1, 4]}, [("Relu", ["x"], ["a"], {}, "r")], ["a"])
    ir.set_swap_up(ir.node[0])
    ir.ban_swap_up(["p", "q"])
    ir.ban_swap_up("s")
    assert "r" in ir.node_swap_up and {"p", "q", "s"} <= set(ir.node_ban_swap_up)


def test_get_elemwise_const_positions():
    ir = make_ir({"x": [4]}, [("Add", ["c", "x"], ["a"]), ("Add", ["c", "d"], ["b"]), ("Sum", ["x", "c", "x"], ["s"]),
                              ("Neg", ["c"], ["n"])], ["a", "b", "s", "n"],
                 consts={"c": np.ones(4, np.float32), "d": np.ones(4, np.float32)})
    at0, both, three, one = ir.node
    assert get_elemwise_const(ir, at0) == ("c", 0, "x", 1)
    assert get_elemwise_const(ir, both) == ("c", 0, "d", 1)
    assert get_elemwise_const(ir, three) == (None, None, None, None)
    assert get_elemwise_const(ir, one) == (None, None, None, None)


def test_op_types_around_a_lone_node():
    ir = make_ir({"x": [4]}, [("Relu", ["x"], ["y"])], ["y"])
    assert get_op_type_around_node(ir, ir.node[0]) == {}
