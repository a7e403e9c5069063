"""Rules that a host calls directly (in no table) and rules that walk a subgraph check the operator
types of the nodes they rewrite: a node of another type, or of the type's name in another domain,
in a graph the rule rewrites with the right types, is refused and the graph stays as it was.

Each case is a graph on which the rule fires as it stands (shown first), then the same graph with
one node given another operator type: the refusal is the type check's alone."""
import importlib

import numpy as np
import pytest

from conftest import apply_and_compare, assert_refused, make_model
from norm_support import stats_nodes

F = np.float32
R = np.random.default_rng(3)


def rnd(*shape, lo=-1.0, hi=1.0):
    return R.uniform(lo, hi, shape).astype(F)


def case(module, rule, inputs, nodes, outputs, consts=None, hand=None, swaps=(), opset=13, producer=None,
         compare=True, walker=False, **settings):
    """`walker`: a table rule that walks from its first node to the rest of its subgraph."""
    return dict(module=module, rule=rule, inputs=inputs, nodes=nodes, outputs=outputs, consts=consts or {},
                hand=hand, swaps=list(swaps), opset=opset, producer=producer, compare=compare, walker=walker,
                settings=settings)


def build(c):
    from vexa.api.ir_graph import GraphIR
    model = make_model(c["inputs"], c["nodes"], c["outputs"], consts=c["consts"], opset=c["opset"])
    if c["producer"]:
        model.producer_name = c["producer"]
    return GraphIR(model, **c["settings"])


def handed(c, ir):
    return [ir.node[i] for i in (c["hand"] if c["hand"] is not None else range(len(ir.node)))]


def rule_of(c):
    return getattr(importlib.import_module("vexa.api.rules." + c["module"]), c["rule"])


STATS_C = {"two": np.array(2.0, F), "eps": np.array(1e-5, F)}


def group_norm_nodes():
    return [("Reshape", ["x", "gs"], ["xr"], {}, "rs0")] + [
        (op, [("xr" if i == "x" else i) for i in ins], outs, attrs, name)
        for op, ins, outs, attrs, name in stats_nodes([1, 2, 4], out="dn")] + [
        ("Reshape", ["dn", "bs"], ["y"], {}, "rs8")]


def tf_mvn_nodes(second):
    nodes = [("ReduceMean", ["x"], ["m"], {"axes": [1], "keepdims": 1}, "mean"),
             ("Sub", ["x", "m"], ["d"], {}, "sub"), ("Mul", ["d", "d"], ["q"], {}, "sq"),
             ("ReduceMean", ["q"], ["v"], {"axes": [1], "keepdims": 1}, "var"),
             ("Add", ["v", "eps"], ["ve"], {}, "add"), ("Sqrt", ["ve"], ["s"], {}, "sqrt"),
             ("Reciprocal", ["s"], ["r"], {}, "rec"), ("Mul", ["r", "gamma"], ["g"], {}, "gmul")]
    px, pm = ("Mul", ["x", "g"], ["xg"], {}, "px"), ("Mul", ["m", "g"], ["mg"], {}, "pm")
    off = ("Sub", ["beta", "mg"], ["o"], {}, "off")
    return nodes + ([px, pm, off] if not second else [px, off, pm]) + [("Add", ["xg", "o"], ["y"], {}, "out")]


TF_MVN_C = {"eps": np.array([1e-3], F), "gamma": rnd(8, 1, 1, lo=0.5, hi=2), "beta": rnd(8, 1, 1)}

CASES = {
    # ---- dims ----------------------------------------------------------------------------------
    "adjust_reshape_before_tp": case(
        "dims", "_p_adjust_reshape_before_tp", {"x": [1, 6, 4, 5]},
        [("Reshape", ["x", "t"], ["r"], {}, "rs"), ("Transpose", ["r"], ["y"], {"perm": [0, 3, 2, 1]}, "tp")],
        ["y"], {"t": np.array([1, 1, 6, 20])}, swaps=[(0, "Expand"), (1, "Relu")]),
    "adjust_tp_before_reshape": case(
        "dims", "_p_adjust_tp_before_reshape", {"x": [2, 5, 7, 1]},
        [("Transpose", ["x"], ["t"], {"perm": [0, 3, 1, 2]}, "tp"), ("Reshape", ["t", "s"], ["y"], {}, "rs")],
        ["y"], {"s": np.array([2, 7, 5, 1])}, swaps=[(0, "Relu"), (1, "Expand")]),
    "broadcast_mul_expand": case(
        "dims", "_p_broadcast_mul_expand", {"a": [1, 3, 4, 4], "b": [1, 1, 4, 4]},
        [("Mul", ["a", "b"], ["y"])], ["y"], swaps=[(0, "Add"), (0, "Div")]),
    "convert_1x1_resize_to_tile": case(
        "dims", "_p_convert_1x1_resize_to_tile", {"x": [1, 3, 1, 1]},
        [("Resize", ["x", "", "sc"], ["y"], {"mode": "nearest"})], ["y"],
        {"sc": np.array([1, 1, 4, 4], F)}, swaps=[(0, "Upsample"), (0, "Expand")]),
    "convert_concat_to_conv_concat": case(
        "dims", "_p_convert_concat_to_conv_concat", {"a": [1, 3, 4, 4], "b": [1, 5, 4, 4]},
        [("Relu", ["a"], ["ra"], {}, "ra"), ("Relu", ["b"], ["rb"], {}, "rb"),
         ("Concat", ["ra", "rb"], ["y"], {"axis": 1}, "cat")], ["y"], hand=[2], swaps=[(2, "Max"), (2, "Sum")]),
    "convert_reduce_mean_to_avgpool": case(
        "dims", "_p_convert_reduce_mean_to_avgpool", {"x": [1, 3, 4, 4]},
        [("ReduceMean", ["x"], ["y"], {"axes": [2, 3], "keepdims": 1})], ["y"],
        swaps=[(0, "ReduceMax"), (0, "ReduceSum")]),
    "convert_split_to_conv_split": case(
        "dims", "_p_convert_split_to_conv_split", {"x": [1, 6, 4, 4]},
        [("Split", ["x"], ["a", "b"], {"axis": 1})], ["a", "b"], swaps=[(0, "Unique")]),
    "convert_tf_nhwc_to_nchw": case(
        "dims", "_p_convert_tf_nhwc_to_nchw", {"x": [1, 3, 4, 5]},
        [("Transpose", ["x"], ["t"], {"perm": [0, 2, 3, 1]}, "tp"), ("LeakyRelu", ["t"], ["y"], {}, "lr")],
        ["y"], hand=[0], producer="tf2onnx", swaps=[(0, "Identity")]),
    "squeeze_to_4d_transpose": case(
        "dims", "_p_squeeze_to_4d_transpose", {"x": [1, 2, 3, 4, 5]},
        [("Transpose", ["x"], ["y"], {"perm": [0, 1, 3, 2, 4]})], ["y"], swaps=[(0, "Relu")]),
    "swap_concat_axis_avoid_channel_concat": case(
        "dims", "_p_swap_concat_axis_avoid_channel_concat", {"a": [1, 3, 1, 8], "b": [1, 8, 1, 5]},
        [("Transpose", ["b"], ["bt"], {"perm": [0, 3, 2, 1]}, "tp"),
         ("Concat", ["a", "bt"], ["c"], {"axis": 1}, "cat"),
         ("Transpose", ["c"], ["y"], {"perm": [0, 3, 2, 1]}, "tp2")], ["y"], hand=[1],
        swaps=[(1, "Max"), (1, "Sum")]),
    # ---- swap ----------------------------------------------------------------------------------
    "swap_add_matmul": case(
        "swap", "_p_swap_add_matmul", {"x": [2, 4]},
        [("Add", ["x", "c"], ["s"], {}, "add"), ("MatMul", ["s", "w"], ["p"], {}, "mm"),
         ("Relu", ["p"], ["y"], {}, "relu")], ["y"], {"c": rnd(4), "w": rnd(4, 3)}, hand=[0, 1], swaps=[(0, "Sub"), (0, "Mul"), (1, "Mul"), (1, "Add")]),
    "swap_two_op": case(
        "swap", "_p_swap_two_op", {"x": [2, 3, 4]},
        [("Relu", ["x"], ["r0"], {}, "pre"), ("Reshape", ["r0", "t"], ["r"], {}, "rs"),
         ("Relu", ["r"], ["y"], {}, "relu")], ["y"], {"t": np.array([6, 4])}, hand=[1, 2],
        swaps=[(1, "Expand"), (2, "Softplus")]),
    # ---- matmul --------------------------------------------------------------------------------
    "convert_gemm_by_conv": case(
        "matmul", "_p_convert_gemm_by_conv", {"x": [2, 8]},
        [("Gemm", ["x", "w"], ["y"])], ["y"], {"w": rnd(8, 3)}, swaps=[(0, "MatMul")]),
    "convert_matmul_to_gemm": case(
        "matmul", "_p_convert_matmul_to_gemm", {"x": [2, 4]},
        [("MatMul", ["x", "w"], ["y"])], ["y"], {"w": rnd(4, 3)}, swaps=[(0, "Sub"), (0, "Gather")]),
    "fuse_reshape_matmul_reshape_to_dynamic_conv": case(
        "matmul", "_p_fuse_reshape_matmul_reshape_to_dynamic_conv", {"f": [1, 16, 4, 4], "a": [1, 1, 8, 16]},
        [("Reshape", ["f", "ys"], ["y"], {}, "rs_y"), ("MatMul", ["a", "y"], ["m"], {}, "mm"),
         ("Reshape", ["m", "os"], ["out"], {}, "rs_out")], ["out"],
        {"ys": np.array([1, 1, 16, 16]), "os": np.array([1, 8, 4, 4])}, hand=[1], swaps=[(1, "Sub")]),
    "fuse_trazzek_transpose": case(
        "matmul", "_p_fuse_trazzek_transpose", {"a": [1, 2, 3, 4], "b": [1, 2, 4, 5]},
        [("Trazzek", ["a", "b"], ["p"], {}, "tz"), ("Transpose", ["p"], ["y"], {"perm": [0, 3, 2, 1]}, "tp")],
        ["y"], swaps=[(0, "MatMul"), (1, "Relu")], compare=False),
    "replace_gemm_by_conv": case(
        "matmul", "_p_replace_gemm_by_conv", {"x": [1, 8, 2, 2]},
        [("Flatten", ["x"], ["f"], {}, "fl"), ("Gemm", ["f", "w"], ["y"], {}, "gemm")], ["y"],
        {"w": rnd(32, 3)}, swaps=[(0, "Relu"), (1, "MatMul")]),
    # ---- norm ----------------------------------------------------------------------------------
    "convert_1x1_mean_variance_norm_by_layernorm": case(
        "norm", "_p_convert_1x1_mean_variance_norm_by_layernorm", {"x": [2, 8, 1, 1]},
        [("Ombrelaalization", ["x"], ["y"], {"axes": [1], "eps": 1e-5})], ["y"],
        swaps=[(0, "ReduceMean"), (0, "ReduceMax")], compare=False),
    "convert_exlayernorm_to_transpose_layernorm": case(
        "norm", "_p_convert_exlayernorm_to_transpose_layernorm", {"x": [1, 5, 1, 3]},
        [("Transpose", ["x"], ["t"], {"perm": [0, 3, 1, 2]}, "tp1"),
         ("exLayerNorm", ["t", "w", "b"], ["n"], {"normalized_shape": [5, 1], "eps": 1e-5,
                                                   "elementwise_affine": 1}, "ln"),
         ("Transpose", ["n"], ["y"], {"perm": [0, 2, 3, 1]}, "tp2")], ["y"],
        {"w": rnd(5, 1), "b": rnd(5, 1)}, hand=[1], swaps=[(1, "LayerNormalization")], compare=False),
    "convert_in_to_ln": case(
        "norm", "_p_convert_in_to_ln", {"x": [1, 3, 4, 5]},
        [("InstanceNormalization", ["x", "sc", "b"], ["y"], {"epsilon": 1e-5})], ["y"],
        {"sc": rnd(3, lo=0.5, hi=2), "b": rnd(3)}, swaps=[(0, "LayerNormalization"), (0, "BatchNormalization")]),
    "convert_layernorm_to_exlayernorm": case(
        "norm", "_p_convert_layernorm_to_exlayernorm", {"x": [3, 4, 5]},
        [("LayerNormalization", ["x", "sc", "b"], ["y"], {"axis": 1, "epsilon": 1e-5})], ["y"],
        {"sc": rnd(4, 5, lo=0.5, hi=2), "b": rnd(4, 5)}, opset=17,
        swaps=[(0, "InstanceNormalization"), (0, "GroupNormalization")]),
    "convert_layernorm_to_reshape_layernorm": case(
        "norm", "_p_convert_layernorm_to_reshape_layernorm", {"x": [2, 3, 4, 5]},
        [("exLayerNorm", ["x", "w", "b"], ["y"], {"normalized_shape": [4, 5], "eps": 1e-5,
                                                  "elementwise_affine": 1})], ["y"],
        {"w": rnd(4, 5), "b": rnd(4, 5)}, swaps=[(0, "LayerNormalization")], compare=False),
    "replace_mean_variance_norm": case(
        "norm", "_p_replace_mean_variance_norm", {"x": [1, 8, 4, 4]},
        stats_nodes([1], out="dn") + [("Mul", ["dn", "w"], ["dw"], {}, "mul"), ("Add", ["dw", "bb"], ["y"], {}, "bias")],
        ["y"], dict(STATS_C, w=rnd(1, 8, 1, 1), bb=rnd(1, 8, 1, 1)),
        swaps=[(0, "ReduceMax"), (3, "ReduceL2"), (1, "Add"), (6, "Mul"), (8, "Sub")], compare=False),
    "replace_rms_norm": case(
        "norm", "_p_replace_rms_norm", {"x": [2, 3, 8]},
        [("Pow", ["x", "two"], ["p"], {}, "pow"), ("ReduceMean", ["p"], ["m"], {"axes": [-1], "keepdims": 1}, "mean"),
         ("Add", ["m", "eps"], ["e"], {}, "add"), ("Sqrt", ["e"], ["s"], {}, "sqrt"),
         ("Div", ["one", "s"], ["r"], {}, "div"), ("Mul", ["x", "r"], ["n"], {}, "mul0"),
         ("Mul", ["n", "w"], ["y"], {}, "mul1")], ["y"],
        dict(STATS_C, one=np.array(1.0, F), w=rnd(8)),
        swaps=[(1, "ReduceMax"), (1, "ReduceSum"), (4, "Sub"), (0, "Add")], compare=False),
    "replace_tf_group_norm": case(
        "norm", "_p_replace_tf_group_norm", {"x": [1, 3, 3, 8]}, group_norm_nodes(), ["y"],
        dict(STATS_C, gs=np.array([1, 3, 3, 2, 4]), bs=np.array([1, 3, 3, 8])),
        swaps=[(1, "ReduceMax"), (4, "ReduceL2"), (0, "Expand"), (8, "Expand"), (7, "Mul")]),
    "replace_tf_mean_variance_norm": case(
        "norm", "_p_replace_tf_mean_variance_norm", {"x": [1, 8, 4, 4]}, tf_mvn_nodes(False), ["y"], TF_MVN_C,
        swaps=[(0, "ReduceMax"), (3, "ReduceL2"), (1, "Add"), (10, "Add")], compare=False),
    "replace_tf_mean_variance_norm2": case(
        "norm", "_p_replace_tf_mean_variance_norm2", {"x": [1, 8, 4, 4]}, tf_mvn_nodes(True), ["y"], TF_MVN_C,
        swaps=[(0, "ReduceMax"), (3, "ReduceSum"), (9, "Add")], compare=False),
    "replace_torch_layernorm": case(
        "norm", "_p_replace_torch_layernorm", {"x": [2, 3, 8]}, stats_nodes([2]), ["y"], STATS_C,
        swaps=[(0, "ReduceL2"), (3, "ReduceMax"), (0, "ReduceMax"), (1, "Add"), (5, "Exp"), (6, "Mul")]),
    # ---- active --------------------------------------------------------------------------------
    "convert_convert_softmax_to_exsoftmax13_equal": case(
        "active", "_p_convert_convert_softmax_to_exsoftmax13_equal", {"x": [2, 3, 1, 1]},
        [("Softmax", ["x"], ["y"], {"axis": 1})], ["y"], swaps=[(0, "LogSoftmax"), (0, "Hardmax")], compare=False),
    "convert_halvrin_axis_to_1": case(
        "active", "_p_convert_halvrin_axis_to_1", {"s": [1, 8, 16, 32], "m": ([1, 1, 1, 1], np.bool_)},
        [("Halvrin", ["s", "m"], ["y"], {"axis": 2, "mask_value": 1}, "hv")], ["y"],
        swaps=[(0, "Concat"), (0, "Gather"), (0, "Softmax")]),
    "convert_logsoftmax_to_softmax_and_log": case(
        "active", "_p_convert_logsoftmax_to_softmax_and_log", {"x": [2, 5]},
        [("LogSoftmax", ["x"], ["y"], {"axis": 1})], ["y"], swaps=[(0, "Softmax"), (0, "Hardmax")]),
    "convert_prelu_to_leakyrelu": case(
        "active", "_p_convert_prelu_to_leakyrelu", {"x": [1, 3, 4, 4]},
        [("PRelu", ["x", "sl"], ["y"])], ["y"], {"sl": np.array([0.2], F)}, swaps=[(0, "Mul"), (0, "Add")]),
    "convert_softmax_axis_to_1": case(
        "active", "_p_convert_softmax_axis_to_1", {"x": [2, 4, 8, 6]},
        [("exSoftmax13", ["x"], ["y"], {"axis": 2})], ["y"], npu_target="k7",
        swaps=[(0, "LogSoftmax"), (0, "Hardmax")]),
    "fuse_sigmoid_add_log_to_softplus_for_max_value_x": case(
        "active", "_p_fuse_sigmoid_add_log_to_softplus_for_max_value_x", {"x": [2, 6]},
        [("Sigmoid", ["x"], ["s"], {}, "sg"), ("Add", ["s", "c"], ["a"], {}, "add"), ("Log", ["a"], ["l"], {}, "log"),
         ("Neg", ["l"], ["y"], {}, "neg")], ["y"], {"c": np.array(1e-5, F)}, hand=[0, 1, 2], swaps=[(0, "Tanh"), (1, "Sub"), (2, "Exp")]),
    "fuse_softmax_add_log_to_reducesum_log_sub": case(
        "active", "_p_fuse_softmax_add_log_to_reducesum_log_sub", {"x": [2, 6]},
        [("Softmax", ["x"], ["s"], {"axis": 1}, "sm"), ("Add", ["s", "c"], ["a"], {}, "add"),
         ("Log", ["a"], ["l"], {}, "log"), ("Neg", ["l"], ["y"], {}, "neg")], ["y"], {"c": np.array(1e-5, F)},
        hand=[0, 1, 2], swaps=[(0, "Sigmoid"), (1, "Mul"), (2, "Neg")]),
    "split_per_element_prelu": case(
        "active", "_p_split_per_element_prelu", {"x": [1, 3, 4, 4]},
        [("PRelu", ["x", "sl"], ["p"], {}, "p"), ("Relu", ["p"], ["y"], {}, "r")], ["y"], {"sl": rnd(3, 4, 4)},
        hand=[0], swaps=[(0, "Mul"), (0, "Add")]),
    # ---- elemwise ------------------------------------------------------------------------------
    "convert_expand_to_mul": case(
        "elemwise", "_p_convert_expand_to_mul", {"x": [1, 3, 1, 1]},
        [("Expand", ["x", "t"], ["y"])], ["y"], {"t": np.array([1, 3, 4, 4])}, swaps=[(0, "Reshape"), (0, "Tile")]),
    "convert_mul_to_channel_pixel_mul": case(
        "elemwise", "_p_convert_mul_to_channel_pixel_mul", {"a": [1, 3, 4, 4], "b": [1, 1, 4, 4]},
        [("Mul", ["a", "b"], ["y"])], ["y"], swaps=[(0, "Add"), (0, "Div")]),
    "convert_where_to_sub_mul": case(
        "elemwise", "_p_convert_where_to_sub_mul", {"c": ([1, 2, 3, 4], np.bool_), "a": [1, 2, 3, 4], "b": [1, 2, 3, 4]},
        [("Where", ["c", "a", "b"], ["y"])], ["y"], npu_target="k7", swaps=[(0, "Clip"), (0, "Sum")]),
    "pre_reshape_for_parallel_math_op": case(
        "elemwise", "_p_pre_reshape_for_parallel_math_op", {"s": [4], "a": [1, 3, 2, 4], "b": [1, 3, 2, 4]},
        [("Add", ["a", "s"], ["y"], {}, "add0"), ("Mul", ["b", "s"], ["z"], {}, "mul1")], ["y", "z"], hand=[0],
        swaps=[(0, "Div"), (0, "Pow")]),
    # ---- other ---------------------------------------------------------------------------------
    "fuse_split_concat": case(
        "other", "_p_fuse_split_concat", {"x": [2, 6]},
        [("Split", ["x"], ["a", "b"], {"axis": 1}, "sp"), ("Concat", ["a", "b"], ["y"], {"axis": 1}, "cat")],
        ["y"], hand=[1], swaps=[(1, "Max"), (1, "Sum"), (0, "Unique")]),
    # ---- table rules that walk from their first node -------------------------------------------
    "walk_sigmoid_mul_to_exswish": case(
        "active", "_p_fuse_sigmoid_mul_to_exswish", {"x": [2, 6]},
        [("Sigmoid", ["x"], ["s"], {}, "sg"), ("Mul", ["x", "s"], ["y"], {}, "mul")], ["y"], hand=[0],
        swaps=[(0, "Tanh"), (0, "Relu")], walker=True),
    "walk_bool_op_to_halvrin": case(
        "active", "_p_fuse_bool_op_to_halvrin", {"mk": [1, 1, 1, 4], "s": [1, 2, 4, 4]},
        [("Cast", ["mk"], ["b"], {"to": 9}, "cast"), ("Halvrin", ["s", "b"], ["y"], {"axis": 3, "mask_value": 1}, "h")],
        ["y"], hand=[1], opt_level=3, swaps=[(1, "Concat"), (1, "Softmax")], compare=False, walker=True),
    "walk_and_to_fp_mul": case(
        "elemwise", "_p_cvt_and_to_fp_mul", {"x": [2, 3]},
        [("Cast", ["x"], ["m"], {"to": 9}, "cast"), ("And", ["m", "c"], ["t"], {}, "and"),
         ("Cast", ["t"], ["y"], {"to": 1}, "back")], ["y"], {"c": np.array([True, False, True])}, hand=[1],
        swaps=[(1, "Or"), (1, "Xor")], compare=False, walker=True),
    "walk_concat_conv": case(
        "other", "_p_fuse_concat_conv", {"a": [1, 3, 8, 8], "b": [1, 5, 8, 8]},
        [("Concat", ["a", "b"], ["c"], {"axis": 1}, "cat"),
         ("Conv", ["c", "w", "bias"], ["y"], {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}, "conv")], ["y"],
        {"w": rnd(4, 8, 3, 3), "bias": rnd(4)}, hand=[0], swaps=[(0, "Max"), (0, "Sum")], walker=True),
    "walk_attention": case(
        "matmul", "_p_fuse_matmul_add_mul_softmax_matmul_to_sdpa",
        {"q": [2, 4, 16, 8], "k": [2, 4, 8, 12], "v": [2, 4, 12, 6]},
        [("MatMul", ["q", "k"], ["s"], {}, "mm1"), ("Softmax", ["s"], ["p"], {"axis": -1}, "sm"),
         ("MatMul", ["p", "v"], ["o"], {}, "mm2"), ("Relu", ["o"], ["y"], {}, "relu")], ["y"], hand=[0],
        npu_target="k7", swaps=[(0, "Add"), (0, "Sub")], compare=False, walker=True),
}


def test_every_rule_in_no_table_is_here():
    """The rules a host calls directly: each module's rule functions that no table names."""
    listed = {(c["module"], c["rule"]) for c in CASES.values() if not c["walker"]}
    for mod in {m for m, _ in listed}:
        m = importlib.import_module("vexa.api.rules." + mod)
        procs = {e["proc"].__name__ for t in vars(m).values() if isinstance(t, dict)
                 for e in t.values() if isinstance(e, dict) and "proc" in e}
        untabled = {k for k in dir(m) if k.startswith("_p_") and callable(getattr(m, k)) and k not in procs}
        assert untabled == {r for md, r in listed if md == mod}, mod


@pytest.mark.parametrize("key", sorted(CASES))
def test_rule_fires_with_the_right_types(key):
    c = CASES[key]
    ir = build(c)
    rule = rule_of(c)
    if c["compare"]:
        apply_and_compare(ir, rule, handed(c, ir))
    else:
        rm, add = rule(ir, handed(c, ir))
        assert list(rm) or list(add)


@pytest.mark.parametrize("key,at,wrong", [(k, at, w) for k in sorted(CASES) for at, w in CASES[k]["swaps"]])
def test_rule_refuses_another_type(key, at, wrong):
    c = CASES[key]
    ir = build(c)
    ir.node[at].op_type = wrong
    assert_refused(ir, rule_of(c), handed(c, ir))


@pytest.mark.parametrize("key,at", sorted({(k, at) for k in CASES for at, _ in CASES[k]["swaps"]}))
def test_rule_refuses_a_node_of_another_domain(key, at):
    # a call of a model-local function keeps the name of its module's class ("Softmax", "Sigmoid"), not
    # the operator's computation
    c = CASES[key]
    ir = build(c)
    ir.node[at].domain = "m"
    assert_refused(ir, rule_of(c), handed(c, ir))
