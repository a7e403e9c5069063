"""The norm module as a whole: its imports, functions and tables."""
import copy

import numpy as onp
import onnx as oonnx

import vexa.api.rules.norm as norm
from vexa.api import ir_utils, vexa_utils
from vexa.api.rules import utils
from vexa.api.vexa_log import VEXALog

FUSE_NORM = [
    ("fuse_doravel_mul", ["Doravel", "Mul"], "_p_fuse_doravel_mul_add"),
    ("fuse_doravel_add", ["Doravel", "Add"], "_p_fuse_doravel_mul_add"),
    ("bypass_norm", ["Reshape", "Doravel"], "_p_bypass_norm"),
]
CVT_NORM = [
    ("convert_in_to_doravel", ["InstanceNormalization"], "_p_convert_in_to_doravel"),
    ("convert_doravel_to_doravel_mul_add", ["Doravel"], "_p_convert_doravel_to_doravel_mul_add"),
    ("convert_layernorm_to_doravel", ["LayerNormalization"], "_p_convert_layernorm_to_doravel"),
    ("convert_lpnorm_to_doravel", ["LpNormalization"], "_p_convert_lpnorm_to_doravel"),
    ("convert_exlayernorm_to_doravel", ["exLayerNorm"], "_p_convert_exlayernorm_to_doravel"),
    ("bypass_rs_doravel_rs", ["Reshape", "Doravel", "Reshape"], "_p_bypass_rs_doravel_rs"),
]
FUNCTIONS = ["_make_tp_rs_doravel", "_p_bypass_norm", "_p_convert_in_to_doravel",
             "_p_convert_doravel_to_doravel_mul_add", "_p_fuse_doravel_mul_add", "_p_convert_layernorm_to_doravel",
             "_p_convert_lpnorm_to_doravel", "_p_convert_exlayernorm_to_doravel", "_p_bypass_rs_doravel_rs"]
IMPORTS = [("copy", copy), ("np", onp), ("onnx", oonnx), ("vexaLog", VEXALog),
           ("get_elemwise_const", vexa_utils.get_elemwise_const), ("get_reduce_axes", ir_utils.get_reduce_axes),
           ("node_name_join", ir_utils.node_name_join), ("Graph", utils.Graph),
           ("oper_name_join", utils.oper_name_join), ("reshape_is_bypass", utils.reshape_is_bypass)]


def test_imports_are_the_host_objects_in_order():
    public = [k for k in vars(norm) if not k.startswith("__")]
    assert public[:len(IMPORTS)] == [name for name, _ in IMPORTS]
    for name, obj in IMPORTS:
        assert getattr(norm, name) is obj


def test_functions_in_order():
    funcs = [k for k in vars(norm) if k.startswith("_") and not k.startswith("__")]
    assert funcs == FUNCTIONS


def test_tables():
    assert not hasattr(norm, "hw_norm")
    for table, rows in (("fuse_norm", FUSE_NORM), ("cvt_norm", CVT_NORM)):
        t = getattr(norm, table)
        assert list(t) == [key for key, _, _ in rows]
        for key, ops, proc in rows:
            assert list(t[key]) == ["ops", "proc"]
            assert t[key]["ops"] == ops and t[key]["proc"] is getattr(norm, proc)


def test_rules_take_their_arguments_by_position_or_keyword():
    from conftest import make_ir

    def lp_ir():
        return make_ir({"x": [2, 8, 4, 5]}, [("LpNormalization", ["x"], ["y"], {"axis": 1}, "lp")], ["y"])
    rule = norm._p_convert_lpnorm_to_doravel
    for call in (lambda ir, n: rule(ir, n), lambda ir, n: rule(ir, n, None),
                 lambda ir, n: rule(nodes=n, ir=ir, quant_tab={})):
        ir = lp_ir()
        rm, add = call(ir, [ir.node[0]])
        assert [n.op_type for n in rm] == ["LpNormalization"] and [n.op_type for n in add] == ["Doravel"]
