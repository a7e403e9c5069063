"""A channel permutation (Reshape then Transpose) folded into the constant weight of a Conv or Trazzek."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import assert_refused, assert_same_function, drive, make_ir
from matmul_graphs import operand

rule = mm._p_merge_weight_inner_perm
CONV, TRAZZEK = "merge_conv_channel_inner_perm", "merge_trazzek_inner_perm"


def run(ir, key):
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[key])
    assert report.fired.get(key) == 1
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
    return [n.op_type for n in ir.node]


def conv_ir(x=(1, 16, 8, 8), oc=64, rs=(1, 4, 16, 8, 8), perm=(0, 2, 1, 3, 4), bias=True, bias_const=True,
            group=1, kernel=1, w_const=True, perm_attr=True, readers=(), dtype=np.float32, opset=13):
    """x -> Conv -> Reshape(rs) -> Transpose(perm) -> y; `readers` names tensors ("w", "b", "c", "r")
    that a second node also reads."""
    rng = np.random.default_rng(1)
    inputs, consts = {"x": (list(x), dtype)}, {"shape": np.array(rs, np.int64)}
    ic = x[1] // group
    wshape = (oc, ic) + (kernel,) * (len(x) - 2)
    operand("w", wshape, w_const, inputs, consts, rng, dtype)
    ins = ["x", "w"]
    if bias:
        operand("b", (oc,), bias_const, inputs, consts, rng, dtype)
        ins.append("b")
    attrs = {"group": group} if group != 1 else {}
    if kernel > 1:
        attrs["pads"] = [kernel // 2] * (2 * (len(x) - 2))
    tp_attrs = {"perm": list(perm)} if perm_attr else {}
    nodes = [("Conv", ins, ["c"], attrs, "conv"), ("Reshape", ["c", "shape"], ["r"], {}, "rs"),
             ("Transpose", ["r"], ["y"], tp_attrs, "tp")]
    outputs = ["y"]
    if "w" in readers:   # a second Conv with the same weight
        nodes.append(("Conv", ["x", "w"], ["c2"], attrs, "conv2"))
        outputs.append("c2")
    if "b" in readers:
        nodes.append(("Relu", ["b"], ["b2"], {}, "bias_reader"))
        outputs.append("b2")
    for t in ("c", "r"):
        if t in readers:
            nodes.append(("Relu", [t], [t + "2"], {}, t + "_reader"))
            outputs.append(t + "2")
    return make_ir(inputs, nodes, outputs, consts=consts, opset=opset)


# ---- Conv -----------------------------------------------------------------------------------

def test_first_written_example_leaves_one_reshape():
    ir = conv_ir()
    w0, b0 = ir.get_const("w").copy(), ir.get_const("b").copy()
    nodes = list(ir.node)
    rm, add = rule(ir, nodes)
    assert rm is nodes
    assert [n.op_type for n in add] == ["Conv", "Reshape"]
    assert add[0].name == "conv" and list(add[0].input) == ["x", "w", "b"] and list(add[0].output) == ["c"]
    assert add[1].name == "tp" and list(add[1].output) == ["y"]
    assert ir.get_const(add[1].input[1]).tolist() == [1, 16, 4, 8, 8]
    order = [0, 16, 32, 48, 1, 17, 33, 49]
    np.testing.assert_array_equal(ir.get_const("w")[:8], w0[order])
    np.testing.assert_array_equal(ir.get_const("b")[:8], b0[order])
    assert ir.get_shape("r") == [1, 4, 16, 8, 8]     # no shape recorded for the gone Reshape's output


def test_second_written_example_keeps_a_transpose():
    ir = conv_ir(perm=(0, 3, 2, 1, 4))
    rm, add = rule(ir, list(ir.node))
    assert [(n.op_type, n.name) for n in add] == [("Conv", "conv"), ("Reshape", "rs"), ("Transpose", "tp")]
    assert list(add[1].output) == ["r"] and list(add[2].output) == ["y"]
    assert ir.get_attr(add[2], "perm") == [0, 3, 1, 2, 4]
    assert ir.get_shape("r") == [1, 16, 4, 8, 8]


@pytest.mark.parametrize("case, types", [
    (dict(), ["Conv", "Reshape"]),
    (dict(perm=(0, 3, 2, 1, 4)), ["Conv", "Reshape", "Transpose"]),
    (dict(bias=False), ["Conv", "Reshape"]),
    (dict(kernel=3), ["Conv", "Reshape"]),
    (dict(rs=(1, 4, 1, 16, 8, 8), perm=(0, 3, 2, 1, 4, 5)), ["Conv", "Reshape"]),       # a size-1 part
    (dict(rs=(1, 2, 4, 8, 8, 8), perm=(0, 3, 1, 4, 2, 5)), ["Conv", "Reshape", "Transpose"]),
    (dict(rs=(1, 2, 4, 8, 8, 8), perm=(0, 3, 2, 1, 4, 5)), ["Conv", "Reshape"]),
    (dict(rs=(1, 4, 16, 64), perm=(0, 3, 2, 1)), ["Conv", "Reshape", "Transpose"]),      # spatial axes merged
    (dict(x=(2, 16, 8, 8), rs=(2, 4, 16, 8, 8)), ["Conv", "Reshape"]),                 # a batch of 2
    (dict(dtype=np.float16), ["Conv", "Reshape"]),
])
def test_conv_permutations_fold(case, types):
    ir = conv_ir(**case)
    assert run(ir, CONV) == types


@pytest.mark.parametrize("readers", [("w",), ("b",), ("w", "b")])
def test_shared_weight_and_bias_are_reordered_under_fresh_names(readers):
    ir = conv_ir(readers=readers)
    w0, b0 = ir.get_const("w").copy(), ir.get_const("b").copy()
    run(ir, CONV)
    conv = next(n for n in ir.node if n.name == "conv")
    assert (conv.input[1] != "w") == ("w" in readers) and (conv.input[2] != "b") == ("b" in readers)
    if "w" in readers:
        np.testing.assert_array_equal(ir.get_const("w"), w0)
    if "b" in readers:
        np.testing.assert_array_equal(ir.get_const("b"), b0)


@pytest.mark.parametrize("case", [
    dict(group=2, rs=(1, 2, 32, 8, 8)),              # the channel shuffle after a grouped Conv
    dict(w_const=False), dict(bias_const=False), dict(perm_attr=False),
    dict(x=(1, 16, 8), rs=(1, 4, 16, 8), perm=(0, 2, 1, 3)),     # a one-dimensional Conv
    dict(rs=(1, 64, 64), perm=(0, 2, 1)),            # the channel is not split
    dict(rs=(1, 1, 64, 8, 8)),                       # split into one part larger than 1
    dict(rs=(1, 4, 16, 8, 8), perm=(0, 1, 2, 4, 3)),  # the parts keep their order
    dict(x=(2, 16, 8, 8), oc=32, rs=(8, 8, 8, 8), perm=(1, 0, 2, 3)),   # the batch shares the block
    dict(oc=1, rs=(1, 1, 8, 8), perm=(0, 1, 3, 2)),  # a channel of 1
    dict(readers=("c",)), dict(readers=("r",)),      # the chain's tensors read elsewhere
])
def test_conv_refusals(case):
    ir = conv_ir(**case)
    assert_refused(ir, rule, list(ir.node[:3]))


def test_empty_bias_name_unknown_shape_and_other_lists_refuse():
    ir = conv_ir(readers=("w",))
    assert_refused(ir, rule, list(ir.node))          # a fourth node would be removed with the chain
    ir = conv_ir()
    ir.node[0].input[2] = ""
    assert_refused(ir, rule, list(ir.node[:3]))
    ir = conv_ir()
    ir.shapes.pop("r")
    assert_refused(ir, rule, list(ir.node[:3]))


def test_no_channel_order_from_the_host_refuses(monkeypatch):
    ir = conv_ir()
    monkeypatch.setattr(mm, "gen_gather_for_rs_tp_rs", lambda *a: (None, None, None))
    assert_refused(ir, rule, list(ir.node))
    monkeypatch.setattr(mm, "gen_gather_for_rs_tp_rs", lambda *a: (None, [0] * 64, None))
    assert_refused(ir, rule, list(ir.node))


# ---- Trazzek --------------------------------------------------------------------------------

def trazzek_ir(k=8, m=12, n=6, const="a", c=None, c_const=True, c_type="add", axis=1, tied=False):
    """Trazzek(A [1, k, 1, m], B [1, k, 1, n][, C]) -> [1, m, 1, n]; the Reshape splits output
    axis `axis` (1: m as [3, 4], 3: n as [2, 3]) and the Transpose exchanges the parts;
    `tied`: B on both inputs."""
    rng = np.random.default_rng(2)
    inputs, consts = {}, {}
    operand("a", (1, k, 1, m), "a" in const, inputs, consts, rng)
    operand("b", (1, k, 1, n), "b" in const, inputs, consts, rng)
    ins, attrs = (["b", "b"] if tied else ["a", "b"]), {}
    if tied:
        del consts["a"]
    if c is not None:
        operand("c", c, c_const, inputs, consts, rng)
        ins.append("c")
        attrs["c_type"] = c_type
    if axis == 1:
        rs, perm = [1, 3, 4, 1, n], [0, 2, 1, 3, 4]
    else:
        rs, perm = [1, m, 1, 2, 3], [0, 1, 2, 4, 3]
    consts["shape"] = np.array(rs, np.int64)
    nodes = [("Trazzek", ins, ["p"], attrs, "prod"), ("Reshape", ["p", "shape"], ["r"], {}, "rs"),
             ("Transpose", ["r"], ["y"], {"perm": perm}, "tp")]
    return make_ir(inputs, nodes, ["y"], consts=consts)


@pytest.mark.parametrize("case", [
    dict(const="a"), dict(const="b", axis=3), dict(const="ab", axis=3),
    dict(c=(1, 1, 1, 1)), dict(c=(), c_const=False), dict(c=(6,), c_const=False),   # C does not vary on m
    dict(c=(1, 12, 1, 1)), dict(c=(12, 1, 1), c_type="mul"), dict(c=(1, 12, 1, 6)),  # C reordered
    dict(const="b", axis=3, c=(6,)), dict(const="b", axis=3, c=(12, 1, 6), c_type="mul"),
    dict(const="b", axis=3, c=(1, 12, 1, 1), c_const=False),    # C does not vary on n
])
def test_trazzek_permutations_fold(case):
    ir = trazzek_ir(**case)
    assert run(ir, TRAZZEK) == ["Trazzek", "Reshape"]


def test_trazzek_weight_choice_and_c_layout():
    ir = trazzek_ir(const="ab", axis=3, c=(6,))
    a0, b0, c0 = (ir.get_const(t).copy() for t in "abc")
    rule(ir, list(ir.node))
    order = [0, 3, 1, 4, 2, 5]
    np.testing.assert_array_equal(ir.get_const("a"), a0)
    np.testing.assert_array_equal(ir.get_const("b"), b0[..., order])
    assert ir.get_const("c").shape == (1, 1, 1, 6)
    np.testing.assert_array_equal(ir.get_const("c").reshape(-1), c0[order])

    ir = trazzek_ir(const="a", c=(1, 1, 1, 1))
    a0, c0 = ir.get_const("a").copy(), ir.get_const("c").copy()
    rule(ir, list(ir.node))
    np.testing.assert_array_equal(ir.get_const("a"), a0[..., [0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11]])
    np.testing.assert_array_equal(ir.get_const("c"), c0)


@pytest.mark.parametrize("case", [
    dict(const=""),                                  # no constant operand
    dict(c=(1, 12, 1, 1), c_const=False),            # a computed C that varies along the channel
    dict(c=(1, 1, 12, 1, 1)),                        # a five-dimensional C
    dict(const="a", axis=3),                         # A constant, yet n split: not the weight's channel
])
def test_trazzek_refusals(case):
    ir = trazzek_ir(**case)
    assert_refused(ir, rule, list(ir.node))


def test_a_shared_b_between_both_operands_is_kept():
    ir = trazzek_ir(k=8, m=6, n=6, const="ab", axis=3, tied=True)
    b0 = ir.get_const("b").copy()
    run(ir, TRAZZEK)
    prod = next(n for n in ir.node if n.op_type == "Trazzek")
    assert prod.input[0] == "b" and prod.input[1] != "b"
    np.testing.assert_array_equal(ir.get_const("b"), b0)
