"""The forward pass: convolutions, the broadcast, Clip and element-wise rules, Concat, Split and
BatchNormalization, and the nodes it does not follow."""
import numpy as np
import pytest

from conftest import evaluate, make_ir, random_feeds
import vexa.api.tessik as t
from tessik_support import Spy, bn_ir, ch_const, concat_ir, conv_ir, elem, filters, one, split_ir

F = np.float32


# ---- convolutions ---------------------------------------------------------------------------------

@pytest.mark.parametrize("value, bias, expect", [
    (0.0, None, [1]),
    (0.0, [1.0, 0.5, 1.0], []),
    (0.0, [1.0, 1e-9, 1.0], [1]),
    (1e-8, None, [1]),
    (2e-8, None, []),
    (np.nan, None, []),
])
def test_conv_output_side(value, bias, expect):
    ir = conv_ir(filters(3, 2, zero_out=[1], value=value), bias)
    zc = {"x": []}
    assert t._forwards(ir, zc, mode="expand") is True
    assert zc["y"] == expect


def test_conv_output_with_entry_is_not_recomputed():
    for entry in ([], [2], None):
        ir = conv_ir(filters(3, 2, zero_out=[1]))
        zc = {"x": None, "y": entry}
        t._forwards(ir, zc, mode="expand")
        assert zc["y"] == entry


@pytest.mark.parametrize("readers, expect", [(1, [0]), (2, [])])
def test_conv_input_side(readers, expect):
    ir = conv_ir(filters(3, 2, zero_in=[0]), readers=readers)
    zc = {"x": []}
    t._forwards(ir, zc, mode="expand")
    assert zc["x"] == expect and zc["y"] == []


def test_conv_transpose_layout():
    w = np.ones((2, 3, 1, 1), F)   # [I, O, k, k]
    w[1] = 0                         # input channel 1 read by nothing
    w[:, 2] = 0                      # output channel 2 zero
    ir = conv_ir(w, op="ConvTranspose")
    zc = {"x": []}
    t._forwards(ir, zc, mode="expand")
    assert zc == {"x": [1], "y": [2]}


@pytest.mark.parametrize("readers, x, y_zero, expect_x, expect_y", [
    (1, [0], [2], [0, 2], [0, 2]),
    (2, [0], [2], [0], [2]),
    (2, [0, 2], [2], [0, 2], [0, 2]),
])
def test_conv_depthwise_expand(readers, x, y_zero, expect_x, expect_y):
    ir = conv_ir(filters(4, 1, zero_out=y_zero), group=4, readers=readers)
    zc = {"x": list(x)}
    t._forwards(ir, zc, mode="expand")
    assert zc["x"] == expect_x and zc["y"] == expect_y


@pytest.mark.parametrize("bias, expect_y", [([0.0] * 4, [0, 2]), ([1.0, 0.0, 0.0, 0.0], [2])])
def test_conv_depthwise_zero_input_meets_the_bias(bias, expect_y):
    ir = conv_ir(filters(4, 1, zero_out=[2]), bias, group=4)
    zc = {"x": [0]}
    t._forwards(ir, zc, mode="expand")
    assert zc["x"] == [0, 2] and zc["y"] == expect_y


def test_conv_grouped_input_positions_repeat_per_group():
    w = np.ones((4, 2, 3, 3), F)
    w[:, 1] = 0
    ir = conv_ir(w, group=2)
    zc = {"x": []}
    t._forwards(ir, zc, mode="expand")
    assert zc["x"] == [1, 3]


def test_conv_without_group_is_ungrouped():
    ir = conv_ir(filters(4, 4, zero_in=[0]))
    assert ir.get_attr(ir.node[0], "group") is None
    zc = {"x": []}
    t._forwards(ir, zc, mode="expand")
    assert zc["x"] == [0]


@pytest.mark.parametrize("group, enable, x, y, expect_x, expect_y", [
    (4, False, [0, 1], [1, 2], [0, 1], [1, 2]),     # grouped narrowing off
    (None, True, [0, 1], [1, 2], [0, 1], [1, 2]),   # group 1: never in narrow mode
    (4, True, [0, 1], [1, 2], [1], [1]),            # depthwise: the common channels
    (4, True, None, [1], None, None),
    (2, True, [0, 1, 3], [0, 1, 2], [0, 1], [0, 1]),  # grouped: whole groups on both sides
    (2, True, [0], [2, 3], [], []),
])
def test_conv_narrow(group, enable, x, y, expect_x, expect_y):
    w = filters(4, 4 // (group or 1))
    ir = conv_ir(w, group=group)
    zc = {"x": x, "y": y}
    t._forwards(ir, zc, group_narrow_enable=enable)
    assert zc["x"] == expect_x and zc["y"] == expect_y


def test_list_same_group():
    assert t._list_same_group([0, 1, 3], [0, 1, 2], 2, [4, 2, 3, 3]) == ([0, 1], [0, 1])
    assert t._list_same_group(None, [0], 2, [4, 2, 3, 3]) == (None, None)
    assert t._list_same_group([0, 1], [3, 4, 5], 2, [4, 3, 3, 3], is_conv=False) == ([], [])
    assert t._list_same_group([2, 3], [3, 4, 5], 2, [4, 3, 3, 3], False) == ([2, 3], [3, 4, 5])
    with pytest.raises(ValueError):
        t._list_same_group([0], [0], 0, [4, 2, 3, 3])


def test_other_types_pin_and_change_flag():
    ir = make_ir({"x": [1, 8]}, [("Gemm", ["x", "w"], ["g"]), ("Sigmoid", ["g"], ["s"])], ["s"],
                 {"w": np.ones((8, 8), F)})
    zc = {}
    assert t._forwards(ir, zc) is True
    assert zc == {"x": None, "w": None, "g": None, "s": None}
    assert t._forwards(ir, zc) is False


# ---- shapes along the channel axis -----------------------------------------------------------------

@pytest.mark.parametrize("s1, s2, idx", [
    ([1, 64, 8, 8], [1, 64, 8, 8], 0), ([1, 64, 8, 8], [1, 1, 8, 8], 2), ([1, 1, 8, 8], [1, 64, 8, 8], 1),
    ([1, 64, 8, 8], [64, 1, 1], 0), ([1, 64, 8, 8], [1, 1, 1], 2), ([1, 64, 8, 8], [8], 2),
    ([1, 64, 8, 8], [], 2), ([64], [1, 64], 0), ([5], [7], 0), ([1, 3, 4], [1, 5, 4], 0),
    ([1, "n", 8], [1, 1, 8], 2),
])
def test_which_broadcast(s1, s2, idx):
    assert t._which_broadcast(s1, s2) == idx
    assert t._which_broadcast(shape_2=s2, shape_1=s1) == idx


@pytest.mark.parametrize("ir, ok", [
    (one("Relu", [1, 64, 8, 8]), True),
    (one("Slice", [1, 64, 56, 56], ["s", "e", "a"], consts={"s": [0], "e": [28], "a": [2]}), True),
    (one("Slice", [1, 64, 56, 56], ["s", "e", "a"], consts={"s": [0], "e": [32], "a": [1]}), False),
    (one("Gather", [1, 64, 8, 8], ["i"], {"axis": 1}, {"i": np.arange(64)}), True),
    (one("ReduceMean", [1, 64, 7, 7], attrs={"axes": [2, 3]}), True),
    (one("ReduceMean", [1, 64, 7, 7], attrs={"axes": [2, 3], "keepdims": 0}), False),
    (one("Reshape", [1, 64, 7, 7], ["s"], consts={"s": [1, 64, 49]}), True),
    (one("Reshape", [1, 64, 7, 7], ["s"], consts={"s": [1, 3136]}), False),
    (one("Reshape", [1, 64, 7, 7], ["s"], consts={"s": [64, 1, 49]}), False),
    (one("Transpose", [1, 64, 7, 7], attrs={"perm": [0, 1, 3, 2]}), True),
    (one("Transpose", [1, 64, 7, 7], attrs={"perm": [0, 2, 3, 1]}), False),
    (one("Transpose", [1, 64, 7]), True),          # no perm: reversed, axis 1 stays
    (one("Transpose", [1, 64, 7, 7]), False),
    (one("Reshape", [64], ["s"], consts={"s": [1, 64]}), False),
    (one("Reshape", [1, 64, 8, 8], ["s"], consts={"s": [4096]}), False),
])
def test_can_broadcast(ir, ok):
    assert t._can_broadcast(ir, ir.node[0]) is ok


def test_can_broadcast_reads_no_shape_outside_the_limited_types():
    ir = one("Relu", [1, 64, 8, 8])
    spy = Spy(ir)
    assert t._can_broadcast(spy, ir.node[0]) is True and spy.asked == []


# ---- broadcast, Clip and element-wise rules --------------------------------------------------------

def relu_ir():
    return one("Relu", [1, 8, 4, 4])


def test_broadcast_carries_the_same_list():
    ir, x = relu_ir(), [2, 5]
    zc = {"x": x}
    assert t._forwards(ir, zc) is True and zc["y"] is x


@pytest.mark.parametrize("mode, x, y, expect", [
    ("expand", [2, 5], [2], [2, 5]),
    ("narrow", [2], [2, 5], [2]),
    ("narrow", [2, 5], [2], [2]),
    ("expand", None, [2], [2]),
    ("narrow", None, [2], None),
    ("other", [2, 5], [2], [2]),
])
def test_broadcast_weighing(mode, x, y, expect):
    zc = {"x": x, "y": y}
    t._forwards(relu_ir(), zc, mode)
    assert zc["y"] == expect


@pytest.mark.parametrize("mode", ["expand", "narrow"])
def test_broadcast_lists_not_nested_keep_the_channels_in_both(mode, log_records):
    zc = {"x": [1, 3], "y": [1, 2]}
    assert t._forwards(relu_ir(), zc, mode) is True
    assert zc == {"x": [1, 3], "y": [1]}
    assert [(lvl, m) for lvl, m in log_records] == [
        ("w", "tessik: the channel lists [1, 2] and [1, 3] of 'y' are not nested; only the channels in both are cut")]


def test_writers_checked_before_anything_is_stored():
    ir = make_ir({"x": [1, 8, 4, 4]}, [("Relu", ["x"], ["y"], {}, "a"), ("Sigmoid", ["x"], ["y"], {}, "b")], ["y"])
    zc = {"x": [1]}
    with pytest.raises(RuntimeError, match=r"^_forwards: the tensor 'y' is written by two nodes \('a' and 'b'\)"):
        t._forwards(ir, zc)
    assert zc == {"x": [1]}


def test_broadcast_pinned_input_pins_a_new_output():
    zc = {"x": None}
    t._forwards(relu_ir(), zc)
    assert zc["y"] is None


def clip_ir(lo, hi):
    consts, ins = {}, []
    for name, v in (("lo", lo), ("hi", hi)):
        if v is None:
            ins.append("")
        else:
            consts[name] = np.array(v, F)
            ins.append(name)
    while ins and ins[-1] == "":
        ins.pop()
    return one("Clip", [1, 8, 4, 4], ins, consts=consts)


@pytest.mark.parametrize("lo, hi, expect", [
    (0, 6, [3]), (1, 6, []), (-6, -1, []), (0, None, []),
])
def test_clip_carries_only_an_interval_holding_zero(lo, hi, expect):
    zc = {"x": [3]}
    t._forwards(clip_ir(lo, hi), zc, mode="expand")
    assert zc["y"] == expect


def test_clip_with_a_computed_bound_pins():
    ir = make_ir({"x": [1, 8, 4, 4], "m": []}, [("Clip", ["x", "m"], ["y"])], ["y"])
    zc = {"x": [3]}
    t._forwards(ir, zc)
    assert zc == {"x": None, "m": None, "y": None}


def test_reshape_losing_the_channels_pins():
    ir = one("Reshape", [1, 64, 7, 7], ["s"], consts={"s": [1, 3136]})
    zc = {"x": [1]}
    t._forwards(ir, zc)
    assert zc["x"] is None and zc["y"] is None


def test_elemwise_constant_varying_along_channels():
    ir = elem("Add", "x", "c", {"c": ch_const(64, [3, 5])}, {"x": [1, 64, 8, 8]})
    zc = {"x": [3, 7]}
    assert t._forwards(ir, zc) is True
    assert zc["x"] == [3] and zc["y"] == [3]


@pytest.mark.parametrize("c", [np.array([2.0], F), np.array(2.0, F)])
def test_elemwise_scalar_constant(c):
    ir = elem("Mul", "x", "c", {"c": c}, {"x": [1, 64, 8, 8]})
    x = [4]
    zc = {"x": x}
    t._forwards(ir, zc)
    assert zc["y"] is x


def test_elemwise_variable_broadcast_along_channels():
    ir = elem("Mul", "c", "x", {"c": ch_const(64, [0, 9])}, {"x": [1, 1, 8, 8]})
    zc = {"x": [0]}
    t._forwards(ir, zc)
    assert zc["y"] == [0, 9] and zc["x"] == [0]


@pytest.mark.parametrize("x, z, expect", [([1, 2], [2, 5], [2]), (None, [2, 5], None)])
def test_elemwise_two_variables(x, z, expect):
    ir = elem("Add", "x", "z", shapes={"x": [1, 64, 8, 8], "z": [1, 64, 8, 8]})
    zc = {"x": x, "z": z}
    t._forwards(ir, zc)
    assert zc["x"] == expect and zc["z"] == expect and zc["y"] == expect


@pytest.mark.parametrize("op, expect", [("Mul", [4]), ("Add", None)])
def test_elemwise_second_variable_broadcast_along_channels(op, expect):
    ir = elem(op, "x", "z", shapes={"x": [1, 64, 8, 8], "z": [1, 1, 8, 8]})
    zc = {"x": [4], "z": []}
    t._forwards(ir, zc)
    assert zc["y"] == expect


def test_elemwise_two_constants_read_the_second_as_variable():
    ir = elem("Mul", "c", "d", {"c": np.array(2.0, F), "d": np.ones((1, 4, 2, 2), F)})
    zc = {"d": [1]}
    t._forwards(ir, zc)
    assert zc["y"] == [1]
    zc = {}
    t._forwards(ir, zc)                       # the second constant has no entry: pinned
    assert zc["y"] is None


# ---- Concat, Split, BatchNormalization --------------------------------------------------------------


def test_concat_along_channels():
    ir = concat_ir({"a": [1, 4, 2, 2], "b": [1, 2, 2, 2], "c": [1, 3, 2, 2]})
    zc = {"a": [1, 3], "c": [0, 2]}
    assert t._forwards(ir, zc, mode="expand") is True
    assert zc["y"] == [1, 3, 6, 8]
    zc = {"a": None, "b": [0]}
    t._forwards(concat_ir({"a": [1, 3, 2, 2], "b": [1, 2, 2, 2]}), zc)
    assert zc["y"] == [3]
    zc = {"a": None}
    t._forwards(concat_ir({"a": [1, 3, 2, 2], "b": [1, 2, 2, 2]}), zc)
    assert zc["y"] is None


@pytest.mark.parametrize("b, expect", [([3, 5], [3]), (None, None)])
def test_concat_other_axis(b, expect):
    ir = concat_ir({"a": [1, 8, 2, 2], "b": [1, 8, 2, 2]}, axis=0)
    zc = {"a": [1, 3], "b": b}
    t._forwards(ir, zc)
    assert zc["y"] == expect


@pytest.mark.parametrize("before", [None, "absent"])
def test_concat_constant_input_in_expand(before):
    k = np.ones((1, 3, 2, 2), F)
    k[0, 1] = 1e-8
    ir = concat_ir({"x": [1, 2, 2, 2], "k": [1, 3, 2, 2]}, consts={"k": k})
    zc = {"x": [0], "y": [0]}
    if before is None:
        zc["k"] = None
    assert t._forwards(ir, zc, mode="expand") is True      # the output grows; the constant's write is direct
    assert zc["k"] == [1] and zc["y"] == [0, 3]
    zc = {"x": [0], "y": [0, 3], "k": [1]}
    assert t._forwards(ir, zc, mode="expand") is False


def test_concat_one_dimensional_constant():
    ir = make_ir({"x": [3]}, [("Concat", ["x", "k"], ["y"], {"axis": 0})], ["y"], {"k": np.zeros(2, F)})
    zc = {"x": []}
    t._forwards(ir, zc, mode="expand")
    assert zc["k"] == [] and zc["y"] == []


def test_split_along_channels_and_the_alignment_of_narrow_passes(monkeypatch):
    ir = split_ir()
    zc = {"x": [1, 5, 6]}
    t._forwards(ir, zc, mode="expand")
    assert zc["o1"] == [1] and zc["o2"] == [1, 2]
    monkeypatch.setattr(t, "align_sub_c", lambda ir: 2)
    assert t._forwards(ir, zc) is True
    assert zc["o1"] == [] and zc["o2"] == [1, 2]
    monkeypatch.setattr(t, "align_sub_c", lambda ir: 4)
    ir = split_ir(outs=(12, 4), x_ch=16)
    zc = {"x": [0, 1, 2, 5, 9, 13]}
    t._forwards(ir, zc)
    assert zc["o1"] == [0, 1, 2, 5] and zc["o2"] == [1]


@pytest.mark.parametrize("axis, entries, mode, expect", [
    (0, {}, "expand", [[2], [2]]),
    (None, {}, "expand", [[2], [2]]),
    (0, {"o2": None}, "expand", [None, None]),
    (0, {"o1": [2], "o2": None}, "narrow", [None, None]),
])
def test_split_other_axis(axis, entries, mode, expect):
    ir = split_ir(axis=axis, outs=(1, 1))
    zc = {"x": [2], **entries}
    t._forwards(ir, zc, mode)
    assert [zc["o1"], zc["o2"]] == expect


def test_split_of_a_pinned_input():
    ir = split_ir()
    zc = {"x": None, "o2": [1]}
    t._forwards(ir, zc)
    assert zc["o1"] is None and zc["o2"] is None


@pytest.mark.parametrize("bias, readers, x, y", [
    ([0, 0, 0], 1, [0, 2], [0, 2]),
    ([0, 0, 0], 2, [2], [2]),
    ([0, 0.5, 0.5], 1, [0, 2], [0]),
    ([0, 0.5, 0.5], 2, [2], []),
])
def test_bn_first_visit(bias, readers, x, y):
    ir = bn_ir([0.0, 1.0, 1.0], bias, readers=readers)
    zc = {"x": [2]}
    t._forwards(ir, zc, mode="expand")
    assert zc["x"] == x and zc["y"] == y


@pytest.mark.parametrize("kw", [{"scale_const": False}, {"var_const": False}])
def test_bn_with_parameters_not_constant_pins(kw):
    ir = bn_ir([1.0, 1.0], [0, 0], **kw)
    zc = {"x": [1]}
    t._forwards(ir, zc, mode="expand")
    assert zc == {n: None for n in ["x", "s", "b", "m", "v", "y"]}


@pytest.mark.parametrize("x, expect", [([2], [2]), (None, None)])
def test_bn_narrow(x, expect):
    zc = {"x": x, "y": [0, 2]}
    t._forwards(bn_ir([1.0, 1.0, 1.0], [0, 0, 0]), zc)
    assert zc["y"] == expect


def test_bn_pinned_output_with_a_computed_mean():
    ir = make_ir({"x": [1, 2, 2, 2], "m": [2]},
                 [("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])], ["y"],
                 {"s": np.ones(2, F), "b": np.zeros(2, F), "v": np.ones(2, F)})
    zc = {"x": [1], "y": None}
    assert t._forwards(ir, zc, mode="expand") is False
    assert zc == {"x": [1], "y": None}


# ---- zero in, zero out ---------------------------------------------------------------------------

X4 = [1, 64, 7, 7]
MENDED = [
    # (id, ir, carries)
    ("split of a constant", make_ir({}, [("Split", ["k"], ["o1", "o2"], {"axis": 0})], ["o1", "o2"],
                                    {"k": np.ones((2, 4), F)}), False),
    ("transpose rank 3 without perm", one("Transpose", [1, 64, 7]), True),
    ("transpose rank 4 without perm", one("Transpose", X4), False),
    ("add 3", elem("Add", "x", "c", {"c": np.array(3.0, F)}, {"x": X4}), False),
    ("add 0", elem("Add", "x", "c", {"c": np.array(0.0, F)}, {"x": X4}), True),
    ("mul 3", elem("Mul", "c", "x", {"c": np.array([3.0], F)}, {"x": X4}), True),
    ("sub from 3", elem("Sub", "c", "x", {"c": np.zeros((1, 1, 1, 7), F) + 3}, {"x": X4}), False),
    ("div by a constant", elem("Div", "x", "c", {"c": np.array(2.0, F)}, {"x": X4}), True),
    ("div two tensors", elem("Div", "x", "z", shapes={"x": X4, "z": X4}), False),
    ("pow two tensors", elem("Pow", "x", "z", shapes={"x": X4, "z": X4}), False),
    ("max two tensors", elem("Max", "x", "z", shapes={"x": X4, "z": X4}), True),
    ("rank-1 constant along channels", elem("Add", "x", "c", {"c": np.zeros(64, F)}, {"x": [1, 64]}), False),
    ("reciprocal", one("Reciprocal", X4), False),
    ("pad value 1", one("Pad", X4, ["p", "v"], consts={"p": np.array([0, 0, 1, 1, 0, 0, 1, 1]),
                                                        "v": np.array(1.0, F)}), False),
    ("pad value 0", one("Pad", X4, ["p", "v"], consts={"p": np.array([0, 0, 1, 1, 0, 0, 1, 1]),
                                                        "v": np.array(0.0, F)}), True),
    ("pad shifting channels", one("Pad", X4, ["p"], consts={"p": np.array([0, 1, 0, 0, 0, -1, 0, 0])}), False),
    ("gather along channels", one("Gather", X4, ["i"], {"axis": 1}, {"i": np.arange(64)[::-1].copy()}), False),
    ("gather along H", one("Gather", X4, ["i"], {"axis": 2}, {"i": np.array([0, 1, 2, 3, 4, 5, 6])}), True),
    ("quantize zero point 3", one("QuantizeLinear", X4, ["s", "z"],
                                  consts={"s": np.array(0.5, F), "z": np.array(3, np.uint8)}), False),
    ("quantize without zero point", one("QuantizeLinear", X4, ["s"], consts={"s": np.array(0.5, F)}), True),
    ("quantize per channel", one("QuantizeLinear", X4, ["s"], {"axis": 1},
                                 consts={"s": np.full(64, 0.5, F)}), False),
    ("reshape to a constant", one("Reshape", X4, ["s"], consts={"s": np.array([1, 64, 49])}), False),
    ("reshape copying the channels", one("Reshape", X4, ["s"], consts={"s": np.array([0, 0, -1])}), True),
    ("slice reversing channels", one("Slice", X4, ["s", "e", "a", "st"],
                                     consts={"s": np.array([-1]), "e": np.array([-65]), "a": np.array([1]),
                                             "st": np.array([-1])}), False),
    ("resize by sizes", one("Resize", X4, ["", "", "sz"], consts={"sz": np.array([1, 64, 14, 14])}), False),
    ("scatter", make_ir({"x": X4}, [("ScatterND", ["x", "i", "u"], ["y"])], ["y"],
                        {"i": np.zeros((1, 1), np.int64), "u": np.zeros((1, 64, 7, 7), F)}), False),
]


@pytest.mark.parametrize("ir, carries", [m[1:] for m in MENDED], ids=[m[0] for m in MENDED])
def test_zero_in_zero_out(ir, carries):
    out = ir.outputs[0]
    data = [n for n in ir.node[0].input if n and n not in ir.consts]
    zc = {n: [0] for n in data}
    t._forwards(ir, zc, mode="expand")
    if carries:
        assert zc[out] == [0]
        # and the graph agrees: channel 0 of the inputs zero, channel 0 of the output zero
        if ir.node[0].op_type == "QuantizeLinear":
            return                    # (the host's evaluator has none)
        feeds = random_feeds(ir)
        for n in data:
            feeds[n][:, 0] = 0
        np.testing.assert_array_equal(evaluate(ir, feeds)[out][:, 0], 0)
    else:
        assert zc[out] is None and all(zc[n] is None for n in data)


def computed_bias_ir(bias, weight="const", op="Conv"):
    """x -> Conv(w, b) -> y, x also the output of a Relu; input column 0 and filter 1 of w zero, and b
    a graph input, computed from one, or a constant."""
    w = filters(3, 4, zero_out=[1], zero_in=[0]) if op == "Conv" else np.ones((4, 3, 1, 1), F)
    if op == "ConvTranspose":
        w[0] = 0
    inputs, consts, nodes = {"x0": [1, 4, 4, 4]}, {}, [("Relu", ["x0"], ["x"])]
    if weight == "const":
        consts["w"] = w
    else:
        inputs["w"] = list(w.shape)
    if bias == "const":
        consts["b"] = np.zeros(3, F)
    elif bias == "input":
        inputs["b"] = [3]
    else:
        inputs["b0"] = [3]
        nodes.append(("Abs", ["b0"], ["b"]))
    nodes.append((op, ["x", "w", "b"], ["y"]))
    return make_ir(inputs, nodes, ["y"], consts)


@pytest.mark.parametrize("bias, weight, op, expect_x, expect_y", [
    ("const", "const", "Conv", [0], [1]),
    ("input", "const", "Conv", [0], None),                # the output keeps its channels, the input does not
    ("computed", "const", "Conv", [0], None),
    ("input", "const", "ConvTranspose", [0], None),       # (input channel 0 on weight axis 0)
    ("input", "input", "Conv", None, None),               # no weight to read: pinned on both sides
    ("computed", "input", "Conv", None, None),
])
def test_conv_whose_bias_is_computed(bias, weight, op, expect_x, expect_y):
    ir = computed_bias_ir(bias, weight, op)
    zc = {"x0": []}
    t._forwards(ir, zc, mode="expand")
    assert zc["x"] == expect_x and zc["y"] == expect_y
    if bias != "const":
        assert zc["b"] is None


def test_maxpool_whose_indices_are_read_is_not_followed():
    ir = make_ir({"x": X4}, [("MaxPool", ["x"], ["y", "i"], {"kernel_shape": [1, 1]})], ["y", "i"])
    zc = {"x": [0]}
    t._forwards(ir, zc)
    assert zc["y"] is None


def test_concat_negative_axis_is_the_channel_axis():
    ir = concat_ir({"a": [1, 4, 2, 2], "b": [1, 2, 2, 2]}, axis=-3)
    zc = {"a": [1], "b": [0]}
    t._forwards(ir, zc)
    assert zc["y"] == [1, 4]


def test_pass_arguments():
    ir = relu_ir()
    with pytest.raises(TypeError, match="_forwards"):
        t._forwards(ir)
    with pytest.raises(TypeError, match="_forwards"):
        t._forwards(ir, {}, "narrow", False, 1)
    with pytest.raises(TypeError, match="_forwards"):
        t._forwards(ir, {}, modes="narrow")
    assert t._forwards(zero_chs={"x": [1]}, ir=ir, group_narrow_enable=True, mode="expand") is True
