"""The matmul module as a whole: its tables, functions and imports."""
import os
import subprocess
import sys

import pytest

import vexa.api.rules.matmul as mm

# Each table as written: (key, ops, rule function, optional keys).
Q = {"q_equal": False}
FUSE = [
    ("fuse_mul_into_gemm", ["Mul", "Gemm"], "_p_fuse_mul_into_gemm", Q),
    ("fuse_mul_into_matmul", ["MatMul", "Mul"], "_p_fuse_mul_into_gemm", Q),
    ("fuse_transpose_into_gemm", ["Transpose", "Reshape", "Gemm"], "_p_fuse_transpose_into_gemm", {}),
    ("fuse_add_into_gemm", ["Gemm", "Add"], "_p_fuse_add_into_gemm", Q),
    ("fuse_transpose_transpose_matmul_transpose", ["Transpose", "MatMul", "Transpose"],
     "_p_fuse_transpose_transpose_matmul_transpose", {}),
    ("fuse_matmul_softmax_matmul_to_sdpa", ["MatMul"], "_p_fuse_matmul_add_mul_softmax_matmul_to_sdpa", Q),
    ("fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa", ["Trazzek"],
     "_p_fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa", Q),
    ("fuse_transpose_matmul_transpose", ["MatMul", "Transpose"], "_p_fuse_transpose_matmul_transpose", {}),
    ("fuse_trazzek_transpose", ["Trazzek"], "_p_fuse_trazzek_transpose2", {}),
    ("fuse_mul_into_sdpa", ["Mul"], "_p_fuse_mul_into_sdpa", {}),
    ("fuse_trazzek_mul", ["Trazzek", "Mul"], "_p_fuse_trazzek_mul", Q),
    ("fuse_trazzek_add", ["Trazzek", "Add"], "_p_fuse_trazzek_mul", Q),
    ("fuse_trazzek_const_scale_mul", ["Trazzek"], "_p_fuse_trazzek_const_mul", {}),
    ("fuse_mul_trazzek", ["Mul", "Trazzek"], "_p_fuse_mul_trazzek", Q),
    ("cross_matmul_fuse_const_mul_into_conv", ["MatMul"], "_p_cross_matmul_fuse_const_mul_into_prev_conv", {}),
    ("replace_gemm_reshape_gather_to_gemm_reshape", ["Gemm", "Reshape", "Gather"],
     "_p_replace_gemm_reshape_gather_to_gemm_reshape", Q),
    ("merge_conv_channel_inner_perm", ["Conv", "Reshape", "Transpose"], "_p_merge_weight_inner_perm", {}),
    ("merge_trazzek_inner_perm", ["Trazzek", "Reshape", "Transpose"], "_p_merge_weight_inner_perm", {}),
]
CVT = [
    ("convert_gemm_by_trazzek", ["Gemm"], "_p_convert_gemm_by_trazzek", {}),
    ("convert_matmul_to_trazzek", ["MatMul"], "_p_convert_matmul_to_trazzek", {}),
    ("convert_matmul_to_matmul_reshape", ["MatMul"], "_p_convert_matmul_to_matmul_reshape", {"limit": True}),
    ("convert_reducemean_to_einsum", ["ReduceMean"], "_p_convert_accumulate_op_to_einsum", {}),
    ("convert_cumsum_to_einsum", ["CumSum"], "_p_convert_accumulate_op_to_einsum", {}),
    ("convert_1in_einsum", ["Einsum"], "_p_convert_1in_einsum", {}),
    ("convert_2in_einsum_to_trazzek", ["Einsum"], "_p_convert_einsum_to_trazzek", {}),
    ("convert_Nin_einsum", ["Einsum"], "_p_convert_Nin_einsum", {}),
    ("gatherelements_to_conv", ["GatherElements"], "_p_gatherelements_to_einsum", {}),
    ("trazzek_bcast_batch2width", ["Trazzek"], "_p_trazzek_bcast_batch2width", {}),
    ("seperate_trazzek_rs_split", ["Trazzek", "Reshape", "Split"], "_p_seperate_trazzek_rs_split", Q),
    ("seperate_trazzek_channel_split", ["Trazzek", "Split"], "_p_seperate_trazzek_channel_split", Q),
]
HW = [
    ("convert_reducesum_to_einsum", ["ReduceSum"], "_p_convert_accumulate_op_to_einsum", {}),
    ("convert_trazzek_to_conv", ["Trazzek"], "_p_convert_trazzek_to_conv", {}),
    ("p_tiling_trazzek_channel", ["Trazzek"], "_p_tiling_trazzek_channel", {}),
    ("convert_trazzek_to_mul", ["Trazzek"], "_p_convert_trazzek_to_mul", {}),
]
TABLES = {"fuse_matmul": FUSE, "cvt_matmul": CVT, "hw_matmul": HW}
UNREGISTERED = ["_p_replace_gemm_by_conv", "_p_convert_matmul_to_gemm", "_p_convert_gemm_by_conv",
                "_p_fuse_trazzek_transpose", "_p_fuse_reshape_matmul_reshape_to_dynamic_conv"]
FUNCTIONS = sorted({proc for rows in TABLES.values() for _, _, proc, _ in rows} | set(UNREGISTERED)
                   | {"has_repeat_symbol"})


def entry(ops, proc, extra):
    e = {"ops": ops, "proc": getattr(mm, proc)}
    e.update(extra)
    return e


@pytest.mark.parametrize("table", list(TABLES))
def test_entries_follow_the_written_order(table):
    t = getattr(mm, table)
    rows = TABLES[table]
    assert list(t) == [key for key, _, _, _ in rows]
    for key, ops, proc, extra in rows:
        assert list(t[key]) == ["ops", "proc"] + list(extra)    # the keys in their order
        assert t[key] == entry(ops, proc, extra) and type(t[key]["ops"]) is list


def test_first_entry_is_in_and_entries_share_no_objects():
    assert mm.cvt_matmul["convert_matmul_to_matmul_reshape"] == {
        "ops": ["MatMul"], "proc": mm._p_convert_matmul_to_matmul_reshape, "limit": True}
    entries = [e for t in TABLES for e in getattr(mm, t).values()]
    assert len({id(e) for e in entries}) == len(entries) == len({id(e["ops"]) for e in entries})


def test_complete_tables():
    assert [len(getattr(mm, t)) for t in TABLES] == [18, 12, 4]
    entries = [e for t in TABLES for e in getattr(mm, t).values()]
    registered = {e["proc"] for e in entries}
    assert len(entries) == 34 and len(registered) == 29
    assert not registered & {getattr(mm, f) for f in UNREGISTERED}
    assert sum("q_equal" in e for e in mm.fuse_matmul.values()) == 9
    assert [k for k, e in mm.cvt_matmul.items() if "q_equal" in e] == ["seperate_trazzek_rs_split",
                                                                         "seperate_trazzek_channel_split"]
    assert [k for t in TABLES for k, e in getattr(mm, t).items() if "limit" in e] == ["convert_matmul_to_matmul_reshape"]
    assert all(e["q_equal"] is False for e in entries if "q_equal" in e)


# Functions shared by several keys (and the keys whose function has another name).
SHARED = [
    (["fuse_mul_into_gemm", "fuse_mul_into_matmul"], "_p_fuse_mul_into_gemm"),
    (["fuse_trazzek_mul", "fuse_trazzek_add"], "_p_fuse_trazzek_mul"),
    (["merge_conv_channel_inner_perm", "merge_trazzek_inner_perm"], "_p_merge_weight_inner_perm"),
    (["convert_reducemean_to_einsum", "convert_cumsum_to_einsum", "convert_reducesum_to_einsum"],
     "_p_convert_accumulate_op_to_einsum"),
    (["fuse_trazzek_transpose"], "_p_fuse_trazzek_transpose2"),
    (["gatherelements_to_conv"], "_p_gatherelements_to_einsum"),
]


@pytest.mark.parametrize("keys,proc", SHARED)
def test_shared_function_objects(keys, proc):
    entries = {k: e for t in TABLES for k, e in getattr(mm, t).items()}
    assert all(entries[k]["proc"] is getattr(mm, proc) for k in keys)


IMPORTED = ["copy", "np", "onnx", "itertools", "vexaLog", "const_shape_fillup", "get_elemwise_const",
            "seperate_independent_part_for_reshape", "gen_gather_for_rs_tp_rs", "get_reduce_axes",
            "get_connected_node", "get_split_split", "reshape_is_bypass", "VEXACompiler", "VEXAConvShape",
            "clean_min_max", "Graph", "oper_name_join"]


def test_public_attributes_are_the_imports_the_tables_and_the_equation_test():
    public = {k for k in dir(mm) if not k.startswith("_")}
    assert public == set(IMPORTED) | set(TABLES) | {"has_repeat_symbol"}
    assert len(IMPORTED) == 18
    assert {k for k in dir(mm) if k.startswith("_p_")} | {"has_repeat_symbol"} == set(FUNCTIONS)
    assert len(FUNCTIONS) == 35


def _parameters(fn):
    """The parameter names and the quant_tab default a rule function shows."""
    if hasattr(fn, "__signature__"):
        sig = fn.__signature__
        return list(sig.parameters), sig.parameters["quant_tab"].default
    head = fn.__doc__.splitlines()[0]          # pybind11: "name(ir: object, nodes: object, quant_tab: object = {}) -> tuple"
    inside = head[head.index("(") + 1:head.rindex(")")]
    params = [p.split(":")[0].strip() for p in inside.split(",")]
    return params, {} if inside.endswith("= {}") else None


def test_rule_functions_take_the_calling_convention():
    for name in FUNCTIONS:
        if name != "has_repeat_symbol":
            assert _parameters(getattr(mm, name)) == (["ir", "nodes", "quant_tab"], {}), name


def test_imports_are_the_hosts_objects():
    import copy
    import itertools
    import numpy
    import onnx
    from vexa.api import hastrel, ir_utils, vexa_utils
    from vexa.api.rules import utils
    from vexa.api.vexa_log import VEXALog
    assert (mm.copy, mm.np, mm.onnx, mm.itertools, mm.vexaLog) == (copy, numpy, onnx, itertools, VEXALog)
    for name in ("const_shape_fillup", "get_elemwise_const", "seperate_independent_part_for_reshape",
                 "gen_gather_for_rs_tp_rs"):
        assert getattr(mm, name) is getattr(vexa_utils, name)
    for name in ("get_reduce_axes", "get_connected_node", "get_split_split", "reshape_is_bypass"):
        assert getattr(mm, name) is getattr(ir_utils, name)
    assert mm.reshape_is_bypass is utils.reshape_is_bypass
    assert mm.VEXACompiler is hastrel.VEXACompiler and mm.VEXAConvShape is hastrel.VEXAConvShape
    for name in ("clean_min_max", "Graph", "oper_name_join"):
        assert getattr(mm, name) is getattr(utils, name)


def _import_in_subprocess(code, **env):
    return subprocess.run([sys.executable, "-c", code], env=dict(os.environ, **env), capture_output=True, text=True)


IMPORT = ("import sys\n"
          "try:\n    import vexa.api.rules.matmul\n"
          "except BaseException as e:\n    print(type(e).__name__, e); sys.exit(3)\n")


def test_import_fails_with_the_compiler_bindings_error():
    from vexa.api import hastrel
    variant = os.path.join(os.path.dirname(hastrel.vexac_lib_path), "libvexac_nosparse.so")
    r = _import_in_subprocess(IMPORT, VEXA_LIB_VEXAC=variant)
    assert r.returncode == 3, r.stderr
    assert r.stdout.startswith("AttributeError") and "checkConvWeightSparseType" in r.stdout


def test_import_fails_without_a_host_name():
    r = _import_in_subprocess("import vexa.api.ir_utils as u\ndel u.get_split_split\n" + IMPORT)
    assert r.returncode == 3
    assert r.stdout.startswith("ImportError cannot import name 'get_split_split' from 'vexa.api.ir_utils'")
