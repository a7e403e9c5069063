"""A Transpose before a Gemm, and a Gather after it, folded into the Gemm's constant weight."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import apply_answer, assert_refused, assert_same_function, drive, make_ir
from matmul_graphs import operand


def run(ir, key, count=1):
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[key])
    assert report.fired.get(key) == count
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
    return [n.op_type for n in ir.node]


# ---- Transpose folded into the weight's rows -------------------------------------------------

TP = "fuse_transpose_into_gemm"


def tp_ir(x=(2, 3, 2, 2), perm=(0, 2, 3, 1), n=5, attrs=None, c=None, c_const=True, b_const=True, rs=None,
          k=None, second=False):
    rng = np.random.default_rng(10)
    m = x[0]
    k = k or int(np.prod(x[1:]))
    inputs, consts = {"x": list(x)}, {"shape": np.array(rs or [m, k], np.int64)}
    operand("b", (k, n), b_const, inputs, consts, rng)
    ins = ["r", "b"]
    if c is not None:
        operand("c", c, c_const, inputs, consts, rng)
        ins.append("c")
    tp_attrs = {} if perm is None else {"perm": list(perm)}
    nodes = [("Transpose", ["x"], ["t"], tp_attrs, "tp"), ("Reshape", ["t", "shape"], ["r"], {}, "rs"),
             ("Gemm", ins, ["y"], dict(attrs or {}), "gemm")]
    outputs = ["y"]
    if second:
        inputs["z"] = [m, k]
        nodes.append(("Gemm", ["z", "b"], ["y2"], {}, "gemm2"))
        outputs.append("y2")
    return make_ir(inputs, nodes, outputs, consts=consts)


@pytest.mark.parametrize("case", [
    dict(), dict(x=(4, 3, 5), perm=(0, 2, 1)), dict(x=(3, 4, 5), perm=(0, 1, 2)),
    dict(attrs={"alpha": 1.0, "beta": 1.0, "transA": 0, "transB": 0}),
    dict(c=(5,), attrs={"beta": 0.0}), dict(c=(2, 5), attrs={"beta": 1.0}), dict(attrs={"beta": 0.5}),
    dict(x=(2, 2, 3, 2, 2), perm=(0, 4, 2, 1, 3)),
])
def test_transpose_folds_into_the_rows(case):
    ir = tp_ir(**case)
    rs = ir.node[1]
    assert run(ir, TP) == ["Reshape", "Gemm"]
    assert rs.input[0] == "x"


def test_row_mapping_of_the_written_example():
    ir = tp_ir()
    b0 = ir.get_const("b").copy()
    rm, add = mm._p_fuse_transpose_into_gemm(ir, list(ir.node))
    assert [n.name for n in rm] == ["tp"] and add == []
    b = ir.get_const("b")
    for c in range(3):
        for h in range(2):
            for w in range(2):
                np.testing.assert_array_equal(b[c * 4 + h * 2 + w], b0[h * 6 + w * 3 + c])
    ir = tp_ir(x=(4, 3, 5), perm=(0, 2, 1))
    b0 = ir.get_const("b").copy()
    mm._p_fuse_transpose_into_gemm(ir, list(ir.node))
    b = ir.get_const("b")
    for p in range(3):
        for q in range(5):
            np.testing.assert_array_equal(b[p * 5 + q], b0[q * 3 + p])


def test_transpose_into_a_shared_weight():
    ir = tp_ir(second=True)
    b0 = ir.get_const("b").copy()
    before = ir.deepcopy()
    apply_answer(ir, mm._p_fuse_transpose_into_gemm(ir, ir.node[:3]))
    assert ir.node[1].input[1] != "b" and np.array_equal(ir.get_const("b"), b0)
    assert_same_function(before, ir)


@pytest.mark.parametrize("case", [
    dict(perm=(1, 0, 2, 3), x=(3, 2, 2, 2)),               # the first axis moves
    dict(attrs={"alpha": 0.5}), dict(attrs={"transA": 1}), dict(attrs={"transB": 1}),
    dict(c=(5,), attrs={"beta": 0.5}), dict(c=(5,), c_const=False),
    dict(x=(2, 3, 4), perm=(0, 2, 1), rs=[1, 24], k=24),   # the Reshape merges part of the first axis
    dict(b_const=False), dict(perm=None),
    dict(x=(2, 1, 6), perm=(0, 2, 1), rs=[2, 0]),         # the 0 would copy a moved dimension
])
def test_transpose_refusals(case):
    ir = tp_ir(**case)
    assert_refused(ir, mm._p_fuse_transpose_into_gemm, list(ir.node[:3]))


# ---- Gather folded into the weight's columns ------------------------------------------------

GATHER = "replace_gemm_reshape_gather_to_gemm_reshape"


def gather_ir(a=(6, 16), n=8, c=(8,), c_const=True, rs=(2, 3, 8), axis=2, idx=None, attrs=None, a_const=False,
              b_const=True, trans_b=None, second_idx=None):
    rng = np.random.default_rng(11)
    k = a[1] if not (attrs or {}).get("transA") else a[0]
    inputs, consts = {}, {"shape": np.array(rs, np.int64)}
    operand("a", a, a_const, inputs, consts, rng)
    operand("b", (n, k) if trans_b else (k, n), b_const, inputs, consts, rng)
    ins = ["a", "b"]
    if c is not None:
        operand("c", c, c_const, inputs, consts, rng)
        ins.append("c")
    gemm_attrs = dict(attrs or {})
    if trans_b is not None:
        gemm_attrs["transB"] = trans_b
    consts["idx"] = np.asarray(rng.permutation(n) if idx is None else idx, np.int64)
    gather_attrs = {} if axis is None else {"axis": axis}
    nodes = [("Gemm", ins, ["y"], gemm_attrs, "gemm"), ("Reshape", ["y", "shape"], ["r"], {}, "rs"),
             ("Gather", ["r", "idx"], ["g"], gather_attrs, "gather")]
    outputs = ["g"]
    if second_idx is not None:
        inputs["a2"] = list(a)
        consts["idx2"] = np.asarray(second_idx, np.int64)
        nodes += [("Gemm", ["a2", "b"], ["y2"], gemm_attrs, "gemm2"), ("Reshape", ["y2", "shape"], ["r2"], {}, "rs2"),
                  ("Gather", ["r2", "idx2"], ["g2"], gather_attrs, "gather2")]
        outputs.append("g2")
    return make_ir(inputs, nodes, outputs, consts=consts)


@pytest.mark.parametrize("case,gathered", [
    (dict(), "bc"), (dict(axis=-1), "bc"), (dict(trans_b=1), "bc"), (dict(trans_b=0), "bc"),
    (dict(a=(1, 16), rs=(8,), axis=0), "bc"), (dict(a=(1, 16), rs=(8,), axis=None), "bc"),
    (dict(c=(1, 8)), "bc"),                       # gathered along its last axis
    (dict(c=(1,)), "b"), (dict(c=(1,), c_const=False), "b"), (dict(c=(6, 1), c_const=False), "b"),
    (dict(c=None), "b"), (dict(attrs={"beta": 0.0}), "bc"), (dict(c=None, attrs={"beta": 0.5}), "b"),
    (dict(idx=[7, -1, 0, 3, 3, -8, 2, 5]), "bc"),  # negative and repeated indices
])
def test_gather_folds_into_the_columns(case, gathered):
    ir = gather_ir(**case)
    b0 = ir.get_const("b").copy()
    types = run(ir, GATHER)
    assert types == ["Gemm", "Reshape"]
    gemm, rs = ir.node
    assert gemm.name == "gemm" and rs.name == "rs" and list(rs.output) == ["g"] and gemm.output[0] == rs.input[0]
    assert gemm.input[1] == "b_after_gather" and np.array_equal(ir.get_const("b"), b0)
    if "c" in gathered:
        assert gemm.input[2] == "c_after_gather"
    elif len(gemm.input) > 2:
        assert gemm.input[2] == "c"


def test_gather_removal_order_and_copies():
    ir = gather_ir()
    gemm, rs, gather = ir.node
    rm, add = mm._p_replace_gemm_reshape_gather_to_gemm_reshape(ir, [gemm, rs, gather])
    assert rm == [gemm, gather, rs] and [n.op_type for n in add] == ["Gemm", "Reshape"]
    assert all(a is not b for a in add for b in rm) and list(gemm.output) == ["y"]


def test_two_gemms_sharing_a_weight_gather_it_apart():
    ir = gather_ir(second_idx=[1, 0, 3, 2, 5, 4, 7, 6])
    run(ir, GATHER, count=2)
    weights = [n.input[1] for n in ir.node if n.op_type == "Gemm"]
    assert len(set(weights)) == 2 and "b_after_gather" in weights


@pytest.mark.parametrize("case", [
    dict(c=(6, 8)), dict(c=(8,), c_const=False),          # a bias that would stay ungathered
    dict(rs=(6, 2, 4), axis=2, idx=[1, 0, 3, 2]),
    dict(rs=(48,), axis=0, idx=list(range(48))),
    dict(idx=3),                                          # a single index drops the axis
    dict(a=(6, 16), n=6, c=(6,), rs=(1, 6, 6), axis=1),   # a Gather over the rows
    dict(attrs={"alpha": 0.5}), dict(attrs={"transA": 1}, a=(16, 6)), dict(a_const=True), dict(b_const=False),
    dict(c=(8,), attrs={"beta": 0.5}),
    dict(idx=[0, 1, 2, 3, 4, 5, 6, 8]), dict(idx=[0, 1, 2, 3, 4, 5, 6, -9]),   # out of range
])
def test_gather_refusals(case):
    ir = gather_ir(**case)
    assert_refused(ir, mm._p_replace_gemm_reshape_gather_to_gemm_reshape, list(ir.node[:3]))


def test_gather_refuses_the_transposed_layout_mismatch():
    # [4, 6] read as [6, 4]: 4 is among the Gemm's sizes, but not at the axis
    ir = gather_ir(a=(4, 16), n=6, c=(6,), rs=(6, 4), axis=1, idx=[3, 2, 1, 0])
    assert_refused(ir, mm._p_replace_gemm_reshape_gather_to_gemm_reshape, list(ir.node[:3]))
