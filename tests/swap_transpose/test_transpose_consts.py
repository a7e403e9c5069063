"""Transpose sub-rules that renumber axes and transpose constants, and the one for Trazzek."""
import copy

import numpy as np
import pytest
from onnx import helper

import vexa.api.rules.swap as swap
from conftest import assert_refused, make_ir
from swap_support import node, ops, rand, swap_and_compare

I64 = np.int64
F32 = np.float32


# ---- Trazzek ---------------------------------------------------------------------------------

def trazzek_first(x, perm, other, mid_is_a=True, extra=None):
    """x -> Transpose(perm) -> Trazzek with the constant `other` on its other side."""
    ins = ["m", "w"] if mid_is_a else ["w", "m"]
    consts = {"w": other}
    attrs = {}
    if extra is not None:
        ins.append("c")
        consts["c"] = extra
        attrs["c_type"] = "add"
    return make_ir({"x": x}, [("Transpose", ["x"], ["m"], {"perm": perm}, "tp"),
                              ("Trazzek", ins, ["y"], attrs, "mm")], ["y"], consts=consts)


def trazzek_second(a, b, perm, const_a, extra=None):
    """Trazzek(a, b) -> Transpose(perm), the Transpose marked to move up; one operand constant."""
    inputs = {"b": b} if const_a else {"a": a}
    consts = {"a": rand(*a)} if const_a else {"b": rand(*b)}
    ins, attrs = ["a", "b"], {}
    if extra is not None:
        ins.append("c")
        consts["c"] = extra
        attrs["c_type"] = "add"
    ir = make_ir(inputs, [("Trazzek", ins, ["m"], attrs, "mm"), ("Transpose", ["m"], ["y"], {"perm": perm}, "tp")],
                 ["y"], consts=consts)
    ir.set_swap_up("tp")
    return ir


TRAZZEK_ROWS = {
    # the worked example: X [6, 8, 1, 4] -> [4, 8, 1, 6] into A; B [1, 8, 1, 5]
    "row 1": (lambda c: trazzek_first([6, 8, 1, 4], [3, 1, 2, 0], rand(1, 8, 1, 5), True, c), [4, 6, 1, 5],
              [1, 0, 2, 3], "swap_transpose_trazzek"),
    "row 2": (lambda c: trazzek_first([5, 8, 1, 4], [3, 1, 2, 0], rand(1, 8, 1, 6), False, c), [4, 6, 1, 5],
              [3, 1, 2, 0], "swap_transpose_trazzek"),
    "row 3": (lambda c: trazzek_second([3, 8, 1, 6], [1, 8, 1, 5], [1, 0, 2, 3], False, c), [3, 6, 1, 5],
              [3, 1, 2, 0], "swap_trazzek_transpose"),
    "row 4": (lambda c: trazzek_second([1, 8, 1, 6], [3, 8, 1, 1], [3, 1, 2, 0], True, c), [3, 6, 1, 1],
              [3, 1, 2, 0], "swap_trazzek_transpose"),
}


@pytest.mark.parametrize("with_c", [False, True])
@pytest.mark.parametrize("row", list(TRAZZEK_ROWS))
def test_trazzek_cases(row, with_c):
    build, product, new_perm, key = TRAZZEK_ROWS[row]
    extra = rand(1, product[1], 1, product[3], seed=7) if with_c else None
    ir = build(extra)
    swap_and_compare(ir, [key])
    assert set(ops(ir)) == {"Trazzek", "Transpose"}
    assert ir.get_attr(node(ir, "Transpose"), "perm") == new_perm


def test_trazzek_sub_rule_answers_the_new_perm():
    ir = trazzek_first([6, 8, 1, 4], [3, 1, 2, 0], rand(1, 8, 1, 5))
    t, mm = copy.deepcopy(ir.node[0]), copy.deepcopy(ir.node[1])
    assert swap._swap_transpose_trazzek(ir, mm, t, 0, [3, 1, 2, 0], "m") == (True, [1, 0, 2, 3])
    assert ir.get_attr(t, "perm") == [1, 0, 2, 3]


def _non_const_extra():
    ir = make_ir({"x": [6, 8, 1, 4], "c": [4, 6, 1, 5]},
                 [("Transpose", ["x"], ["m"], {"perm": [3, 1, 2, 0]}, "tp"),
                  ("Trazzek", ["m", "w", "c"], ["y"], {"c_type": "add"}, "mm")], ["y"],
                 consts={"w": rand(1, 8, 1, 5)})
    return ir


TRAZZEK_REFUSED = {
    # both batches 1, and the Transpose's input has batch 6
    "batch guard": lambda: trazzek_first([6, 8, 1, 1], [3, 1, 2, 0], rand(1, 8, 1, 5)),
    "neither operand adjustable": lambda: trazzek_first([6, 8, 1, 2], [3, 1, 2, 0], rand(2, 8, 1, 5)),
    "height and width": lambda: trazzek_first([4, 1, 8, 6], [0, 2, 1, 3], rand(1, 8, 1, 5)),
    "three axes move": lambda: trazzek_first([8, 6, 1, 4], [3, 0, 2, 1], rand(1, 8, 1, 5)),
    "a third input that is not constant": _non_const_extra,
    # row 3 names A, a constant
    "row 3 on a constant": lambda: trazzek_second([3, 8, 1, 6], [1, 8, 1, 5], [1, 0, 2, 3], True),
}


@pytest.mark.parametrize("case", list(TRAZZEK_REFUSED))
def test_trazzek_refused(case):
    ir = TRAZZEK_REFUSED[case]()
    assert_refused(ir, swap._p_swap_transpose, list(ir.node))


def test_trazzek_of_another_rank_is_refused():
    ir = make_ir({"x": [6, 8, 4]}, [("Transpose", ["x"], ["m"], {"perm": [2, 1, 0]}, "tp"),
                                    ("Trazzek", ["m", "w"], ["y"], {}, "mm")], ["y"],
                 consts={"w": rand(1, 8, 5)})
    ir.shapes["y"] = [4, 6, 5]
    assert_refused(ir, swap._p_swap_transpose, list(ir.node))


def _product_then(x, perm):
    """Trazzek(x, B [1, 1, 1, 1]) -> Transpose(perm), the Transpose marked to move up."""
    ir = make_ir({"x": x}, [("Trazzek", ["x", "w"], ["m"], {}, "mm"),
                            ("Transpose", ["m"], ["y"], {"perm": perm}, "tp")], ["y"],
                 consts={"w": rand(1, x[1], 1, 1)})
    ir.set_swap_up("tp")
    return ir


def test_trazzek_then_a_transpose_that_only_its_inverse_makes_an_exchange():
    # [3, 0, 1, 2] takes the product [1, 8, 1, 1] to [1, 1, 8, 1]; its inverse acts like [1, 0, 2, 3] there,
    # the Transpose itself like neither exchange: it stays (it used to move and give [8, 1, 1, 1])
    ir = _product_then([1, 1, 1, 8], [3, 0, 1, 2])
    assert_refused(ir, swap._p_swap_transpose, list(ir.node))
    # [1, 0, 3, 2] acts like [1, 0, 2, 3] on the product [3, 8, 1, 1] and moves
    ir = _product_then([3, 1, 1, 8], [1, 0, 3, 2])
    swap_and_compare(ir, ["swap_trazzek_transpose"])
    assert ops(ir) == ["Transpose", "Trazzek"]


# ---- axes ---------------------------------------------------------------------------------------

def test_slice_axes_follow_entry_by_entry():
    consts = {"st": np.array([1, 0], I64), "en": np.array([3, 2], I64), "ax": np.array([1, 3], I64)}
    ir = make_ir({"x": [2, 5, 6, 4]}, [("Transpose", ["x"], ["m"], {"perm": [0, 3, 1, 2]}, "tp"),
                                       ("Slice", ["m", "st", "en", "ax"], ["y"], {}, "sl")], ["y"], consts=consts)
    swap_and_compare(ir, ["swap_transpose_slice"])
    assert ops(ir) == ["Slice", "Transpose"]
    assert list(ir.get_const("ax")) == [3, 2]   # op_perm [0, 2, 3, 1]: not sorted
    assert list(ir.get_const("st")) == [1, 0] and list(ir.get_const("en")) == [3, 2]


def test_slice_negative_axes_and_unchanged_axes():
    consts = {"st": np.array([1], I64), "en": np.array([3], I64), "ax": np.array([-1], I64)}
    ir = make_ir({"x": [2, 5, 6, 4]}, [("Transpose", ["x"], ["m"], {"perm": [0, 1, 3, 2]}, "tp"),
                                       ("Slice", ["m", "st", "en", "ax"], ["y"], {}, "sl")], ["y"], consts=consts)
    swap_and_compare(ir, ["swap_transpose_slice"])
    assert list(ir.get_const("ax")) == [2]
    op = helper.make_node("Slice", ["m", "st", "en", "ax2"], ["y"])
    ir.set_const("ax2", np.array([0, 1], I64))
    assert swap._swap_transpose_slice(ir, op, [0, 1, 3, 2]) is True and op.input[3] == "ax2"
    assert list(ir.get_const("ax2")) == [0, 1]
    assert swap._swap_transpose_slice(ir, helper.make_node("Slice", ["m", "st", "en"], ["y"]), [0, 1, 3, 2]) is False


def reduce_graph(op_type, opset, keepdims=1, axes=(1,), as_input=True):
    consts, ins, attrs = {}, ["m"], {}
    if keepdims is not None:
        attrs["keepdims"] = keepdims
    if as_input:
        consts["ax"] = np.array(axes, I64)
        ins.append("ax")
    else:
        attrs["axes"] = list(axes)
    return make_ir({"x": [2, 3, 4, 5]}, [("Transpose", ["x"], ["m"], {"perm": [0, 2, 3, 1]}, "tp"),
                                         (op_type, ins, ["y"], attrs, "red")], ["y"], consts=consts, opset=opset)


@pytest.mark.parametrize("keepdims", [1, None])
def test_reduction_axes_follow(keepdims):
    ir = reduce_graph("ReduceSum", 13, keepdims, axes=(1, -1))
    swap_and_compare(ir, ["swap_transpose_reducesum"])
    assert ops(ir) == ["ReduceSum", "Transpose"]
    assert list(ir.get_const("ax")) == [2, 1]


def test_reduce_mean_axes_input_is_renumbered():
    # ReduceMean takes its axes as an input from opset 18 (beyond what the checker here knows)
    ir = reduce_graph("ReduceMean", 18, 1, axes=(1, -1))
    op = ir.node[1]
    assert swap._swap_transpose_reduce(ir, op, [0, 3, 1, 2]) is True
    assert list(ir.get_const("ax")) == [2, 1]
    # handed a copy, the sub-rule leaves the constant to the node in the graph
    other = reduce_graph("ReduceMean", 18, 1, axes=(1, -1))
    op = copy.deepcopy(other.node[1])
    assert swap._swap_transpose_reduce(other, op, [0, 3, 1, 2]) is True
    assert list(other.get_const("ax")) == [1, -1] and list(other.get_const(op.input[1])) == [2, 1]


@pytest.mark.parametrize("build", [
    lambda: reduce_graph("ReduceSum", 13, keepdims=0),
    lambda: reduce_graph("ReduceSum", 12, as_input=False),
    lambda: reduce_graph("ReduceMean", 13, as_input=False),
])
def test_reduction_refused(build):
    ir = build()
    assert_refused(ir, swap._p_swap_transpose, list(ir.node))


def test_expand_never_crosses():
    ir = make_ir({"x": [1, 3, 1, 5]}, [("Expand", ["x", "sh"], ["m"], {}, "ex"),
                                       ("Transpose", ["m"], ["y"], {"perm": [0, 2, 3, 1]}, "tp")], ["y"],
                 consts={"sh": np.array([1, 3, 4, 5], I64)})
    ir.set_swap_up("tp")
    assert_refused(ir, swap._p_swap_transpose, list(ir.node))
    assert swap._swap_transpose_expand(ir, ir.node[0], [0, 1, 2, 3]) is False


# ---- constants ------------------------------------------------------------------------------------

def elementwise_first(op_type, const, const_first=False):
    ins = ["c", "m"] if const_first else ["m", "c"]
    return make_ir({"x": [1, 8, 4, 5]}, [("Transpose", ["x"], ["m"], {"perm": [0, 2, 3, 1]}, "tp"),
                                         (op_type, ins, ["y"], {}, "op")], ["y"], consts={"c": const})


def elementwise_second(op_type, const):
    ir = make_ir({"x": [1, 8, 4, 5]}, [(op_type, ["x", "c"], ["m"], {}, "op"),
                                       ("Transpose", ["m"], ["y"], {"perm": [0, 2, 3, 1]}, "tp")], ["y"],
                 consts={"c": const})
    ir.set_swap_up("tp")
    return ir


@pytest.mark.parametrize("build,key,stored", [
    (lambda: elementwise_first("Add", rand(8)), "swap_transpose_add", (1, 8, 1, 1)),
    (lambda: elementwise_first("Sub", rand(5, 8), True), "swap_transpose_sub", (1, 8, 1, 5)),
    (lambda: elementwise_first("Div", np.abs(rand(1, 4, 1, 8)) + 1), "swap_transpose_div", (1, 8, 4, 1)),
    (lambda: elementwise_first("Mul", np.float32(3)), "swap_transpose_mul", ()),
    (lambda: elementwise_second("PRelu", rand(8, 1, 1)), "swap_prelu_transpose", (1, 1, 1, 8)),
    (lambda: elementwise_second("Mul", rand(8, 4, 1)), "swap_mul_transpose", (1, 4, 1, 8)),
])
def test_elementwise_constant_follows(build, key, stored):
    ir = build()
    swap_and_compare(ir, [key])
    assert ir.get_const("c").shape == stored


def test_shared_elementwise_constant_stays_for_its_other_reader():
    c = rand(8)
    ir = make_ir({"x": [1, 8, 4, 5], "z": [2, 3, 8]},
                 [("Transpose", ["x"], ["m"], {"perm": [0, 2, 3, 1]}, "tp"), ("Add", ["m", "c"], ["y"], {}, "a1"),
                  ("Add", ["z", "c"], ["y2"], {}, "a2")], ["y", "y2"], consts={"c": c})
    swap_and_compare(ir, ["swap_transpose_add"])
    moved = next(n for n in ir.node if n.name == "a1")
    assert moved.input[1] != "c" and ir.get_const(moved.input[1]).shape == (1, 8, 1, 1)
    np.testing.assert_array_equal(ir.get_const("c"), c)


def test_elementwise_constant_of_higher_rank_is_refused():
    ir = make_ir({"x": [4, 5]}, [], [], consts={"c": rand(2, 5, 4)})
    op = helper.make_node("Add", ["x", "c"], ["y"])
    assert swap._swap_transpose_elemwise(ir, op, [1, 0]) is False
    assert ir.get_const("c").shape == (2, 5, 4)
    assert swap._swap_transpose_elemwise(ir, helper.make_node("Mul", ["x", "x"], ["y"]), [1, 0]) is False


def test_concat_constants_and_axis():
    ir = make_ir({"x": [1, 3, 4, 5]}, [("Concat", ["c0", "x", "c1"], ["m"], {"axis": 1}, "cat"),
                                       ("Transpose", ["m"], ["y"], {"perm": [0, 2, 3, 1]}, "tp")], ["y"],
                 consts={"c0": rand(1, 2, 4, 5), "c1": rand(1, 1, 4, 5, seed=2)})
    ir.set_swap_up("tp")
    swap_and_compare(ir, ["swap_concat_transpose"])
    cat = node(ir, "Concat")
    assert ir.get_attr(cat, "axis") == 3 and ir.get_const("c0").shape == (1, 4, 5, 2)
    ir = make_ir({"x": [1, 4, 5, 3]}, [("Transpose", ["x"], ["m"], {"perm": [0, 3, 1, 2]}, "tp"),
                                       ("Concat", ["m", "c", "c"], ["y"], {"axis": -3}, "cat")], ["y"],
                 consts={"c": rand(1, 2, 4, 5)})
    swap_and_compare(ir, ["swap_transpose_concat"])
    cat = node(ir, "Concat")
    assert ir.get_attr(cat, "axis") == 3 and list(cat.input[1:]) == ["c", "c"]
    assert ir.get_const("c").shape == (1, 4, 5, 2)   # transposed once


def test_concat_refuses_before_writing():
    ir = make_ir({"x": [1, 3, 4, 5]}, [], [], consts={"c": rand(1, 2, 4, 5)})
    for op in (helper.make_node("Concat", ["c", "x"], ["y"]),              # no axis
               helper.make_node("Concat", ["c", "x"], ["y"], axis=4),      # out of range
               helper.make_node("Concat", ["c", "x", "q"], ["y"], axis=1)):  # q is no constant
        assert swap._swap_transpose_concat(ir, op, [0, 2, 3, 1], 1) is False
        assert ir.get_const("c").shape == (1, 2, 4, 5)


def doravel(axes, perm, with_consts=True, first=True):
    scale, bias = rand(1, 3, 4, 5, seed=3), rand(1, 3, 1, 1, seed=4)
    attrs = {"axes": axes, "mode": "layer", "eps": 1e-5}
    norm = ("Doravel", ["m", "s", "b"] if with_consts else ["m"], ["y"], attrs, "norm")
    if first:
        nodes = [("Transpose", ["x"], ["m"], {"perm": perm}, "tp"), norm]
        x = [1, 3, 5, 4] if perm == [0, 1, 3, 2] else [1, 3, 4, 5]
        consts = {"s": scale, "b": bias}
    else:
        nodes = [("Doravel", ["x", "s", "b"] if with_consts else ["x"], ["m"], attrs, "norm"),
                 ("Transpose", ["m"], ["y"], {"perm": perm}, "tp")]
        x = [1, 3, 4, 5]
        consts = {"s": scale, "b": bias}
    ir = make_ir({"x": x}, nodes, ["y"], consts=consts if with_consts else None)
    if not first:
        ir.set_swap_up("tp")
    return ir


@pytest.mark.parametrize("axes,first", [([1], True), ([1, 2, 3], True), ([1], False), ([-3, -2, -1], False)])
def test_doravel_constants_follow(axes, first):
    ir = doravel(axes, [0, 1, 3, 2], first=first)
    swap_and_compare(ir, ["swap_transpose_norm", "swap_norm_transpose"])
    assert ir.get_attr(node(ir, "Doravel"), "axes") == axes
    assert ir.get_const("s").shape == (1, 3, 5, 4)


@pytest.mark.parametrize("axes,op_perm,want", [
    ([1], [0, 2, 3, 1], False), ([1], [0, 2, 1], False), ([1], [0, 1, 3, 2], True), ([1, 2, 3], [0, 1, 3, 2], True),
    ([2], [0, 1, 3, 2], False), ([1, 2], [0, 1, 3, 2], False),
])
def test_doravel_axes(axes, op_perm, want):
    ir = make_ir({"x": [1, 3, 4, 5]}, [], [])
    op = helper.make_node("Doravel", ["x"], ["y"], axes=axes)
    assert swap._swap_transpose_doravel(ir, op, op_perm) is want


def test_doravel_refuses_a_variable_bias_and_a_wide_scale():
    ir = make_ir({"x": [1, 3, 4, 5], "b": [1, 3, 1, 1]}, [], [], consts={"s": rand(1, 1, 3, 4, 5)})
    assert swap._swap_transpose_doravel(ir, helper.make_node("Doravel", ["x", "s2", "b"], ["y"], axes=[1]),
                                        [0, 1, 3, 2]) is False
    ir.set_const("s2", rand(1, 3, 1, 1))
    assert swap._swap_transpose_doravel(ir, helper.make_node("Doravel", ["x", "s2", "b"], ["y"], axes=[1]),
                                        [0, 1, 3, 2]) is False
    assert swap._swap_transpose_doravel(ir, helper.make_node("Doravel", ["x", "s"], ["y"], axes=[1]),
                                        [0, 1, 3, 2]) is False
    assert ir.get_const("s").shape == (1, 1, 3, 4, 5)
