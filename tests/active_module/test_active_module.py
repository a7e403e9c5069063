"""The activation module as a whole: its tables, functions and bindings."""
import subprocess
import sys

import pytest

import vexa.api.rules.active as active
from conftest import make_ir

# (key, ops, function, n_pre_nodes or None, q_equal present)
FUSE_ACTIVE = [
    ("fuse_relu_into_clip", "Clip Relu", "_p_fuse_relu_into_clip", None, False),
    ("fuse_two_relu", "Relu Relu", "_p_fuse_two_relu", None, False),
    ("fuse_where_softmax_to_halvrin", "Where Softmax", "_p_fuse_where_softmax_to_halvrin", None, False),
    ("fuse_where_softmax13_to_halvrin", "Where exSoftmax13", "_p_fuse_where_softmax_to_halvrin", None, False),
    ("fuse_bool_op_to_halvrin", "Halvrin", "_p_fuse_bool_op_to_halvrin", None, False),
    ("fuse_reshape_halvrin_transpose", "Reshape Halvrin Transpose", "_p_fuse_reshape_halvrin_transpose", None, False),
    ("fuse_conv_add_to_where_for_softmax", "Add Softmax", "_p_fuse_conv_add_to_where_for_softmax", None, False),
    ("fuse_conv_add_to_where_for_exsoftmax13", "Add exSoftmax13", "_p_fuse_conv_add_to_where_for_softmax", None,
     False),
    ("fuse_conv_add_to_where_for_transpose_softmax", "Add Transpose Softmax", "_p_fuse_conv_add_to_where_for_softmax",
     None, False),
    ("fuse_conv_add_to_where_for_transpose_exsoftmax13", "Add Transpose exSoftmax13",
     "_p_fuse_conv_add_to_where_for_softmax", None, False),
    ("fuse_split_sigmoid_mul_to_glu", "Split Sigmoid Mul", "_p_fuse_split_sigmoid_mul_to_glu", [1, 1, 2], False),
    ("fuse_greater_where_to_clip", "Greater Where", "_p_fuse_logic_where_to_clip", None, False),
    ("fuse_less_where_to_clip", "Less Where", "_p_fuse_logic_where_to_clip", None, False),
    ("fuse_two_clip", "Clip Clip", "_p_fuse_two_clip", None, False),
    ("replace_min_relu_by_clip", "Min Relu", "_p_replace_min_relu_by_clip", None, False),
    ("replace_relu_min_by_clip", "Relu Min", "_p_replace_relu_min_by_clip", None, False),
    ("replace_max_min_by_clip", "Max Min", "_p_replace_max_min_by_clip", None, False),
    ("replace_min_max_by_clip", "Min Max", "_p_replace_min_max_by_clip", None, False),
    ("replace_torch_softmax", "ReduceMax Sub Exp ReduceSum Div", "_p_replace_torch_softmax", [1, 2, 1, 1, 2], True),
    ("replace_mxnet_softmax", "Exp ReduceSum Div", "_p_replace_mxnet_softmax", [1, 1, 2], True),
    ("replace_tf_prelu", "Mul Relu Mul Relu Add", "_p_replace_tf_prelu", [1, 1, 1, 1, 2], True),
    ("fuse_hardsigmoid_mul_to_hardswish", "HardSigmoid Mul", "_p_fuse_hardsigmoid_mul_to_hardswish", None, True),
    ("replace_torch_hardswish", "Add Clip Mul Mul", "_p_replace_torch_hardswish", [1, 1, 1, 2], True),
    ("replace_torch_hardswish2", "Add Clip Mul Mul", "_p_replace_torch_hardswish", [1, 1, 2, 1], True),
    ("fuse_sigmoid_mul_to_exswish", "Sigmoid", "_p_fuse_sigmoid_mul_to_exswish", None, False),
    ("replace_exswish", "Sigmoid Mul", "_p_replace_exswish", [1, 2], True),
    ("replace_exswish2", "Mul Sigmoid Mul", "_p_replace_exswish2", [1, 1, 2], True),
    ("replace_exswish3", "Add Sigmoid Mul", "_p_replace_exswish2", [1, 1, 2], True),
    ("replace_torch_gelu", "Div Erf Add Mul Mul", "_p_replace_torch_gelu", [1, 1, 1, 2, 1], True),
    ("replace_torch_gelu2", "Mul Pow Mul Add Mul Tanh Add Mul", "_p_replace_torch_gelu2", [1, 1, 1, 2, 1, 1, 1, 2],
     True),
    ("replace_torch_gelu3", "Mul Div Erf Add Mul", "_p_replace_torch_gelu", [1, 1, 1, 1, 2], True),
    ("replace_torch_gelu4", "Div Erf Add Mul Mul", "_p_replace_torch_gelu", [1, 1, 1, 1, 2], True),
    ("replace_torch_tanh_gelu", "Mul Mul Mul Add Mul Tanh Add Mul Mul", "_p_replace_torch_tanh_gelu",
     [1, 2, 1, 2, 1, 1, 1, 2, 1], True),
    ("replace_exp_add_log_by_softplus", "Exp Add Log", "_p_replace_exp_add_log_by_softplus", None, True),
    ("replace_softplus_tanh_mul_by_exmish", "Softplus Tanh Mul", "_p_replace_softplus_tanh_mul_by_exmish", None,
     True),
    ("fuse_sigmoid_add_log_to_softplus_for_small_value_x", "Sigmoid Add Log",
     "_p_fuse_sigmoid_add_log_to_softplus_for_min_value_x", None, False),
]
CVT_ACTIVE = [
    ("convert_softmax_to_exsoftmax13", "Softmax", "_p_convert_softmax_to_exsoftmax13", None, False),
    ("convert_abs_to_leakyrelu", "Abs", "_p_convert_abs_to_leakyrelu", None, False),
    ("standardize_4d_glu", "Vonnix", "_p_standardize_4d_glu", None, False),
]

FUNCTIONS = [
    "_p_fuse_relu_into_clip", "_p_fuse_two_relu", "_p_fuse_sigmoid_mul_to_exswish",
    "_p_replace_exp_add_log_by_softplus", "_p_replace_softplus_tanh_mul_by_exmish", "convert_min_relu_to_clip",
    "convert_min_max_to_clip", "_p_replace_min_max_by_clip", "_p_replace_max_min_by_clip",
    "_p_replace_min_relu_by_clip", "_p_replace_relu_min_by_clip", "_p_replace_torch_softmax",
    "_p_replace_mxnet_softmax", "_p_replace_tf_prelu", "_p_fuse_hardsigmoid_mul_to_hardswish",
    "_p_replace_torch_hardswish", "_p_replace_exswish", "_p_replace_exswish2", "_p_replace_torch_gelu2",
    "_p_replace_torch_gelu", "_p_replace_torch_tanh_gelu", "_p_convert_softmax_to_exsoftmax13",
    "_p_convert_logsoftmax_to_softmax_and_log", "_p_convert_softmax_axis_to_1",
    "_p_convert_convert_softmax_to_exsoftmax13_equal", "_p_convert_halvrin_axis_to_1",
    "_p_fuse_where_softmax_to_halvrin", "_p_fuse_bool_op_to_halvrin", "_p_fuse_reshape_halvrin_transpose",
    "_p_fuse_conv_add_to_where_for_softmax", "_p_fuse_split_sigmoid_mul_to_glu", "_p_standardize_4d_glu",
    "_p_fuse_logic_where_to_clip", "_p_fuse_two_clip", "_p_split_per_element_prelu",
    "_p_convert_prelu_to_leakyrelu", "_p_convert_abs_to_leakyrelu",
    "_p_fuse_sigmoid_add_log_to_softplus_for_min_value_x", "_p_fuse_sigmoid_add_log_to_softplus_for_max_value_x",
    "_p_fuse_softmax_add_log_to_reducesum_log_sub",
]
UNREGISTERED = [
    "_p_convert_logsoftmax_to_softmax_and_log", "_p_convert_softmax_axis_to_1",
    "_p_convert_convert_softmax_to_exsoftmax13_equal", "_p_convert_halvrin_axis_to_1", "_p_split_per_element_prelu",
    "_p_convert_prelu_to_leakyrelu", "_p_fuse_sigmoid_add_log_to_softplus_for_max_value_x",
    "_p_fuse_softmax_add_log_to_reducesum_log_sub",
]
HELPERS = {"convert_min_relu_to_clip": ["ir", "min", "relu"], "convert_min_max_to_clip": ["ir", "min", "max"]}
BINDINGS = ["copy", "math", "np", "onnx", "to_np_type", "to_tensor_type", "vexaLog", "squeeze_same",
            "get_equivalent_perm_for_reshape", "get_elemwise_const", "get_reduce_axes", "node_name_join", "Graph",
            "oper_name_join"]


@pytest.mark.parametrize("name,rows,count", [("fuse_active", FUSE_ACTIVE, 36), ("cvt_active", CVT_ACTIVE, 3)])
def test_tables_hold_the_documented_entries_in_order(name, rows, count):
    table = getattr(active, name)
    assert len(rows) == count and list(table) == [r[0] for r in rows]
    for key, ops, proc, n_pre, q_equal in rows:
        entry = table[key]
        keys = ["ops", "proc"] + (["n_pre_nodes"] if n_pre else []) + (["q_equal"] if q_equal else [])
        assert list(entry) == keys, key
        assert type(entry["ops"]) is list and entry["ops"] == ops.split()
        assert entry["proc"] is getattr(active, proc)
        if n_pre:
            assert entry["n_pre_nodes"] == n_pre
        if q_equal:
            assert entry["q_equal"] is False
    assert not hasattr(active, "hw_active")


def test_table_counts_and_shared_functions():
    fuse = active.fuse_active
    assert sum("n_pre_nodes" in e for e in fuse.values()) == 14
    assert sum("q_equal" in e for e in fuse.values()) == 16
    keys = list(fuse)
    shared = {"_p_fuse_where_softmax_to_halvrin": [3, 4], "_p_fuse_conv_add_to_where_for_softmax": [7, 8, 9, 10],
              "_p_fuse_logic_where_to_clip": [12, 13], "_p_replace_torch_hardswish": [23, 24],
              "_p_replace_exswish2": [27, 28], "_p_replace_torch_gelu": [29, 31, 32]}
    for proc, rows in shared.items():
        assert [k + 1 for k, key in enumerate(keys) if fuse[key]["proc"] is getattr(active, proc)] == rows
    for a, b in (("replace_torch_gelu", "replace_torch_gelu4"), ("replace_torch_hardswish", "replace_torch_hardswish2")):
        assert fuse[a]["ops"] == fuse[b]["ops"] and fuse[a]["n_pre_nodes"] != fuse[b]["n_pre_nodes"]
    assert fuse["fuse_sigmoid_add_log_to_softplus_for_small_value_x"]["proc"] is \
        active._p_fuse_sigmoid_add_log_to_softplus_for_min_value_x


def test_entries_share_no_objects():
    entries = list(active.fuse_active.values()) + list(active.cvt_active.values())
    assert len({id(e) for e in entries}) == len(entries) == 39
    assert len({id(e["ops"]) for e in entries}) == len(entries)


def test_functions_in_definition_order():
    names = [k for k, v in vars(active).items() if type(v).__name__ == "builtin_function_or_method"
             and k not in BINDINGS]
    assert names == FUNCTIONS and len(FUNCTIONS) == 40
    registered = {e["proc"] for t in (active.fuse_active, active.cvt_active) for e in t.values()}
    rules = [f for f in FUNCTIONS if f not in HELPERS]
    assert len(rules) == 38 and {getattr(active, f) for f in rules} - registered == {getattr(active, f) for f in UNREGISTERED}


def test_module_attributes_in_order():
    names = [k for k in vars(active) if not k.startswith("__")]
    assert names == BINDINGS + FUNCTIONS + ["fuse_active", "cvt_active"]


def test_bindings_are_the_hosts_objects():
    import copy
    import math
    import numpy
    import onnx
    from vexa.api import ir_utils, vexa_utils, wendrel
    from vexa.api.rules import utils
    from vexa.api.vexa_log import VEXALog
    assert active.copy is copy and active.math is math and active.np is numpy and active.onnx is onnx
    assert active.vexaLog is VEXALog
    for name in ("to_np_type", "to_tensor_type"):
        assert getattr(active, name) is getattr(wendrel, name)
    for name in ("squeeze_same", "get_equivalent_perm_for_reshape", "get_elemwise_const"):
        assert getattr(active, name) is getattr(vexa_utils, name)
    for name in ("get_reduce_axes", "node_name_join"):
        assert getattr(active, name) is getattr(ir_utils, name)
    for name in ("Graph", "oper_name_join"):
        assert getattr(active, name) is getattr(utils, name)


def test_import_fails_with_the_error_of_a_missing_binding():
    code = ("import vexa.api.vexa_utils as u\n"
            "del u.get_elemwise_const\n"
            "import vexa.api.rules.active\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode != 0 and "ImportError" in r.stderr and "get_elemwise_const" in r.stderr


def abs_ir():
    return make_ir({"x": [2, 3]}, [("Abs", ["x"], ["y"], {}, "abs")], ["y"])


def test_rules_take_the_calling_convention():
    for name in FUNCTIONS:
        if name in HELPERS:
            continue
        doc = getattr(active, name).__doc__
        assert doc.startswith(name + "(ir: object, nodes: object, quant_tab: object = {})"), name
    ir = abs_ir()
    rm, add = active._p_convert_abs_to_leakyrelu(ir, [ir.node[0]])
    assert rm == [ir.node[0]]
    ir = abs_ir()
    rm, add = active._p_convert_abs_to_leakyrelu(ir=ir, nodes=(ir.node[0],), quant_tab=None)
    assert [n.op_type for n in add] == ["LeakyRelu"]


def test_a_refusal_answers_fresh_lists():
    ir = abs_ir()
    del ir.dtypes["x"]
    first = active._p_convert_abs_to_leakyrelu(ir, [ir.node[0]])
    second = active._p_convert_abs_to_leakyrelu(ir, [ir.node[0]])
    assert first == ([], []) and first[0] is not second[0] and first[0] is not first[1]


def test_helpers_take_three_named_arguments_without_defaults():
    for name, params in HELPERS.items():
        fn = getattr(active, name)
        assert fn.__doc__.startswith("%s(%s)" % (name, ", ".join(p + ": object" for p in params)))
        with pytest.raises(TypeError):
            fn(abs_ir())
