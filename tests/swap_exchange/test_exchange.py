"""The Transpose-Reshape exchanges of the swap module."""
import copy

import numpy as np
import pytest

import vexa.api.rules.dims as dims
import vexa.api.rules.swap as swap
from conftest import apply_and_compare, assert_refused, assert_same_function, drive, make_ir
from swap_support import ops, swap_and_compare

I64 = np.int64


def _shape(v):
    return np.array(v, I64)


def tp_rs(x, pre_target, perm, target, after="Relu", before="Reshape", extra=(), outputs=None, **settings):
    """x -> [before] -> Transpose(perm) -> Reshape(target) -> [after]; `before` a Reshape to pre_target."""
    nodes, consts, cur = [], {"t": _shape(target)}, "x"
    if before == "Reshape":
        consts["t0"] = _shape(pre_target)
        nodes.append(("Reshape", ["x", "t0"], ["a"], {}, "r0"))
        cur = "a"
    elif before is not None:
        nodes.append((before, ["x"], ["a"], {}, "pre"))
        cur = "a"
    nodes += [("Transpose", [cur], ["m"], {"perm": perm}, "tp"), ("Reshape", ["m", "t"], ["r"], {}, "rs")]
    outs = ["r"]
    if after == "Reshape":
        consts["t1"] = _shape([-1])
        nodes.append(("Reshape", ["r", "t1"], ["y"], {}, "post"))
        outs = ["y"]
    elif after is not None:
        nodes.append((after, ["r"], ["y"], {}, "post"))
        outs = ["y"]
    nodes += list(extra)
    return make_ir({"x": x}, nodes, outputs or outs, consts=consts, **settings)


def rs_tp(x, target, perm, after="Relu", before=None, before_perm=None, extra=(), outputs=None, **settings):
    """x -> [before] -> Reshape(target) -> Transpose(perm) -> [after]."""
    nodes, consts, cur = [], {"t": _shape(target)}, "x"
    if before == "Transpose":
        nodes.append(("Transpose", ["x"], ["a"], {"perm": before_perm}, "t0"))
        cur = "a"
    elif before == "Reshape":
        consts["t0"] = _shape(x)
        nodes.append(("Reshape", ["x", "t0"], ["a"], {}, "pre"))
        cur = "a"
    elif before is not None:
        nodes.append((before, ["x"], ["a"], {}, "pre"))
        cur = "a"
    nodes += [("Reshape", [cur, "t"], ["m"], {}, "rs"), ("Transpose", ["m"], ["o"], {"perm": perm}, "tp")]
    outs = ["o"]
    if after is not None:
        nodes.append((after, ["o"], ["y"], {}, "post"))
        outs = ["y"]
    nodes += list(extra)
    return make_ir({"x": x}, nodes, outputs or outs, consts=consts, **settings)


def pair_of(ir, first_type):
    k = next(i for i, n in enumerate(ir.node) if n.name in ("tp", "rs") and n.op_type == first_type)
    return ir.node[k:k + 2]


# ---- Transpose then Reshape ----------------------------------------------------------------------

TP_RS_ROWS = {
    # name: (x, pre_target, perm, target, new Reshape target, new perm)
    "merge": ([6, 20], [2, 3, 4, 5], [0, 2, 3, 1], [2, 20, 3], [2, 3, 20], [0, 2, 1]),
    "split": ([24], [2, 12], [1, 0], [3, 4, 2], [2, 3, 4], [1, 2, 0]),
    "one 1 with three dimensions": ([6, 4], [2, 3, 4], [0, 2, 1], [2, 4, 1, 3], [2, 3, 1, 4], [0, 3, 2, 1]),
    "several 1s": ([24], [6, 4], [1, 0], [1, 4, 1, 6], [6, 4, 1, 1], [3, 1, 2, 0]),
}


@pytest.mark.parametrize("row", list(TP_RS_ROWS))
def test_transpose_then_reshape(row):
    x, pre, perm, target, new_target, new_perm = TP_RS_ROWS[row]
    ir = tp_rs(x, pre, perm, target)
    rm, add = swap._p_swap_transpose_reshape(ir, pair_of(ir, "Transpose"))
    new_rs, new_tp = add
    assert [n.name for n in rm] == ["tp", "rs"] and [n.name for n in add] == ["rs", "tp"]
    assert list(ir.get_const(new_rs.input[1])) == new_target and ir.get_const(new_rs.input[1]).dtype == I64
    assert ir.get_attr(new_tp, "perm") == new_perm
    assert new_rs.output[0].startswith("m_sw") and new_rs.input[1].startswith("t_sw")
    assert ir.get_shape(new_rs.output[0]) is None       # no record of the middle tensor
    ir = tp_rs(x, pre, perm, target)
    swap_and_compare(ir, ["swap_transpose_reshape"])
    assert ops(ir) == ["Reshape", "Reshape", "Transpose", "Relu"]


def test_transpose_then_reshape_broken_continuity():
    ir = tp_rs([6, 4], [2, 3, 4], [1, 0, 2], [6, 4])
    assert_refused(ir, swap._p_swap_transpose_reshape, pair_of(ir, "Transpose"))


# ---- Reshape then Transpose ---------------------------------------------------------------------

def test_reshape_then_transpose_worked_example():
    ir = rs_tp([1, 8, 8, 6], [1, 2, 3, 64], [0, 3, 1, 2], before="Transpose", before_perm=[0, 3, 1, 2])
    rm, add = swap._p_swap_reshape_transpose(ir, pair_of(ir, "Reshape"))
    new_tp, new_rs = add
    assert [n.name for n in rm] == ["rs", "tp"] and [n.name for n in add] == ["tp", "rs"]
    assert ir.get_attr(new_tp, "perm") == [2, 3, 0, 1]
    middle = new_tp.output[0]
    assert middle.startswith("m_sw") and ir.get_shape(middle) == [8, 8, 1, 6]
    assert ir.get_dtype(middle) == np.float32
    assert list(ir.get_const(new_rs.input[1])) == [1, 64, 2, 3] and new_rs.input[1].startswith("t_sw")
    ir = rs_tp([1, 8, 8, 6], [1, 2, 3, 64], [0, 3, 1, 2], before="Transpose", before_perm=[0, 3, 1, 2])
    swap_and_compare(ir, ["swap_reshape_transpose_v2"])
    assert ops(ir) == ["Transpose", "Transpose", "Reshape", "Relu"]


@pytest.mark.parametrize("x,target,perm", [
    ([1, 1, 6, 4], [1, 2, 3, 4], [0, 2, 1, 3]),    # order broken inside a block
    ([1, 1, 6, 5], [1, 2, 3, 5], [0, 1, 3, 2]),    # a block torn apart by another
])
def test_reshape_then_transpose_refused_blocks(x, target, perm):
    ir = rs_tp(x, target, perm, before="Transpose", before_perm=[0, 1, 2, 3][:len(x)])
    assert_refused(ir, swap._p_swap_reshape_transpose, pair_of(ir, "Reshape"))


def test_leading_unit_axis(monkeypatch):
    # the blocks of the documented example put the 1 with the first axis
    monkeypatch.setattr(swap, "seperate_independent_part_for_reshape",
                        lambda a, b: [([0, 1], [0]), ([2], [1]), ([3], [2])])
    ir = rs_tp([6, 1, 4, 5], [6, 4, 5], [0, 2, 1], before="Transpose", before_perm=[0, 1, 2, 3])
    rm, add = swap._p_swap_reshape_transpose(ir, pair_of(ir, "Reshape"))
    assert ir.get_attr(add[0], "perm") == [1, 0, 3, 2] and ir.get_shape(add[0].output[0]) == [1, 6, 5, 4]
    monkeypatch.undo()
    ir = rs_tp([6, 1, 4, 5], [6, 4, 5], [0, 2, 1], before="Transpose", before_perm=[0, 1, 2, 3])
    swap_and_compare(ir, ["swap_reshape_transpose_v2"])


# ---- gates ------------------------------------------------------------------------------------------

def _tp_rs_basic(**kw):
    return tp_rs([6, 20], [2, 3, 4, 5], [0, 2, 3, 1], [2, 20, 3], **kw)


def _rs_tp_basic(**kw):
    """The worked example, by default behind a Transpose (so that two Transposes meet)."""
    kw.setdefault("before", "Transpose")
    kw.setdefault("before_perm", [0, 3, 1, 2])
    x = [1, 8, 8, 6] if kw["before"] == "Transpose" else [1, 6, 8, 8]
    return rs_tp(x, [1, 2, 3, 64], [0, 3, 1, 2], **kw)


TP_RS_REFUSED = {
    "identity perm": lambda: tp_rs([2, 3, 20], [2, 3, 4, 5], [0, 1, 2, 3], [2, 12, 5]),
    "second consumer": lambda: _tp_rs_basic(extra=[("Neg", ["m"], ["z"], {}, "neg")], outputs=["y", "z"]),
    "reshape output is a graph output": lambda: _tp_rs_basic(outputs=["y", "r"]),
    "transpose beside a transpose": lambda: tp_rs([2, 3, 4, 5], None, [0, 2, 3, 1], [2, 20, 3], before="Transpose"),
    "no reason to swap": lambda: tp_rs([2, 3, 4, 5], None, [0, 2, 3, 1], [2, 20, 3], before="Sigmoid"),
    "reshape beside a reshape": lambda: _tp_rs_basic(after="Reshape"),
    # a Reshape from 4-D, the Transpose at rank 3, the Reshape back to 4-D
    "back to 4-D": lambda: tp_rs([2, 3, 4, 5], [6, 4, 5], [0, 2, 1], [6, 5, 2, 2]),
    "5-D beside an operator without a squeeze rule": lambda: tp_rs([2, 3, 20], [2, 3, 4, 5], [0, 2, 3, 1],
                                                                   [2, 4, 5, 3, 1], after="Neg"),
    "no perm": lambda: tp_rs([2, 3, 20], [2, 3, 4, 5], None, [2, 20, 3]),
}


def _no_perm(build):
    ir = build()
    for n in ir.node:
        if n.name == "tp":
            del n.attribute[:]
    return ir


@pytest.mark.parametrize("case", list(TP_RS_REFUSED))
def test_transpose_then_reshape_refused(case):
    build = TP_RS_REFUSED[case]
    ir = _no_perm(_tp_rs_basic) if case == "no perm" else build()
    assert_refused(ir, swap._p_swap_transpose_reshape, pair_of(ir, "Transpose"))


def test_transpose_then_reshape_refusals_reach_their_gates():
    # Erf has an unsqueeze rule and no squeeze rule: at 3-D it passes
    assert "Erf" in dims.OP_HAS_UNSQUEEZE_RULE
    ir = tp_rs([6, 20], [2, 3, 4, 5], [0, 2, 3, 1], [2, 20, 3], after="Erf")
    assert swap._p_swap_transpose_reshape(ir, pair_of(ir, "Transpose"))[1]
    ir = tp_rs([6, 20], [2, 3, 4, 5], [0, 2, 3, 1], [2, 20, 3], after="Sin")
    assert "Sin" in dims.OP_HAS_UNSQUEEZE_RULE
    assert swap._p_swap_transpose_reshape(ir, pair_of(ir, "Transpose"))[1]


@pytest.mark.parametrize("bypass,listed,moves", [(False, False, True), (False, True, True), (True, False, True),
                                                 (True, True, False)])
def test_transpose_then_reshape_bypass_and_mark(monkeypatch, bypass, listed, moves):
    ir = _tp_rs_basic()
    if listed:
        ir.set_swap_up("tp")
    monkeypatch.setattr(swap, "reshape_is_bypass", lambda ir, a, b: bypass)
    if moves:
        assert swap._p_swap_transpose_reshape(ir, pair_of(ir, "Transpose"))[1]
    else:
        assert_refused(ir, swap._p_swap_transpose_reshape, pair_of(ir, "Transpose"))


def _concat_above(reshapes):
    """Concat(p, q) -> Transpose -> Reshape -> Relu, with `reshapes` Reshapes feeding the Concat."""
    nodes, consts, ins = [], {"t": _shape([2, 20, 3])}, []
    for k in range(2):
        if k < reshapes:
            consts["s%d" % k] = _shape([1, 3, 4, 5])
            nodes.append(("Reshape", ["p%d" % k, "s%d" % k], ["c%d" % k], {}, "pre%d" % k))
            ins.append("c%d" % k)
        else:
            ins.append("p%d" % k)
    inputs = {"p%d" % k: ([1, 3, 20] if k < reshapes else [1, 3, 4, 5]) for k in range(2)}
    nodes += [("Concat", ins, ["a"], {"axis": 0}, "cat"), ("Transpose", ["a"], ["m"], {"perm": [0, 2, 3, 1]}, "tp"),
              ("Reshape", ["m", "t"], ["r"], {}, "rs"), ("Relu", ["r"], ["y"], {}, "post")]
    return make_ir(inputs, nodes, ["y"], consts=consts)


@pytest.mark.parametrize("reshapes,moves", [(0, False), (1, True)])
def test_transpose_then_reshape_concat_above(reshapes, moves):
    ir = _concat_above(reshapes)
    if moves:
        swap_and_compare(ir, ["swap_transpose_reshape"])
        assert "Transpose" in ops(ir)[-2:]
    else:
        assert_refused(ir, swap._p_swap_transpose_reshape, pair_of(ir, "Transpose"))


def _split_below(transposes):
    """... Reshape -> Split, with `transposes` of the Split's outputs read by Transposes."""
    nodes = [("Transpose", ["x"], ["m"], {"perm": [0, 2, 3, 1]}, "tp"), ("Reshape", ["m", "t"], ["r"], {}, "rs"),
             ("Split", ["r"], ["s0", "s1"], {"axis": 0}, "split")]
    outs = []
    for k in range(2):
        if k < transposes:
            nodes.append(("Transpose", ["s%d" % k], ["o%d" % k], {"perm": [0, 2, 1]}, "post%d" % k))
            outs.append("o%d" % k)
        else:
            outs.append("s%d" % k)
    return make_ir({"x": [2, 3, 4, 5]}, nodes, outs, consts={"t": _shape([2, 20, 3])})


@pytest.mark.parametrize("transposes,moves", [(0, False), (1, True)])
def test_transpose_then_reshape_split_below(transposes, moves):
    ir = _split_below(transposes)
    if moves:
        swap_and_compare(ir, ["swap_transpose_reshape"])
    else:
        assert_refused(ir, swap._p_swap_transpose_reshape, ir.node[0:2])


def _rs_tp_3d(**kw):
    """A 3-D Reshape input that the exchange takes (behind a Sigmoid, the Transpose marked to move up)."""
    kw.setdefault("before", "Sigmoid")
    ir = rs_tp([6, 8, 8], [2, 3, 64], [2, 0, 1], **kw)
    ir.set_swap_up("tp")
    return ir


def _gathered(producer="Gather"):
    """A 3-D Reshape input from a Gather (or another producer), the exchange otherwise wanted."""
    ir = make_ir({"x": [4, 6, 8]}, [(producer, ["x", "i"] if producer == "Gather" else ["x"], ["a"],
                                     {"axis": 0} if producer == "Gather" else {}, "g"),
                                    ("Reshape", ["a", "t"], ["m"], {}, "rs"),
                                    ("Transpose", ["m"], ["o"], {"perm": [0, 3, 1, 2]}, "tp"),
                                    ("Relu", ["o"], ["y"], {}, "post")], ["y"],
                 consts={"i": np.array([0, 1, 2, 3], I64), "t": _shape([4, 2, 3, 8])})
    ir.set_swap_up("tp")
    return ir


def test_gathered_input_twin_is_exchanged():
    ir = _gathered("Sigmoid")
    swap_and_compare(ir, ["swap_reshape_transpose_v2"])


RS_TP_REFUSED = {
    "identity perm": lambda: rs_tp([1, 8, 8, 6], [1, 2, 3, 64], [0, 1, 2, 3], before="Transpose",
                                   before_perm=[0, 3, 1, 2]),
    "second consumer": lambda: _rs_tp_basic(extra=[("Neg", ["m"], ["z"], {}, "neg")], outputs=["y", "z"]),
    "transpose output is a graph output": lambda: _rs_tp_basic(outputs=["y", "o"]),
    "reshape beside a reshape": lambda: _rs_tp_basic(before="Reshape"),
    "transpose beside a transpose": lambda: _rs_tp_basic(after="Transpose"),
    # no second neighbour, not a bypass after, not marked: the direction refuses
    "swap never set": lambda: rs_tp([2, 3, 4, 5], [6, 4, 5], [0, 2, 1]),
    "gather-fed 3-D input": lambda: _gathered(),
    "3-D graph input": lambda: _rs_tp_3d(before=None),
    "3-D beside an operator without an unsqueeze rule": lambda: _rs_tp_3d(before="Neg"),
}


@pytest.mark.parametrize("case", list(RS_TP_REFUSED))
def test_reshape_then_transpose_refused(case):
    ir = RS_TP_REFUSED[case]()
    assert_refused(ir, swap._p_swap_reshape_transpose, pair_of(ir, "Reshape"))


@pytest.mark.parametrize("before,after,listed,moves", [
    (False, True, False, True), (False, False, False, False), (False, False, True, True),
    (True, True, True, True), (True, False, True, False), (True, True, False, False),
])
def test_reshape_then_transpose_bypass_and_mark(monkeypatch, before, after, listed, moves):
    ir = _rs_tp_basic(before=None)
    if listed:
        ir.set_swap_up("tp")
    monkeypatch.setattr(swap, "reshape_is_bypass",
                        lambda ir, a, b: before if list(a) == [1, 6, 8, 8] else after)
    if moves:
        assert swap._p_swap_reshape_transpose(ir, pair_of(ir, "Reshape"))[1]
    else:
        assert_refused(ir, swap._p_swap_reshape_transpose, pair_of(ir, "Reshape"))


def _concat_above_reshape(reshapes):
    """Concat of four inputs, `reshapes` of them Reshaped and one Transposed, then the matched pair."""
    inputs, nodes, consts, ins = {}, [], {"t": _shape([4, 2, 3, 64])}, []
    for k in range(4):
        name = "p%d" % k
        if k < reshapes:
            inputs[name] = [1, 6, 64]
            consts["s%d" % k] = _shape([1, 6, 8, 8])
            nodes.append(("Reshape", [name, "s%d" % k], ["c%d" % k], {}, "pre%d" % k))
            ins.append("c%d" % k)
        elif k == 3:
            inputs[name] = [1, 6, 8, 8]
            nodes.append(("Transpose", [name], ["c3"], {"perm": [0, 1, 3, 2]}, "pre3"))
            ins.append("c3")
        else:
            inputs[name] = [1, 6, 8, 8]
            ins.append(name)
    nodes += [("Concat", ins, ["a"], {"axis": 0}, "cat"), ("Reshape", ["a", "t"], ["m"], {}, "rs"),
              ("Transpose", ["m"], ["o"], {"perm": [0, 3, 1, 2]}, "tp"), ("Relu", ["o"], ["y"], {}, "post")]
    ir = make_ir(inputs, nodes, ["y"], consts=consts)
    ir.set_swap_up("tp")
    return ir


@pytest.mark.parametrize("reshapes,moves", [(2, False), (1, True)])
def test_reshape_then_transpose_concat_above(reshapes, moves):
    # with the matched Reshape: 3 (or 2) Reshapes and one Transpose around the Concat
    ir = _concat_above_reshape(reshapes)
    if moves:
        assert swap._p_swap_reshape_transpose(ir, pair_of(ir, "Reshape"))[1]
    else:
        assert_refused(ir, swap._p_swap_reshape_transpose, pair_of(ir, "Reshape"))


def test_sets_are_read_at_call_time():
    ir = _rs_tp_3d()
    swap_and_compare(ir, ["swap_reshape_transpose_v2"])
    assert ops(ir) == ["Sigmoid", "Transpose", "Reshape", "Relu"]
    dims.OP_HAS_UNSQUEEZE_RULE.discard("Sigmoid")
    try:
        ir = _rs_tp_3d()
        assert_refused(ir, swap._p_swap_reshape_transpose, pair_of(ir, "Reshape"))
    finally:
        dims.OP_HAS_UNSQUEEZE_RULE.add("Sigmoid")


def _split_below_transpose(after_transposes):
    """The matched pair, then a Split of three outputs: `after_transposes` of them read by Transposes, one by a
    Reshape, the rest by nothing."""
    nodes = [("Reshape", ["x", "t"], ["m"], {}, "rs"), ("Transpose", ["m"], ["o"], {"perm": [0, 3, 1, 2]}, "tp"),
             ("Split", ["o"], ["s0", "s1", "s2"], {"axis": 0}, "split"),
             ("Reshape", ["s0", "t2"], ["r0"], {}, "post_rs")]
    outs = ["r0"]
    for k in (1, 2):
        if k <= after_transposes:
            nodes.append(("Transpose", ["s%d" % k], ["q%d" % k], {"perm": [0, 2, 1, 3]}, "post%d" % k))
            outs.append("q%d" % k)
        else:
            outs.append("s%d" % k)
    ir = make_ir({"x": [3, 6, 8, 8]}, nodes, outs, consts={"t": _shape([3, 2, 3, 64]), "t2": _shape([64, 6])})
    ir.set_swap_up("tp")
    return ir


@pytest.mark.parametrize("after_transposes,moves", [(2, False), (1, True)])
def test_reshape_then_transpose_split_below(after_transposes, moves):
    # around the Split: one Reshape, and the matched Transpose with 2 (or 1) more
    ir = _split_below_transpose(after_transposes)
    if moves:
        swap_and_compare(ir, ["swap_reshape_transpose_v2"])
    else:
        assert_refused(ir, swap._p_swap_reshape_transpose, ir.node[0:2])


# ---- the lowered form of a Transpose of more than four dimensions ----------------------------------

def lowered_5d_transpose():
    """What the rank-lowering rules make of x[5, 6, 1, 2, 3] -> Transpose [4, 1, 0, 2, 3]: a Reshape to 4-D,
    the Transpose at 4-D, a Reshape back to 5-D."""
    return make_ir({"x": [5, 6, 1, 2, 3]},
                   [("Sigmoid", ["x"], ["a"], {}, "pre"), ("Reshape", ["a", "t0"], ["m0"], {}, "rs0"),
                    ("Transpose", ["m0"], ["m1"], {"perm": [3, 1, 0, 2]}, "tp"),
                    ("Reshape", ["m1", "t1"], ["m2"], {}, "rs1"), ("Relu", ["m2"], ["y"], {}, "post")], ["y"],
                   consts={"t0": _shape([5, 6, 2, 3]), "t1": _shape([3, 6, 5, 1, 2])})


def test_the_lowered_form_stays():
    # either exchange would give the Transpose its five dimensions back
    ir = lowered_5d_transpose()
    assert_refused(ir, swap._p_swap_reshape_transpose, ir.node[1:3])
    assert_refused(ir, swap._p_swap_transpose_reshape, ir.node[2:4])


def between_reshapes(x, t0, perm, t1):
    """x -> Sigmoid -> Reshape(t0) -> Transpose(perm) -> Reshape(t1) -> Relu."""
    return make_ir({"x": x}, [("Sigmoid", ["x"], ["a"], {}, "pre"), ("Reshape", ["a", "t0"], ["m0"], {}, "rs0"),
                              ("Transpose", ["m0"], ["m1"], {"perm": perm}, "tp"),
                              ("Reshape", ["m1", "t1"], ["m2"], {}, "rs1"), ("Relu", ["m2"], ["y"], {}, "post")],
                   ["y"], consts={"t0": _shape(t0), "t1": _shape(t1)})


TP_RS, RS_TP = swap._p_swap_transpose_reshape, swap._p_swap_reshape_transpose

# An exchange that would bring back a Transpose the rank rules change again is refused, whatever stands
# beside the pair: a 4-D Transpose with fewer than four axes longer than 1 (what raising makes) that would
# come back with fewer dimensions, or one that would come back with more than four and more than it has.
RANK_RULES_UNDO = {
    # x[2, 3, 20] -> Transpose [0, 2, 1], as raising leaves it: either exchange gives the rank back
    "raised 3-D, Transpose then Reshape": (lambda: between_reshapes([2, 3, 20], [2, 3, 1, 20], [0, 3, 2, 1],
                                                                    [2, 20, 3]), TP_RS, 2),
    "raised 3-D, Reshape then Transpose": (lambda: between_reshapes([2, 3, 20], [2, 3, 1, 20], [0, 3, 2, 1],
                                                                    [2, 20, 3]), RS_TP, 1),
    "raised 2-D": (lambda: between_reshapes([6, 20], [6, 20, 1, 1], [1, 0, 2, 3], [20, 6]), TP_RS, 2),
    # the Reshape before the Transpose comes from 4-D (a clean-up merged the raising's Reshape into it)
    "raised, Reshape before from 4-D": (lambda: between_reshapes([1, 8, 2, 2], [8, 4, 1, 1], [3, 1, 2, 0],
                                                                 [1, 4, 8]), TP_RS, 2),
    # no Reshape after the Transpose (two Transposes meet)
    "raised, no Reshape after": (lambda: rs_tp([2, 20, 3], [2, 3, 1, 20], [0, 3, 2, 1], before="Transpose",
                                               before_perm=[0, 2, 1]), RS_TP, 1),
    "4-D to 5-D, Transpose then Reshape": (lambda: tp_rs([2, 3, 20], [2, 3, 4, 5], [0, 2, 3, 1], [2, 4, 5, 3, 1]),
                                           TP_RS, 1),
    "5-D to 3-D, Reshape then Transpose": (lambda: rs_tp([3, 2, 4, 5, 6], [6, 20, 6], [2, 1, 0], before="Transpose",
                                                         before_perm=[1, 0, 2, 3, 4]), RS_TP, 1),
    # a 6-D Transpose with its 1 dropped by the lowering: neither exchange gives the sixth dimension back
    "lowered 6-D, Reshape then Transpose": (lambda: between_reshapes([3, 4, 2, 1, 5, 5], [3, 4, 2, 5, 5],
                                                                     [1, 3, 2, 0, 4], [5, 12, 10]), RS_TP, 1),
    "5-D to 6-D, Transpose then Reshape": (lambda: tp_rs([12, 2, 25], [3, 4, 2, 5, 5], [1, 3, 2, 0, 4],
                                                         [4, 5, 2, 3, 1, 5]), TP_RS, 1),
}


@pytest.mark.parametrize("case", list(RANK_RULES_UNDO))
def test_an_exchange_the_rank_rules_would_undo_is_refused(case):
    build, rule, at = RANK_RULES_UNDO[case]
    ir = build()
    assert_refused(ir, rule, ir.node[at:at + 2])
    before = copy.deepcopy(ir)
    report = drive(ir, [dims, swap], max_rounds=10)
    assert report.fixed_point, str(report)
    assert_same_function(before, ir)


def test_a_transpose_with_four_axes_longer_than_1_is_exchanged():
    # the merge example behind a Reshape from 3-D: no 1 that raising adds, so both exchanges go ahead
    for rule, at in ((TP_RS, 2), (RS_TP, 1)):
        ir = between_reshapes([2, 3, 20], [2, 3, 4, 5], [0, 2, 3, 1], [2, 20, 3])
        apply_and_compare(ir, rule, ir.node[at:at + 2])
    ir = between_reshapes([2, 3, 20], [2, 3, 4, 5], [0, 2, 3, 1], [2, 20, 3])
    before = copy.deepcopy(ir)
    report = drive(ir, [dims, swap], max_rounds=10)
    assert report.fixed_point, str(report)
    assert_same_function(before, ir)


@pytest.mark.parametrize("x,nodes", [
    ([5, 6, 1, 2, 3], [("Transpose", ["x"], ["b"], {"perm": [4, 1, 0, 2, 3]}, "tp"), ("Relu", ["b"], ["y"], {}, "r")]),
    ([3, 3, 6, 3, 4], [("Transpose", ["x"], ["a"], {"perm": [1, 3, 4, 0, 2]}, "t1"),
                       ("Transpose", ["a"], ["b"], {"perm": [1, 3, 2, 4, 0]}, "tp"),
                       ("ReduceMean", ["b"], ["y"], {"axes": [0], "keepdims": 0}, "r")]),
    # lowered to 5-D first (its 1 dropped), then to 4-D
    ([3, 2, 3, 6, 6, 1], [("Sigmoid", ["x"], ["a"], {}, "s"),
                          ("Transpose", ["a"], ["b"], {"perm": [2, 4, 3, 5, 1, 0]}, "tp"),
                          ("Relu", ["b"], ["y"], {}, "r")]),
])
def test_dims_and_swap_reach_a_fixed_point_on_an_nd_transpose(x, nodes):
    # the lowering and an exchange used to undo each other, two Reshapes more every round
    ir = make_ir({"x": x}, nodes, ["y"])
    before = copy.deepcopy(ir)
    report = drive(ir, [dims, swap], max_rounds=30)
    assert not report.bound_reached, str(report)
    assert_same_function(before, ir)
