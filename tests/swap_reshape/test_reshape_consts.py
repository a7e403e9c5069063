"""Reshape sub-rules for element-wise constants, Gather and the channel-keeping operators."""
import numpy as np
import pytest
from onnx import helper

import vexa.api.rules.swap as swap
from conftest import assert_refused, make_ir
from swap_support import node, ops, rand, swap_and_compare
from test_reshape import pair, rs

I64 = np.int64
F32 = np.float32


def _op(op_type, inputs=("x",), **attrs):
    return helper.make_node(op_type, list(inputs), ["y"], name=op_type.lower(), **attrs)


def _ir(**consts):
    return make_ir({"x": [1]}, [], [], consts=consts)


# ---- Gather -------------------------------------------------------------------------------------

@pytest.mark.parametrize("rs_idx,i_shape,m_shape,o_shape,axis,index,want_axis,want_index,want_shape", [
    (0, [6, 5, 7], [2, 3, 5, 7], [2, 3, 4, 7], 2, [4, 0, 2, 1], 1, [4, 0, 2, 1], [6, 4, 7]),
    (1, [2, 3, 4, 7], [6, 4, 7], [6, 5, 7], 1, [4, 0, 2, 1], 2, [4, 0, 2, 1], [2, 3, 5, 7]),
    (0, [12, 5], [2, 3, 2, 5], [2, 2, 2, 5], 1, [2, 0], 0, [4, 5, 0, 1, 10, 11, 6, 7], [8, 5]),
    (1, [8, 5], [2, 2, 2, 5], [2, 3, 2, 5], 1, [2, 0], 0, [4, 5, 0, 1, 10, 11, 6, 7], [12, 5]),
    (0, [1, 6, 5], [6, 5], [3, 5], 0, [1, 5, 0], 1, [1, 5, 0], [1, 3, 5]),   # extent-1 axes passed over
])
def test_gather_worked_rows(rs_idx, i_shape, m_shape, o_shape, axis, index, want_axis, want_index, want_shape):
    data = m_shape if rs_idx == 0 else o_shape
    ir = make_ir({"d": data}, [], [], consts={"idx": np.array(index, I64)})
    op = _op("Gather", ("d", "idx"), axis=axis)
    consts_new = {}
    assert swap._swap_reshape_gather(ir, op, rs_idx, i_shape, m_shape, o_shape, consts_new) == (True, want_shape)
    assert ir.get_attr(op, "axis") == want_axis and list(consts_new["idx"]) == want_index
    assert list(ir.get_const("idx")) == index


def _gather_first(x, target, gathered, axis, index):
    return pair(x, rs(target), ("Gather", ["idx"], {"axis": axis}, "g"), consts={"idx": np.array(index, I64)})


def _gather_second(x, axis, index, target):
    return pair(x, ("Gather", ["idx"], {"axis": axis}, "g"), rs(target), consts={"idx": np.array(index, I64)},
                swap_up=["rs"])


# the worked rows with the Reshape's outer side made four-dimensional, so that the rank limits let them through
GATHER_MOVES = {
    "row 1": (lambda: _gather_first([6, 5, 7, 1], [2, 3, 5, 7], None, 2, [4, 0, 2, 1]), ["swap_reshape_gather"], [4, 0, 2, 1]),
    "row 2": (lambda: _gather_second([6, 5, 7], 1, [4, 0, 2, 1], [2, 3, 4, 7]), ["swap_gather_reshape"], [4, 0, 2, 1]),
    "row 3": (lambda: _gather_first([12, 5, 1, 1], [2, 3, 2, 5], None, 1, [2, 0]), ["swap_reshape_gather"],
              [4, 5, 0, 1, 10, 11, 6, 7]),
    "row 4": (lambda: _gather_second([2, 3, 2, 5], 1, [2, 0], [8, 5, 1, 1]), ["swap_gather_reshape"],
              [4, 5, 0, 1, 10, 11, 6, 7]),
    "negative index": (lambda: _gather_first([12, 5, 1, 1], [2, 3, 2, 5], None, 1, [-1, 0]), ["swap_reshape_gather"],
                       [4, 5, 0, 1, 10, 11, 6, 7]),
}


@pytest.mark.parametrize("case", list(GATHER_MOVES))
def test_gather_crosses_the_reshape(case):
    build, keys, index = GATHER_MOVES[case]
    ir = build()
    before = ops(ir)
    swap_and_compare(ir, keys)
    assert ops(ir) == before[::-1]
    assert list(ir.get_const(node(ir, "Gather").input[1])) == index


@pytest.mark.parametrize("case,args", [
    ("scalar index", dict(index=np.array(2, I64))),
    ("2-D index", dict(index=np.array([[0, 1]], I64))),
    ("index not constant", dict(index=None)),
    ("two axes on the other side", dict(i_shape=[2, 3, 5], m_shape=[6, 5], o_shape=[2, 5], axis=0)),
    ("index past the axis", dict(index=np.array([3], I64))),
    ("guard: 2000 grow to 22000", dict(index=np.zeros(2000, I64), i_shape=[132, 5], m_shape=[11, 12, 5],
                                       o_shape=[11, 2000, 5], axis=1)),
    ("guard: 100 grow to 10500", dict(index=np.zeros(100, I64), i_shape=[315, 5], m_shape=[105, 3, 5],
                                      o_shape=[105, 100, 5], axis=1)),
])
def test_gather_refused(case, args):
    a = dict(rs_idx=0, i_shape=[12, 5], m_shape=[2, 3, 2, 5], o_shape=[2, 2, 2, 5], axis=1, index=np.array([2, 0], I64))
    a.update(args)
    consts = {} if a["index"] is None else {"idx": a["index"]}
    ir = make_ir({"d": a["m_shape"], "q": [2]}, [], [], consts=consts)
    op = _op("Gather", ("d", "idx" if a["index"] is not None else "q"), axis=a["axis"])
    consts_new = {}
    assert swap._swap_reshape_gather(ir, op, a["rs_idx"], a["i_shape"], a["m_shape"], a["o_shape"],
                                     consts_new) == (False, [])
    assert consts_new == {} and ir.get_attr(op, "axis") == a["axis"]


def test_gather_index_keeps_its_type_and_guard_limits():
    ir = make_ir({"d": [6, 5]}, [], [], consts={"idx": np.array([1, 0], np.int32)})
    consts_new = {}
    ok, _ = swap._swap_reshape_gather(ir, _op("Gather", ("d", "idx"), axis=0), 0, [1, 6, 5], [6, 5], [2, 5],
                                      consts_new)
    assert ok and consts_new["idx"].dtype == np.int32
    # 1000 entries may grow to 11000 (a growth of 10000, below the 10240 bound)
    ir = make_ir({"d": [11, 3, 1, 5]}, [], [], consts={"idx": np.zeros(1000, I64)})
    consts_new = {}
    ok, shape = swap._swap_reshape_gather(ir, _op("Gather", ("d", "idx"), axis=1), 0, [33, 5], [11, 3, 1, 5],
                                          [11, 1000, 1, 5], consts_new)
    assert ok and shape == [11000, 5] and consts_new["idx"].dtype == np.int64


# ---- channel-keeping operators -----------------------------------------------------------------

def _conv(attrs=None, w=(16, 8)):
    return ("Conv", ["w"], dict({"kernel_shape": [1, 1]}, **(attrs or {})), "conv"), \
        {"w": rand(w[0], w[1], 1, 1) / 8}


def test_conv_reshape_first_and_second():
    conv, w = _conv()
    ir = pair([1, 8, 4, 4], rs([1, 8, 2, 8]), conv, consts=w)
    swap_and_compare(ir, ["swap_reshape_conv"])
    assert ops(ir) == ["Conv", "Reshape"] and ir.get_shape(node(ir, "Conv").output[0]) == [1, 16, 4, 4]
    ir = pair([1, 8, 4, 4], conv, rs([1, 16, 2, 8]), consts=w, swap_up=["rs"])
    swap_and_compare(ir, ["swap_conv_reshape"])
    assert ops(ir) == ["Reshape", "Conv"] and ir.get_shape(node(ir, "Reshape").output[0]) == [1, 8, 2, 8]


@pytest.mark.parametrize("rs_idx,attrs,kernel,i_shape,m_shape,want", [
    (0, {}, [3, 3], [1, 64, 8, 8], [1, 64, 4, 16], None),
    (0, {}, [1, 1], [1, 64, 8, 8], [1, 64, 4, 16], [1, 128, 8, 8]),
    (1, {}, [1, 1], [1, 64, 4, 16], [1, 64, 8, 8], [1, 32, 4, 16]),
    (0, {}, [1, 1], [1, 64, 8, 8], [1, 32, 16, 8], None),     # the channel changes
    (0, {}, [1, 1], [1, 64, 8, 8], [1, 64, 64], None),
    (0, {"strides": [2, 2]}, [1, 1], [1, 64, 8, 8], [1, 64, 4, 16], None),
    (0, {"pads": [0, 1, 0, 1]}, [1, 1], [1, 64, 8, 8], [1, 64, 4, 16], None),
    (1, {"group": 2}, [1, 1], [1, 64, 4, 16], [1, 64, 8, 8], None),   # grouped behind the Reshape
    (0, {"group": 2}, [1, 1], [1, 64, 8, 8], [1, 64, 4, 16], [1, 128, 8, 8]),
])
def test_conv_sub_rule(rs_idx, attrs, kernel, i_shape, m_shape, want):
    w = [128, 64, 1, 1] if rs_idx == 0 else [64, 32, 1, 1]
    ir = make_ir({"w": w}, [], [])
    op = _op("Conv", ("x", "w"), kernel_shape=kernel, **attrs)
    assert swap._swap_reshape_conv(ir, op, rs_idx, i_shape, m_shape) == ((True, want) if want else (False, []))


def test_batchnorm_with_a_batch_of_1():
    consts = {"s": rand(3) + 2, "b": rand(3, seed=2), "mu": rand(3, seed=3), "var": np.abs(rand(3, seed=4)) + 1}
    ir = pair([1, 3, 4, 5], rs([1, 3, 20]), ("BatchNormalization", ["s", "b", "mu", "var"], {}, "bn"), consts=consts)
    swap_and_compare(ir, ["swap_reshape_bn"])
    assert ops(ir) == ["BatchNormalization", "Reshape"]
    ir = _ir()
    assert swap._swap_reshape_bn(ir, _op("BatchNormalization"), [2, 3, 4, 5], [2, 3, 20]) == (True, [2, 3, 4, 5])
    assert swap._swap_reshape_bn(ir, _op("BatchNormalization"), [2, 3, 4, 5], [6, 4, 5]) == (False, [])


def _doravel(x, target, axes, weight, bias):
    return pair(x, rs(target), ("Doravel", ["w", "b"], {"axes": axes, "mode": "layer", "eps": 1e-5}, "norm"),
                consts={"w": weight, "b": bias})


def test_doravel_folded_channel_normalises_over_chw():
    ir = _doravel([1, 8, 4, 4], [1, 128, 1, 1], [1], rand(1, 128, 1, 1), rand(1, 128, 1, 1, seed=5))
    swap_and_compare(ir, ["swap_reshape_norm"])
    norm = node(ir, "Doravel")
    assert ir.get_attr(norm, "axes") == [1, 2, 3] and ir.get_const("w").shape == (1, 8, 4, 4)


def test_doravel_kept_channel_keeps_its_axes():
    ir = _doravel([1, 8, 4, 4], [1, 8, 2, 8], [1], rand(1, 8, 1, 1), rand(1, 8, 1, 1, seed=5))
    swap_and_compare(ir, ["swap_reshape_norm"])
    assert ir.get_attr(node(ir, "Doravel"), "axes") == [1] and ir.get_const("w").shape == (1, 8, 1, 1)


@pytest.mark.parametrize("axes,i_shape,m_shape,o_shape,want", [
    ([1], [1, 8, 4, 4], [1, 8, 2, 8], None, [1]),
    ([1], [1, 8, 4, 4], [1, 4, 8, 4], None, None),
    ([1, 2, 3], [2, 8, 4, 4], [2, 16, 2, 4], None, [1, 2, 3]),
    ([-3, -2, -1], [2, 8, 4, 4], [2, 16, 2, 4], None, [-3, -2, -1]),
    ([2, 3], [2, 8, 4, 4], [2, 16, 2, 4], None, None),
    ([1, 2], [2, 8, 4, 4], [2, 16, 2, 4], None, None),
    ([1], [1, 8, 4, 4], [1, 8, 2, 8], [1, 8, 4, 4], None),     # the middle tensor is not the output
])
def test_doravel_axes(axes, i_shape, m_shape, o_shape, want):
    op = _op("Doravel", axes=axes)
    ok, shape = swap._swap_reshape_norm(_ir(), op, i_shape, m_shape, o_shape or m_shape, {})
    assert ok is (want is not None)
    assert make_ir({"x": [1]}, [], []).get_attr(op, "axes") == (want if ok else axes)


def test_doravel_weights():
    ir = make_ir({"x": [1], "q": [1, 8, 1, 1]}, [], [], consts={"w": rand(1, 128, 1, 1)})
    assert swap._swap_reshape_norm(ir, _op("Doravel", ("x", "q"), axes=[1]), [1, 8, 4, 4], [1, 128, 1, 1],
                                   [1, 128, 1, 1], {}) == (False, [])
    consts_new = {}
    assert swap._swap_reshape_norm(ir, _op("Doravel", ("x",), axes=[1]), [1, 8, 4, 4], [1, 128, 1, 1],
                                   [1, 128, 1, 1], consts_new) == (True, [1, 8, 4, 4]) and consts_new == {}
    assert swap._swap_reshape_norm(ir, _op("Doravel", ("x", "w"), axes=[1]), [1, 8, 4, 4], [1, 128, 1, 1],
                                   [1, 128, 1, 1], consts_new)[0] is True
    assert consts_new["w"].shape == (1, 8, 4, 4) and ir.get_const("w").shape == (1, 128, 1, 1)


# ---- element-wise constants ---------------------------------------------------------------------

ELEMENTWISE = {
    # a constant varying along a merged block grows to cover it
    "add on a merged block": (lambda: pair([2, 3, 4, 5], rs([6, 20]), ("Add", ["c"], {}, "op"),
                                           consts={"c": rand(6, 1)}), ["swap_reshape_add"], (2, 3, 1, 1)),
    "sub with the constant first": (lambda: make_ir({"x": [2, 3, 4, 5]},
                                                    [("Reshape", ["x", "t"], ["m"], {}, "rs"),
                                                     ("Sub", ["c", "m"], ["y"], {}, "op")], ["y"],
                                                    consts={"t": np.array([6, 20], I64), "c": rand(20)}),
                                    ["swap_reshape_sub"], (1, 1, 4, 5)),
    # a constant on a split block: [6, 4, 5, 1] -> [2, 3, 4, 5], the constant over 3 and 5
    "mul on a split block": (lambda: pair([6, 4, 5, 1], rs([2, 3, 4, 5]), ("Mul", ["c"], {}, "op"),
                                          consts={"c": rand(1, 3, 1, 5)}), ["swap_reshape_mul"], (6, 1, 5, 1)),
    "div second": (lambda: pair([6, 20], ("Div", ["c"], {}, "op"), rs([2, 3, 4, 5]), swap_up=["rs"],
                                consts={"c": np.abs(rand(6, 1)) + 1}), ["swap_div_reshape"], (2, 3, 1, 1)),
    "prelu": (lambda: pair([2, 3, 4, 5], rs([6, 4, 5]), ("PRelu", ["c"], {}, "op"), consts={"c": rand(4, 1)}),
              ["swap_reshape_prelu"], (1, 1, 4, 1)),
}


@pytest.mark.parametrize("case", list(ELEMENTWISE))
def test_elementwise_constant_is_relaid(case):
    build, keys, stored = ELEMENTWISE[case]
    ir = build()
    before = ops(ir)
    swap_and_compare(ir, keys)
    assert ops(ir) == before[::-1] and ir.get_const("c").shape == stored


def test_shared_elementwise_constant_stays_for_its_other_reader():
    c = rand(6, 1)
    ir = make_ir({"x": [2, 3, 4, 5], "z": [6, 20]},
                 [("Reshape", ["x", "t"], ["m"], {}, "rs"), ("Add", ["m", "c"], ["y"], {}, "a1"),
                  ("Add", ["z", "c"], ["y2"], {}, "a2")], ["y", "y2"], consts={"t": np.array([6, 20], I64), "c": c})
    swap_and_compare(ir, ["swap_reshape_add"])
    moved = next(n for n in ir.node if n.name == "a1")
    assert moved.input[1] != "c" and ir.get_const(moved.input[1]).shape == (2, 3, 1, 1)
    np.testing.assert_array_equal(ir.get_const("c"), c)


def test_elementwise_refusals_and_growth_limit():
    ir = make_ir({"x": [1], "q": [6, 1]}, [], [], consts={"c": rand(6, 1)})
    add = _op("Add", ("x", "c"))
    assert swap._swap_reshape_elemwise(ir, add, [2, 3, 32], [1, 64, 32], [4, 64, 32], {}) == (False, [])
    assert swap._swap_reshape_elemwise(ir, add, [2, 3, 32], [1, 64, 32], [64, 32], {}) == (False, [])
    assert swap._swap_reshape_elemwise(ir, _op("Add", ("x", "q")), [2, 3, 20], [6, 20], [6, 20], {}) == (False, [])
    assert swap._swap_reshape_elemwise(ir, _op("PRelu", ("x", "q")), [2, 3, 20], [6, 20], [6, 20], {}) == (False, [])
    # exactly 1048576 bytes more is accepted, one float more refused
    for k, ok in ((262144, True), (262145, False)):
        ir = make_ir({"x": [1]}, [], [], consts={"c": np.zeros((1, k), F32)})
        consts_new = {}
        got = swap._swap_reshape_elemwise(ir, add, [2 * k], [2, k], [2, k], consts_new)
        assert got[0] is ok and (consts_new["c"].shape == (2 * k,) if ok else consts_new == {})
