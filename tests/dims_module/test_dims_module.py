"""The dims module as a whole: its tables, operator sets, functions and imports."""
import subprocess
import sys

import pytest

import vexa.api.rules.dims as dims
from conftest import make_ir

# Each table as written: runs of entries naming one rule function, "key=Op[,Op...]".
FUSE_DIMS = [
    ("_p_fuse_reshape_tp_reshape_to_Plinsk", "fuse_reshape_tp_reshape_to_Plinsk=Reshape,Transpose,Reshape"),
    ("_p_eliminate_elements_op_redundancy_const_dim",
     "eliminate_add_redundancy_const_dim=Add eliminate_sub_redundancy_const_dim=Sub "
     "eliminate_mul_redundancy_const_dim=Mul eliminate_div_redundancy_const_dim=Div "
     "eliminate_greater_redundancy_const_dim=Greater eliminate_less_redundancy_const_dim=Less "
     "eliminate_mod_redundancy_const_dim=Mod eliminate_and_redundancy_const_dim=And "
     "eliminate_or_redundancy_const_dim=Or"),
    ("_p_convert_expand_to_gather_before_rs", "convert_expand_to_gather_before_rs=Expand,Reshape"),
    ("_p_fuse_gather_gather_plinsk", "fuse_gather_gather_plinsk=Gather,Gather,Plinsk"),
    ("_p_fuse_reshape_slice_reshape_to_gather", "fuse_reshape_slice_reshape_to_gather=Reshape,Slice,Reshape"),
    ("_p_fix_gather_dims", "fix_gather_dims=Gather"),
]
CVT_DIMS = [
    ("_p_unsqueeze_to_4d",
     "unsqueeze_to_4d_conv=Conv unsqueeze_to_4d_deconv=ConvTranspose unsqueeze_to_4d_avgpool=AveragePool "
     "unsqueeze_to_4d_maxpool=MaxPool unsqueeze_to_4d_global_avgpool=GlobalAveragePool "
     "unsqueeze_to_4d_global_maxpool=GlobalMaxPool unsqueeze_to_4d_relu=Relu unsqueeze_to_4d_clip=Clip "
     "unsqueeze_to_4d_leakyrelu=LeakyRelu unsqueeze_to_4d_elu=Elu unsqueeze_to_4d_sigmoid=Sigmoid "
     "unsqueeze_to_4d_softmax=Softmax unsqueeze_to_4d_exsoftmax13=exSoftmax13 "
     "unsqueeze_to_4d_logsoftmax=LogSoftmax unsqueeze_to_4d_softplus=Softplus unsqueeze_to_4d_mul=Mul "
     "unsqueeze_to_4d_cast=Cast unsqueeze_to_4d_not=Not unsqueeze_to_4d_add=Add unsqueeze_to_4d_sub=Sub "
     "unsqueeze_to_4d_div=Div unsqueeze_to_4d_and=And unsqueeze_to_4d_greater=Greater "
     "unsqueeze_to_4d_less=Less unsqueeze_to_4d_equal=Equal unsqueeze_to_4d_greater_equal=GreaterOrEqual "
     "unsqueeze_to_4d_less_equal=LessOrEqual unsqueeze_to_4d_exp=Exp unsqueeze_to_4d_log=Log "
     "unsqueeze_to_4d_sqrt=Sqrt unsqueeze_to_4d_pow=Pow unsqueeze_to_4d_tanh=Tanh "
     "unsqueeze_to_4d_atan=Atan unsqueeze_to_4d_sin=Sin unsqueeze_to_4d_cos=Cos "
     "unsqueeze_to_4d_reciprocal=Reciprocal unsqueeze_to_4d_floor=Floor unsqueeze_to_4d_split=Split "
     "unsqueeze_to_4d_concat=Concat unsqueeze_to_4d_transpose=Transpose "
     "unsqueeze_to_4d_exlayernorm=exLayerNorm unsqueeze_to_4d_Ombrela=Ombrelaalization "
     "unsqueeze_to_4d_reducemean=ReduceMean unsqueeze_to_4d_matmul=MatMul unsqueeze_to_4d_slice=Slice "
     "unsqueeze_to_4d_exgelu=exGelu unsqueeze_to_4d_pad=Pad unsqueeze_to_4d_expand=Expand "
     "unsqueeze_to_4d_reducemax=ReduceMax unsqueeze_to_4d_reducemin=ReduceMin "
     "unsqueeze_to_4d_reducesum=ReduceSum unsqueeze_to_4d_reducel2=ReduceL2 "
     "unsqueeze_to_4d_reducelogsumexp=ReduceLogSumExp unsqueeze_to_4d_argmax=ArgMax "
     "unsqueeze_to_4d_argmin=ArgMin unsqueeze_to_4d_bn=BatchNormalization "
     "unsqueeze_to_4d_in=InstanceNormalization unsqueeze_to_4d_swish=exSwish unsqueeze_to_4d_mish=exMish "
     "unsqueeze_to_4d_exdataconvert=exDataConvert unsqueeze_to_4d_equal=Equal unsqueeze_to_4d_where=Where "
     "unsqueeze_to_4d_resize=Resize"),
    ("_p_unsqueeze_to_4d_reshape_with_elementwise_op", "unsqueeze_to_4d_reshape_with_elementwise_op=Reshape"),
    ("_p_unsqueeze_to_4d",
     "unsqueeze_to_4d_erf=Erf unsqueeze_to_4d_scatternd=ScatterND unsqueeze_to_4d_gather=Gather "
     "unsqueeze_to_4d_gatherelements=GatherElements unsqueeze_to_4d_topk=TopK "
     "unsqueeze_to_4d_lpnormalization=LpNormalization unsqueeze_to_4d_exlogit=exLogit"),
    ("_p_input_align_4D",
     "input_align_4D_mul=Mul input_align_4D_add=Add input_align_4D_sub=Sub input_align_4D_div=Div "
     "input_align_4D_prelu=PRelu input_align_4D_where=Where input_align_4D_equal=Equal"),
    ("_p_input_output_align_nd_expand", "input_output_align_nd_expand=Expand"),
    ("_p_squeeze_to_4d",
     "squeeze_to_4d_mul=Mul squeeze_to_4d_add=Add squeeze_to_4d_sub=Sub squeeze_to_4d_div=Div "
     "squeeze_to_4d_max=Max squeeze_to_4d_min=Min squeeze_to_4d_and=And "
     "squeeze_to_4d_bitwiseand=BitwiseAnd squeeze_to_4d_or=Or squeeze_to_4d_bitwiseor=BitwiseOr "
     "squeeze_to_4d_xor=Xor squeeze_to_4d_bitwisexor=BitwiseXor squeeze_to_4d_greater=Greater "
     "squeeze_to_4d_less=Less squeeze_to_4d_equal=Equal squeeze_to_4d_greater_equal=GreaterOrEqual "
     "squeeze_to_4d_less_equal=LessOrEqual squeeze_to_4d_pow=Pow squeeze_to_4d_split=Split "
     "squeeze_to_4d_concat=Concat squeeze_to_4d_matmul=MatMul squeeze_to_4d_dataconvert=exDataConvert "
     "squeeze_to_4d_resize=Resize squeeze_to_4d_pad=Pad squeeze_to_4d_where=Where squeeze_to_4d_cast=Cast "
     "squeeze_to_4d_not=Not squeeze_to_4d_bitwisenot=BitwiseNot squeeze_to_4d_slice=Slice "
     "squeeze_to_4d_reducemean=ReduceMean squeeze_to_4d_reducemax=ReduceMax "
     "squeeze_to_4d_reducemin=ReduceMin squeeze_to_4d_reducesum=ReduceSum squeeze_to_4d_reducel2=ReduceL2 "
     "squeeze_to_4d_scatternd=ScatterND squeeze_to_4d_relu=Relu squeeze_to_4d_clip=Clip "
     "squeeze_to_4d_leakyrelu=LeakyRelu squeeze_to_4d_elu=Elu squeeze_to_4d_sigmoid=Sigmoid "
     "squeeze_to_4d_softmax=Softmax squeeze_to_4d_exsoftmax13=exSoftmax13 "
     "squeeze_to_4d_logsoftmax=LogSoftmax squeeze_to_4d_topk=TopK squeeze_to_4d_exlogit=exLogit "
     "squeeze_to_4d_gatherelemets=GatherElements"),
    ("_p_squeeze_1_in_nd", "squeeze_1_in_nd_transpose=Transpose"),
    ("_p_squeeze_nd_elementwise_op", "squeeze_nd_add=Add squeeze_nd_mul=Mul squeeze_nd_sub=Sub squeeze_nd_div=Div"),
    ("_p_squeeze_nd_channelwise_op", "squeeze_nd_bn=BatchNormalization"),
    ("_p_squeeze_nd_matmul", "squeeze_nd_matmul=MatMul"),
    ("_p_squeeze_nd_expand", "squeeze_nd_expand=Expand"),
    ("_p_squeeze_nd_transpose", "squeeze_nd_transpose=Transpose"),
    ("_p_squeeze_nd_axis_op", "squeeze_nd_exsoftmax13=exSoftmax13 squeeze_nd_reducesum=ReduceSum squeeze_nd_topk=TopK"),
    ("_p_convert_reduce_L2_to_pow_sum_pow", "convert_reduce_L2_to_pow_sum_pow=ReduceL2"),
    ("_p_convert_reduce_sum_to_conv", "convert_reduce_sum_to_conv=ReduceSum"),
    ("_p_convert_tile_to_expand", "convert_tile_to_expand=Tile"),
    ("_p_convert_keepdims_to_1",
     "convert_keepdims_to_1_reducemean=ReduceMean convert_keepdims_to_1_reducemax=ReduceMax "
     "convert_keepdims_to_1_reducemin=ReduceMin convert_keepdims_to_1_reducesum=ReduceSum "
     "convert_keepdims_to_1_reducelogsumexp=ReduceLogSumExp convert_keepdims_to_1_argmin=ArgMin "
     "convert_keepdims_to_1_argmax=ArgMax"),
    ("_p_merge_dims_and_convert_ND_to_4D", "merge_dims_and_convert_ND_to_4D_split=Split merge_dims_and_convert_ND_to_4D_concat=Concat"),
    ("_p_keepdims", "keepdims_gather=Gather"),
    ("_p_fuse_reshape_tp_reshape_to_Plinsk2", "fuse_rs_tp_rs_to_plinsk2=Reshape,Transpose,Reshape"),
    ("_p_fuse_reshape_tp_reshape_to_Plinsk3", "fuse_rs_tp_rs_to_plinsk3=Reshape,Transpose,Reshape"),
    ("_p_cvt_flatten_to_reshape", "cvt_flatten_to_reshape=Flatten"),
    ("_p_adjust_element_rs", "adjust_element_rs=Reshape"),
    ("_p_convert_gathernd_to_gather", "convert_gathernd_to_gather=GatherND"),
]
HW_DIMS = [
    ("_p_gather_to_conv", "gather_to_conv=Gather"),
    ("_p_fix_softmax_axis", "fix_exsoftmax_axis=exSoftmax13"),
]

UNREGISTERED = [
    "_p_convert_reduce_mean_to_avgpool", "_p_convert_1x1_resize_to_tile", "_p_broadcast_mul_expand",
    "_p_convert_tf_nhwc_to_nchw", "_p_adjust_tp_before_reshape", "_p_adjust_reshape_before_tp",
    "_p_convert_concat_to_conv_concat", "_p_convert_split_to_conv_split",
    "_p_swap_concat_axis_avoid_channel_concat", "_p_squeeze_to_4d_transpose",
]

BOTH_SETS = set(
    "Conv ConvTranspose AveragePool MaxPool GlobalAveragePool GlobalMaxPool Relu Clip LeakyRelu Elu Sigmoid "
    "Softmax exSoftmax13 LogSoftmax Softplus Mul Cast Not Add Sub Div And Greater Less Equal GreaterOrEqual "
    "LessOrEqual Exp Log Sqrt Pow Tanh Atan Sin Cos Reciprocal Floor Split Concat Transpose exLayerNorm "
    "Ombrelaalization ReduceMean MatMul Slice exGelu Pad Expand ReduceMax ReduceMin ReduceSum ReduceL2 "
    "ReduceLogSumExp ArgMax ArgMin BatchNormalization InstanceNormalization exSwish exMish exDataConvert Where "
    "Resize Reshape Erf ScatterND Gather GatherElements TopK LpNormalization exLogit".split())
SQUEEZE_ONLY = {"Max", "Min", "BitwiseAnd", "Or", "BitwiseOr", "Xor", "BitwiseXor", "BitwiseNot"}

TABLES = {"fuse_dims": FUSE_DIMS, "cvt_dims": CVT_DIMS, "hw_dims": HW_DIMS}


def written(table):
    """The entries in the order written: (key, ops, function name)."""
    out = []
    for proc, text in TABLES[table]:
        for item in text.split():
            key, ops = item.split("=")
            out.append((key, ops.split(","), proc))
    return out


def expected(table):
    """What inserting the written entries one after another gives: key -> (ops, function name)."""
    d = {}
    for key, ops, proc in written(table):
        d[key] = (ops, proc)
    return d


FUNCTIONS = sorted({proc for t in TABLES for _, _, proc in written(t)} | set(UNREGISTERED)
                   | {"_1x1_resize_to_tile_size"})
MISSING = [f for f in FUNCTIONS if not hasattr(dims, f)]
complete = pytest.mark.skipif(bool(MISSING), reason="rule functions not in the module yet: %s" % ", ".join(MISSING))


def module_functions():
    return {k for k, v in vars(dims).items() if type(v).__name__ == "builtin_function_or_method"}


# ---- the complete module --------------------------------------------------------

@complete
@pytest.mark.parametrize("table,n_written,n_keys", [("fuse_dims", 14, 14), ("cvt_dims", 155, 154), ("hw_dims", 2, 2)])
def test_tables_hold_the_written_entries_in_order(table, n_written, n_keys):
    t = getattr(dims, table)
    assert len(written(table)) == n_written and len(t) == n_keys
    want = expected(table)
    assert list(t) == list(want)
    for key, entry in t.items():
        ops, proc = want[key]
        assert set(entry) == {"ops", "proc"}
        assert type(entry["ops"]) is list and entry["ops"] == ops
        assert entry["proc"] is getattr(dims, proc)


@complete
def test_cvt_dims_keeps_the_first_position_of_a_key_written_twice():
    keys = list(dims.cvt_dims)
    assert keys.index("unsqueeze_to_4d_equal") == 24 and keys.index("unsqueeze_to_4d_where") == 60
    assert [k for k, _, _ in written("cvt_dims")].count("unsqueeze_to_4d_equal") == 2


@complete
def test_operator_sets():
    assert dims.OP_HAS_UNSQUEEZE_RULE == BOTH_SETS and len(BOTH_SETS) == 70
    assert dims.OP_HAS_SQUEEZE_RULE == BOTH_SETS | SQUEEZE_ONLY and len(dims.OP_HAS_SQUEEZE_RULE) == 78
    for op in ("Tile", "GatherND", "Plinsk", "PRelu", "Flatten", "Mod", "reshape"):
        assert op not in dims.OP_HAS_SQUEEZE_RULE


@complete
def test_module_functions():
    assert module_functions() == set(FUNCTIONS) and len(FUNCTIONS) == 42
    registered = {e["proc"] for t in TABLES for e in getattr(dims, t).values()}
    assert len(registered) == 31
    assert not registered & {getattr(dims, f) for f in UNREGISTERED}
    assert dims.cvt_dims["unsqueeze_to_4d_conv"]["proc"] is dims._p_unsqueeze_to_4d
    gathers = [(t, k) for t in TABLES for k, e in getattr(dims, t).items() if e["ops"] == ["Gather"]]
    assert gathers == [("fuse_dims", "fix_gather_dims"), ("cvt_dims", "unsqueeze_to_4d_gather"),
                       ("cvt_dims", "keepdims_gather"), ("hw_dims", "gather_to_conv")]
    assert len({getattr(dims, t)[k]["proc"] for t, k in gathers}) == 4


# ---- facts that hold for every entry present ----------------------------------------

def present(table):
    return [(k, e) for k, e in expected(table).items() if hasattr(dims, e[1])]


@pytest.mark.parametrize("table", list(TABLES))
def test_present_entries_follow_the_written_order(table):
    t = getattr(dims, table)
    assert list(t) == [k for k, _ in present(table)]
    for key, (ops, proc) in present(table):
        assert t[key] == {"ops": ops, "proc": getattr(dims, proc)}


def test_entries_share_no_objects():
    entries = [e for t in TABLES for e in getattr(dims, t).values()]
    assert len({id(e) for e in entries}) == len(entries)
    assert len({id(e["ops"]) for e in entries}) == len(entries)
    first = entries[0]["ops"]
    first.append("Extra")
    try:
        assert all("Extra" not in e["ops"] for e in entries[1:])
    finally:
        first.pop()


def test_sets_follow_the_cvt_keys():
    unsq = {op for k, e in dims.cvt_dims.items() if "unsqueeze_to_4d" in k for op in e["ops"]}
    sq = {op for k, e in dims.cvt_dims.items() if "squeeze_to_4d" in k for op in e["ops"]}
    assert dims.OP_HAS_UNSQUEEZE_RULE == unsq and dims.OP_HAS_SQUEEZE_RULE == sq
    assert dims.OP_HAS_UNSQUEEZE_RULE <= dims.OP_HAS_SQUEEZE_RULE


def test_imports_are_the_hosts_objects():
    import copy
    import numpy
    import onnx
    from vexa.api import ir_graph, ir_utils, vexa_utils
    from vexa.api.rules import utils
    from vexa.api.vexa_log import VEXALog
    assert dims.copy is copy and dims.np is numpy and dims.onnx is onnx and dims.vexaLog is VEXALog
    assert dims.REDUCE_OPS is ir_graph.REDUCE_OPS
    for name in ("get_reduce_axes", "set_reduce_axes", "set_split_split", "node_name_join", "make_node_reduce"):
        assert getattr(dims, name) is getattr(ir_utils, name)
    for name in ("copy_par", "Graph", "oper_name_join", "reshape_is_bypass"):
        assert getattr(dims, name) is getattr(utils, name)
    for name in ("seperate_independent_part_for_reshape", "squeeze_broadcast_dims", "align_sub_c",
                 "gen_gather_for_change_split_shape"):
        assert getattr(dims, name) is getattr(vexa_utils, name)


def test_import_fails_without_a_host_name_no_rule_calls():
    code = ("import vexa.api.ir_utils as u\n"
            "del u.make_node_reduce\n"
            "import vexa.api.rules.dims\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode != 0 and "make_node_reduce" in r.stderr


# ---- the calling convention ------------------------------------------------------------

def flatten_ir():
    return make_ir({"x": [2, 3, 4]}, [("Flatten", ["x"], ["y"], {"axis": 1}, "f")], ["y"])


def test_rules_take_their_arguments_by_position_or_keyword():
    rule = dims._p_cvt_flatten_to_reshape
    tab = {"y": {"min": 0.0}}
    for call in (lambda ir, n: rule(ir, n), lambda ir, n: rule(ir, n, tab),
                 lambda ir, n: rule(ir=ir, nodes=n, quant_tab=tab), lambda ir, n: rule(nodes=n, ir=ir)):
        ir = flatten_ir()
        nodes = [ir.node[0]]
        rm, add = call(ir, nodes)
        assert rm is nodes and len(add) == 1
    assert tab == {"y": {"min": 0.0}}
    with pytest.raises(TypeError):
        rule(flatten_ir())
    with pytest.raises(TypeError):
        rule(flatten_ir(), [], {}, None)


def test_a_refusal_is_two_fresh_empty_lists():
    ir = make_ir({"x": [2, 3, 4]}, [("Flatten", ["x"], ["y"], {"axis": 1}, "f")], ["y"])
    del ir.shapes["y"]
    rule = dims._p_cvt_flatten_to_reshape
    a, b = rule(ir, [ir.node[0]]), rule(ir, [ir.node[0]])
    assert type(a) is tuple and a == ([], []) and b == ([], [])
    assert len({id(a[0]), id(a[1]), id(b[0]), id(b[1])}) == 4


def test_resize_tile_size_takes_three_required_arguments():
    assert dims._1x1_resize_to_tile_size(16, 512, 8) == [8, 2]
    with pytest.raises(TypeError):
        dims._1x1_resize_to_tile_size(16, 512)
