"""N-D Transposes lowered: size-1 dimensions removed, contiguous axes merged, and the
unregistered five-dimensional rule."""
import numpy as np
import pytest

from conftest import apply_and_compare, assert_refused, make_ir


def dims():
    from vexa.api.rules import dims as module
    return module


def transpose_ir(shape, perm, const=False, reader=False):
    """x -> Transpose(perm) -> y; `const` makes x a constant, `reader` adds a second reader of x."""
    attrs = {} if perm is None else {"perm": perm}
    nodes = [("Transpose", ["x"], ["y"], attrs)]
    outputs = ["y"]
    inputs = {"z": [1]} if const else {"x": shape}
    if reader:
        nodes.append(("Add", ["x", "z"], ["w"]))
        outputs.append("w")
    consts = {"x": np.random.default_rng(0).standard_normal(shape).astype(np.float32)} if const else None
    return make_ir(inputs, nodes, outputs, consts)


def lowered(ir, rule):
    node = ir.node[0]
    removed, added = apply_and_compare(ir, rule, [node])
    assert removed == [] and [n.op_type for n in added] == ["Reshape"] * len(added)
    assert node.output[0] != "y" and "y" in ir.outputs
    return node, added


REFUSE_ANY = [
    ("four_dims", [2, 3, 4, 5], [0, 2, 1, 3]),
    ("no_perm", [1, 2, 3, 4, 5], None),
    ("perm_not_a_permutation", [1, 2, 3, 4, 5], [0, 1, 2, 3, 3]),
    ("perm_of_other_rank", [1, 2, 3, 4, 5], [0, 2, 1, 3]),
]


def test_perm_against_the_recorded_output_shape():
    # An output shape the permutation does not give: every Transpose rule refuses.
    ir = make_ir({"x": [1, 2, 3, 4, 5]}, [("Transpose", ["x"], ["y"], {"perm": [0, 2, 1, 3, 4]})],
                 [("y", [1, 2, 3, 4, 5])])
    for rule in (dims()._p_squeeze_1_in_nd, dims()._p_squeeze_nd_transpose, dims()._p_squeeze_to_4d_transpose):
        assert_refused(ir, rule, [ir.node[0]])


@pytest.mark.parametrize("rule", ["_p_squeeze_1_in_nd", "_p_squeeze_nd_transpose", "_p_squeeze_to_4d_transpose"])
@pytest.mark.parametrize("shape,perm", [c[1:] for c in REFUSE_ANY], ids=[c[0] for c in REFUSE_ANY])
def test_malformed_or_small_transposes_refused(rule, shape, perm):
    ir = make_ir({"x": shape}, [("Transpose", ["x"], ["y"], {} if perm is None else {"perm": perm})],
                 [("y", None if perm is None or len(perm) != len(shape) or len(set(perm)) != len(perm)
                   else [shape[p] for p in perm])])
    assert_refused(ir, getattr(dims(), rule), [ir.node[0]])


# ---- size-1 dimensions ----------------------------------------------------------------

@pytest.mark.parametrize("shape,perm,new_shape,new_perm", [
    ([1, 2, 3, 4, 5], [0, 2, 1, 3, 4], [2, 3, 4, 5], [1, 0, 2, 3]),
    ([1, 1, 2, 3, 4], [1, 0, 2, 3, 4], [1, 2, 3, 4], [0, 1, 2, 3]),
    ([2, 3, 4, 5, 1, 1], [1, 0, 2, 3, 4, 5], [2, 3, 4, 5], [1, 0, 2, 3]),
    ([1, 2, 3, 4, 1, 5], [1, 0, 3, 2, 5, 4], [2, 3, 4, 5], [0, 2, 1, 3]),
    ([2, 3, 1, 4, 5, 6, 7], [0, 1, 2, 3, 4, 6, 5], [2, 3, 4, 5, 6, 7], [0, 1, 2, 3, 5, 4]),
])
def test_squeeze_1_in_nd(shape, perm, new_shape, new_perm):
    ir = transpose_ir(shape, perm)
    node, added = lowered(ir, dims()._p_squeeze_1_in_nd)
    assert ir.get_shape(node.input[0]) == new_shape and ir.get_attr(node, "perm") == new_perm
    assert len(added) == 2


def test_squeeze_1_in_nd_refuses_without_size_1():
    ir = transpose_ir([2, 3, 4, 5, 6], [0, 2, 1, 3, 4])
    assert_refused(ir, dims()._p_squeeze_1_in_nd, [ir.node[0]])


@pytest.mark.parametrize("reader", [False, True])
def test_squeeze_1_in_nd_constant_input(reader):
    ir = transpose_ir([1, 2, 3, 4, 5], [0, 2, 1, 3, 4], const=True, reader=reader)
    node, added = lowered(ir, dims()._p_squeeze_1_in_nd)
    assert len(added) == 1 and list(ir.get_const(node.input[0]).shape) == [2, 3, 4, 5]
    # A constant with another reader is reshaped as a copy.
    assert (node.input[0] != "x") == reader
    assert ir.get_shape("x") == ([1, 2, 3, 4, 5] if reader else [2, 3, 4, 5])


# ---- contiguous axes ------------------------------------------------------------------

@pytest.mark.parametrize("shape,perm,new_shape,new_perm", [
    ([2, 3, 4, 5, 6], [0, 1, 3, 2, 4], [6, 4, 5, 6], [0, 2, 1, 3]),
    ([2, 3, 4, 5, 6], [0, 1, 2, 3, 4], [6, 4, 5, 6], [0, 1, 2, 3]),
    ([2, 3, 4, 5, 6], [3, 4, 0, 1, 2], [6, 4, 5, 6], [2, 3, 0, 1]),
    ([2, 3, 4, 5, 6, 7], [0, 1, 2, 3, 5, 4], [24, 5, 6, 7], [0, 1, 3, 2]),
    ([2, 3, 4, 5, 6, 7], [2, 3, 4, 5, 0, 1], [6, 20, 6, 7], [1, 2, 3, 0]),
    ([1, 2, 1, 3, 4, 5], [0, 1, 2, 4, 3, 5], [2, 3, 4, 5], [0, 2, 1, 3]),   # size 1 merges like any other
])
def test_squeeze_nd_transpose(shape, perm, new_shape, new_perm):
    ir = transpose_ir(shape, perm)
    node, added = lowered(ir, dims()._p_squeeze_nd_transpose)
    assert ir.get_shape(node.input[0]) == new_shape and ir.get_attr(node, "perm") == new_perm


@pytest.mark.parametrize("shape,perm", [
    ([2, 3, 4, 5, 6], [1, 0, 3, 2, 4]),
    ([2, 3, 4, 5, 6, 7], [0, 1, 3, 2, 5, 4]),
    ([2, 3, 4, 5, 6], [4, 3, 2, 1, 0]),
])
def test_squeeze_nd_transpose_refused(shape, perm):
    ir = transpose_ir(shape, perm)
    assert_refused(ir, dims()._p_squeeze_nd_transpose, [ir.node[0]])


def test_squeeze_nd_transpose_constant_input_gets_a_reshape():
    ir = transpose_ir([2, 3, 4, 5, 6], [0, 1, 3, 2, 4], const=True)
    node, added = lowered(ir, dims()._p_squeeze_nd_transpose)
    assert len(added) == 2 and ir.get_shape("x") == [2, 3, 4, 5, 6]


# ---- the five-dimensional rule --------------------------------------------------------

@pytest.mark.parametrize("shape,perm,new_shape,new_perm", [
    ([2, 3, 1, 4, 5], [0, 3, 1, 2, 4], [2, 3, 4, 5], [0, 2, 1, 3]),
    ([1, 3, 1, 4, 5], [4, 3, 2, 1, 0], [3, 1, 4, 5], [3, 2, 1, 0]),
    ([2, 3, 4, 5, 1], [4, 3, 2, 1, 0], [2, 3, 4, 5], [3, 2, 1, 0]),
    ([2, 3, 4, 5, 6], [0, 3, 4, 1, 2], [2, 3, 4, 30], [0, 3, 1, 2]),
    ([2, 3, 4, 5, 6], [0, 1, 3, 2, 4], [6, 4, 5, 6], [0, 2, 1, 3]),
    ([2, 3, 4, 5, 6], [3, 4, 0, 1, 2], [2, 3, 4, 30], [3, 0, 1, 2]),
    ([2, 3, 4, 5, 6], [0, 1, 2, 3, 4], [6, 4, 5, 6], [0, 1, 2, 3]),
])
def test_squeeze_to_4d_transpose(shape, perm, new_shape, new_perm):
    ir = transpose_ir(shape, perm)
    node, (front, back) = lowered(ir, dims()._p_squeeze_to_4d_transpose)
    assert ir.get_attr(node, "perm") == new_perm
    assert ir.get_const(front.input[1]).tolist() == new_shape
    assert ir.get_const(back.input[1]).tolist() == [shape[p] for p in perm]
    assert (front.name, front.input[1], front.output[0]) == ("Transpose_0_squeeze0", "Transpose_0_squeeze0_shape",
                                                             "x_shape4Transpose_0")
    assert (back.name, back.input[0], back.output[0]) == ("Transpose_0_squeeze1", "y_shape4", "y")


def test_squeeze_to_4d_transpose_names_taken_get_fresh_ones():
    ir = make_ir({"x": [2, 3, 4, 5, 6]},
                 [("Transpose", ["x"], ["y"], {"perm": [0, 1, 3, 2, 4]}, "t"), ("Relu", ["y"], ["y_shape4"], {}, "r")],
                 ["y_shape4"], {"t_squeeze0_shape": np.array([0])})
    node = ir.node[0]
    removed, (front, back) = apply_and_compare(ir, dims()._p_squeeze_to_4d_transpose, [node])
    assert front.input[1] != "t_squeeze0_shape" and ir.get_const("t_squeeze0_shape").tolist() == [0]
    assert node.output[0] != "y_shape4" and back.output[0] == "y"


@pytest.mark.parametrize("shape,perm", [
    ([2, 3, 4, 5, 6], [4, 3, 2, 1, 0]),
    ([1, 2, 3, 4, 5, 6], [0, 1, 2, 3, 4, 5]),
])
def test_squeeze_to_4d_transpose_refused(shape, perm):
    ir = transpose_ir(shape, perm)
    assert_refused(ir, dims()._p_squeeze_to_4d_transpose, [ir.node[0]])

