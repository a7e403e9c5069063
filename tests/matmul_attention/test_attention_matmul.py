"""MatMul, [Add], [Mul or Div], Softmax, MatMul fused into one Marvotte with its layout glue."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from matmul_graphs import operand
from conftest import apply_and_compare, assert_refused, assert_same_function, drive, make_ir

KEY = "fuse_matmul_softmax_matmul_to_sdpa"
rule = mm._p_fuse_matmul_add_mul_softmax_matmul_to_sdpa

Q, K, V = [2, 4, 16, 8], [2, 4, 8, 12], [2, 4, 12, 6]


def attention_ir(q=Q, k=K, v=V, middle="", mask=None, const_mask=False, mask_first=False, scale=0.125,
                 scale_first=False, divisor=8.0, softmax="Softmax", axis=-1, probs_second=False, const_k=False,
                 dtype=np.float32, opset=13, target="k7", extra=(), outputs=("z",), same_v=False, twice=False):
    """q @ k, then the ops of `middle` in order ("a" Add, "m" Mul, "d" Div), softmax, @ v -> y,
    read by a Relu -> z.

    The mask (input "mask" or a constant) is the Add's input 1, its input 0 with `mask_first`;
    the Mul's constant [scale] its input 1 (0 with `scale_first`); the Div divides by [divisor]
    (a list: that constant; a shape given as "x": a graph input). `extra` adds a Relu reading
    each named tensor; `same_v` makes the softmax output the value too, `twice` the Add read
    the scores on both inputs.
    """
    rng = np.random.default_rng(1)
    inputs, consts = {}, {}
    operand("q", q, False, inputs, consts, rng, dtype)
    operand("k", k, const_k, inputs, consts, rng, dtype)
    if not same_v:
        operand("v", v, False, inputs, consts, rng, dtype)
    nodes = [("MatMul", ["q", "k"], ["s"], {}, "mm1")]
    prev = "s"
    for i, op in enumerate(middle):
        out = "t%d" % i
        if op == "a":
            operand("mask", mask, const_mask, inputs, consts, rng, dtype)
            ins = [prev, prev] if twice else ["mask", prev] if mask_first else [prev, "mask"]
            nodes.append(("Add", ins, [out], {}, "add"))
        elif op == "m":
            consts["scale"] = np.asarray(scale, dtype).reshape(np.shape(scale) or [1])
            nodes.append(("Mul", ["scale", prev] if scale_first else [prev, "scale"], [out], {}, "mul"))
        else:
            if isinstance(divisor, str):
                inputs["x"] = ([1], dtype)
                d = "x"
            else:
                consts["d"] = np.asarray(divisor, dtype).reshape(np.shape(divisor) or [1])
                d = "d"
            nodes.append(("Div", [prev, d], [out], {}, "div"))
        prev = out
    attrs = {} if axis is None else {"axis": axis}
    nodes.append((softmax, [prev], ["p"], attrs, "softmax"))
    ins = ["p", "p" if same_v else "v"]
    nodes.append(("MatMul", ins[::-1] if probs_second else ins, ["y"], {}, "mm2"))
    nodes.append(("Relu", ["y"], ["z"], {}, "tail"))
    for i, t in enumerate(extra):
        nodes.append(("Relu", [t], ["side%d" % i], {}, "side%d" % i))
    outs = list(outputs) + ["side%d" % i for i in range(len(extra))]
    return make_ir(inputs, nodes, outs, consts=consts, opset=opset, npu_target=target)


def fuse(ir, tol=1e-4):
    """Drive the entry, compare before and after; the Marvotte node and the new node types in order."""
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[KEY])
    assert report.fired.get(KEY) == 1
    assert_same_function(before, ir, atol=tol, rtol=tol)
    sdpa = next(n for n in ir.node if n.op_type == "Marvotte")
    return sdpa, [n.op_type for n in ir.node]


GLUE_QKV = ["Transpose", "Reshape", "Reshape", "Transpose", "Reshape"]
TAIL = ["Marvotte", "Transpose", "Reshape", "Relu"]


# ---- chains that fuse -------------------------------------------------------------------

@pytest.mark.parametrize("case,ops,scale", [
    (dict(), GLUE_QKV + TAIL, 1.0),
    (dict(softmax="exSoftmax13", axis=None), GLUE_QKV + TAIL, 1.0),       # absent axis: -1
    (dict(axis=3), GLUE_QKV + TAIL, 1.0),
    (dict(axis=None), GLUE_QKV + TAIL, 1.0),                                # ONNX's -1 from opset 13
    (dict(middle="m"), GLUE_QKV + TAIL, 0.125),
    (dict(middle="m", scale_first=True, scale=0.5), GLUE_QKV + TAIL, 0.5),
    (dict(middle="d"), GLUE_QKV + TAIL, 0.125),
    (dict(middle="ma", mask=[16, 12]), GLUE_QKV + ["Transpose", "Reshape"] + TAIL, 0.125),
    (dict(middle="ma", mask=[16, 12], mask_first=True), GLUE_QKV + ["Transpose", "Reshape"] + TAIL, 0.125),
    (dict(middle="da", mask=[2, 1, 16, 12], mask_first=True),
     GLUE_QKV + ["Expand", "Transpose", "Reshape"] + TAIL, 0.125),
    (dict(middle="am", mask=[16, 12], const_mask=True), GLUE_QKV + TAIL, 0.125),
    (dict(middle="am", mask=[16, 12]), GLUE_QKV + ["Mul", "Transpose", "Reshape"] + TAIL, 0.125),
    (dict(middle="am", mask=[16, 12], scale_first=True), GLUE_QKV + ["Mul", "Transpose", "Reshape"] + TAIL, 0.125),
    (dict(middle="ad", mask=[1, 4, 16, 12]), GLUE_QKV + ["Mul", "Expand", "Transpose", "Reshape"] + TAIL, 0.125),
    # a constant key and a mask that no product computes: nothing else to fuse
    (dict(middle="a", mask=[16, 12], const_k=True), GLUE_QKV + ["Transpose", "Reshape"] + TAIL, 1.0),
    # [b, n, m] with a batch of 1 needs no expansion
    (dict(middle="a", mask=[4, 16, 12], q=[1, 4, 16, 8], k=[1, 4, 8, 12], v=[1, 4, 12, 6]),
     GLUE_QKV + ["Transpose", "Reshape"] + TAIL, 1.0),
    (dict(middle="am", mask=[12], scale=np.full([1, 1], 0.25)), GLUE_QKV + ["Mul", "Transpose", "Reshape"] + TAIL,
     0.25),
])
def test_chains_fuse(case, ops, scale):
    sdpa, got = fuse(attention_ir(**case))
    assert got == ops
    assert sdpa.name == "mm2_2sdpa"
    assert mm.np.isclose(mm.onnx.helper.get_attribute_value(sdpa.attribute[0]), scale)


@pytest.mark.parametrize("q,k,v,ops", [
    # the query's layout [a*b, k, 1, n], the key's [a*b, k, 1, m], the value's [a*b, c, 1, m]
    ([2, 8, 64, 32], [2, 8, 32, 64], [2, 8, 64, 16], GLUE_QKV + TAIL),
    ([2, 8, 64, 32], [1, 1, 32, 64], [2, 8, 64, 16], ["Transpose", "Reshape", "Expand"] + GLUE_QKV[2:] + TAIL),
    ([2, 8, 64, 32], [2, 8, 32, 64], [2, 1, 64, 16], GLUE_QKV[:4] + ["Expand", "Reshape"] + TAIL),
    ([2, 8, 64, 32], [1, 8, 32, 64], [2, 1, 64, 16],
     ["Transpose", "Reshape", "Expand", "Reshape", "Transpose", "Expand", "Reshape"] + TAIL),
    ([1, 1, 2, 8192], [1, 1, 8192, 2], [1, 1, 2, 2], GLUE_QKV + TAIL),
])
def test_operand_layouts(q, k, v, ops):
    ir = attention_ir(q=q, k=k, v=v)
    sdpa, got = fuse(ir)
    assert got == ops
    a, b, n, dk = q
    m, c = k[3], v[3]
    assert [ir.get_shape(t) for t in sdpa.input] == [[a * b, dk, 1, n], [a * b, dk, 1, m], [a * b, c, 1, m]]
    assert ir.get_shape(sdpa.output[0]) == [a * b, c, 1, n]
    assert list(ir.node[-2].output) == ["y"] and ir.get_shape("y") == [a, b, n, c]


@pytest.mark.parametrize("mask,glue,layout", [
    ([16, 12], [], [1, 12, 1, 16]),
    ([2, 1, 16, 12], [], [8, 12, 1, 16]),
    ([2, 4, 1, 12], [], [8, 12, 1, 1]),
])
def test_constant_masks_are_laid_out_in_a_new_constant(mask, glue, layout):
    ir = attention_ir(middle="a", mask=mask, const_mask=True, extra=())
    stored = ir.get_const("mask").copy()
    sdpa, got = fuse(ir)
    assert got == GLUE_QKV + glue + TAIL
    assert sdpa.input[3] == "mask_cvt4sdpa" and list(ir.get_const("mask_cvt4sdpa").shape) == layout
    np.testing.assert_array_equal(ir.get_const("mask"), stored)


@pytest.mark.parametrize("mask,glue,perm,layout", [
    ([2, 1, 16, 12], ["Expand", "Transpose", "Reshape"], [0, 1, 3, 2], [8, 12, 1, 16]),
    ([1, 16, 12], ["Transpose", "Reshape"], [0, 2, 1], [1, 12, 1, 16]),
    ([16, 12], ["Transpose", "Reshape"], [1, 0], [1, 12, 1, 16]),
    ([12], ["Reshape"], None, [1, 12, 1, 1]),
    ([16, 1], ["Transpose", "Reshape"], [1, 0], [1, 1, 1, 16]),
    ([], ["Reshape"], None, [1, 1, 1, 1]),
])
def test_computed_masks_get_glue(mask, glue, perm, layout):
    ir = attention_ir(middle="a", mask=mask)
    sdpa, got = fuse(ir)
    assert got == GLUE_QKV + glue + TAIL
    if perm is not None:
        tp = [n for n in ir.node if n.op_type == "Transpose"][2]
        assert ir.get_attr(tp, "perm") == perm
    assert ir.get_shape(sdpa.input[3]) == layout


def test_mask_scaled_when_the_add_comes_first():
    ir = attention_ir(middle="am", mask=[16, 12], scale=0.5)
    sdpa, _ = fuse(ir)
    mul = next(n for n in ir.node if n.op_type == "Mul")
    assert mul.name == mul.output[0] == "mask_mul" and list(mul.input) == ["mask", "scale"]
    ir = attention_ir(middle="ad", mask=[16, 12])
    fuse(ir)
    mul = next(n for n in ir.node if n.op_type == "Mul")
    assert list(mul.input) == ["mask", "d_reciprocal"]


@pytest.mark.parametrize("opset", [13, 14])
def test_products_over_no_query_position_are_left_alone(opset):
    # an empty product is no attention a runtime computes as such, whatever Reshapes could say
    ir = attention_ir(q=[1, 2, 0, 8], k=[1, 2, 8, 12], v=[1, 2, 12, 6], middle="m", opset=opset)
    assert_refused(ir, rule, [ir.node[0]])


def test_div_by_a_constant_becomes_the_scale():
    ir = attention_ir(middle="d", divisor=[8.0])
    sdpa, _ = fuse(ir)
    np.testing.assert_array_equal(ir.get_const("d_reciprocal"), np.float32([0.125]))
    assert ir.get_const("d_reciprocal").dtype == np.float32
    assert "div" not in [n.name for n in ir.node]


def test_float16_attention_with_a_scaled_mask():
    # the reciprocal multiplies float16 data: it is float16 too
    ir = attention_ir(middle="ad", mask=[16, 12], dtype=np.float16)
    fuse(ir, tol=2e-2)
    assert ir.get_const("d_reciprocal").dtype == np.float16


def two_branch_ir(scaled):
    """Attention scores s (of a computed query and key, scaled by [0.125] when `scaled`, squared
    when "square") added to a relative-position product r @ pos (a constant key): two MatMul
    chains meet at the Add."""
    rng = np.random.default_rng(2)
    nodes = [("Relu", ["q0"], ["q"], {}, "rq"), ("Relu", ["k0"], ["k"], {}, "rk"),
             ("MatMul", ["r", "pos"], ["rp"], {}, "mm_pos"),
             ("MatMul", ["q", "k"], ["s"], {}, "mm1")]
    if scaled:
        nodes.append(("Mul", ["s", "s"] if scaled == "square" else ["c", "s"], ["s2"], {}, "mul"))
    nodes += [("Add", ["s2" if scaled else "s", "rp"], ["t"], {}, "add"),
              ("Softmax", ["t"], ["p"], {"axis": -1}, "softmax"),
              ("MatMul", ["p", "v"], ["y"], {}, "mm2"), ("Relu", ["y"], ["z"], {}, "tail")]
    return make_ir({"q0": Q, "k0": K, "v": V, "r": Q}, nodes, ["z"],
                   consts={"c": np.float32([0.125]), "pos": rng.standard_normal([1] + K[1:]).astype(np.float32)},
                   npu_target="k7")


@pytest.mark.parametrize("scaled", [False, True])
def test_both_attention_branches_meet_at_an_add(scaled):
    """The branch with the constant is left alone and the computed one fused, with the other as its mask."""
    ir = two_branch_ir(scaled)
    assert_refused(ir, rule, [ir.node[2]])
    sdpa, got = fuse(ir)
    assert got.count("Marvotte") == 1 and got.count("MatMul") == 1 and len(sdpa.input) == 4
    assert mm.onnx.helper.get_attribute_value(sdpa.attribute[0]) == (0.125 if scaled else 1.0)


def test_a_square_on_the_other_branch_is_no_attention():
    # s * s is no scaling Mul to step over: the constant branch is the one to fuse
    ir = two_branch_ir("square")
    assert_refused(ir, rule, [ir.node[3]])
    apply_and_compare(ir, rule, [ir.node[2]], atol=1e-4)


def test_a_chain_handed_over_whole():
    ir = attention_ir(middle="d")
    answer = apply_and_compare(ir, rule, list(ir.node[:4]), atol=1e-4)
    assert [n.name for n in answer[0]] == ["mm1", "div", "softmax", "mm2"]
    assert_refused(ir, rule, [])


def test_names_that_are_taken_become_fresh():
    ir = attention_ir(middle="da", mask=[16, 12], const_mask=True)
    ir.set_const("mm2_2sdpa", np.float32([0]))
    ir.set_const("d_reciprocal", np.float32([0]))
    ir.set_const("mask_cvt4sdpa", np.float32([0]))
    sdpa, _ = fuse(ir)
    assert sdpa.name not in ("mm2", "mm2_2sdpa") and sdpa.name.startswith("mm2_2sdpa")
    assert sdpa.input[3] != "mask_cvt4sdpa" and ir.get_const("d_reciprocal")[0] == 0


# ---- refusals -----------------------------------------------------------------------------

@pytest.mark.parametrize("case", [
    dict(target="plux"),
    dict(target="z8"),
    dict(extra=["s"]),                                     # the scores read elsewhere
    dict(extra=["p"]),                                     # a branching Softmax
    dict(extra=["y"]),                                     # the second MatMul read twice
    dict(outputs=("z", "y")),                              # the second MatMul writes a graph output
    dict(outputs=("z", "p")),
    dict(axis=1),
    dict(axis=2),
    dict(axis=None, opset=11),                             # ONNX's default there is 1
    dict(middle="md"),
    dict(middle="aa", mask=[16, 12]),
    dict(middle="d", divisor=[8.0, 8.0]),
    dict(middle="d", axis=1),                              # no reciprocal is left behind
    dict(middle="ad", mask=[16, 12], extra=["y"]),
    dict(middle="d", divisor="x"),                         # a Div by a computed tensor
    dict(middle="m", scale=[0.5, 0.5]),
    dict(middle="a", mask=[16, 12], twice=True),           # the Add reads the scores twice
    dict(q=[2, 4, 16, 12], k=[2, 4, 12, 16], v=[2, 4, 16, 12], same_v=True),   # p @ p
    dict(q=[2, 4, 12, 12], k=[2, 4, 12, 12], v=[2, 4, 16, 12], probs_second=True),
    dict(q=[1, 1, 2, 8193], k=[1, 1, 8193, 2], v=[1, 1, 2, 2]),
    dict(q=[1, 4, 16, 8], k=[2, 4, 8, 12]),                # the query's batch smaller than the key's
    dict(q=[2, 1, 16, 8], v=[2, 4, 12, 6]),                # its heads smaller than the value's
    dict(q=[4, 16, 8]),                                    # a three-dimensional query
    dict(middle="a", q=[1, 4, 16, 8], k=[1, 4, 8, 12], v=[1, 4, 12, 6], mask=[2, 4, 16, 12]),
    dict(middle="a", mask=[4, 16, 12]),                    # [4, n, m] cannot expand to [a*b, n, m]
    dict(middle="a", mask=[1, 1, 2, 4, 16, 12]),
])
def test_refusals(case):
    ir = attention_ir(**case)
    assert_refused(ir, rule, [ir.node[0]])


def test_first_matmul_without_readers():
    ir = make_ir({"q": Q, "k": K}, [("MatMul", ["q", "k"], ["s"], {}, "mm1")], ["s"], npu_target="k7")
    assert_refused(ir, rule, [ir.node[0]])


@pytest.mark.parametrize("ops", [["MatMul", "Softmax", "Add"], ["MatMul", "Add", "MatMul"], ["MatMul", "Softmax"]])
def test_walk_refusals(ops):
    nodes, prev = [], "q"
    for i, op in enumerate(ops):
        ins = {"MatMul": [prev, "k" if i == 0 else "w"], "Add": [prev, "b"]}.get(op, [prev])
        nodes.append((op, ins, ["o%d" % i], {"axis": -1} if op == "Softmax" else {}))
        prev = "o%d" % i
    ir = make_ir({"q": Q, "k": K, "w": [2, 4, 12, 12], "b": [16, 12]}, nodes, [prev], npu_target="k7")
    assert_refused(ir, rule, [ir.node[0]])


def test_chains_handed_over_of_other_lengths_or_unlinked():
    ir = attention_ir(middle="m")
    assert_refused(ir, rule, list(ir.node[:2]))
    assert_refused(ir, rule, [ir.node[0], ir.node[2], ir.node[1], ir.node[3]])
