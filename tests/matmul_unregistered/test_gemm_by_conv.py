"""A Gemm with one constant operand as Reshape, 1x1 Conv and Reshape (the rule in no table)."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import apply_and_compare, assert_refused, make_ir
from matmul_graphs import operand

rule = mm._p_convert_gemm_by_conv


class Answer:
    """Stands for the compiler binding: a fixed answer, and the records it was asked about."""

    def __init__(self, value):
        self.value, self.asked = value, []

    def if_insert_tp_for_conv(self, shape):
        self.asked.append({k: getattr(shape, k) for k in ("target", "conv_dtype", "input_shape", "output_shape",
                                                          "group", "kernel_size", "strides", "dilations", "pads")})
        return self.value


@pytest.fixture
def binding(monkeypatch):
    def answer(value):
        fake = Answer(value)
        monkeypatch.setattr(mm, "VEXACompiler", fake)
        return fake
    return answer


def gemm_ir(m=3, k=8, n=4, const="b", c=None, c_const=True, attrs=None, second=False, **settings):
    """Y = Gemm(A [m, k] (or [k, m] with transA), B [k, n] (or [n, k] with transB)[, C])."""
    rng = np.random.default_rng(14)
    attrs = dict(attrs or {})
    inputs, consts = {}, {}
    operand("a", (k, m) if attrs.get("transA") else (m, k), "a" in const, inputs, consts, rng)
    operand("b", (n, k) if attrs.get("transB") else (k, n), "b" in const, inputs, consts, rng)
    ins = ["a", "b"]
    if c is not None:
        operand("c", c, c_const, inputs, consts, rng)
        ins.append("c")
    nodes = [("Gemm", ins, ["y"], attrs, "fc")]
    outputs = ["y"]
    if second:
        inputs["x"] = [m, k]
        nodes.append(("Gemm", ["x", "b"], ["y2"], attrs, "fc2"))
        outputs.append("y2")
    return make_ir(inputs, nodes, outputs, consts=consts, **settings)


def convert(ir, tol=1e-4):
    rm, add = apply_and_compare(ir, rule, [ir.node[0]], atol=tol, rtol=tol)
    assert [n.name for n in rm] == ["fc"]
    history = ir.op_convert_history
    assert all(history[n.name] == {"from": "fc", "from_op": "Gemm"} for n in add)
    return add


# ---- constant A: B [K, N] as [1, K, N, 1] ---------------------------------------------------

@pytest.mark.parametrize("case,types", [
    (dict(), ["Reshape", "Conv", "Reshape"]),
    (dict(k=8192, m=2, n=2), ["Reshape", "Conv", "Reshape"]),
    (dict(attrs={"transA": 1}), ["Reshape", "Conv", "Reshape"]),
    (dict(c=()), ["Reshape", "Conv", "Reshape"]),                      # a scalar: M copies
    (dict(m=1, c=(1,)), ["Reshape", "Conv", "Reshape"]),
    (dict(m=1, c=(1, 1)), ["Reshape", "Conv", "Reshape"]),
    (dict(c=(4,)), ["Reshape", "Conv", "Reshape", "Add"]),             # along the columns: after the Conv
    (dict(c=(1, 4)), ["Reshape", "Conv", "Reshape", "Add"]),
    (dict(m=4, c=(4,)), ["Reshape", "Conv", "Reshape", "Add"]),        # even when N equals M
    (dict(c=(3, 4)), ["Reshape", "Conv", "Reshape", "Add"]),
    (dict(c=(3, 1)), ["Reshape", "Conv", "Reshape", "Add"]),
    (dict(c=(3, 4), c_const=False), ["Reshape", "Conv", "Reshape", "Add"]),
])
def test_constant_a_form(case, types):
    ir = gemm_ir(const="a", **case)
    add = convert(ir, tol=1e-3)
    assert [n.op_type for n in add] == types
    conv = add[1]
    assert ir.get_const(conv.input[1]).shape == (case.get("m", 3), case.get("k", 8), 1, 1)
    assert ir.get_const(add[0].input[1]).tolist() == [1, case.get("k", 8), case.get("n", 4), 1]
    if types[-1] == "Add":
        assert list(add[2].output) == ["fc_2conv_reshape2_output"] and list(add[-1].output) == ["y"]
        assert add[-1].name == "fc_2conv_add"


@pytest.mark.parametrize("case", [
    dict(k=8193, m=2, n=2),
    dict(attrs={"alpha": 2.0}), dict(attrs={"transB": 1}),
    dict(c=(1,)), dict(c=(1, 1)),                     # one value, but M is above 1
    dict(c=(4,), attrs={"beta": 0.5}), dict(c=(3, 4), attrs={"beta": 0.0}),
])
def test_constant_a_refusals(case):
    ir = gemm_ir(const="a", **case)
    assert_refused(ir, rule, [ir.node[0]])
    assert ir.op_convert_history == {}


# ---- constant B: the three layouts -----------------------------------------------------------

@pytest.mark.parametrize("answer,settings,m,k,transposed", [
    (False, {}, 3, 8, False),
    (True, {}, 3, 8, True),
    (True, {"dynamic_shapes": True}, 3, 8, False),
    (False, {"dynamic_shapes": True, "expand_batch_size": 2}, 3, 8, True),
    (False, {"expand_batch_size": 2}, 1, 8, False),
    (True, {"npu_target": "plux"}, 64, 4096, True),     # 262144 keeps the answer
    (True, {"npu_target": "plux"}, 37, 7085, False),    # one element more turns it off
    (True, {"npu_target": "m6"}, 37, 7085, True),
    (True, {}, 2, 9216, False),                         # folded channels never go between Transposes
])
def test_constant_b_layouts(binding, answer, settings, m, k, transposed):
    fake = binding(answer)
    ir = gemm_ir(m=m, k=k, n=2, **settings)
    add = convert(ir, tol=1e-3)
    types = [n.op_type for n in add]
    if transposed:
        assert types == ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]
        assert ir.get_const(add[0].input[1]).tolist() == [1, m, k, 1]
        assert [ir.get_attr(add[i], "perm") for i in (1, 3)] == [[0, 2, 3, 1], [0, 3, 1, 2]]
        assert [n.name for n in add] == ["fc_2conv_reshape1", "fc_2conv_transpose1", "fc_2conv",
                                         "fc_2conv_transpose2", "fc_2conv_reshape2"]
    else:
        assert types == ["Reshape", "Conv", "Reshape"]
    asked = fake.asked[0]
    assert asked["input_shape"] == [m, k, 1, 1] and asked["output_shape"] == [m, 2, 1, 1]
    assert asked["target"] == "KELDRA " + ir.npu_target and asked["conv_dtype"] == "int8"
    assert (asked["group"], asked["kernel_size"], asked["pads"]) == (1, [1, 1], [0, 0, 0, 0])


@pytest.mark.parametrize("k,folded", [
    (9216, [36, 16, 16]), (10000, [125, 5, 16]), (8200, [41, 10, 20]), (8211, [69, 7, 17]), (8193, [8193, 1, 1]),
    (8192, [8192, 1, 1]),
])
def test_channel_folds(binding, k, folded):
    binding(False)
    ir = gemm_ir(m=2, k=k, n=3, c=(3,))
    add = convert(ir, tol=1e-3)
    conv = add[1]
    assert ir.get_const(add[0].input[1]).tolist() == [2] + folded
    assert ir.get_attr(conv, "kernel_shape") == folded[1:]
    assert ir.get_const(conv.input[1]).shape == (3,) + tuple(folded)
    assert ir.get_const(conv.input[2]).shape == (3,)


@pytest.mark.parametrize("attrs", [{"transB": 1}, {"transB": 0}, {}])
def test_weight_layouts(binding, attrs):
    binding(False)
    ir = gemm_ir(attrs=attrs, c=(1, 4))
    add = convert(ir)
    assert ir.get_shape("b") == [4, 8, 1, 1] and list(add[1].input) == ["fc_2conv_reshape1_output", "b", "c"]


@pytest.mark.parametrize("c,c_const,types", [
    ((), True, ["Reshape", "Conv", "Reshape"]),
    ((4,), True, ["Reshape", "Conv", "Reshape"]),
    ((3, 4), True, ["Reshape", "Conv", "Reshape", "Add"]),
    ((4,), False, ["Reshape", "Conv", "Reshape", "Add"]),
])
def test_constant_b_bias(binding, c, c_const, types):
    binding(False)
    ir = gemm_ir(c=c, c_const=c_const)
    assert [n.op_type for n in convert(ir)] == types


def test_both_operands_constant_take_the_constant_b_form(binding):
    fake = binding(False)
    ir = gemm_ir(const="ab", c=(4,))
    add = convert(ir)
    assert fake.asked and add[0].input[0] == "a" and add[1].input[1] == "b"


def test_conv_dtype_from_the_quantization_table(binding):
    fake = binding(False)
    ir = gemm_ir()
    rule(ir, [ir.node[0]], {"a": {"dtype": "int16", "scale": [1.0]}})
    assert fake.asked[0]["conv_dtype"] == "int16"


def test_the_landed_binding_answers_for_batched_products():
    ir = gemm_ir(m=3)
    assert [n.op_type for n in convert(ir)] == ["Reshape", "Transpose", "Conv", "Transpose", "Reshape"]
    ir = gemm_ir(m=1)
    assert [n.op_type for n in convert(ir)] == ["Reshape", "Conv", "Reshape"]


def test_weight_read_by_a_second_gemm(binding):
    binding(False)
    ir = gemm_ir(second=True, c=(4,))
    b0 = ir.get_const("b").copy()
    add = convert(ir)
    assert add[1].input[1] != "b" and np.array_equal(ir.get_const("b"), b0) and ir.get_shape("b") == [8, 4]


@pytest.mark.parametrize("case", [
    dict(attrs={"alpha": 2.0}), dict(attrs={"transA": 1}),
    dict(c=(4,), attrs={"beta": 0.5}), dict(c=(4,), attrs={"beta": 0.0}),
    dict(c=(1,)),                                   # one value for four output channels
    dict(c=(1, 1, 4)),                              # no C of a Gemm
    dict(const=""),                                 # no constant operand
])
def test_constant_b_refusals(binding, case):
    binding(True)
    ir = gemm_ir(**case)
    assert_refused(ir, rule, [ir.node[0]])
    assert ir.op_convert_history == {}


@pytest.mark.parametrize("drop", ["y", "a", "c"])
def test_unknown_shapes_refuse(binding, drop):
    binding(False)
    ir = gemm_ir(c=(4,))
    ir.shapes.pop(drop)
    assert_refused(ir, rule, [ir.node[0]])
