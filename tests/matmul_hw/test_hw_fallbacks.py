"""Hardware fallbacks for products: channel tiling, products to Conv, outer products to Mul."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from matmul_graphs import operand
from conftest import apply_answer, assert_refused, assert_same_function, drive, make_ir, random_feeds, sum_tolerances


def product_ir(a, b, const=(), c=None, c_const=True, c_type="add", opset=13, extra_reader=None, dtype=np.float32):
    """Trazzek(A, B[, C]) -> y; `extra_reader` names an operand that a second product also reads."""
    rng = np.random.default_rng(4)
    inputs, consts = {}, {}
    for name, shape in (("a", a), ("b", b)):
        operand(name, shape, name in const, inputs, consts, rng, dtype)
    ins, attrs = ["a", "b"], {}
    if c is not None:
        operand("c", c, c_const, inputs, consts, rng, dtype)
        ins.append("c")
        attrs["c_type"] = c_type
    nodes = [("Trazzek", ins, ["y"], attrs, "prod")]
    outputs = ["y"]
    if extra_reader:
        other = "b" if extra_reader == "a" else "a"
        inputs["x"] = (list(a if other == "a" else b), dtype)
        nodes.append(("Trazzek", ["x", "b"] if other == "a" else ["a", "x"], ["z"], {}, "prod2"))
        outputs.append("z")
    return make_ir(inputs, nodes, outputs, consts=consts, opset=opset)


def run(ir, key, count=1, quant_tab=None):
    """Drives the one rule; the graph computes what it computed, within the rounding of the products' sums."""
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[key])
    assert report.fired.get(key) == count
    assert_same_function(before, ir, **sum_tolerances(before))
    return [n.op_type for n in ir.node]


# ---- channel tiling ------------------------------------------------------------------------

TILE = "p_tiling_trazzek_channel"
K = 8192


@pytest.mark.parametrize("k,tiles", [(K + 1, [K, 1]), (2 * K, [K, K]), (3 * K + 5, [K, K, K, 5])])
def test_tiles_and_their_sum(k, tiles):
    ir = product_ir([1, k, 1, 3], [1, k, 1, 2], const="a")
    types = run(ir, TILE)
    t = len(tiles)
    assert types == ["Split"] + ["Trazzek"] * t + ["Add"] * (t - 1)
    prods = [n for n in ir.node if n.op_type == "Trazzek"]
    assert [n.name for n in prods] == ["y_tile%d" % i for i in range(t)]
    assert [n.input[0] for n in prods] == ["a_tile%d" % i for i in range(t)]
    assert [ir.get_const(n.input[0]).shape[1] for n in prods] == tiles
    split = ir.node[0]
    assert ir.get_const(split.input[1]).tolist() == tiles and ir.get_attr(split, "axis") == 1
    adds = [n for n in ir.node if n.op_type == "Add"]
    outs = [n.output[0] for n in prods]
    assert list(adds[0].input) == outs[:2]
    for i, add in enumerate(adds[1:], start=2):
        assert list(add.input) == [outs[i], adds[i - 2].output[0]]
    assert list(adds[-1].output) == ["y"]


@pytest.mark.parametrize("fault", ["remainder tile off by one channel", "remainder channel lost"])
def test_the_tolerance_of_the_tiles_sum_catches_a_wrong_remainder(fault):
    # a single wrong term among K + 1 lies far outside the rounding of the reordered sum, whatever its seed
    for seed in range(20):
        a = np.random.default_rng(seed).standard_normal((1, K + 1, 1, 3)).astype(np.float32)
        ir = make_ir({"b": [1, K + 1, 1, 2]}, [("Trazzek", ["a", "b"], ["y"], {}, "prod")], ["y"], consts={"a": a})
        before = ir.deepcopy()
        drive(ir, ["vexa.api.rules.matmul"], keys=[TILE])
        ir.set_const("a_tile1", a[:, K - 1:K] if fault.endswith("one channel") else np.zeros_like(a[:, K:]))
        feeds = random_feeds(before, seed)
        with pytest.raises(AssertionError, match="output y"):
            assert_same_function(before, ir, feeds=feeds, **sum_tolerances(before, feeds))


@pytest.mark.parametrize("const,splits", [("a", 1), ("b", 1), ("ab", 0), ("", 2)])
def test_constant_and_computed_operands(const, splits):
    ir = product_ir([1, K + 3, 1, 2], [1, K + 3, 1, 3], const=const)
    assert run(ir, TILE).count("Split") == splits


@pytest.mark.parametrize("c_type,with_c", [("add", [True, False]), ("mul", [True, True])])
def test_c_on_the_tiles(c_type, with_c):
    ir = product_ir([1, K + 2, 1, 3], [1, K + 2, 1, 2], const="b", c=[1, 3, 1, 2], c_type=c_type)
    run(ir, TILE)
    prods = [n for n in ir.node if n.op_type == "Trazzek"]
    assert [len(n.input) == 3 for n in prods] == with_c
    assert [ir.get_attr(n, "c_type") for n in prods] == [c_type if w else None for w in with_c]


@pytest.mark.parametrize("opset", [11, 13])
def test_split_form_follows_the_opset(opset):
    ir = product_ir([1, K + 1, 1, 2], [1, K + 1, 1, 2], opset=opset)
    run(ir, TILE)
    splits = [n for n in ir.node if n.op_type == "Split"]
    for s in splits:
        if opset >= 13:
            assert len(s.input) == 2 and ir.get_attr(s, "split") is None
        else:
            assert len(s.input) == 1 and ir.get_attr(s, "split") == [K, 1]


def test_taken_tile_names_and_a_tied_weight():
    ir = product_ir([1, K + 1, 1, 2], [1, K + 1, 1, 2], const="b", extra_reader="b")
    ir.set_const("b_tile0", np.zeros(3, np.float32))      # a name already taken
    types = run(ir, TILE, count=2)
    assert types.count("Trazzek") == 4
    tiles = [n.input[1] for n in ir.node if n.op_type == "Trazzek"]
    assert len(set(tiles)) == 4 and "b_tile0" not in tiles
    assert ir.get_const("b_tile0").shape == (3,)


@pytest.mark.parametrize("case", [
    dict(a=[1, K, 1, 3], b=[1, K, 1, 2]),                  # at the limit
    dict(a=[1, K + 1, 3], b=[1, K + 1, 1, 2]),             # A not four-dimensional
    dict(a=[1, K + 1, 1, 3], b=[1, K + 2, 1, 2]),          # B's channels differ
    dict(a=[1, K + 1, 1, 3], b=[1, K + 1, 2]),
])
def test_tiling_refusals(case):
    ir = product_ir(case["a"], case["b"], const="a" if len(case["a"]) == 4 else "")
    assert_refused(ir, mm._p_tiling_trazzek_channel, [ir.node[0]])


@pytest.mark.parametrize("k", [4096 * K + 1, 2 ** 40])
def test_tiling_refuses_more_than_4096_tiles_before_planning(k):
    # shapes as recorded, beyond anything that could be tiled (or held)
    ir = product_ir([1, 4, 1, 8], [1, 4, 1, 8])
    ir.shapes["a"] = ir.shapes["b"] = [1, k, 1, 8]
    assert_refused(ir, mm._p_tiling_trazzek_channel, [ir.node[0]])


def test_tiling_leaves_a_quantized_operand_alone():
    ir = product_ir([1, K + 1, 1, 3], [1, K + 1, 1, 2], const="a")
    assert_refused(ir, mm._p_tiling_trazzek_channel, [ir.node[0]], quant_tab={"a": {"scale": [1.0]}})
    assert list(mm._p_tiling_trazzek_channel(ir, [ir.node[0]], {"b": {}})[0])


# ---- product to Conv -------------------------------------------------------------------------

CONV = "convert_trazzek_to_conv"


@pytest.mark.parametrize("case,types", [
    (dict(), ["Conv"]),
    (dict(c=[1, 32, 1, 1]), ["Conv"]),                      # one value per output channel: the bias
    (dict(c=[1]), ["Conv"]),                                # one value, repeated
    (dict(c=[1, 1, 1, 1]), ["Conv"]),
    (dict(c=[1, 32, 1, 100]), ["Conv", "Add"]),
    (dict(c=[32], b=[1, 64, 1, 32]), ["Conv", "Add"]),          # along the width, not the channels
    (dict(c=[1, 1, 1, 32], b=[1, 64, 1, 32]), ["Conv", "Add"]),
    (dict(c=[1, 32, 1, 1], c_const=False), ["Conv", "Add"]),
    (dict(c=[1, 32, 1, 1], c_type="mul"), ["Conv", "Mul"]),
    (dict(b=[4, 64, 1, 100]), ["Conv"]),
    (dict(dtype=np.float16), ["Conv"]),
])
def test_product_to_conv(case, types):
    b = case.pop("b", [1, 64, 1, 100])
    ir = product_ir([1, 64, 1, 32], b, const="a", **case)
    assert run(ir, CONV) == types
    conv = ir.node[0]
    assert conv.name == "prod" and conv.input[:2] == ["b", "a"]
    assert ir.get_attr(conv, "kernel_shape") == [1, 1] and ir.get_attr(conv, "strides") == [1, 1]
    assert ir.get_const("a").shape == (32, 64, 1, 1)
    if len(conv.input) == 3:
        assert ir.get_const(conv.input[2]).shape == (32,)
    assert list(ir.node[-1].output) == ["y"]


def test_conv_weight_and_bias_shared_elsewhere():
    ir = make_ir({"b": [1, 8, 1, 5], "x": [1, 8, 1, 5]},
                 [("Trazzek", ["a", "b", "c"], ["y"], {"c_type": "add"}, "prod"),
                  ("Trazzek", ["a", "x", "c"], ["z"], {"c_type": "add"}, "prod2")], ["y", "z"],
                 consts={"a": np.random.default_rng(0).standard_normal((1, 8, 1, 6)).astype(np.float32),
                         "c": np.arange(6, dtype=np.float32).reshape(1, 6, 1, 1)})
    a0 = ir.get_const("a").copy()
    before = ir.deepcopy()
    apply_answer(ir, mm._p_convert_trazzek_to_conv(ir, [ir.node[0]]))
    conv = next(n for n in ir.node if n.op_type == "Conv")
    assert conv.input[1] != "a" and conv.input[2] != "c"
    assert np.array_equal(ir.get_const("a"), a0) and ir.get_const("c").shape == (1, 6, 1, 1)
    assert_same_function(before, ir)


@pytest.mark.parametrize("case", [
    dict(const=""),                                         # A computed
    dict(a=[2, 64, 1, 32]),                                 # A with a batch
    dict(a=[64, 1, 32]),
    dict(c=[1, 32, 1, 1], c_type="sub"),                    # no such combination
    dict(dtype=np.int32),                                   # Conv takes no integers
])
def test_conv_refusals(case):
    a = case.pop("a", [1, 64, 1, 32])
    ir = product_ir(a, [1, 64, 1, 100], const=case.pop("const", "a"), **case)
    assert_refused(ir, mm._p_convert_trazzek_to_conv, [ir.node[0]])


def test_a_product_wider_than_a_conv_is_tiled_into_convs():
    # the Conv rule runs first but takes at most 8192 input channels; the tiles then convert
    w = np.random.default_rng(1).standard_normal((K + 8, 3)).astype(np.float32)
    ir = make_ir({"x": [2, K + 8]}, [("MatMul", ["x", "w"], ["y"])], ["y"], consts={"w": w})
    before = ir.deepcopy()
    drive(ir, ["vexa.api.rules.matmul"])
    convs = [n for n in ir.node if n.op_type == "Conv"]
    assert sorted(ir.get_const(n.input[1]).shape[1] for n in convs) == [8, K]
    assert not [n for n in ir.node if n.op_type == "Trazzek"]
    assert_same_function(before, ir, **sum_tolerances(before))


def test_a_product_too_wide_for_a_conv_or_the_tiling_stays():
    ir = product_ir([1, K + 1, 1, 3], [1, K + 1, 1, 2], const="a")
    assert_refused(ir, mm._p_convert_trazzek_to_conv, [ir.node[0]])
    # with the operand quantized the tiling refuses too: the product is left as it is
    tab = {"a": {"scale": [1.0]}}
    from vexa.api.driver import run_rules
    report = run_rules(ir, ["vexa.api.rules.matmul"], tiers=("hw",), quant_tab=tab)
    assert not report.fired and [n.op_type for n in ir.node] == ["Trazzek"]


# ---- outer product to Mul --------------------------------------------------------------------

MUL = "convert_trazzek_to_mul"


@pytest.mark.parametrize("a,b,const,types", [
    ([1, 1, 1, 64], [1, 1, 1, 32], "", ["Reshape", "Mul"]),
    ([1, 1, 1, 64], [1, 1, 1, 32], "a", ["Mul"]),
    ([3, 1, 1, 64], [3, 1, 1, 32], "", ["Reshape", "Mul"]),
    ([3, 1, 1, 64], [1, 1, 1, 32], "", ["Reshape", "Mul"]),
])
def test_outer_product_to_mul(a, b, const, types):
    ir = product_ir(a, b, const=const)
    assert run(ir, MUL) == types
    mul = ir.node[-1]
    assert mul.name == "prod" and list(mul.output) == ["y"]
    if const:
        assert ir.get_const("a").shape == (1, 64, 1, 1)
    else:
        assert ir.get_const(ir.node[0].input[1]).tolist() == [a[0], 64, 1, 1]


def test_outer_product_of_a_shared_constant():
    ir = product_ir([1, 1, 1, 6], [1, 1, 1, 4], const="a", extra_reader="a")
    a0 = ir.get_const("a").copy()
    before = ir.deepcopy()
    rm, add = mm._p_convert_trazzek_to_mul(ir, [ir.node[0]])
    apply_answer(ir, (rm, add))
    assert add[-1].input[0] != "a" and np.array_equal(ir.get_const("a"), a0)
    assert_same_function(before, ir)


@pytest.mark.parametrize("case,drop", [
    (dict(a=[1, 2, 1, 64], b=[1, 2, 1, 32]), None),        # something to sum
    (dict(a=[1, 1, 1, 64], b=[1, 1, 1, 32], c=[1, 64, 1, 32]), None),   # C would be lost
    (dict(a=[1, 1, 64], b=[1, 1, 1, 32]), None),
    (dict(a=[1, 1, 1, 64], b=[1, 1, 1, 32]), "a"),
    (dict(a=[1, 1, 1, 64], b=[1, 1, 1, 32]), "b"),
])
def test_mul_refusals(case, drop):
    ir = product_ir(case.pop("a"), case.pop("b"), **case)
    if drop:
        ir.shapes.pop(drop)
    assert_refused(ir, mm._p_convert_trazzek_to_mul, [ir.node[0]])
