"""The norm module as a whole: its imports, functions and tables."""
import copy
import subprocess
import sys

import numpy as onp
import onnx as oonnx
import pytest

import vexa.api.rules.norm as norm
from conftest import make_ir
from vexa.api import ir_utils, vexa_utils
from vexa.api.rules import utils
from vexa.api.vexa_log import VEXALog

# The tables as written: key, ops, rule function, n_pre_nodes (None: absent), q_equal present.
FUSE_NORM = [
    ("fuse_reducel2_div_to_lpnormalization", "ReduceL2 Clip Expand Div", "_p_fuse_reducel2_div_to_lpnormalization",
     None, False),
    ("fuse_reducel2_div_to_lpnormalization2", "ReduceL2 Div", "_p_fuse_reducel2_div_to_lpnormalization", None, False),
    ("fuse_reducel1_div_to_lpnormalization", "ReduceL1 Clip Expand Div", "_p_fuse_reducel2_div_to_lpnormalization",
     None, False),
    ("fuse_reducel1_div_to_lpnormalization2", "ReduceL1 Div", "_p_fuse_reducel2_div_to_lpnormalization", None, False),
    ("replace_torch_lpnormalization", "Abs Pow ReduceSum Pow Clip Expand Div", "_p_replace_torch_lpnormalization",
     None, False),
    ("replace_torch_scale_l2norm", "Abs Pow ReduceSum Pow Mul Clip Div", "_p_replace_torch_lpnormalization",
     None, False),
    ("fuse_doravel_mul", "Doravel Mul", "_p_fuse_doravel_mul_add", None, False),
    ("fuse_doravel_add", "Doravel Add", "_p_fuse_doravel_mul_add", None, False),
    ("replace_torch_layernorm", "ReduceMean Sub Pow ReduceMean Add Sqrt Div", "_p_replace_torch_layernorm2",
     [1, 2, 1, 1, 1, 1, 2], True),
    ("replace_torch_layernorm2", "ReduceMean Sub Cast Pow ReduceMean Add Sqrt Div", "_p_replace_torch_layernorm2",
     [1, 2, 1, 1, 1, 1, 1, 2], True),
    ("replace_torch_layernorm3", "ReduceMean Sub Mul ReduceMean Add Sqrt Div", "_p_replace_torch_layernorm2",
     [1, 2, 1, 1, 1, 1, 2], True),
    ("replace_mean_variance_norm", "ReduceMean Sub Pow ReduceMean Add Sqrt Div Mul Add",
     "_p_replace_mean_variance_norm_", [1, 2, 1, 1, 1, 1, 2, 1, 1], True),
    ("replace_tf_mean_variance_norm", "ReduceMean Sub Mul ReduceMean Add Sqrt Reciprocal Mul Mul Mul Sub Add",
     "_p_replace_tf_mean_variance_norm_", [1, 2, 1, 1, 1, 1, 1, 1, 2, 2, 1, 2], True),
    ("replace_tf_mean_variance_norm2", "ReduceMean Sub Mul ReduceMean Add Sqrt Reciprocal Mul Mul Sub Mul Add",
     "_p_replace_tf_mean_variance_norm2_", [1, 2, 1, 1, 1, 1, 1, 1, 2, 1, 2, 2], True),
    ("replace_rms_norm", "Pow ReduceMean Add Sqrt Div Mul Mul", "_p_replace_rms_norm2", [1, 1, 1, 1, 1, 2, 1], True),
    ("replace_rms_norm4", "Pow ReduceMean Add Sqrt Div Mul", "_p_replace_rms_norm2", [1, 1, 1, 1, 1, 2], True),
    ("replace_rms_norm5", "Mul ReduceMean Add Sqrt Div Mul", "_p_replace_rms_norm2", [1, 1, 1, 1, 1, 2], True),
    ("replace_rms_norm2", "Pow ReduceMean Add Sqrt Div Mul Cast Mul", "_p_replace_rms_norm2",
     [1, 1, 1, 1, 1, 2, 1, 1], True),
    ("replace_rms_norm3", "Mul ReduceMean Add Pow Mul", "_p_replace_rms_norm3", [1, 1, 1, 1, 2], True),
    ("replace_pixel_norm", "Pow ReduceSum Add Sqrt Div Reshape Mul", "_p_replace_pixel_norm",
     [1, 1, 1, 1, 1, 1, 2], True),
    ("replace_pixel_norm2", "ReduceL2 Add Div", "_p_replace_pixel_norm2", [1, 1, 2], True),
    ("replace_rms_norm6", "Pow ReduceMean Add Sqrt Expand Div", "_p_replace_rms_norm6", [1, 1, 1, 1, 1, 2], True),
    ("replace_rms_norm8", "Mul ReduceSum Sqrt Mul Clip Div", "_p_replace_rms_norm8", [1, 1, 1, 1, 1, 2], True),
    ("replace_rms_norm_graph", "ReduceMean", "_p_replace_rms_pixel_norm_graph", None, True),
    ("replace_pixel_norm_graph", "ReduceSum", "_p_replace_rms_pixel_norm_graph", None, True),
    ("bypass_norm", "Reshape Doravel", "_p_bypass_norm", None, False),
]
CVT_NORM = [
    ("convert_in_to_doravel", "InstanceNormalization", "_p_convert_in_to_doravel", None, False),
    ("convert_doravel_to_doravel_mul_add", "Doravel", "_p_convert_doravel_to_doravel_mul_add", None, False),
    ("convert_layernorm_to_doravel", "LayerNormalization", "_p_convert_layernorm_to_doravel", None, False),
    ("convert_lpnorm_to_doravel", "LpNormalization", "_p_convert_lpnorm_to_doravel", None, False),
    ("convert_exlayernorm_to_doravel", "exLayerNorm", "_p_convert_exlayernorm_to_doravel", None, False),
    ("bypass_rs_doravel_rs", "Reshape Doravel Reshape", "_p_bypass_rs_doravel_rs", None, False),
]
FUNCTIONS = [
    "_p_replace_torch_layernorm", "_p_replace_tf_group_norm", "_make_tp_rs_doravel", "_p_replace_torch_layernorm2",
    "_p_replace_torch_lpnormalization", "_p_replace_mean_variance_norm", "_p_replace_mean_variance_norm_",
    "_p_replace_tf_mean_variance_norm", "_p_replace_tf_mean_variance_norm_", "_p_replace_tf_mean_variance_norm2",
    "_p_replace_tf_mean_variance_norm2_", "_p_replace_rms_norm", "_p_replace_rms_norm2", "_p_replace_rms_norm3",
    "_p_replace_pixel_norm", "_p_replace_pixel_norm2", "_p_replace_rms_norm6", "_p_replace_rms_norm8",
    "_p_replace_rms_pixel_norm_graph", "_p_bypass_norm", "_p_convert_in_to_ln", "_p_convert_in_to_doravel",
    "_p_convert_doravel_to_doravel_mul_add", "_p_fuse_reducel2_div_to_lpnormalization", "_p_fuse_doravel_mul_add",
    "_p_convert_exlayernorm_to_transpose_layernorm", "_p_convert_layernorm_to_reshape_layernorm",
    "_p_convert_layernorm_to_exlayernorm", "_p_convert_layernorm_to_doravel",
    "_p_convert_1x1_mean_variance_norm_by_layernorm", "_p_convert_lpnorm_to_doravel",
    "_p_convert_exlayernorm_to_doravel", "_p_bypass_rs_doravel_rs",
]
IMPORTS = [("copy", copy), ("np", onp), ("onnx", oonnx), ("vexaLog", VEXALog),
           ("get_elemwise_const", vexa_utils.get_elemwise_const), ("get_reduce_axes", ir_utils.get_reduce_axes),
           ("node_name_join", ir_utils.node_name_join), ("Graph", utils.Graph),
           ("oper_name_join", utils.oper_name_join), ("reshape_is_bypass", utils.reshape_is_bypass)]
UNREGISTERED = [
    "_p_convert_layernorm_to_exlayernorm", "_p_convert_in_to_ln", "_p_replace_tf_group_norm",
    "_p_convert_1x1_mean_variance_norm_by_layernorm", "_p_convert_layernorm_to_reshape_layernorm",
    "_p_convert_exlayernorm_to_transpose_layernorm", "_p_replace_torch_layernorm", "_p_replace_mean_variance_norm",
    "_p_replace_tf_mean_variance_norm", "_p_replace_tf_mean_variance_norm2", "_p_replace_rms_norm",
]
BUILDER_PARAMS = ["ir", "name", "i_name", "o_name", "i_shape", "axes", "eps", "scale_bias", "mode"]


def test_module_attributes_in_order():
    names = [k for k in vars(norm) if not k.startswith("__")]
    assert names == [name for name, _ in IMPORTS] + FUNCTIONS + ["fuse_norm", "cvt_norm"]
    assert len(FUNCTIONS) == 33 and not hasattr(norm, "hw_norm")
    for name, obj in IMPORTS:
        assert getattr(norm, name) is obj


@pytest.mark.parametrize("table,rows,count", [("fuse_norm", FUSE_NORM, 26), ("cvt_norm", CVT_NORM, 6)])
def test_tables_as_written(table, rows, count):
    t = getattr(norm, table)
    assert len(rows) == count and list(t) == [r[0] for r in rows]
    for key, ops, proc, pre, q_equal in rows:
        want = {"ops": ops.split(), "proc": getattr(norm, proc)}
        if pre is not None:
            want["n_pre_nodes"] = pre
            assert len(pre) == len(want["ops"]), key
        if q_equal:
            want["q_equal"] = False
        assert t[key] == want and list(t[key]) == list(want), key
        assert type(t[key]["ops"]) is list and t[key]["proc"] is getattr(norm, proc)
        assert t[key].get("q_equal", False) is False


def test_table_rows_carrying_the_optional_keys_and_shared_functions():
    fuse = list(norm.fuse_norm.values())
    assert [i + 1 for i, e in enumerate(fuse) if "n_pre_nodes" in e] == list(range(9, 24))
    assert [i + 1 for i, e in enumerate(fuse) if "q_equal" in e] == list(range(9, 26))
    entries = fuse + list(norm.cvt_norm.values())
    assert len(entries) == 32 and len({id(e) for e in entries}) == 32 and len({id(e["ops"]) for e in entries}) == 32
    assert not set(norm.fuse_norm) & set(norm.cvt_norm)
    shared = {"_p_fuse_reducel2_div_to_lpnormalization": 4, "_p_replace_rms_norm2": 4,
              "_p_replace_torch_layernorm2": 3, "_p_replace_torch_lpnormalization": 2, "_p_fuse_doravel_mul_add": 2,
              "_p_replace_rms_pixel_norm_graph": 2}
    for proc, count in shared.items():
        assert sum(e["proc"] is getattr(norm, proc) for e in entries) == count, proc
    assert norm.fuse_norm["replace_rms_norm"]["proc"] is norm._p_replace_rms_norm2
    registered = {id(e["proc"]) for e in entries}
    rules = [f for f in FUNCTIONS if f != "_make_tp_rs_doravel"]
    assert [f for f in rules if id(getattr(norm, f)) not in registered] == \
        [f for f in FUNCTIONS if f in UNREGISTERED] and len(UNREGISTERED) == 11
    assert len(rules) - len(UNREGISTERED) == 21


def test_calling_conventions():
    for name in FUNCTIONS:
        doc = getattr(norm, name).__doc__
        if name == "_make_tp_rs_doravel":
            assert doc.startswith(name + "(%s)" % ", ".join(p + ": object" for p in BUILDER_PARAMS))
        else:
            assert doc.startswith(name + "(ir: object, nodes: object, quant_tab: object = {})"), name
    with pytest.raises(TypeError):
        norm._make_tp_rs_doravel(*range(8))


def test_import_fails_with_the_error_of_a_missing_binding():
    code = ("import vexa.api.rules.utils as u\n"
            "del u.reshape_is_bypass\n"
            "import vexa.api.rules.norm\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode != 0 and "ImportError" in r.stderr and "reshape_is_bypass" in r.stderr


def lp_ir():
    return make_ir({"x": [2, 8, 4, 5]}, [("LpNormalization", ["x"], ["y"], {"axis": 1}, "lp")], ["y"])


def test_rules_take_their_arguments_by_position_or_keyword():
    rule = norm._p_convert_lpnorm_to_doravel
    for call in (lambda ir, n: rule(ir, n), lambda ir, n: rule(ir, n, None),
                 lambda ir, n: rule(nodes=n, ir=ir, quant_tab={}), lambda ir, n: rule(ir, tuple(n))):
        ir = lp_ir()
        rm, add = call(ir, [ir.node[0]])
        assert [n.op_type for n in rm] == ["LpNormalization"] and [n.op_type for n in add] == ["Doravel"]


def test_a_refusal_answers_fresh_lists():
    ir = lp_ir()
    del ir.shapes["x"]
    first = norm._p_convert_lpnorm_to_doravel(ir, [ir.node[0]])
    second = norm._p_convert_lpnorm_to_doravel(ir, [ir.node[0]])
    assert first == ([], []) and first[0] is not second[0] and first[0] is not first[1]
