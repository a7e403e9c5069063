"""The backward pass: convolutions, pass-through operators, element-wise, Concat, Split and
BatchNormalization."""
import numpy as np
import pytest

from conftest import make_ir
import vexa.api.tessik as t
from tessik_support import Spy, bn_ir, concat_ir, conv_ir, elem, filters, one, split_ir

F = np.float32


def test_empty_graph():
    ir = make_ir({}, [], [])
    zc = {"a": [1]}
    assert t._backwards(ir, zc, mode="expand") is False and zc == {"a": [1]}


@pytest.mark.parametrize("mode, enable", [("expand", False), ("narrow", False), ("narrow", True)])
def test_ungrouped_conv_changes_nothing(mode, enable):
    zc = {"x": [0], "y": [0, 1]}
    assert t._backwards(conv_ir(filters(4, 4)), zc, mode, enable) is False
    assert zc == {"x": [0], "y": [0, 1]}


@pytest.mark.parametrize("readers, x, changed, expect", [
    (1, [], True, [1, 3]),
    (2, [], False, []),
    (1, None, False, None),
])
def test_depthwise_expand(readers, x, changed, expect):
    ir = conv_ir(filters(4, 1), group=4, readers=readers)
    zc = {"x": x, "y": [1, 3], "r": []}
    assert t._backwards(ir, zc, mode="expand") is changed
    assert zc["x"] == expect and zc["y"] == [1, 3]


@pytest.mark.parametrize("enable, x, y, ex, ey", [
    (False, [0, 2, 5], [2, 5, 7], [0, 2, 5], [2, 5, 7]),
    (True, [0, 2, 5], [2, 5, 7], [2, 5], [2, 5]),
    (True, [1], None, None, None),
])
def test_depthwise_narrow(enable, x, y, ex, ey):
    ir = conv_ir(filters(8, 1), group=8)
    zc = {"x": x, "y": y}
    t._backwards(ir, zc, group_narrow_enable=enable)
    assert zc["x"] == ex and zc["y"] == ey


def test_grouped_conv():
    ir = conv_ir(filters(4, 2), group=2)
    zc = {"x": [0], "y": [2, 3]}
    assert t._backwards(ir, zc, mode="expand", group_narrow_enable=True) is False
    assert t._backwards(ir, zc, group_narrow_enable=True) is True
    assert zc == {"x": [], "y": []}
    zc = {"x": [2, 3], "y": [2, 3]}
    t._backwards(ir, zc, "other", True)          # the convolution case needs no mode
    assert zc == {"x": [2, 3], "y": [2, 3]}
    zc = {"x": [0, 1, 3], "y": [0, 2]}
    t._backwards(ir, zc, "other", True)
    assert zc == {"x": [], "y": []}


def relu2():
    """x -> Relu -> y, and with a second reader of x."""
    return one("Relu", [1, 8, 4, 4]), make_ir({"x": [1, 8, 4, 4]}, [("Relu", ["x"], ["y"]), ("Sin", ["x"], ["s"])],
                                              ["y", "s"])


@pytest.mark.parametrize("mode, second, x, y, expect", [
    ("expand", False, [0], [0, 1, 2], [0, 1, 2]),
    ("expand", True, [0], [0, 1, 2], [0]),
    ("narrow", False, [0, 1, 2], [1], [1]),
    ("narrow", True, [0, 1, 2], [1], [1]),
    ("narrow", False, [0, 1, 2], None, None),
    ("other", False, [0, 1, 2], [1], [0, 1, 2]),
])
def test_pass_through(mode, second, x, y, expect):
    ir = relu2()[1 if second else 0]
    zc = {"x": x, "y": y, "s": list(x)}        # the second reader keeps what x has
    t._backwards(ir, zc, mode)
    assert zc["x"] == expect
    if mode == "expand" and not second:
        assert zc["x"] is zc["y"]


def test_pinned_input_asks_nothing_of_the_channel_axis():
    spy = Spy(one("Transpose", [1, 8, 4], attrs={"perm": [0, 1, 2]}))
    zc = {"x": None, "y": [1]}
    t._backwards(spy, zc)
    assert zc["x"] is None and spy.asked == []


@pytest.mark.parametrize("ir", [
    one("Transpose", [1, 8, 4, 4], attrs={"perm": [0, 2, 1, 3]}),
    one("Reshape", [1, 8, 4, 4], ["s"], consts={"s": np.array([1, 4, 2, 16])}),
], ids=["transpose", "reshape"])
@pytest.mark.parametrize("mode", ["expand", "narrow"])
def test_channel_axis_moved(ir, mode):
    zc = {"x": [1, 2] if mode == "narrow" else [], "y": [1] if mode == "narrow" else [1, 2]}
    before = dict(zc)
    t._backwards(ir, zc, mode)
    assert zc == before


@pytest.mark.parametrize("mode, second", [("expand", False), ("expand", True), ("narrow", False)])
def test_lists_not_nested_keep_the_channels_in_both(mode, second, log_records):
    zc = {"x": [0, 2], "y": [1, 2], "s": [0, 2]}
    assert t._backwards(relu2()[1 if second else 0], zc, mode) is True
    assert zc["x"] == [2]
    assert log_records == [("w", "tessik: the channel lists [0, 2] and [1, 2] of 'x' are not nested; "
                                 "only the channels in both are cut")]


def test_writers_checked():
    ir = make_ir({"x": [1, 8, 4, 4]}, [("Relu", ["x"], ["y"], {}, "a"), ("Sigmoid", ["x"], ["y"], {}, "b")], ["y"])
    with pytest.raises(RuntimeError, match="^_backwards: the tensor 'y' is written by two nodes"):
        t._backwards(ir, {"x": [1], "y": [1]})


def test_chain_in_one_pass():
    ir = make_ir({"X": [1, 8, 2, 2]}, [("Relu", ["X"], ["Y"]), ("Sigmoid", ["Y"], ["Z"])], ["Z"])
    zc = {"X": [], "Y": [], "Z": [3]}
    assert t._backwards(ir, zc, mode="expand") is True
    assert zc == {"X": [3], "Y": [3], "Z": [3]}
    assert t._backwards(ir, zc, mode="expand") is False


def test_pass_arguments():
    ir = relu2()[0]
    for bad in ((ir,), (ir, {}, "narrow", False, 1)):
        with pytest.raises(TypeError, match="_backwards"):
            t._backwards(*bad)
    with pytest.raises(TypeError, match="_backwards"):
        t._backwards(ir, {}, enable=True)
    assert t._backwards(zero_chs={"x": [], "y": [1]}, ir=ir, mode="expand") is True


# ---- element-wise, Concat, Split, BatchNormalization ---------------------------------------------

def elem_const(readers=1):
    nodes = [("Add", ["x", "c"], ["y"])]
    if readers == 2:
        nodes.append(("Relu", ["x"], ["r"]))
    return make_ir({"x": [1, 8, 2, 2]}, nodes, ["y", "r"][:readers], {"c": np.ones((1, 8, 1, 1), F)})


@pytest.mark.parametrize("mode, readers, x, y, expect", [
    ("expand", 1, [2], [2, 5], [2, 5]),
    ("expand", 2, [2], [2, 5], [2]),
    ("narrow", 1, [2, 5, 7], [2, 5], [2, 5]),
    ("narrow", 1, [2, 5, 7], None, None),
    ("expand", 1, None, [2, 5], None),
    ("other", 1, [2, 5, 7], [2, 5], [2, 5, 7]),
])
def test_elemwise_with_a_constant(mode, readers, x, y, expect):
    zc = {"x": x, "y": y, "r": None}
    t._backwards(elem_const(readers), zc, mode)
    assert zc["x"] == expect


@pytest.mark.parametrize("mode, x, z, y, ex, ez", [
    ("narrow", [1, 3], [1, 3, 4], [1, 3], [1, 3], [1, 3, 4]),   # only the first is weighed
    ("narrow", [1, 3, 4], [1, 3, 4], [1, 3], [1, 3], [1, 3]),
    ("expand", [1], [1], [1, 3], [1, 3], [1, 3]),
    ("expand", None, [1], [1, 3], None, [1]),
    ("narrow", [1, 3], None, [1], [1, 3], None),
    ("expand", [1, 3], [1, 3], [1, 4], [1], [1]),            # not nested: what output and inputs allow
    ("narrow", [1, 3], [3, 4], [1, 4], [], []),
])
def test_elemwise_two_variables(mode, x, z, y, ex, ez):
    ir = elem("Add", "x", "z", shapes={"x": [1, 8, 2, 2], "z": [1, 8, 2, 2]})
    zc = {"x": x, "z": z, "y": y}
    t._backwards(ir, zc, mode)
    assert zc["x"] == ex and zc["z"] == ez


def test_elemwise_two_constants_write_the_second():
    ir = elem("Mul", "c", "d", {"c": np.array(2.0, F), "d": np.ones((1, 4, 2, 2), F)})
    zc = {"d": [1, 2, 3], "y": [1]}
    t._backwards(ir, zc)
    assert zc["d"] == [1]


@pytest.mark.parametrize("ir", [
    elem("Mul", "x", "c", {"c": np.ones((1, 8, 2, 2), F)}, {"x": [1, 1, 2, 2]}),
    elem("Mul", "x", "z", shapes={"x": [1, 8, 2, 2], "z": [1, 1, 2, 2]}),
], ids=["constant", "variables"])
def test_elemwise_operand_broadcast_along_channels_takes_no_list(ir):
    zc = {"x": [], "z": [], "y": [0, 5]}
    t._backwards(ir, zc, mode="expand")
    assert zc["x"] == [] and zc["z"] == []


def test_concat_along_channels(monkeypatch):
    ir = concat_ir({"a": [1, 3, 2, 2], "b": [1, 5, 2, 2]})
    zc = {"a": [], "b": [], "y": [1, 4, 6]}
    t._backwards(ir, zc, mode="expand")
    assert zc["a"] == [1] and zc["b"] == [1, 3]
    monkeypatch.setattr(t, "align_sub_c", lambda ir: 1)
    zc = {"a": [1, 2], "b": [1, 2, 3], "y": [1, 4, 6]}
    t._backwards(ir, zc)
    assert zc["a"] == [1] and zc["b"] == [1, 3]


@pytest.mark.parametrize("align, expect_a", [(4, [0, 1, 2, 3]), (16, [])])
def test_concat_alignment_in_narrow_passes(monkeypatch, align, expect_a):
    monkeypatch.setattr(t, "align_sub_c", lambda ir: align)
    ir = concat_ir({"a": [1, 8, 2, 2], "b": [1, 8, 2, 2]})
    zc = {"a": list(range(8)), "b": list(range(8)), "y": [0, 1, 2, 3, 4, 8, 9, 10, 11, 12]}
    t._backwards(ir, zc)
    assert zc["a"] == expect_a and zc["b"] == [0, 1, 2, 3, 4]       # the last input is not trimmed


def test_concat_other_axis():
    ir = concat_ir({"a": [1, 8, 2, 2], "b": [1, 8, 2, 2], "c": [1, 8, 2, 2]}, axis=0)
    zc = {"a": [1, 2], "b": [1, 2], "y": [1]}          # c has no entry
    t._backwards(ir, zc, mode="expand")
    assert zc == {"a": [1, 2], "b": [1, 2], "y": [1]}
    t._backwards(ir, zc)
    assert zc == {"a": None, "b": None, "y": [1]}
    zc = {"a": [1, 2], "b": [1], "c": [1, 3], "y": [1]}
    t._backwards(ir, zc)
    assert zc == {"a": [1], "b": [1], "c": [1], "y": [1]}


def test_concat_pinned_output():
    ir = concat_ir({"a": [1, 3, 2, 2], "b": [1, 5, 2, 2]})
    zc = {"a": [1], "b": [], "y": None}
    t._backwards(ir, zc)
    assert zc == {"a": None, "b": None, "y": None}


@pytest.mark.parametrize("o1, o2, expect", [([1], [0, 2], [1, 2, 4]), (None, [0, 2], [2, 4])])
def test_split_along_channels(o1, o2, expect):
    ir = split_ir(outs=(2, 3), x_ch=5)
    zc = {"x": [], "o1": o1, "o2": o2}
    t._backwards(ir, zc, mode="expand")
    assert zc["x"] == expect


@pytest.mark.parametrize("o2, expect", [([3, 5], [3]), (None, None)])
def test_split_other_axis(o2, expect):
    ir = split_ir(axis=0, outs=(1, 1))
    zc = {"x": [1, 3, 5], "o1": [1, 3], "o2": o2}
    t._backwards(ir, zc)
    assert zc["x"] == expect


def test_bn_and_types_of_no_case():
    zc = {"x": [0, 3, 7], "y": [0, 7]}
    t._backwards(bn_ir([1.0] * 8, [0.0] * 8), zc)
    assert zc["x"] == [0, 7]
    ir = make_ir({"x": [1, 8]}, [("Gemm", ["x", "w"], ["y"])], ["y"], {"w": np.ones((8, 8), F)})
    zc = {"x": [0, 1], "y": [0]}
    assert t._backwards(ir, zc) is False and zc == {"x": [0, 1], "y": [0]}
