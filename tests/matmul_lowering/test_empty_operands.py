"""Products over an operand of no element are left as they are: the forms a lowering builds (a Conv over
no input channels, a batched product of an empty width) are ones a runtime refuses or computes otherwise,
while the product itself computes an empty result, zeros or its bias alone."""
import copy

import numpy as np
import pytest
from onnx import numpy_helper

import vexa.api.rules.matmul as mm
from conftest import assert_refused, evaluate, make_model, random_feeds
from matmul_graphs import operand
from vexa.api.ir_graph import GraphIR
from vexa.api.model_check import full_check
from vexa.tools.convert import convert

RNG = np.random.default_rng(11)
PRODUCTS = {"MatMul", "Gemm", "Einsum", "Trazzek", "ReduceSum", "ReduceMean", "CumSum", "GatherElements"}


def product_model(op, x, y, const, attrs=None, bias=None, opset=17):
    """x -> op(x, y[, bias]) -> Relu -> out, y a constant or a graph input."""
    inputs, consts = {}, {}
    operand("x", x, False, inputs, consts, RNG)
    ins = ["x"]
    if y is not None:
        operand("y", y, const, inputs, consts, RNG)
        ins.append("y")
    if bias is not None:
        consts["c"] = RNG.standard_normal(bias).astype(np.float32)
        ins.append("c")
    return make_model(inputs, [(op, ins, ["p"], attrs or {}, "prod"), ("Relu", ["p"], ["out"], {}, "relu")],
                      ["out"], consts, opset=opset)


# Each case is also lowered by the conversion when its empty extent is made 1 (shown by the first test).
CASES = {
    "matmul K 0": ("MatMul", [3, 0], [0, 4], True, None, None),
    "matmul K 0 batched": ("MatMul", [1, 4, 3, 0], [0, 5], True, None, None),
    "matmul M 0": ("MatMul", [1, 0, 3], [3, 4], True, None, None),
    "matmul N 0": ("MatMul", [2, 3], [3, 0], True, None, None),
    "matmul batch 0": ("MatMul", [0, 3, 5], [0, 5, 4], False, None, None),
    "matmul K 0 computed": ("MatMul", [2, 3, 0], [2, 0, 4], False, None, None),
    "gemm K 0 bias": ("Gemm", [2, 0], [4, 0], True, {"transB": 1}, [4]),
    "gemm M 0": ("Gemm", [0, 2], [0, 4], True, {"transA": 1}, [1, 4]),
    "einsum J 0": ("Einsum", [2, 3, 0], [2, 0, 4], True, {"equation": "bij,bjk->bik"}, None),
    "einsum K 0 computed": ("Einsum", [1, 3, 0], [1, 4, 0], False, {"equation": "bij,bkj->bik"}, None),
    "reducesum over 0": ("ReduceSum", [1, 4, 0, 5], [1], True, {"keepdims": 1}, None),
    "cumsum along 0": ("CumSum", [0, 4], [], True, {}, None),
    "gatherelements 0": ("GatherElements", [1, 4, 5], [1, 4, 0], True, {"axis": 2}, None),
}


def build(key, fill=None):
    op, x, y, const, attrs, bias = CASES[key]
    if fill is not None:       # the same graph with every empty extent made `fill`
        x = [fill if d == 0 else d for d in x]
        y = None if y is None else [fill if d == 0 else d for d in y]
        bias = None if bias is None else [fill if d == 0 else d for d in bias]
    model = product_model(op, x, y, const, attrs, bias)
    if op in ("ReduceSum", "CumSum", "GatherElements"):     # axes, axis and indices as the operators read them
        init = {i.name: i for i in model.graph.initializer}["y"]
        value = {"ReduceSum": np.array(y, np.int64), "CumSum": np.array(0, np.int64),
                 "GatherElements": np.zeros(y, np.int64)}[op]
        init.CopyFrom(numpy_helper.from_array(value, "y"))
    return GraphIR(model)


def converted(ir, fold):
    out = copy.deepcopy(ir)
    report = convert(out, check=False, fold=fold)[1]
    assert report.fixed_point, report.warning
    return out, report


@pytest.mark.parametrize("key", sorted(CASES))
def test_the_same_graph_without_the_empty_extent_is_lowered(key):
    ir = build(key, fill=1)
    out, report = converted(ir, True)
    assert report.fired and CASES[key][0] not in {n.op_type for n in out.node}, dict(report.fired)


@pytest.mark.parametrize("fold", [True, False])
@pytest.mark.parametrize("key", sorted(CASES))
def test_a_product_over_an_empty_operand_stays(key, fold):
    ir = build(key)
    out, report = converted(ir, fold)
    assert [n.op_type for n in out.node if n.op_type in PRODUCTS | {"Conv"}] == [CASES[key][0]], dict(report.fired)
    feeds = random_feeds(ir, 3)
    want, got = evaluate(ir, feeds)["out"], evaluate(out, feeds)["out"]
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)
    full_check(out.to_model())


@pytest.mark.parametrize("rule,a,b,c", [
    ("_p_convert_trazzek_to_conv", [1, 0, 1, 4], [1, 0, 1, 6], None),        # no input channels
    ("_p_convert_trazzek_to_conv", [1, 3, 1, 4], [0, 3, 1, 6], None),        # no batch
    ("_p_convert_trazzek_to_mul", [1, 1, 1, 0], [1, 1, 1, 6], None),
    ("_p_trazzek_bcast_batch2width", [4, 3, 1, 1], [1, 3, 1, 0], None),
    ("_p_fuse_trazzek_const_mul", [1, 0, 1, 4], [1, 0, 1, 6], [1, 4, 1, 1]),
])
def test_batched_products_over_an_empty_operand_are_refused(rule, a, b, c):
    # each rule takes the same product with the empty extent made 1
    def product(fill):
        inputs, consts = {}, {}
        operand("a", [fill if d == 0 else d for d in a], True, inputs, consts, RNG)
        operand("b", [fill if d == 0 else d for d in b], False, inputs, consts, RNG)
        ins, attrs = ["a", "b"], {}
        if c is not None:
            operand("c", c, True, inputs, consts, RNG)
            ins, attrs = ins + ["c"], {"c_type": "mul"}
        return GraphIR(make_model(inputs, [("Trazzek", ins, ["y"], attrs, "prod")], ["y"], consts))
    full = product(1)
    assert getattr(mm, rule)(full, [full.node[0]]) != ([], [])
    empty = product(0)
    assert_refused(empty, getattr(mm, rule), [empty.node[0]])
