"""The element-wise module as a whole: its imports, functions and tables."""
import pytest

import vexa.api.rules.elemwise as ew

# Each table as written: (key, ops, function, q_equal present).
TABLES = {
    "fuse_elemwise": [
        ("fuse_two_add", ["Add", "Add"], "_p_fuse_two_elemwise", True),
        ("fuse_two_mul", ["Mul", "Mul"], "_p_fuse_two_elemwise", True),
        ("fuse_add_into_bn", ["BatchNormalization", "Add"], "_p_fuse_add_into_bn", True),
        ("fuse_mul_into_bn", ["BatchNormalization", "Mul"], "_p_fuse_add_into_bn", True),
        ("shrink_mul_const", ["Mul"], "_p_shrink_elemwise_op_const", False),
        ("shrink_add_const", ["Add"], "_p_shrink_elemwise_op_const", False),
    ],
    "cvt_elemwise": [
        ("convert_reciprocal_to_div", ["Reciprocal"], "_p_convert_reciprocal_to_div", False),
        ("convert_div_to_mul", ["Div"], "_p_convert_div_to_mul", False),
        ("convert_neg_to_mul", ["Neg"], "_p_convert_neg_to_mul", False),
        ("convert_sub_to_add", ["Sub"], "_p_convert_sub_to_add", False),
        ("convert_sum_to_add", ["Sum"], "_p_convert_sum_to_add", False),
        ("convert_sub_to_conv_sub", ["Sub"], "_p_convert_sub_to_conv_sub", False),
        ("convert_div_to_expand_div", ["Div"], "_p_convert_mul_to_expand_mul", False),
        ("convert_sub_to_expand_sub", ["Sub"], "_p_convert_mul_to_expand_mul", False),
        ("replace_mul_add_by_bn", ["Mul", "Add"], "_p_replace_mul_add_by_bn", True),
        ("cvt_and_to_fp_mul", ["And"], "_p_cvt_and_to_fp_mul", False),
    ],
    "hw_elemwise": [
        ("cvt_bool_and_to_fp_mul", ["And"], "_p_cvt_bool_and_to_fp_mul", False),
    ],
}

FUNCTIONS = [
    "_p_fuse_two_elemwise", "_p_replace_mul_add_by_bn", "_p_shrink_elemwise_op_const",
    "_p_convert_sub_to_conv_sub", "_p_convert_mul_to_channel_pixel_mul", "_p_convert_mul_to_expand_mul",
    "_p_convert_reciprocal_to_div", "_p_convert_div_to_mul", "_p_convert_expand_to_mul",
    "_p_convert_neg_to_mul", "_p_convert_sub_to_add", "_p_convert_sum_to_add", "_p_convert_where_to_sub_mul",
    "_p_pre_reshape_for_parallel_math_op", "_p_fuse_add_into_bn", "_p_cvt_and_to_fp_mul",
    "_p_cvt_bool_and_to_fp_mul",
]
IMPORTS = ["copy", "np", "onnx", "to_tensor_type", "vexaLog", "get_elemwise_const", "node_name_join",
           "get_connected_node", "Graph", "copy_par"]


def test_namespace_holds_imports_then_the_seventeen_functions_then_tables():
    names = [k for k in vars(ew) if not k.startswith("__")]
    assert names == IMPORTS + FUNCTIONS + list(TABLES) and len(FUNCTIONS) == 17
    assert all(type(getattr(ew, f)).__name__ == "builtin_function_or_method" for f in FUNCTIONS)


def test_imports_are_the_hosts_objects():
    import copy
    import numpy
    import onnx
    from vexa.api import ir_utils, vexa_utils, wendrel
    from vexa.api.rules import utils
    from vexa.api.vexa_log import VEXALog
    assert ew.copy is copy and ew.np is numpy and ew.onnx is onnx and ew.vexaLog is VEXALog
    assert ew.to_tensor_type is wendrel.to_tensor_type and ew.get_elemwise_const is vexa_utils.get_elemwise_const
    assert ew.node_name_join is ir_utils.node_name_join and ew.get_connected_node is ir_utils.get_connected_node
    assert ew.Graph is utils.Graph and ew.copy_par is utils.copy_par


def test_tables_are_the_documented_ones():
    assert [len(getattr(ew, t)) for t in TABLES] == [6, 10, 1]
    procs = []
    for table, rows in TABLES.items():
        t = getattr(ew, table)
        assert list(t) == [r[0] for r in rows]
        for key, ops, proc, q_equal in rows:
            entry = t[key]
            assert list(entry) == ["ops", "proc"] + (["q_equal"] if q_equal else [])
            assert type(entry["ops"]) is list and entry["ops"] == ops
            assert entry["proc"] is getattr(ew, proc)
            if q_equal:
                assert entry["q_equal"] is False
            procs.append(entry["proc"])
    assert sum(1 for rows in TABLES.values() for r in rows if r[3]) == 5
    assert len({id(p) for p in procs}) == 13
    shared = [("fuse_elemwise", "fuse_two_add", "fuse_two_mul"), ("fuse_elemwise", "fuse_add_into_bn", "fuse_mul_into_bn"),
              ("fuse_elemwise", "shrink_mul_const", "shrink_add_const"),
              ("cvt_elemwise", "convert_div_to_expand_div", "convert_sub_to_expand_sub")]
    for table, a, b in shared:
        t = getattr(ew, table)
        assert t[a]["proc"] is t[b]["proc"]
    unregistered = {"_p_convert_mul_to_channel_pixel_mul", "_p_convert_expand_to_mul", "_p_convert_where_to_sub_mul",
                    "_p_pre_reshape_for_parallel_math_op"}
    assert {f for f in FUNCTIONS if getattr(ew, f) not in procs} == unregistered


def test_entries_share_no_objects():
    entries = [e for t in TABLES for e in getattr(ew, t).values()]
    assert len({id(e) for e in entries}) == len(entries) == len({id(e["ops"]) for e in entries})


def test_rules_take_their_arguments_by_position_or_keyword():
    from conftest import make_ir
    rule = ew._p_convert_neg_to_mul
    tab = {"x": {"scale": [1.0]}}
    for call in (lambda ir, n: rule(ir, n), lambda ir, n: rule(ir, n, tab),
                 lambda ir, n: rule(ir=ir, nodes=n, quant_tab=tab), lambda ir, n: rule(nodes=n, ir=ir)):
        ir = make_ir({"x": [4]}, [("Neg", ["x"], ["y"])], ["y"])
        rm, add = call(ir, [ir.node[0]])
        assert len(rm) == 1 and len(add) == 1
    assert tab == {"x": {"scale": [1.0]}}
    with pytest.raises(TypeError):
        rule(make_ir({"x": [4]}, [("Neg", ["x"], ["y"])], ["y"]))
