"""A product whose operands meet by batch broadcast runs with batch 1: the large batch moves to the width."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from matmul_graphs import operand
from conftest import assert_refused, assert_same_function, drive, make_ir

KEY = "trazzek_bcast_batch2width"
rule = mm._p_trazzek_bcast_batch2width


def product_ir(a, b, const=(), c=None, c_const=False, c_type="add", pre=None, post=None, pre_readers=1,
               outputs_extra=()):
    """Trazzek(A, B[, C]) -> y; `pre` = (operand, input shape, perm) puts a Transpose in front of an
    operand, `post` = perm a Transpose after the product."""
    rng = np.random.default_rng(3)
    inputs, consts, nodes = {}, {}, []
    names = {"a": "a", "b": "b"}
    for name, shape in (("a", a), ("b", b)):
        if name in const:
            consts[name] = rng.standard_normal(shape).astype(np.float32)
        elif pre and pre[0] == name:
            inputs[name + "0"] = list(pre[1])
            nodes.append(("Transpose", [name + "0"], [name], {"perm": list(pre[2])}, "pre"))
            for k in range(pre_readers - 1):
                nodes.append(("Relu", [name], ["side%d" % k], {}, "side%d" % k))
        else:
            inputs[name] = list(shape)
    ins = [names["a"], names["b"]]
    attrs = {}
    if c is not None:
        operand("c", c, c_const, inputs, consts, rng)
        ins.append("c")
        attrs["c_type"] = c_type
    nodes.append(("Trazzek", ins, ["p"], attrs, "prod"))
    outputs = ["p"]
    if post is not None:
        nodes.append(("Transpose", ["p"], ["y"], {"perm": list(post)}, "post"))
        outputs = ["y"]
    outputs += ["side%d" % k for k in range(pre_readers - 1)] + list(outputs_extra)
    return make_ir(inputs, nodes, outputs, consts=consts)


def run(ir):
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[KEY])
    assert report.fired.get(KEY) == 1
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
    tz = next(n for n in ir.node if n.op_type == "Trazzek")
    assert [ir.get_shape(i)[0] for i in tz.input[:2]] == [1, 1], "the product still broadcasts a batch"
    return tz


def test_constant_a_takes_the_move():
    ir = product_ir([6, 16, 1, 1], [1, 16, 1, 32], const="a")
    p = ir.node[0]
    rm, add = rule(ir, [p])
    assert rm == [] and [n.op_type for n in add] == ["Transpose"]
    assert ir.get_attr(add[0], "perm") == [1, 0, 2, 3] and list(add[0].output) == ["p"]
    assert p.input[0] == "a" and ir.get_const("a").shape == (1, 16, 1, 6)
    ir = product_ir([6, 16, 1, 1], [1, 16, 1, 32], const="a")
    run(ir)


@pytest.mark.parametrize("perm,in_shape", [([3, 1, 2, 0], [1, 16, 1, 6]), ([3, 1, 0, 2], [1, 16, 1, 6])])
@pytest.mark.parametrize("readers", [1, 2])
def test_producer_transpose_is_absorbed(perm, in_shape, readers):
    ir = product_ir([1, 16, 1, 8], [6, 16, 1, 1], pre=("b", in_shape, perm), pre_readers=readers)
    tz = run(ir)
    assert tz.input[1] == "b0"
    assert ("pre" in [n.name for n in ir.node]) == (readers == 2)
    post = [n for n in ir.node if n.op_type == "Transpose" and n.input[0] == tz.output[0]]
    assert len(post) == 1 and ir.get_attr(post[0], "perm") == [3, 1, 2, 0]


def test_producer_transpose_that_is_a_graph_output_stays():
    ir = product_ir([1, 16, 1, 8], [6, 16, 1, 1], pre=("b", [1, 16, 1, 6], [3, 1, 2, 0]), outputs_extra=["b"])
    run(ir)
    assert "pre" in [n.name for n in ir.node]


@pytest.mark.parametrize("a,b,post", [
    ([6, 16, 1, 1], [1, 16, 1, 32], [1, 0, 2, 3]),     # A moved
    ([6, 16, 1, 1], [1, 16, 1, 32], [2, 0, 1, 3]),
    ([1, 16, 1, 8], [6, 16, 1, 1], [2, 1, 3, 0]),      # B moved
    ([1, 16, 1, 8], [6, 16, 1, 1], [3, 1, 2, 0]),
])
def test_consumer_transpose_takes_the_move(a, b, post):
    ir = product_ir(a, b, post=post)
    tz = run(ir)
    assert "post" not in [n.name for n in ir.node] and list(tz.output) == ["y"]
    moved = 0 if a[0] > 1 else 1
    pre = [n for n in ir.node if n.op_type == "Transpose" and tz.input[moved] in n.output]
    assert len(pre) == 1 and ir.get_attr(pre[0], "perm") == [3, 1, 2, 0]


@pytest.mark.parametrize("side", ["input", "output"])
@pytest.mark.parametrize("moved", ["a", "b"])
@pytest.mark.parametrize("c,c_const,c_type", [
    ("full", True, "add"), ("full", False, "add"), ("full", False, "mul"), ("row", True, "mul"),
])
def test_c_follows_the_new_layout(side, moved, c, c_const, c_type):
    if moved == "a":
        a, b, post, full = [6, 16, 1, 1], [1, 16, 1, 32], [1, 0, 2, 3], [6, 1, 1, 32]
    else:
        a, b, post, full = [1, 16, 1, 8], [6, 16, 1, 1], [3, 1, 2, 0], [6, 8, 1, 1]
    shape = full if c == "full" else [full[3]]        # a C of fewer dimensions is filled up first
    ir = product_ir(a, b, const=moved if side == "input" else "", c=shape, c_const=c_const, c_type=c_type,
                    post=post if side == "output" else None)
    run(ir)


def test_shared_constants_keep_their_values():
    ir = make_ir({"b": [1, 16, 1, 32], "x": [6, 1, 1, 32]},
                 [("Trazzek", ["a", "b", "c"], ["p"], {"c_type": "add"}, "prod"),
                  ("Add", ["x", "c"], ["q"], {}, "other"), ("Trazzek", ["a", "b"], ["r"], {}, "prod2")],
                 ["p", "q", "r"], consts={"a": np.random.default_rng(0).standard_normal((6, 16, 1, 1)).astype(np.float32),
                                          "c": np.arange(6 * 32, dtype=np.float32).reshape(6, 1, 1, 32)})
    a0, c0 = ir.get_const("a").copy(), ir.get_const("c").copy()
    before = ir.deepcopy()
    p = ir.node[0]
    from conftest import apply_answer
    apply_answer(ir, rule(ir, [p]))
    assert p.input[0] != "a" and p.input[2] != "c"
    assert np.array_equal(ir.get_const("a"), a0) and np.array_equal(ir.get_const("c"), c0)
    assert_same_function(before, ir)


@pytest.mark.parametrize("case", [
    dict(a=[4, 16, 1, 1], b=[4, 16, 1, 32], const="a"),          # equal batches
    dict(a=[6, 16, 1, 2], b=[1, 16, 1, 32], const="a"),          # the moved operand's width is not 1
    dict(a=[6, 16, 1, 1], b=[1, 16, 1, 32], post=[3, 1, 2, 0]),  # that perm only when B moved
    dict(a=[6, 16, 1, 1], b=[1, 16, 1, 32]),                     # no consumer Transpose
    dict(a=[6, 16, 1, 1], b=[1, 16, 1, 32], post=[1, 0, 2, 3], outputs_extra=["p"]),   # the result is an output
    dict(a=[6, 16, 1, 1], b=[1, 16, 1, 32], const="a", c=[6, 1, 1, 1, 32], c_const=True),
    dict(a=[6, 16, 1, 1], b=[1, 16, 1, 32], const="a", c=[32]),   # a computed C not of rank 4
])
def test_refusals(case):
    ir = product_ir(**case)
    assert_refused(ir, rule, [next(n for n in ir.node if n.op_type == "Trazzek")])


def test_unknown_shape_refuses():
    ir = product_ir([6, 16, 1, 1], [1, 16, 1, 32], const="a")
    ir.shapes.pop("b")
    assert_refused(ir, rule, [ir.node[0]])


def test_swap_rules_leave_the_moved_batch_alone():
    swap = pytest.importorskip("vexa.api.rules.swap")
    if "swap_transpose_trazzek" not in swap.fuse_swap:
        pytest.skip("the swap module moves no Transpose across a product yet")
    ir = product_ir([1, 16, 1, 8], [6, 16, 1, 1], pre=("b", [1, 16, 1, 6], [3, 1, 2, 0]))
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.swap", "vexa.api.rules.matmul"], max_rounds=30)
    assert not report.bound_reached
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
