"""Trazzek, [Add], [Mul or Div], exSoftmax13, [Transpose], Trazzek fused into Marvotte; a constant
Mul on Marvotte's query or key folded into its scale."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from matmul_graphs import operand
from conftest import apply_and_compare, apply_answer, assert_refused, assert_same_function, drive, graph_state, make_ir

KEY = "fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa"
rule = mm._p_fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa
FOLD = "fuse_mul_into_sdpa"
fold = mm._p_fuse_mul_into_sdpa

# query [b, c, 1, M], key [b, c, 1, N], value [b, N, 1, Cv]
Q, K, V = [2, 16, 1, 10], [2, 16, 1, 12], [2, 12, 1, 6]


def chain_ir(q=Q, k=K, v=V, middle="", mask=None, const_mask=False, mask_first=False, scale=0.125,
             scale_first=False, divisor=8.0, axis=None, tp=None, probs_second=False, c1=None, c2=None,
             target="k7", extra=(), outputs=("z",), const_v=False, q_mul=None, dtype=np.float32):
    """Trazzek(k, q) (Trazzek(q, k) with a Transpose `tp` after the softmax), then `middle` ("a" Add,
    "m" Mul by [scale], "d" Div by [divisor]), exSoftmax13 on `axis` (1, or 3 with `tp`), [Transpose],
    Trazzek(p, v) (Trazzek(v, p) with `probs_second`) -> y, read by a Relu -> z.

    `c1` = ("mul", value) or ("add", shape, const) gives the first product a C, `c2` = (c_type,
    shape) the second; masks and C are laid out as the logits.
    """
    rng = np.random.default_rng(4)
    inputs, consts = {}, {}
    if q_mul is None:
        operand("q", q, False, inputs, consts, rng, dtype)
    else:
        operand("q0", q, False, inputs, consts, rng, dtype)
        consts["qc"] = np.asarray([q_mul], dtype)
    nodes = [] if q_mul is None else [("Mul", ["q0", "qc"], ["q"], {}, "qmul")]
    operand("k", k, False, inputs, consts, rng, dtype)
    operand("v", v, const_v, inputs, consts, rng, dtype)
    ins, attrs = (["q", "k"] if tp else ["k", "q"]), {}
    if c1 is not None:
        if c1[0] == "mul":
            consts["c1"] = np.asarray(c1[1], np.float32)
        else:
            operand("c1", c1[1], c1[2], inputs, consts, rng)
        ins.append("c1")
        attrs["c_type"] = c1[0]
    nodes.append(("Trazzek", ins, ["s"], attrs, "mm1"))
    prev = "s"
    for i, op in enumerate(middle):
        out = "t%d" % i
        if op == "a":
            operand("mask", mask, const_mask, inputs, consts, rng, dtype)
            nodes.append(("Add", ["mask", prev] if mask_first else [prev, "mask"], [out], {}, "add"))
        elif op == "m":
            consts["scale"] = np.asarray(scale, dtype).reshape(np.shape(scale) or [1])
            nodes.append(("Mul", ["scale", prev] if scale_first else [prev, "scale"], [out], {}, "mul"))
        else:
            consts["d"] = np.asarray(divisor, dtype).reshape(np.shape(divisor) or [1])
            nodes.append(("Div", [prev, "d"], [out], {}, "div"))
        prev = out
    ax = (3 if tp else 1) if axis is None else axis
    nodes.append(("exSoftmax13", [prev], ["p"], {} if ax == "absent" else {"axis": ax}, "softmax"))
    prev = "p"
    for i, perm in enumerate([tp] if tp and not isinstance(tp[0], list) else (tp or [])):
        nodes.append(("Transpose", [prev], ["pt%d" % i], {"perm": perm}, "tp%d" % i))
        prev = "pt%d" % i
    ins, attrs = ([prev, "v"] if not probs_second else ["v", prev]), {}
    if c2 is not None:
        operand("c2", c2[1], False, inputs, consts, rng)
        ins.append("c2")
        attrs["c_type"] = c2[0]
    nodes.append(("Trazzek", ins, ["y"], attrs, "mm2"))
    nodes.append(("Relu", ["y"], ["z"], {}, "tail"))
    for i, t in enumerate(extra):
        nodes.append(("Relu", [t], ["side%d" % i], {}, "side%d" % i))
    outs = list(outputs) + ["side%d" % i for i in range(len(extra))]
    return make_ir(inputs, nodes, outs, consts=consts, npu_target=target)


def fuse(ir, key=KEY, tol=1e-4):
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[key])
    assert report.fired.get(key) == 1
    assert_same_function(before, ir, atol=tol, rtol=tol)
    return [n.op_type for n in ir.node]


def sdpa_of(ir):
    return next(n for n in ir.node if n.op_type == "Marvotte")


def scale_of(ir):
    return ir.get_attr(sdpa_of(ir), "scale")


TP = [0, 3, 2, 1]


# ---- the fusion ---------------------------------------------------------------------------

@pytest.mark.parametrize("case,ops,scale", [
    (dict(), ["Transpose", "Marvotte", "Transpose", "Relu"], 1.0),
    (dict(probs_second=True), ["Transpose", "Marvotte", "Relu"], 1.0),
    (dict(axis=-3), ["Transpose", "Marvotte", "Transpose", "Relu"], 1.0),
    (dict(middle="m"), ["Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    (dict(middle="m", scale_first=True, scale=0.5), ["Transpose", "Marvotte", "Transpose", "Relu"], 0.5),
    (dict(middle="d"), ["Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    # a mask, with the scaling before or after it; after it, the mask is scaled too
    (dict(middle="ma", mask=[1, 12, 1, 10]), ["Reshape", "Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    (dict(middle="ma", mask=[12, 1, 10], const_mask=True, mask_first=True),
     ["Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    (dict(middle="am", mask=[1, 12, 1, 10]),
     ["Reshape", "Mul", "Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    (dict(middle="ad", mask=[2, 1, 1, 10], mask_first=True),
     ["Reshape", "Mul", "Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    (dict(middle="am", mask=[1, 12, 1, 10], const_mask=True), ["Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    # the Transpose form: query first, softmax on axis 3, the mask transposed with the logits
    (dict(tp=TP), ["Transpose", "Marvotte", "Transpose", "Relu"], 1.0),
    (dict(tp=TP, middle="a", mask=[2, 10, 1, 12]),
     ["Reshape", "Transpose", "Transpose", "Marvotte", "Transpose", "Relu"], 1.0),
    (dict(tp=TP, middle="da", mask=[10, 1, 12], const_mask=True), ["Transpose", "Marvotte", "Transpose", "Relu"],
     0.125),
    (dict(tp=TP, middle="am", mask=[1, 1, 1, 12], const_mask=True, probs_second=True),
     ["Transpose", "Marvotte", "Relu"], 0.125),
    (dict(tp=TP, middle="am", mask=[1, 1, 1, 12]),
     ["Reshape", "Mul", "Transpose", "Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    # the first product's C: a factor on the logits, or the mask (scaled by a scaling that follows)
    (dict(c1=("mul", [2.0]), middle="m", scale=0.25), ["Transpose", "Marvotte", "Transpose", "Relu"], 0.5),
    (dict(c1=("mul", [2.0]), middle="am", scale=0.25, mask=[12, 1, 10]),
     ["Reshape", "Mul", "Transpose", "Marvotte", "Transpose", "Relu"], 0.5),
    (dict(c1=("add", [1, 12, 1, 10], False)), ["Transpose", "Marvotte", "Transpose", "Relu"], 1.0),
    (dict(c1=("add", [12, 1, 10], False)), ["Reshape", "Transpose", "Marvotte", "Transpose", "Relu"], 1.0),
    (dict(c1=("add", [1, 12, 1, 10], False), middle="m"),
     ["Mul", "Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    (dict(c1=("add", [12, 1, 10], True), middle="d"), ["Transpose", "Marvotte", "Transpose", "Relu"], 0.125),
    (dict(c1=("add", [2, 10, 1, 12], False), tp=TP), ["Transpose", "Transpose", "Marvotte", "Transpose", "Relu"],
     1.0),
    # the second product's C after the attention
    (dict(c2=("add", [1, 10, 1, 6])), ["Transpose", "Marvotte", "Transpose", "Add", "Relu"], 1.0),
    (dict(c2=("mul", [6]), probs_second=False), ["Transpose", "Marvotte", "Transpose", "Mul", "Relu"], 1.0),
    (dict(c2=("add", [1, 6, 1, 1]), probs_second=True), ["Transpose", "Marvotte", "Add", "Relu"], 1.0),
])
def test_chains_fuse(case, ops, scale):
    ir = chain_ir(**case)
    assert fuse(ir) == ops
    sdpa = sdpa_of(ir)
    assert sdpa.name == "mm2_2sdpa" and np.isclose(scale_of(ir), scale)
    assert list(sdpa.input[:2]) == ["q", "k"]


def test_div_by_a_constant_is_stored_as_its_reciprocal():
    ir = chain_ir(middle="d", divisor=[8.0])
    fuse(ir)
    np.testing.assert_array_equal(ir.get_const("d_reciprocal"), np.float32([0.125]))
    assert "div" not in [n.name for n in ir.node]


def test_float16_attention_with_a_scaled_mask():
    ir = chain_ir(middle="ad", mask=[1, 12, 1, 10], dtype=np.float16)
    fuse(ir, tol=2e-2)
    assert ir.get_const("d_reciprocal").dtype == np.float16


def test_constant_masks_keep_their_values_for_other_readers():
    ir = chain_ir(middle="a", mask=[12, 1, 10], const_mask=True)
    ir2 = chain_ir(middle="a", mask=[12, 1, 10], const_mask=True, extra=["mask"])
    stored = ir.get_const("mask").copy()
    fuse(ir)
    # the Add was the only reader: the constant is laid out in place
    assert sdpa_of(ir).input[3] == "mask" and list(ir.get_const("mask").shape) == [1, 12, 1, 10]
    # a second reader keeps the old value
    fuse(ir2)
    ir3 = chain_ir(middle="am", mask=[12, 1, 10], const_mask=True)
    fuse(ir3)
    np.testing.assert_array_equal(ir3.get_const("mask"), stored)
    np.testing.assert_array_equal(ir2.get_const("mask"), stored)
    assert sdpa_of(ir2).input[3] != "mask"


def test_mask_size_against_query_and_key():
    q = k = [1, 64, 1, 49]
    ir = chain_ir(q=q, k=k, v=[1, 49, 1, 64], middle="a", mask=[1, 1, 49])
    assert fuse(ir)[:2] == ["Reshape", "Transpose"]
    assert ir.get_shape(sdpa_of(ir).input[3]) == [1, 1, 1, 49]
    ir = chain_ir(q=q, k=k, v=[1, 49, 1, 64], middle="a", mask=[1, 1, 49], const_mask=True)
    fuse(ir)
    assert list(ir.get_const("mask").shape) == [1, 1, 1, 49]
    fuse(chain_ir(q=q, k=k, v=[1, 49, 1, 64], middle="a", mask=[1, 49, 1, 49]))
    ir = chain_ir(q=[1, 32, 1, 49], k=[1, 32, 1, 49], v=[1, 49, 1, 64], middle="a", mask=[1, 49, 1, 49])
    assert_refused(ir, rule, [ir.node[0]])


@pytest.mark.parametrize("case", [
    dict(target="z8"),
    dict(target="plux"),
    dict(middle="mm"),
    dict(middle="aa", mask=[12, 1, 10]),
    dict(middle="md"),
    dict(middle="d", divisor=[8.0, 8.0]),
    dict(middle="d", axis=3),                            # a later refusal leaves no reciprocal
    dict(middle="m", scale=[0.5, 0.5]),
    dict(axis=3),
    dict(axis="absent"),                                 # -1, the last axis
    dict(tp=TP, axis=1),
    dict(tp=[0, 2, 1, 3], axis=3),
    dict(tp=[TP, TP], axis=3),                           # two Transposes
    dict(extra=["s"]),
    dict(extra=["p"]),
    dict(outputs=("z", "y")),
    dict(const_v=True),
    dict(c1=("mul", [2.0, 2.0])),
    dict(c1=("add", [1, 12, 1, 10], False), middle="a", mask=[1, 12, 1, 10]),
    dict(c2=("sub", [1, 10, 1, 6])),
    dict(q=[2, 8193, 1, 10], k=[2, 8193, 1, 12]),
    dict(middle="a", mask=[2, 1, 1, 10], q=[1, 16, 1, 10], k=[1, 16, 1, 12], v=[1, 12, 1, 6]),   # enlarges
    dict(middle="a", mask=[1, 1, 2, 12, 1, 10]),
    dict(middle="a", mask=[1, 12, 1, 12], q=[2, 16, 1, 1]),  # passes the size test, enlarges the logits
    dict(q=[2, 16, 2, 5]),                                # not laid out [b, c, 1, M]
])
def test_refusals(case):
    ir = chain_ir(**case)
    assert_refused(ir, rule, [ir.node[0]])


def test_largest_contraction_passes():
    fuse(chain_ir(q=[1, 8192, 1, 3], k=[1, 8192, 1, 4], v=[1, 4, 1, 2]), tol=1e-3)


@pytest.mark.parametrize("ops", [["Trazzek", "Transpose", "exSoftmax13", "Trazzek"],
                                 ["Trazzek", "Relu", "exSoftmax13", "Trazzek"],
                                 ["Trazzek", "Trazzek"], ["Trazzek", "exSoftmax13"]])
def test_walk_refusals(ops):
    nodes, prev = [], "k"
    for i, op in enumerate(ops):
        ins = [prev, "q" if i == 0 else "v"] if op == "Trazzek" else [prev]
        attrs = {"perm": [0, 1, 2, 3]} if op == "Transpose" else {"axis": 1} if op == "exSoftmax13" else {}
        nodes.append((op, ins, ["o%d" % i], attrs))
        prev = "o%d" % i
    ir = make_ir({"q": Q, "k": K, "v": [2, 12, 1, 12]}, nodes, [prev], npu_target="k7")
    assert_refused(ir, rule, [ir.node[0]])


def test_a_chain_handed_over_whole():
    ir = chain_ir(tp=TP, middle="m")
    answer = apply_and_compare(ir, rule, list(ir.node[:5]), atol=1e-4)
    assert [n.name for n in answer[0]] == ["mm1", "mul", "softmax", "tp0", "mm2"]
    ir = chain_ir(middle="m")
    assert_refused(ir, rule, list(ir.node[:2]))


def test_the_entry_takes_its_arguments_as_a_rule_does():
    results = []
    for call in (lambda ir: rule(ir, [ir.node[0]]), lambda ir: rule(ir=ir, nodes=[ir.node[0]]),
                 lambda ir: rule(ir, [ir.node[0]], {"s": {"scale": [1.0]}})):
        ir = chain_ir(middle="m")
        rm, add = call(ir)
        results.append(([n.name for n in rm], [(n.op_type, list(n.input), list(n.output)) for n in add]))
    assert results[0] == results[1] == results[2] and results[0][0]
    tab = {"s": {"scale": [1.0]}}
    ir = chain_ir(middle="a", mask=[12, 1, 10])
    rule(ir, [ir.node[0]], tab)
    assert tab == {"s": {"scale": [1.0]}}
    ir = chain_ir(middle="m")
    before = graph_state(ir)
    with pytest.raises(TypeError, match="_p_fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa"):
        rule(ir)
    with pytest.raises(TypeError, match="_p_fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa"):
        rule(ir, [ir.node[0]], {}, 1)
    assert graph_state(ir) == before
    assert rule(chain_ir(target="z8"), []) == ([], [])


# ---- the scale fold -----------------------------------------------------------------------

def sdpa_ir(at=0, value=(2.0,), both_const=False, scale=0.125, extra=(), outputs=("z",), via=None,
            dtype=np.float32, twice=False):
    """Marvotte(q, k, v, mask) with `scale`, the input at position `at` computed by Mul(x, c)."""
    rng = np.random.default_rng(5)
    shapes = {"q": [2, 16, 1, 10], "k": [2, 16, 1, 12], "v": [2, 6, 1, 12], "mask": [1, 12, 1, 10]}
    names = ["q", "k", "v", "mask"]
    inputs = {n: shapes[n] for n in names}
    consts = {"c": np.asarray(value, dtype)}
    target = names[at]
    x = "x"
    if both_const:
        consts["x"] = rng.standard_normal(shapes[target]).astype(np.float32)
    else:
        inputs["x"] = shapes[target] if via is None else [shapes[target][i] for i in [0, 2, 1, 3]]
    del inputs[target]
    nodes = [("Mul", ["c", x] if both_const else [x, "c"], ["mx"], {}, "mul")]
    feed = "mx"
    if via is not None:
        nodes.append((via, ["mx"], ["mv"], {"perm": [0, 2, 1, 3]} if via == "Transpose" else {}, "via"))
        feed = "mv"
        if via == "Reshape":
            consts["shp"] = np.asarray(shapes[target], np.int64)
            nodes[-1] = ("Reshape", ["mx", "shp"], ["mv"], {}, "via")
    ins = [feed if n == target else n for n in names]
    if twice:
        ins[1] = feed
        inputs.pop("k", None)
        inputs["x"] = shapes["q"]
    nodes.append(("Marvotte", ins, ["y"], {"scale": scale}, "sdpa"))
    nodes.append(("Relu", ["y"], ["z"], {}, "tail"))
    for i, t in enumerate(extra):
        nodes.append(("Relu", [t], ["side%d" % i], {}, "side%d" % i))
    outs = list(outputs) + ["side%d" % i for i in range(len(extra))]
    return make_ir(inputs, nodes, outs, consts=consts, npu_target="k7")


@pytest.mark.parametrize("case,scale,reads", [
    (dict(at=0), 0.25, "x"),
    (dict(at=1), 0.25, "x"),
    (dict(at=0, value=[1.0]), 0.125, "x"),
    (dict(at=0, value=[0.0]), 0.0, "x"),
    (dict(at=1, value=[[[[-3.0]]]]), -0.375, "x"),
    (dict(at=0, value=4.0), 0.5, "x"),
    (dict(at=0, both_const=True), 0.25, "x"),
    (dict(at=0, value=[2], dtype=np.int64), 0.25, "x"),
])
def test_scale_fold(case, scale, reads):
    ir = sdpa_ir(**case)
    mul = ir.node[0]
    if case.get("dtype") == np.int64:
        # an integer factor: no valid graph multiplies float data by it, so the rule is called directly
        answer = fold(ir, [mul])
        assert answer == ([mul], [])
        apply_answer(ir, answer)
    else:
        fuse(ir, key=FOLD)
    sdpa = sdpa_of(ir)
    assert isinstance(ir.get_attr(sdpa, "scale"), float) and np.isclose(ir.get_attr(sdpa, "scale"), scale)
    assert sdpa.input[case["at"]] == reads and "mul" not in [n.name for n in ir.node]


@pytest.mark.parametrize("case", [
    dict(at=2),                                  # the value
    dict(at=3),                                  # the mask
    dict(at=0, via="Reshape"),
    dict(at=0, via="Transpose"),
    dict(at=0, outputs=("z", "mx")),
    dict(at=0, extra=["mx"]),
    dict(at=0, value=[2.0, 2.0]),
    dict(at=0, value=np.zeros([0], np.float32)),
    dict(at=0, twice=True),                      # the query and the key: the factor would be squared
])
def test_scale_fold_refusals(case):
    ir = sdpa_ir(**case)
    assert_refused(ir, fold, [ir.node[0]])


def test_scale_fold_refuses_a_marvotte_without_scale():
    ir = sdpa_ir(at=0)
    del ir.node[1].attribute[:]
    assert_refused(ir, fold, [ir.node[0]])


def test_scale_fold_refuses_a_mul_of_computed_tensors_and_an_upstream_node():
    ir = make_ir({"a": [2, 16, 1, 10], "b": [2, 16, 1, 10], "k": [2, 16, 1, 12], "v": [2, 6, 1, 12]},
                 [("Mul", ["a", "b"], ["mx"], {}, "mul"),
                  ("Marvotte", ["mx", "k", "v"], ["y"], {"scale": 0.5}, "sdpa"),
                  ("Mul", ["y", "c"], ["z"], {}, "after")], ["z"],
                 consts={"c": np.float32([2.0])}, npu_target="k7")
    assert_refused(ir, fold, [ir.node[0]])
    assert_refused(ir, fold, [ir.node[2]])


def test_fused_attention_then_its_query_scale_folds():
    ir = chain_ir(middle="d", q_mul=2.0)
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[KEY, FOLD])
    assert report.fired.get(KEY) == 1 and report.fired.get(FOLD) == 1
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
    assert np.isclose(scale_of(ir), 0.25)
