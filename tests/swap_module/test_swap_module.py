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


SWAP_OPS = ["Reshape", "Add", "Sub", "Mul", "Div", "PRelu", "BatchNormalization", "Softmax", "exSoftmax13",
            "LogSoftmax", "LpNormalization", "Pad", "Gather", "Slice", "exDataConvert", "Cast", "Relu", "Clip",
            "LeakyRelu", "exGelu", "exMish", "exSwish", "Sigmoid", "Elu", "Exp", "Tanh", "Log", "Vonnix", "Doravel",
            "Transpose", "Concat", "Expand", "ReduceMean", "ReduceSum"]
PROC_COUNTS = {"_p_swap_transpose": 67, "_p_swap_reshape": 58, "_p_swap_gather_elementwise": 8,
               "_p_swap_expand_cast": 2, "_p_swap_reshape_scatternd": 1, "_p_swap_transpose_reshape": 1,
               "_p_swap_reshape_transpose": 1, "_p_swap_conv_reshape_transpose": 1,
               "_p_swap_trazzek_transpose_reshape": 1}


def test_fuse_swap_is_the_documented_table():
    rows = documented_fuse_swap()
    assert len(rows) == 140 and len({r[0] for r in rows}) == 140
    assert list(swap.fuse_swap) == [r[0] for r in rows]
    assert rows[0][0] == "swap_reshape_add" and rows[-1][0] == "swap_div_gather"
    seen_ops = set()
    for key, ops, proc, extra in rows:
        entry = swap.fuse_swap[key]
        assert list(entry) == ["ops", "proc"] + list(extra), key
        assert type(entry["ops"]) is list and entry["ops"] == ops and entry["proc"] is getattr(swap, proc), key
        assert {k: entry[k] for k in extra} == extra and all(type(entry[k]) is bool for k in extra), key
        assert id(entry["ops"]) not in seen_ops
        seen_ops.add(id(entry["ops"]))
    counts = {}
    for entry in swap.fuse_swap.values():
        counts[entry["proc"].__name__] = counts.get(entry["proc"].__name__, 0) + 1
    assert counts == PROC_COUNTS
    assert [k for k, e in swap.fuse_swap.items() if "limit" in e] == ["swap_transpose_reshape"]
    assert [k for k, e in swap.fuse_swap.items() if "q_equal" in e] == ["swap_conv_reshape_transpose"]
    assert not any("n_pre_nodes" in e for e in swap.fuse_swap.values())
    for key in ("swap_transpose_expand", "swap_reshape_transpose"):
        assert key not in swap.fuse_swap
    assert swap.fuse_swap["swap_reshape_norm"]["ops"] == ["Reshape", "Doravel"]
    assert swap.fuse_swap["swap_transpose_vonnix"]["ops"] == ["Transpose", "Vonnix"]
    assert swap.fuse_swap["swap_reshape_glu"]["ops"] == ["Reshape", "Vonnix"]
    assert "swap_expand_transpose" in swap.fuse_swap and "swap_reshape_transpose_v2" in swap.fuse_swap


def test_cvt_swap_and_no_hw_table():
    assert list(swap.cvt_swap) == ["swap_reshape_branch_elements"]
    entry = swap.cvt_swap["swap_reshape_branch_elements"]
    assert entry == {"ops": ["Add"], "proc": swap._p_swap_reshape_branch_elements}
    assert entry["proc"] is swap._p_swap_reshape_branch_elements
    assert entry["ops"] is not swap.fuse_swap["swap_reshape_add"]["ops"]
    assert not hasattr(swap, "hw_swap")
    used = {id(e["proc"]) for t in (swap.fuse_swap, swap.cvt_swap) for e in t.values()}
    assert id(swap._p_swap_two_op) not in used and id(swap._p_swap_add_matmul) not in used


def test_swap_ops():
    assert swap.SWAP_OPS == SWAP_OPS and len(SWAP_OPS) == 34 and len(set(SWAP_OPS)) == 34
    assert swap.SWAP_OPS[0] == "Reshape" and swap.SWAP_OPS[29] == "Transpose" and swap.SWAP_OPS[-1] == "ReduceSum"
    for op in ("Conv", "Trazzek", "ScatterND"):
        assert op not in swap.SWAP_OPS
    # the derivation: the framework entries' types in table order, Conv and Trazzek left out
    derived = []
    for key, ops, proc, _ in documented_fuse_swap():
        if proc in ("_p_swap_reshape", "_p_swap_transpose"):
            derived += [t for t in ops if t not in ("Conv", "Trazzek") and t not in derived]
    assert derived == SWAP_OPS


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
    import copy
    import numpy
    import onnx
    from vexa.api import ir_utils, vexa_utils, wendrel
    from vexa.api.rules import utils
    from vexa.api.vexa_log import VEXALog
    assert swap.copy is copy and swap.np is numpy and swap.onnx is onnx and swap.vexaLog is VEXALog
    assert swap.to_tensor_type is wendrel.to_tensor_type
    hosts = {"calc_map_fuse": utils, "oper_name_join": utils, "Graph": utils, "reshape_is_bypass": utils,
             "node_name_join": ir_utils, "get_connected_node": ir_utils}
    for name in imports[5:21]:
        host = hosts.get(name, vexa_utils)
        assert getattr(swap, name) is getattr(host, name), name
        # written out, not a placeholder
        assert "NotImplementedError" not in inspect.getsource(getattr(swap, name)), name
    tables = [n for n in names if n in ("fuse_swap", "cvt_swap", "SWAP_OPS")]
    assert tables == ["fuse_swap", "cvt_swap", "SWAP_OPS"]


def test_loading_swap_loads_dims():
    code = ("import sys, vexa.api.rules.swap as s; "
            "assert 'vexa.api.rules.dims' in sys.modules; "
            "assert s.OP_HAS_SQUEEZE_RULE is sys.modules['vexa.api.rules.dims'].OP_HAS_SQUEEZE_RULE")
    subprocess.run([sys.executable, "-c", code], check=True)


# The module's functions in definition order, with their parameters.
RULE = ["ir", "nodes", "quant_tab"]
SUB_R = ["ir", "op", "i_shape", "m_shape", "o_shape", "consts_new"]
FUNCTIONS = [
    ("_swap_reshape_elemwise", SUB_R),
    ("_swap_reshape_bn", ["ir", "op", "i_shape", "m_shape"]),
    ("_swap_reshape_softmax", ["ir", "op", "i_shape", "m_shape"]),
    ("_swap_reshape_gather", ["ir", "op", "rs_idx", "i_shape", "m_shape", "o_shape", "consts_new"]),
    ("_swap_reshape_slice", SUB_R),
    ("_swap_reshape_pad", SUB_R),
    ("_swap_reshape_exdataconvert", ["ir", "op", "rs_idx", "i_shape", "m_shape"]),
    ("_swap_reshape_cast", ["ir", "op", "rs_idx", "i_shape"]),
    ("_swap_reshape_conv", ["ir", "op", "rs_idx", "i_shape", "m_shape"]),
    ("_swap_reshape_glu", ["ir", "op", "rs_idx", "i_shape", "m_shape"]),
    ("_swap_reshape_norm", SUB_R),
    ("_link_swap_nodes", ["ir", "nodes", "inp", "mid", "out"]),
    ("_p_swap_reshape", RULE),
    ("_swap_transpose_slice", ["ir", "op", "op_perm"]),
    ("_swap_transpose_elemwise", ["ir", "op", "op_perm"]),
    ("_swap_transpose_cast", ["ir", "op", "tp_idx"]),
    ("_swap_transpose_softmax", ["ir", "op", "op_perm"]),
    ("_swap_transpose_gather", ["ir", "op", "op_perm", "m_shape", "o_shape"]),
    ("_swap_transpose_bn", ["ir", "op", "op_perm"]),
    ("_swap_transpose_pad", ["ir", "op", "op_perm"]),
    ("_swap_transpose_exdataconvert", ["ir", "op", "tp_idx"]),
    ("_swap_transpose_trazzek", ["ir", "op", "tp", "tp_idx", "perm", "mid"]),
    ("_swap_transpose_conv", ["ir", "op", "op_perm"]),
    ("_swap_transpose_concat", ["ir", "op", "op_perm", "op_inp_idx"]),
    ("_swap_transpose_doravel", ["ir", "op", "op_perm"]),
    ("_swap_transpose_expand", ["ir", "op", "op_perm"]),
    ("_swap_transpose_reduce", ["ir", "op", "op_perm"]),
    ("_p_swap_transpose", RULE),
    ("_p_swap_expand_cast", RULE),
    ("_p_swap_two_op", RULE),
    ("_p_swap_transpose_reshape", RULE),
    ("_p_swap_reshape_transpose", RULE),
    ("_p_swap_conv_reshape_transpose", RULE),
    ("_p_swap_add_matmul", RULE),
    ("_p_swap_reshape_scatternd", RULE),
    ("_p_swap_trazzek_transpose_reshape", RULE),
    ("_p_swap_gather_elementwise", RULE),
    ("_p_swap_reshape_branch_elements", RULE),
]


def _params(fn):
    """The parameter names and the shown default of quant_tab (if any)."""
    if hasattr(fn, "__signature__"):   # a rule function of the module's own type
        sig = inspect.signature(fn)
        return list(sig.parameters), (repr(sig.parameters["quant_tab"].default)
                                      if "quant_tab" in sig.parameters else None)
    doc = fn.__doc__.splitlines()[0]
    inside = doc[doc.index("(") + 1:doc.rindex(")")]
    parts = [p.strip() for p in inside.split(",")] if inside else []
    defaults = [p.split("=", 1)[1].strip() for p in parts if "=" in p]
    return [p.split(":")[0].strip() for p in parts], (defaults[0] if defaults else None)


def test_the_38_functions_in_definition_order():
    assert len(FUNCTIONS) == 38 and sum(1 for f, _ in FUNCTIONS if f.startswith("_p_")) == 12
    kinds = ("builtin_function_or_method", "rule_function")
    defined = [k for k, v in vars(swap).items() if type(v).__name__ in kinds and k != "to_tensor_type"]
    assert defined == [f for f, _ in FUNCTIONS]
    for name, params in FUNCTIONS:
        got, default = _params(getattr(swap, name))
        assert got == params, name
        # every rule function defaults quant_tab to an empty table; nothing else has a default
        assert default == ("{}" if params is RULE else None), name

