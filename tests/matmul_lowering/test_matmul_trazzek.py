"""MatMul lowered to the batched matrix product (or handed to an Einsum), checked by what it computes."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import assert_refused, assert_same_function, drive, make_ir

KEY = "convert_matmul_to_trazzek"
TOL = dict(atol=1e-4, rtol=1e-4)


def matmul_ir(a, b, const=(), same=False, extra_reader=False, **settings):
    """Y = A @ B; names in `const` are constants; `same` feeds one tensor to both inputs."""
    rng = np.random.default_rng(1)
    consts, inputs = {}, {}
    for name, shape in (("a", a), ("b", b)):
        if same and name == "b":
            continue
        if name in const:
            consts[name] = rng.standard_normal(shape).astype(np.float32)
        else:
            inputs[name] = list(shape)
    nodes = [("MatMul", ["a", "a" if same else "b"], ["y"], {}, "mm")]
    outputs = ["y"]
    if extra_reader:    # a second MatMul reads the same B
        inputs["c"] = list(a)
        nodes.append(("MatMul", ["c", "b"], ["z"], {}, "mm2"))
        outputs.append("z")
    return make_ir(inputs, nodes, outputs, consts=consts, **settings)


def lower(ir):
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[KEY])
    assert report.fired.get(KEY), "the MatMul was not lowered"
    assert_same_function(before, ir, **TOL)
    return [n.op_type for n in ir.node]


@pytest.mark.parametrize("a,b,const,kw,ops", [
    # the general case with a constant B: exchanged, transposed back
    ([2, 3, 4, 5], [5, 6], "b", {}, ["Transpose", "Reshape", "Trazzek", "Transpose", "Reshape"]),
    ([5], [5, 7], "", {}, ["Reshape", "Reshape", "Trazzek", "Reshape"]),
    ([6], [6], "", dict(same=True), ["Reshape", "Trazzek", "Reshape"]),          # a dot product, output []
    ([6], [6], "a", dict(same=True), ["Trazzek", "Reshape"]),
    ([3, 4], [4], "b", {}, ["Transpose", "Reshape", "Trazzek", "Transpose", "Reshape"]),
    ([3, 4, 5], [5], "", {}, None),
    ([7], [2, 7, 3], "", {}, None),
    # batches broadcast from one side only stay products
    ([2, 3, 4, 5], [1, 1, 5, 6], "", {}, None),
    ([1, 1, 4, 5], [2, 3, 5, 6], "", {}, None),
    ([2, 3, 4, 5], [2, 3, 5, 6], "ab", {}, None),
    # rearranged A
    ([8, 1, 1, 16], [16, 32], "b", {}, ["Transpose", "Reshape", "Trazzek", "Transpose", "Reshape"]),
    ([8, 1, 16], [16, 32], "", {}, ["Transpose", "Reshape", "Reshape", "Trazzek", "Transpose", "Reshape"]),
    ([1, 1, 4, 16], [16, 32], "", {}, ["Transpose", "Reshape", "Reshape", "Trazzek", "Reshape"]),
    ([3, 1, 1, 4, 16], [16, 32], "", {}, None),
    ([1, 5, 16], [16, 32], "", {}, ["Transpose", "Reshape", "Reshape", "Trazzek", "Reshape"]),
    ([5, 1, 7, 1], [1, 3], "", {}, None),          # k = 1 is not one of A's two dimensions other than 1
    ([5, 1, 7, 1], [1, 3], "b", {}, None),
    ([8, 1, 1, 16], [16, 32], "a", {}, None),
    # row vector A: exchanged under static shapes only
    ([2, 1, 16], [2, 16, 32], "", {}, ["Transpose", "Reshape", "Reshape", "Trazzek", "Reshape"]),
    ([2, 1, 16], [2, 16, 32], "", dict(dynamic_shapes=True), ["Transpose", "Reshape", "Reshape", "Trazzek", "Reshape"]),
    ([2, 1, 16], [2, 16, 1], "", {}, None),
    # tied weights: one constant on both inputs (each operand reads its own layout)
    ([6, 6], [6, 6], "a", dict(same=True), None),
    ([6, 6], [6, 6], "", dict(same=True), None),
])
def test_lowering_computes_the_matmul(a, b, const, kw, ops):
    ir = matmul_ir(a, b, const=const, **kw)
    got = lower(ir)
    assert got.count("Trazzek") == 1 and "MatMul" not in got
    if ops is not None:
        assert got == ops
    tz = next(n for n in ir.node if n.op_type == "Trazzek")
    assert tz.name == "mm" and len(tz.input) == 2 and not tz.attribute
    assert [n for n in ir.node if "y" in n.output][0].op_type == "Reshape"


def test_exchange_layouts():
    # the constant B is the first operand, rewritten in place under its own name
    ir = matmul_ir([2, 3, 4, 5], [5, 6], const="b")
    lower(ir)
    tz = next(n for n in ir.node if n.op_type == "Trazzek")
    assert tz.input[0] == "b" and ir.get_const("b").shape == (1, 5, 1, 6)
    assert ir.get_shape(tz.output[0]) == [6, 6, 1, 4]
    tp = next(n for n in ir.node if n.op_type == "Transpose" and n.input[0] == tz.output[0])
    assert ir.get_attr(tp, "perm") == [0, 3, 2, 1]
    # rearranged and exchanged: [1, n, 1, m] brought back by [3, 1, 2, 0]
    ir = matmul_ir([8, 1, 1, 16], [16, 32], const="b")
    lower(ir)
    tz = next(n for n in ir.node if n.op_type == "Trazzek")
    assert ir.get_shape(tz.input[1]) == [1, 16, 1, 8] and ir.get_shape(tz.output[0]) == [1, 32, 1, 8]
    tp = next(n for n in ir.node if n.op_type == "Transpose" and n.input[0] == tz.output[0])
    assert ir.get_attr(tp, "perm") == [3, 1, 2, 0]
    # a row vector exchanged under static shapes only
    for dynamic, out in ((False, [2, 32, 1, 1]), (True, [2, 1, 1, 32])):
        ir = matmul_ir([2, 1, 16], [2, 16, 32], dynamic_shapes=dynamic)
        lower(ir)
        tz = next(n for n in ir.node if n.op_type == "Trazzek")
        assert ir.get_shape(tz.output[0]) == out


@pytest.mark.parametrize("a,b,equation", [
    ([2, 1, 4, 5], [1, 3, 5, 6], "abxy,abyz->abxz"),
    ([3, 4, 5], [2, 3, 5, 6], "bxy,abyz->abxz"),
    ([2, 1, 4, 5], [3, 5, 6], "abxy,byz->abxz"),
    ([2] + [1] * 20 + [2, 3], [1, 3] + [1] * 19 + [3, 2], "abcdefghijklmnopqrstuxy,abcdefghijklmnopqrstuyz->"
                                                          "abcdefghijklmnopqrstuxz"),
])
def test_batches_broadcast_both_ways_go_to_an_einsum(a, b, equation):
    ir = matmul_ir(a, b)
    assert lower(ir) == ["Einsum"]
    e = ir.node[0]
    assert e.name == "mm" and list(e.input) == ["a", "b"] and list(e.output) == ["y"]
    assert ir.get_attr(e, "equation") == equation


def test_tied_weight_read_by_two_matmuls():
    ir = matmul_ir([3, 5], [5, 4], const="b", extra_reader=True)
    w = ir.get_const("b").copy()
    got = lower(ir)
    assert got.count("Trazzek") == 2
    firsts = [n.input[0] for n in ir.node if n.op_type == "Trazzek"]
    assert len(set(firsts)) == 2 and all(ir.get_const(f).shape == (1, 5, 1, 4) for f in firsts)
    assert any(np.array_equal(ir.get_const(f).reshape(5, 4), w) for f in firsts)


@pytest.mark.parametrize("name,shape", [("a", None), ("b", None), ("y", None), ("a", [None, 5]), ("y", [4, None])])
def test_unknown_shapes_refuse(name, shape):
    ir = matmul_ir([4, 5], [5, 6], const="b")
    if shape is None:
        ir.shapes.pop(name)
    else:
        ir.shapes[name] = shape
    assert_refused(ir, mm._p_convert_matmul_to_trazzek, [ir.node[0]])


@pytest.mark.parametrize("case", [
    dict(a=[2] + [1] * 21 + [2, 3], b=[1, 3] + [1] * 20 + [3, 2]),     # an Einsum of 24 dimensions
    dict(a=[2, 1, 4, 5], b=[1, 3, 5, 6], opset=11),                    # Einsum needs opset 12
    # an empty product stays, whatever Reshapes the opset can say
    dict(a=[0, 5], b=[5, 3], opset=13),
    dict(a=[0, 5], b=[5, 3], opset=14),
    dict(a=[4, 0], b=[0, 3], opset=14),
    dict(a=[4, 5], b=[5, 6], bad_const=True),
])
def test_refusals(case):
    bad = case.pop("bad_const", False)
    ir = matmul_ir(case.pop("a"), case.pop("b"), const="b" if bad else "", **case)
    if bad:   # the constant does not hold what its recorded shape says
        ir.consts["b"] = np.ones((3, 6), np.float32)
        ir.shapes["b"] = [5, 6]
    assert_refused(ir, mm._p_convert_matmul_to_trazzek, [ir.node[0]])
