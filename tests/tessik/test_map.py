"""The pruning module's lists and switches, and the zero-channel map's operations."""
import pytest

import vexa.api.tessik as t

LISTS = {
    "broadcast_op": ["Abs", "Asin", "Asinh", "Atan", "Atanh", "AveragePool", "BitShift", "Cast", "Ceil",
                     "DequantizeLinear", "Dropout", "Erf", "Floor", "GlobalAveragePool", "GlobalLpPool",
                     "GlobalMaxPool", "Identity", "MaxPool", "MaxRoiPool", "MaxUnpool", "QuantizeLinear",
                     "Reciprocal", "Resize", "RoiAlign", "Round", "Sign", "Sin", "Sinh", "Sqrt", "Squeeze", "Tan",
                     "Tanh", "CastLike", "Celu", "Clip", "Elu", "HardSwish", "LeakyRelu", "PRelu", "Relu", "Selu",
                     "Shrink", "exDataConvert", "exRoiAlign", "exHardSwish", "exSwish", "exMish", "exGelu"],
    "broadcast_op_back": ["Acos", "Acosh", "Cos", "Cosh", "Exp", "IsInf", "IsNaN", "Log", "Neg", "Not", "Sigmoid",
                          "HardSigmoid"],
    "broadcast_op_limit": ["Pad", "Slice", "Reshape", "Transpose", "Unsqueeze", "Compress", "Gather",
                           "GatherElements", "ScatterElements", "ScatterND", "Tile", "ReduceMax", "ReduceMean",
                           "ReduceMin", "ReduceProd", "ReduceSum", "ReduceL1", "ReduceL2", "ReduceSumSquare"],
    "elemwise_op": ["Add", "And", "Div", "Greater", "Less", "Max", "Min", "Mul", "Or", "Sub", "Xor",
                    "GreaterOrEqual", "LessOrEqual", "Equal", "Pow"],
}


def test_lists_and_switches_at_load():
    for name, members in LISTS.items():
        assert getattr(t, name) == members, name
    assert [len(getattr(t, n)) for n in LISTS] == [48, 12, 19, 15]
    every = [x for n in LISTS for x in getattr(t, n)]
    assert len(every) == len(set(every)) == 94
    assert len(t.broadcast_op + t.broadcast_op_limit) == 67
    assert len(t.broadcast_op + t.broadcast_op_back + t.broadcast_op_limit) == 79
    for five in ("Conv", "ConvTranspose", "Concat", "Split", "BatchNormalization"):
        assert five not in every
    assert t.debug_show_oper_chs == [] and t.debug_chs_change is False
    names = [k for k in vars(t) if not k.startswith("__")]
    assert names[:11] == ["os", "sys", "np", "vexaLog", "align_sub_c"] + list(LISTS) + [
        "debug_show_oper_chs", "debug_chs_change"]


@pytest.mark.parametrize("l1, l2, same, merge", [
    (None, [], None, []),
    ([], [4], [], [4]),
    ([1, 3, 5], [5, 3], [3, 5], [1, 3, 5]),
    (None, None, None, []),
    ([5, 1], [3, 1], [1], [1, 3, 5]),
])
def test_same_and_merge(l1, l2, same, merge):
    assert t._list_same(l1, l2) == same
    assert t._list_merge(l1, l2) == merge
    out = t._list_merge(l1, l2)
    assert out is not l1 and out is not l2


@pytest.mark.parametrize("l1, l2, large", [
    (None, None, False), ([], None, True), (None, [1], False), ([], [4], False), ([1, 2], [1], True),
    ([2], [2], False), ([1], [1, 2], False),
])
def test_large(l1, l2, large):
    assert t._list_large(l1, l2) is large


@pytest.mark.parametrize("l1, l2", [([1], [2]), ([1, 2], [3]), ([3], [1, 2])])
def test_large_on_lists_not_nested_raises(l1, l2, capsys):
    with pytest.raises(RuntimeError, match=r"\[%s\].*\[%s\]" % (str(l1)[1:-1], str(l2)[1:-1])):
        t._list_large(l1, l2)
    assert capsys.readouterr().out == ""


def test_entries_hold_channel_lists():
    with pytest.raises(TypeError):
        t._list_same([1, "a"], [1])
    with pytest.raises(TypeError):
        t._list_large(3, None)


def test_set_zero_chs():
    zc = {"p": None, "l": [1, 2]}
    assert t._set_zero_chs(zc, "p", [1]) is False and zc["p"] is None
    assert t._set_zero_chs(zc, "l", [1, 2]) is False          # equal, another object: not stored
    new = [2, 1]
    assert t._set_zero_chs(zc, "l", new) is True and zc["l"] is new  # reordered: stored, not copied
    assert t._set_zero_chs(zc, "a", None) is True and zc["a"] is None
    assert t._set_zero_chs(zc, "l", None) is True and zc["l"] is None


def test_set_none_change_flag():
    from onnx import helper
    nod = helper.make_node("Relu", ["x"], ["y"])
    zc = {"y": None}
    assert t._set_none(nod, zc) is True and zc == {"x": None, "y": None}
    assert t._set_none(nod, zc) is False


@pytest.fixture
def debug(monkeypatch):
    monkeypatch.setattr(t, "debug_chs_change", True)


def test_change_trace(debug, capsys):
    t._debug_chs_change("t", [1, 2], [1, 2, 4])
    t._debug_chs_change("t", [1, 2], [2])
    t._debug_chs_change("t", [1, 2], [2, 1])       # reordered: nothing
    t._debug_chs_change("t", None, [])             # None to empty: nothing
    t._debug_chs_change("t", None, [3])
    assert capsys.readouterr().out == "t: 2 + [4] = 3\nt: 2 - [1] = 1\nt: 0 + [3] = 1\n"
    zc = {"t": [1]}
    with pytest.raises(RuntimeError, match=r"^t: chs_add & chs_rm has value together!$"):
        t._set_zero_chs(zc, "t", [2])
    assert capsys.readouterr().out == "t: chs_add & chs_rm has value together!\n"
    assert zc == {"t": [1]}                         # not stored


def test_change_trace_off_stores_unchecked(capsys):
    zc = {"t": [1]}
    assert t._set_zero_chs(zc, "t", [2]) is True and zc["t"] == [2]
    assert capsys.readouterr().out == ""


def test_show_oper_chs(monkeypatch, capsys):
    t._debug_show_oper_chs("1", {"a": [0]})
    assert capsys.readouterr().out == ""
    monkeypatch.setattr(t, "debug_show_oper_chs", ["a", "b"])
    t._debug_show_oper_chs("1", {"a": [0, 5]})
    t._debug_show_oper_chs("2", {"a": None, "b": []})
    assert capsys.readouterr().out == ("1  a[2]: [0, 5]\n1  b not in zero_chs!\n"
                                       "2  a[0]: None\n2  b[0]: []\n")
