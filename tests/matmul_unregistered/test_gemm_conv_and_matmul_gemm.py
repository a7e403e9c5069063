"""The older lowerings in no table: Reshape or Flatten and Gemm as a Conv, MatMul (and bias Add) as a Gemm."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import apply_and_compare, assert_refused, make_ir, sum_tolerances
from matmul_graphs import operand


# ---- Reshape or Flatten and Gemm to a whole-plane Conv ------------------------------------

def conv_ir(x=(1, 2, 4, 3), inter=(8, 3), n=2, trans_b=1, c=(2,), c_const=True, attrs=None, a_const=False,
            flatten=False, extra_reader=False, second_gemm=False, name="fc"):
    rng = np.random.default_rng(12)
    k = inter[1]
    inputs, consts = {"x": list(x)}, {}
    operand("b", (n, k) if trans_b else (k, n), True, inputs, consts, rng)
    gemm_attrs = dict(attrs or {})
    if trans_b is not None:
        gemm_attrs["transB"] = trans_b
    ins = ["t", "b"]
    if a_const:
        operand("w", inter, True, inputs, consts, rng)
        operand("bx", (k, n), False, inputs, consts, rng)
        ins = ["w", "bx"]
    if c is not None:
        operand("c", c, c_const, inputs, consts, rng)
        ins.append("c")
    if flatten:
        first = ("Flatten", ["x"], ["t"], {"axis": 1}, "flat")
    else:
        consts["shape"] = np.array(inter, np.int64)
        first = ("Reshape", ["x", "shape"], ["t"], {}, "rs")
    nodes = [first, ("Gemm", ins, ["y"], gemm_attrs, name)]
    outputs = ["y"]
    if extra_reader:
        nodes.append(("Relu", ["t"], ["u"], {}, "relu"))
        outputs.append("u")
    if second_gemm:
        inputs["z"] = list(inter)
        nodes.append(("Gemm", ["z", "b"], ["y2"], gemm_attrs, "other"))
        outputs.append("y2")
    return make_ir(inputs, nodes, outputs, consts=consts)


@pytest.mark.parametrize("case", [
    dict(),                                                       # sub-case (a)
    dict(trans_b=0), dict(trans_b=None), dict(c=(1, 2)), dict(c=(8, 2)), dict(c=(1,)), dict(c=None),
    dict(attrs={"beta": 0.5}, c=None), dict(attrs={"alpha": 1.0, "beta": 0.0}),
    dict(x=(30, 256, 6, 6), inter=(30, 9216), n=512, c=(512,)),   # sub-case (b)
    dict(x=(30, 256, 6, 6), inter=(30, 9216), n=512, c=(512,), trans_b=0),
    dict(x=(3, 4, 5, 2), inter=(3, 40), n=6, c=(1, 6), trans_b=None),
    dict(x=(3, 4, 5, 2), inter=(3, 40), n=6, c=(1,), flatten=True),
    dict(x=(2, 3, 31, 31), inter=(2, 2883), n=4, c=None),
])
def test_gemm_to_conv(case):
    ir = conv_ir(**case)
    rm, add = apply_and_compare(ir, mm._p_replace_gemm_by_conv, ir.node[:2], **sum_tolerances(ir))
    assert [n.op_type for n in rm] == ["Flatten" if case.get("flatten") else "Reshape", "Gemm"]
    conv, rs = add
    assert (conv.op_type, rs.op_type) == ("Conv", "Reshape")
    assert ir.get_attr(conv, "kernel_shape") == list(case.get("x", (1, 2, 4, 3))[2:])
    with_bias = case.get("c", (2,)) is not None and (case.get("attrs") or {}).get("beta", 1.0) == 1.0
    assert len(conv.input) == (3 if with_bias else 2)


def test_gemm_to_conv_written_example():
    ir = conv_ir()
    b0, c0 = ir.get_const("b").copy(), ir.get_const("c").copy()
    rm, add = apply_and_compare(ir, mm._p_replace_gemm_by_conv, ir.node[:2])
    conv, rs = add
    assert (conv.name, list(conv.output), rs.name, list(rs.input), list(rs.output)) == \
        ("fc_2conv", ["fc_2conv_output"], "fc_2conv_reshape", ["fc_2conv_output", "fc_2conv_reshape_shape"], ["y"])
    assert list(conv.input) == ["x", "b", "c"]
    w = ir.get_const("b")
    assert w.shape == (16, 2, 4, 3)
    for i in range(8):
        for j in range(2):
            block = w[2 * i + j].reshape(8, 3)
            np.testing.assert_array_equal(block[i], b0[j])
            assert np.count_nonzero(np.delete(block, i, axis=0)) == 0
    np.testing.assert_array_equal(ir.get_const("c"), np.tile(c0, 8))
    assert ir.get_const("fc_2conv_reshape_shape").tolist() == [8, 2]


def test_gemm_to_conv_beta_zero_leaves_c_alone():
    ir = conv_ir(attrs={"beta": 0.0})
    c0 = ir.get_const("c").copy()
    rm, add = apply_and_compare(ir, mm._p_replace_gemm_by_conv, ir.node[:2])
    assert len(add[0].input) == 2 and np.array_equal(ir.get_const("c"), c0)


def test_gemm_to_conv_shared_weight():
    ir = conv_ir(second_gemm=True)
    b0 = ir.get_const("b").copy()
    rm, add = apply_and_compare(ir, mm._p_replace_gemm_by_conv, ir.node[:2])
    assert add[0].input[1] != "b" and np.array_equal(ir.get_const("b"), b0)


def test_gemm_to_conv_taken_names():
    ir = conv_ir()
    ir.set_const("fc_2conv_output", np.zeros(1, np.float32))
    rm, add = apply_and_compare(ir, mm._p_replace_gemm_by_conv, ir.node[:2])
    assert add[0].output[0] != "fc_2conv_output"


def test_gemm_with_a_constant_a_is_reported(log_records):
    ir = conv_ir(a_const=True)
    assert_refused(ir, mm._p_replace_gemm_by_conv, ir.node[:2])
    assert log_records == [("e", "Need debug! in_shape=[1, 2, 4, 3]!")]


@pytest.mark.parametrize("case", [
    dict(x=(1, 2, 1, 3), inter=(2, 3)), dict(x=(1, 2, 4, 1), inter=(8, 1)),        # H or W of 1
    dict(x=(2, 3, 32, 2), inter=(2, 192), n=3, c=None), dict(x=(2, 3, 2, 32), inter=(2, 192), n=3, c=None),
    dict(x=(1, 2, 4, 6), inter=(2, 24), n=3, c=None),                              # neither sub-case
    dict(attrs={"alpha": 2.0}), dict(attrs={"transA": 1}), dict(attrs={"beta": 0.5}),
    dict(c=(2,), c_const=False), dict(c=(8, 1)),                                   # an [M, 1] bias
    dict(x=(3, 4, 5, 2), inter=(3, 40), n=6, c=(3, 6)),                            # a per-row bias in (b)
    dict(extra_reader=True),                                                       # the Reshape feeds another node
])
def test_gemm_to_conv_refusals(case):
    ir = conv_ir(**case)
    assert_refused(ir, mm._p_replace_gemm_by_conv, ir.node[:2])


def test_gemm_to_conv_refuses_a_gemm_c_with_an_empty_name():
    ir = make_ir({"x": [1, 2, 4, 3]}, [("Reshape", ["x", "s"], ["t"], {}, "rs"),
                                       ("Gemm", ["t", "b", ""], ["y"], {"transB": 1}, "fc")], ["y"],
                 consts={"s": np.array([8, 3]), "b": np.ones((2, 3), np.float32)})
    assert_refused(ir, mm._p_replace_gemm_by_conv, ir.node[:2])


# ---- MatMul (and bias Add) to Gemm -------------------------------------------------------

def gemm_path_ir(a=(3, 4), b=(4, 5), const="b", bias=None, bias_const=True, bias_first=False, second=None):
    rng = np.random.default_rng(13)
    inputs, consts = {}, {}
    operand("a", a, "a" in const, inputs, consts, rng)
    operand("b", b, "b" in const, inputs, consts, rng)
    nodes = [("MatMul", ["a", "b"], ["y"], {}, "m")]
    out = "y"
    if bias is not None:
        operand("d", bias, bias_const, inputs, consts, rng)
        nodes.append(("Add", ["d", "y"] if bias_first else ["y", "d"], ["s"], {}, "add"))
        out = "s"
    if second:
        nodes.append((second, [out], ["r"], {}, "next"))
        out = "r"
    return make_ir(inputs, nodes, [out], consts=consts)


def matched(ir):
    return [n for n in ir.node if n.op_type in ("MatMul", "Add", "Relu")]


@pytest.mark.parametrize("case,types", [
    (dict(), ["Gemm"]), (dict(const="a"), ["Gemm"]), (dict(const="ab"), ["Gemm"]),
    (dict(bias=(1, 5)), ["Gemm"]), (dict(bias=(3, 1)), ["Gemm"]), (dict(bias=(3, 5), bias_first=True), ["Gemm"]),
    (dict(bias=(1, 1)), ["Gemm"]),
    (dict(a=(2, 3, 4), bias=(5,)), ["Reshape", "Gemm", "Reshape"]),
    (dict(a=(2, 3, 4), b=(1, 1, 4, 5)), ["Reshape", "Gemm", "Reshape"]),
    (dict(a=(3, 4), b=(1, 4, 5)), ["Reshape", "Gemm", "Reshape"]),
    (dict(a=(2, 3, 4), bias=(1, 1, 5)), ["Reshape", "Gemm", "Reshape"]),
    (dict(a=(2, 1, 3, 2, 4)), ["Reshape", "Gemm", "Reshape"]),
])
def test_matmul_to_gemm(case, types):
    ir = gemm_path_ir(**case)
    tab = {"d": {"min": 0.0, "max": 1.0, "dtype": "int8"}}
    rm, add = apply_and_compare(ir, mm._p_convert_matmul_to_gemm, matched(ir), quant_tab=tab)
    assert [n.op_type for n in add] == types
    gemm = next(n for n in add if n.op_type == "Gemm")
    assert gemm.name == "m_2gemm" and ir.get_attr(gemm, "alpha") == 1.0 and ir.get_attr(gemm, "transB") == 0
    if "bias" in case:
        assert len(gemm.input) == 3 and tab["d"] == {"dtype": "int8"}
    if len(types) == 3:
        assert [n.name for n in add] == ["m_2gemm_reshape1", "m_2gemm", "m_2gemm_reshape2"]
        assert add[0].input[1] == "m_2gemm_reshape1_shape" and gemm.output[0] == "y_gemm"


def test_matmul_to_gemm_names_the_constants_it_reshapes_apart_when_shared():
    rng = np.random.default_rng(1)
    ir = make_ir({"a": [2, 3, 4], "x": [1, 1, 2, 4]},
                 [("MatMul", ["a", "b"], ["y"], {}, "m"), ("MatMul", ["x", "b"], ["z"], {}, "m2")], ["y", "z"],
                 consts={"b": rng.standard_normal((1, 1, 4, 5)).astype(np.float32)})
    rm, add = apply_and_compare(ir, mm._p_convert_matmul_to_gemm, [ir.node[0]])
    assert add[1].input[1] != "b" and ir.get_shape("b") == [1, 1, 4, 5]


def test_only_an_add_is_taken_along():
    ir = gemm_path_ir(second="Relu")
    relu = ir.node[1]
    rm, add = apply_and_compare(ir, mm._p_convert_matmul_to_gemm, [ir.node[0], relu])
    assert [n.op_type for n in rm] == ["MatMul"] and relu not in rm + add


@pytest.mark.parametrize("case,drop", [
    (dict(a=(4,), b=(4, 5)), None), (dict(a=(3, 4), b=(4,)), None),
    (dict(), "a"), (dict(), "b"),
    (dict(const=""), None),                                  # neither two-dimensional input constant
    (dict(bias=(5,)), None),                                 # a one-dimensional bias on the 2-D path
    (dict(bias=(3, 5), bias_const=False), None),             # the Add's inputs both computed
    (dict(bias=(1, 5)), "y"),
    (dict(a=(2, 3, 4), const="ab"), None), (dict(a=(2, 3, 4), const=""), None),
    (dict(a=(2, 3, 4), b=(2, 4, 5)), None),
    (dict(a=(2, 3, 4), bias=(2, 1, 5)), None),
    (dict(a=(2, 3, 4), bias=(3, 5)), None),                  # does not broadcast to the 6 rows
    (dict(a=(2, 3, 4), bias=(1, 3, 5)), None),
    (dict(a=(2, 3, 4)), "y"),                                # the flattening path needs Y's shape
])
def test_matmul_to_gemm_refusals(case, drop):
    ir = gemm_path_ir(**case)
    if drop:
        ir.shapes.pop(drop)
    assert_refused(ir, mm._p_convert_matmul_to_gemm, matched(ir), quant_tab={"d": {"min": 0.0}})


def test_matmul_to_gemm_needs_the_add_to_read_its_result():
    ir = make_ir({"a": [3, 4], "e": [3, 5]}, [("MatMul", ["a", "b"], ["y"], {}, "m"), ("Add", ["e", "d"], ["s"], {}, "add")],
                 ["y", "s"], consts={"b": np.ones((4, 5), np.float32), "d": np.ones((1, 5), np.float32)})
    assert_refused(ir, mm._p_convert_matmul_to_gemm, list(ir.node))
