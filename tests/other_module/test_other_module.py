"""The miscellaneous module as a whole: its imports, functions and tables."""
import vexa.api.rules.other as other

MASK_OPS = ["Cast", "ReduceSum", "Equal", "Reshape", "NonZero", "Reshape", "Transpose", "Reshape", "ScatterND", "Reshape"]
# (key, ops, n_pre_nodes, function), every entry with q_equal False
TABLES = {
    "fuse_other": [
        ("fuse_fcclip_nonzero", MASK_OPS, [1, 1, 1, 1, 1, 1, 1, 1, 2, 1], "_p_fuse_fcclip_nonzero"),
        ("fuse_concat_conv", ["Concat"], None, "_p_fuse_concat_conv"),
        ("seperate_conv_split", ["Conv", "Split"], None, "_p_seperate_conv_split"),
    ],
    "cvt_other": [],
    "hw_other": [
        ("convert_scatternd_to_split_concat", ["ScatterND"], None, "_p_convert_scatterND_to_split_concat"),
    ],
}
FUNCTIONS = ["_p_fuse_fcclip_nonzero", "_p_convert_scatterND_to_split_concat", "_p_fuse_split_concat",
             "_p_fuse_concat_conv", "_p_seperate_conv_split"]
IMPORTS = ["copy", "np", "vexaLog", "get_split_split", "Graph", "oper_name_join"]


def test_namespace_holds_imports_then_the_five_functions_then_tables():
    names = [k for k in vars(other) if not k.startswith("__")]
    assert names == IMPORTS + FUNCTIONS + list(TABLES)
    assert all(type(getattr(other, f)).__name__ == "builtin_function_or_method" for f in FUNCTIONS)


def test_imports_are_the_hosts_objects():
    import copy
    import numpy
    from vexa.api import ir_utils
    from vexa.api.rules import utils
    from vexa.api.vexa_log import VEXALog
    assert other.copy is copy and other.np is numpy and other.vexaLog is VEXALog
    assert other.get_split_split is ir_utils.get_split_split
    assert other.Graph is utils.Graph and other.oper_name_join is utils.oper_name_join
    assert not hasattr(other, "to_tensor_type")


def test_tables_are_the_documented_ones():
    assert [len(getattr(other, t)) for t in TABLES] == [3, 0, 1] and other.cvt_other == {}
    procs = []
    for table, rows in TABLES.items():
        t = getattr(other, table)
        assert list(t) == [r[0] for r in rows]
        for key, ops, n_pre, proc in rows:
            entry = t[key]
            assert list(entry) == ["ops"] + (["n_pre_nodes"] if n_pre else []) + ["proc", "q_equal"]
            assert type(entry["ops"]) is list and entry["ops"] == ops
            if n_pre:
                assert type(entry["n_pre_nodes"]) is list and entry["n_pre_nodes"] == n_pre
                assert entry["n_pre_nodes"][entry["ops"].index("ScatterND")] == 2
            assert entry["proc"] is getattr(other, proc) and entry["q_equal"] is False
            procs.append(entry["proc"])
    assert other._p_fuse_split_concat not in procs and len(set(map(id, procs))) == 4
