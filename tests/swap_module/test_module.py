"""The swap module as a whole: its imports, tables, SWAP_OPS and function bindings."""
import inspect
import subprocess
import sys

import vexa.api.rules.dims as dims
import vexa.api.rules.swap as swap

UNARY = [("relu", "Relu"), ("clip", "Clip"), ("leakyrelu", "LeakyRelu"), ("exgelu", "exGelu"), ("mish", "exMish"),
         ("swish", "exSwish"), ("sigmoid", "Sigmoid")]
TAIL = [("elu", "Elu"), ("exp", "Exp"), ("tanh", "Tanh"), ("log", "Log")]
RESHAPE_TYPES = ([("add", "Add"), ("sub", "Sub"), ("mul", "Mul"), ("div", "Div"), ("prelu", "PRelu"),
                  ("bn", "BatchNormalization"), ("softmax", "Softmax"), ("exsoftmax13", "exSoftmax13"),
                  ("logsoftmax", "LogSoftmax"), ("lpnorm", "LpNormalization"), ("pad", "Pad"), ("gather", "Gather"),
                  ("slice", "Slice"), ("exdataconvert", "exDataConvert"), ("cast", "Cast")] + UNARY + TAIL
                 + [("conv", "Conv"), ("glu", "Vonnix"), ("norm", "Doravel")])
TRANSPOSE_TYPES = ([("slice", "Slice"), ("add", "Add"), ("sub", "Sub"), ("mul", "Mul"), ("div", "Div"),
                    ("prelu", "PRelu"), ("bn", "BatchNormalization"), ("exdataconvert", "exDataConvert"),
                    ("cast", "Cast"), ("softmax", "Softmax"), ("exsoftmax13", "exSoftmax13"),
                    ("logsoftmax", "LogSoftmax"), ("lpnorm", "LpNormalization"), ("pad", "Pad"),
                    ("gather", "Gather")] + UNARY + [("vonnix", "Vonnix")] + TAIL
                   + [("trazzek", "Trazzek"), ("concat", "Concat"), ("conv", "Conv"), ("norm", "Doravel")])


def documented_fuse_swap():
    """(key, ops, proc, optional keys) in table order."""
    rows = []
    for word, t in RESHAPE_TYPES:
        rows += [("swap_reshape_" + word, ["Reshape", t], "_p_swap_reshape", {}),
                 ("swap_%s_reshape" % word, [t, "Reshape"], "_p_swap_reshape", {})]
    for word, t in TRANSPOSE_TYPES:
        rows += [("swap_transpose_" + word, ["Transpose", t], "_p_swap_transpose", {}),
                 ("swap_%s_transpose" % word, [t, "Transpose"], "_p_swap_transpose", {})]
    rows.append(("swap_expand_transpose", ["Expand", "Transpose"], "_p_swap_transpose", {}))
    for word, t in [("reducemean", "ReduceMean"), ("reducesum", "ReduceSum")]:
        rows += [("swap_transpose_" + word, ["Transpose", t], "_p_swap_transpose", {}),
                 ("swap_%s_transpose" % word, [t, "Transpose"], "_p_swap_transpose", {})]
    rows += [
        ("swap_expand_cast", ["Expand", "Cast"], "_p_swap_expand_cast", {}),
        ("swap_cast_expand", ["Cast", "Expand"], "_p_swap_expand_cast", {}),
        ("swap_reshape_scatternd", ["Reshape", "ScatterND"], "_p_swap_reshape_scatternd", {}),
        ("swap_transpose_reshape", ["Transpose", "Reshape"], "_p_swap_transpose_reshape", {"limit": True}),
        ("swap_reshape_transpose_v2", ["Reshape", "Transpose"], "_p_swap_reshape_transpose", {}),
        ("swap_conv_reshape_transpose", ["Conv", "Reshape", "Transpose"], "_p_swap_conv_reshape_transpose",
         {"q_equal": False}),
        ("swap_trazzek_transpose_reshape", ["Trazzek", "Transpose", "Reshape"], "_p_swap_trazzek_transpose_reshape",
         {}),
    ]
    rows += [("swap_gather_" + w, ["Gather", t], "_p_swap_gather_elementwise", {})
             for w, t in [("add", "Add"), ("sub", "Sub"), ("mul", "Mul"), ("div", "Div")]]
    rows += [("swap_%s_gather" % w, [t, "Gather"], "_p_swap_gather_elementwise", {})
             for w, t in [("add", "Add"), ("sub", "Sub"), ("mul", "Mul"), ("div", "Div")]]
    return rows


def test_documented_table_has_its_140_entries():
    rows = documented_fuse_swap()
    assert len(rows) == 140 and len({r[0] for r in rows}) == 140
    assert rows[0][0] == "swap_reshape_add" and rows[-1][0] == "swap_div_gather"


def test_fuse_swap_holds_the_entries_of_the_defined_rules_in_order():
    expected = [r for r in documented_fuse_swap() if hasattr(swap, r[2])]
    assert list(swap.fuse_swap) == [r[0] for r in expected]
    seen_ops = set()
    for key, ops, proc, extra in expected:
        entry = swap.fuse_swap[key]
        assert entry["ops"] == ops and entry["proc"] is getattr(swap, proc), key
        assert {k: v for k, v in entry.items() if k not in ("ops", "proc")} == extra, key
        assert id(entry["ops"]) not in seen_ops
        seen_ops.add(id(entry["ops"]))
    assert not hasattr(swap, "hw_swap")
    assert list(swap.cvt_swap) == (["swap_reshape_branch_elements"]
                                   if hasattr(swap, "_p_swap_reshape_branch_elements") else [])


def test_swap_ops_are_the_framework_types_in_table_order():
    expected = []
    for key, ops, proc, _ in documented_fuse_swap():
        if proc in ("_p_swap_reshape", "_p_swap_transpose") and hasattr(swap, proc):
            expected += [t for t in ops if t not in ("Conv", "Trazzek") and t not in expected]
    assert swap.SWAP_OPS == expected
    assert "ScatterND" not in swap.SWAP_OPS


def test_imports_and_dims_sets():
    names = list(vars(swap))
    imports = ["copy", "np", "onnx", "to_tensor_type", "vexaLog", "seperate_independent_part_for_reshape",
               "squeeze_same", "get_equivalent_perm_for_reshape", "reshape_unchanged_on_axis",
               "get_op_type_around_node", "get_equivalent_perm_for_tp", "get_elemwise_const", "calc_shape_map",
               "elemwise_const_map", "const_shape_fillup", "calc_map_fuse", "oper_name_join", "Graph",
               "reshape_is_bypass", "node_name_join", "get_connected_node", "OP_HAS_UNSQUEEZE_RULE",
               "OP_HAS_SQUEEZE_RULE"]
    assert [n for n in names if n in imports] == imports
    assert swap.OP_HAS_SQUEEZE_RULE is dims.OP_HAS_SQUEEZE_RULE
    assert swap.OP_HAS_UNSQUEEZE_RULE is dims.OP_HAS_UNSQUEEZE_RULE
    from vexa.api.vexa_log import VEXALog
    assert swap.vexaLog is VEXALog
    tables = [n for n in names if n in ("fuse_swap", "cvt_swap", "SWAP_OPS")]
    assert tables == ["fuse_swap", "cvt_swap", "SWAP_OPS"]


def test_loading_swap_loads_dims():
    code = ("import sys, vexa.api.rules.swap as s; "
            "assert 'vexa.api.rules.dims' in sys.modules; "
            "assert s.OP_HAS_SQUEEZE_RULE is sys.modules['vexa.api.rules.dims'].OP_HAS_SQUEEZE_RULE")
    subprocess.run([sys.executable, "-c", code], check=True)


RULES = ["_p_swap_reshape", "_p_swap_transpose", "_p_swap_expand_cast", "_p_swap_two_op", "_p_swap_transpose_reshape",
         "_p_swap_reshape_transpose", "_p_swap_conv_reshape_transpose", "_p_swap_add_matmul",
         "_p_swap_reshape_scatternd", "_p_swap_trazzek_transpose_reshape", "_p_swap_gather_elementwise",
         "_p_swap_reshape_branch_elements"]


def _params(fn):
    if hasattr(fn, "__signature__"):   # a rule function of the module's own type
        return list(inspect.signature(fn).parameters)
    doc = fn.__doc__.splitlines()[0]
    inside = doc[doc.index("(") + 1:doc.rindex(")")]
    return [p.split(":")[0].strip() for p in inside.split(",")] if inside else []


def test_rules_take_the_calling_convention():
    present = [name for name in RULES if hasattr(swap, name)]
    assert present
    for name in present:
        assert _params(getattr(swap, name)) == ["ir", "nodes", "quant_tab"], name


HELPERS = {
    "_link_swap_nodes": ["ir", "nodes", "inp", "mid", "out"],
    "_swap_transpose_cast": ["ir", "op", "tp_idx"],
    "_swap_transpose_softmax": ["ir", "op", "op_perm"],
    "_swap_transpose_gather": ["ir", "op", "op_perm", "m_shape", "o_shape"],
    "_swap_transpose_bn": ["ir", "op", "op_perm"],
    "_swap_transpose_pad": ["ir", "op", "op_perm"],
    "_swap_transpose_exdataconvert": ["ir", "op", "tp_idx"],
    "_swap_transpose_conv": ["ir", "op", "op_perm"],
}


def test_helpers_take_their_parameters_by_name():
    for name, params in HELPERS.items():
        assert _params(getattr(swap, name)) == params, name
