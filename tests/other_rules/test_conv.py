"""A channel Concat feeding a Conv, and a Conv cut by a channel Split, as one Conv per part."""
import numpy as np
import pytest

import vexa.api.rules.other as other
from conftest import apply_and_compare, assert_refused, make_ir

CONCAT_CONV = other._p_fuse_concat_conv
CONV_SPLIT = other._p_seperate_conv_split


def concat_conv_ir(chs, out_c=16, k=3, bias=True, axis=1, group=None, pads=(1, 1, 1, 1), hw=(8, 8), extra=(),
                   outputs=("y",), x_rank=4, bias_input=None, strides=None):
    rng = np.random.default_rng(len(chs))
    ins = {"x%d" % i: [1, c, *hw][:x_rank] for i, c in enumerate(chs)}
    consts = {"w": rng.standard_normal([out_c, sum(chs), k, k]).astype(np.float32)}
    conv_in = ["cat", "w"]
    if bias:
        consts["b"] = rng.standard_normal(out_c).astype(np.float32)
        conv_in.append("b")
    if bias_input:
        ins["b"] = [out_c]
        conv_in.append("b")
    attrs = {"kernel_shape": [k, k]}
    if pads is not None:
        attrs["pads"] = list(pads)
    if group is not None:
        attrs["group"] = group
    if strides is not None:
        attrs["strides"] = strides
    nodes = [("Concat", list(ins)[:len(chs)], ["cat"], {"axis": axis}, "cat_n"), ("Conv", conv_in, ["y"], attrs, "conv")]
    return make_ir(ins, nodes + list(extra), list(outputs), consts=consts)


@pytest.mark.parametrize("chs,out_c,k,bias,axis,group,strides", [
    ([12, 20], 16, 3, True, 1, None, None),          # the worked example
    ([12, 20], 16, 3, True, -3, 1, [2, 2]),
    ([64, 64], 16, 1, False, 1, None, None),          # aligned, but the Concat is wide
    ([5, 8, 3], 4, 1, True, 1, 1, None),              # three inputs: bias on the last Conv
])
def test_concat_conv_becomes_one_conv_per_input(chs, out_c, k, bias, axis, group, strides):
    ir = concat_conv_ir(chs, out_c, k, bias, axis, group, pads=(1, 1, 1, 1) if k == 3 else None, strides=strides)
    concat, conv = ir.node
    w = ir.get_const("w").copy()
    rm, add = apply_and_compare(ir, CONCAT_CONV, [concat], quant_tab={}, atol=1e-4)
    n = len(chs)
    assert rm == [concat, conv] and [a.op_type for a in add] == ["Conv"] * n + ["Add"] * (n - 1)
    convs, adds = add[:n], add[n:]
    acc = 0
    for i, (c, node) in enumerate(zip(chs, convs)):
        assert node.input[0] == "x%d" % i
        np.testing.assert_array_equal(ir.get_const(node.input[1]), w[:, acc:acc + c])
        acc += c
        assert len(node.input) == (3 if bias and i == n - 1 else 2)
        assert [a.name for a in node.attribute] == [a.name for a in conv.attribute]
    assert list(adds[0].input) == [convs[0].output[0], convs[1].output[0]]
    for j in range(1, n - 1):
        assert list(adds[j].input) == [adds[j - 1].output[0], convs[j + 1].output[0]]
    assert list(adds[-1].output) == ["y"]
    assert ir.get_const("w").shape == w.shape


def concat_conv_refusals():
    yield "one input", concat_conv_ir([32])
    yield "graph output", concat_conv_ir([12, 20], outputs=("y", "cat"))
    yield "second reader", concat_conv_ir([12, 20], extra=[("Relu", ["cat"], ["r"], {}, "relu")], outputs=("y", "r"))
    yield "axis 2", concat_conv_ir([12, 20], axis=2, hw=(4, 4))
    yield "axis 0", concat_conv_ir([12, 20], axis=0, hw=(4, 4))
    yield "group 2", concat_conv_ir([12, 20], group=2)
    ir = concat_conv_ir([12, 20], k=1, pads=None)
    for name in ("x0", "x1", "cat"):    # recorded 3-D: the graph object refuses such a Conv at load
        ir.shapes[name] = ir.shapes[name][:3]
    yield "three dims", ir
    yield "aligned and narrow", concat_conv_ir([16, 8, 5], out_c=16, k=1, pads=None)
    yield "aligned [64, 64] into 64", concat_conv_ir([64, 64], out_c=64, k=1, pads=None)
    yield "computed bias", concat_conv_ir([12, 20], bias=False, bias_input=True)
    yield "an input of no channels", concat_conv_ir([0, 32])
    ir = concat_conv_ir([12, 20])
    ir.consts["w"] = np.zeros([16, 30, 3, 3], np.float32)
    yield "weight channels differ", ir
    ir = concat_conv_ir([12, 20])
    del ir.shapes["x1"]
    yield "unknown input shape", ir
    ir = make_ir({"x": [1, 12, 4, 4]}, [("Concat", ["x", "k"], ["cat"], {"axis": 1}), ("Conv", ["cat", "w"], ["y"])],
                 ["y"], consts={"k": np.ones([1, 4, 4, 4], np.float32), "w": np.ones([4, 16, 1, 1], np.float32)})
    yield "constant input", ir
    ir = make_ir({"x": [1, 4, 4, 4], "w": [4, 8, 1, 1]},
                 [("Concat", ["x", "x"], ["cat"], {"axis": 1}), ("Conv", ["w", "cat"], ["y"])], ["y"])
    yield "feeds the weight", ir


CONCAT_REFUSALS = list(concat_conv_refusals())


@pytest.mark.parametrize("ir", [c[1] for c in CONCAT_REFUSALS], ids=[c[0] for c in CONCAT_REFUSALS])
def test_concat_conv_refusals(ir):
    assert_refused(ir, CONCAT_CONV, [ir.node[0]], {"cat": {"scale": [1.0]}})


# ---- a Conv cut by a channel Split ----------------------------------------------------------------

def conv_split_ir(split=(16, 48), axis=1, out_c=64, bias=True, group=None, w_rank=4, extra=(), outputs=None,
                  split_input=True, opset=13, bias_input=False):
    rng = np.random.default_rng(7)
    ins = {"x": [1, 32, 9, 9]}
    consts = {"w": rng.standard_normal([out_c, 32, 3, 3][:w_rank]).astype(np.float32)}
    conv_in = ["x", "w"]
    if bias:
        consts["b"] = rng.standard_normal(out_c).astype(np.float32)
        conv_in.append("b")
    if bias_input:
        ins["b"] = [out_c]
        conv_in.append("b")
    attrs = {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]}
    if group is not None:
        attrs["group"] = group
    split_attrs = {} if axis is None else {"axis": axis}
    split_in = ["t"]
    if split is not None:
        if opset >= 13:
            consts["s"] = np.array(split, np.int64)
            split_in.append("s")
        else:
            split_attrs["split"] = list(split)
    n_out = len(split) if split is not None else 2
    outs = ["p%d" % k for k in range(n_out)]
    nodes = [("Conv", conv_in, ["t"], attrs, "conv"), ("Split", split_in, outs, split_attrs, "split")] + list(extra)
    return make_ir(ins, nodes, list(outputs or outs), consts=consts, opset=opset)


@pytest.mark.parametrize("case", [dict(), dict(axis=-3), dict(bias=False), dict(split=None),
                                  dict(split=(8, 8, 48)), dict(opset=12)])
def test_conv_split_becomes_one_conv_per_part(case):
    ir = conv_split_ir(**case)
    conv, split = ir.node
    w = ir.get_const("w").copy()
    b = ir.get_const("b").copy() if case.get("bias", True) else None
    rm, add = apply_and_compare(ir, CONV_SPLIT, [conv, split], quant_tab={}, atol=1e-4)
    sizes = list(case.get("split", (16, 48)) or (32, 32))
    assert rm == [conv, split] and [a.op_type for a in add] == ["Conv"] * len(sizes)
    acc = 0
    for k, (node, s) in enumerate(zip(add, sizes)):
        assert node.input[0] == "x" and list(node.output) == ["p%d" % k]
        np.testing.assert_array_equal(ir.get_const(node.input[1]), w[acc:acc + s])
        if b is None:
            assert len(node.input) == 2
        else:
            np.testing.assert_array_equal(ir.get_const(node.input[2]), b[acc:acc + s])
        assert ir.get_attr(node, "strides") == [2, 2] and ir.get_attr(node, "pads") == [1, 1, 1, 1]
        acc += s


def conv_split_refusals():
    yield "axis 0", conv_split_ir(axis=0, split=(1, 0))
    yield "one output", conv_split_ir(split=(64,))
    yield "no axis", conv_split_ir(axis=None)
    yield "group 2", conv_split_ir(group=2, out_c=64)
    yield "parts do not add up", conv_split_ir(split=(16, 40))
    yield "a part of 0", conv_split_ir(split=(0, 64))
    yield "computed bias", conv_split_ir(bias=False, bias_input=True)
    yield "second reader", conv_split_ir(extra=[("Relu", ["t"], ["r"], {}, "relu")], outputs=["p0", "p1", "r"])
    yield "graph output", conv_split_ir(outputs=["p0", "p1", "t"])
    ir = conv_split_ir()
    ir.consts["w"] = ir.consts["w"][0]
    yield "3-D weight", ir
    ir = conv_split_ir()
    ir.consts["b"] = ir.consts["b"].reshape(2, 32)
    yield "2-D bias", ir


SPLIT_REFUSALS = list(conv_split_refusals())


@pytest.mark.parametrize("ir", [c[1] for c in SPLIT_REFUSALS], ids=[c[0] for c in SPLIT_REFUSALS])
def test_conv_split_refusals(ir):
    assert_refused(ir, CONV_SPLIT, list(ir.node[:2]), {"t": {"scale": [1.0]}})
