"""The Reshape framework of the swap module and its axis, pads and element-type sub-rules."""
import numpy as np
import pytest
from onnx import TensorProto, helper

import vexa.api.rules.swap as swap
from conftest import assert_refused, make_ir
from swap_support import chain, node, ops, rand, swap_and_compare

I64 = np.int64


def rs(shape, name="rs", shape_name="tgt"):
    """A Reshape step for `chain`, its target a constant of its own."""
    return ("Reshape", [shape_name], {}, name), {shape_name: np.array(shape, I64)}


def pair(x, first, second, consts=None, **kw):
    """chain() where first or second may be an rs() step."""
    all_consts = dict(consts or {})
    steps = []
    for step in (first, second):
        if isinstance(step[1], dict):
            all_consts.update(step[1])
            step = step[0]
        steps.append(step)
    return chain(x, steps[0], steps[1], consts=all_consts, **kw)


RELU = ("Relu", [], {}, "relu")


# ---- the framework ---------------------------------------------------------------------------

@pytest.mark.parametrize("x,target,moves", [
    ([1, 64, 8, 8], [1, 64, 64], True),
    ([1, 2, 3, 4, 5], [1, 6, 4, 5], False),        # 5-D onto 4-D
    ([2, 3, 4], [1, 2, 3, 4], False),              # the operator would leave a 4-D tensor
    ([1, 2, 3, 4, 5], [1, 2, 3, 4, 5, 1], True),   # both above four
])
def test_rank_limits_reshape_first(x, target, moves):
    ir = pair(x, rs(target), RELU)
    if not moves:
        assert_refused(ir, swap._p_swap_reshape, list(ir.node))
        return
    swap_and_compare(ir, ["swap_reshape_relu"])
    assert ops(ir) == ["Relu", "Reshape"]
    assert ir.get_shape(node(ir, "Relu").output[0]) == x


@pytest.mark.parametrize("x,target,moves", [([1, 64, 64], [1, 64, 8, 8], True), ([1, 64, 8, 8], [1, 64, 64], False)])
def test_rank_limits_reshape_second(x, target, moves):
    ir = pair(x, RELU, rs(target), swap_up=["rs"])
    if not moves:
        assert_refused(ir, swap._p_swap_reshape, list(ir.node))
        return
    swap_and_compare(ir, ["swap_relu_reshape"])
    assert ops(ir) == ["Reshape", "Relu"]


def test_operator_without_sub_rule_takes_the_input_layout():
    ir = pair([2, 3, 4, 5], rs([6, 4, 5]), ("Sigmoid", [], {}, "sig"))
    rm, add = swap._p_swap_reshape(ir, list(ir.node))
    sig, moved = add
    assert sig.op_type == "Sigmoid" and list(sig.input) == ["x"] and list(moved.output) == ["y"]
    assert ir.get_shape(sig.output[0]) == [2, 3, 4, 5] and ir.get_dtype(sig.output[0]) == np.float32
    assert list(ir.get_const(moved.input[1])) == [6, 4, 5]


def _fold_after(y_output=False):
    consts = {"t0": np.array([1, 64, 64], I64), "t1": np.array([64, 64], I64)}
    return make_ir({"x": [1, 64, 8, 8]}, [("Reshape", ["x", "t0"], ["a"], {}, "A"), ("Relu", ["a"], ["b"], {}, "relu"),
                                          ("Reshape", ["b", "t1"], ["y"], {}, "B")],
                   ["y", "b"] if y_output else ["y"], consts=consts)


def test_fold_with_the_reshape_first():
    ir = _fold_after()
    nodes = ir.node[:2]
    rm, add = swap._p_swap_reshape(ir, nodes)
    assert rm is nodes and [n.name for n in rm] == ["A", "relu", "B"]
    relu, a = add
    assert list(a.output) == ["y"] and list(ir.get_const(a.input[1])) == [64, 64]
    ir = _fold_after()
    swap_and_compare(ir, ["swap_reshape_relu"])
    assert ops(ir) == ["Relu", "Reshape"]
    ir = _fold_after(y_output=True)     # the Relu's output is read outside: no fold
    rm, add = swap._p_swap_reshape(ir, ir.node[:2])
    assert [n.name for n in rm] == ["A", "relu"]


def _fold_before(second_reader=False):
    consts = {"t0": np.array([2, 3, 4], I64), "t1": np.array([6, 4], I64)}
    nodes = [("Reshape", ["x", "t0"], ["a"], {}, "B"), ("Relu", ["a"], ["b"], {}, "relu"),
             ("Reshape", ["b", "t1"], ["y"], {}, "A")]
    outs = ["y"]
    if second_reader:
        nodes.append(("Neg", ["a"], ["z"], {}, "neg"))
        outs.append("z")
    ir = make_ir({"x": [2, 12]}, nodes, outs, consts=consts)
    ir.set_swap_up("A")
    return ir


def test_fold_with_the_reshape_second():
    ir = _fold_before()
    rm, add = swap._p_swap_reshape(ir, ir.node[1:3])
    assert [n.name for n in rm] == ["relu", "A", "B"]
    a, relu = add
    assert list(a.input[:1]) == ["x"] and list(ir.get_const(a.input[1])) == [6, 4]
    ir = _fold_before()
    swap_and_compare(ir, ["swap_relu_reshape"])
    assert ops(ir) == ["Reshape", "Relu"]
    ir = _fold_before(second_reader=True)
    rm, add = swap._p_swap_reshape(ir, ir.node[1:3])
    assert [n.name for n in rm] == ["relu", "A"]


# bypass before, bypass after, the Reshape listed in node_swap_up, Reshape first -> moves
BYPASS_MATRIX = [
    (False, True, False, True, True), (False, True, True, True, True),       # a bypass after always pays
    (False, True, False, False, True), (False, True, True, False, True),
    (False, False, False, True, True), (False, False, True, True, False),    # else the direction decides
    (False, False, False, False, False), (False, False, True, False, True),
    (True, True, False, True, True), (True, True, True, True, False),        # a bypass moves only its way
    (True, False, False, True, False), (True, True, True, False, True),
]


@pytest.mark.parametrize("before,after,listed,first,moves", BYPASS_MATRIX)
def test_bypass_and_direction(monkeypatch, before, after, listed, first, moves):
    # a Slice, so that the moved Reshape has other shapes than before
    consts = {"st": np.array([0], I64), "en": np.array([4], I64), "ax": np.array([2], I64)}
    sl = ("Slice", ["st", "en", "ax"], {}, "sl")
    if first:
        ir = pair([2, 3, 5, 7], rs([6, 5, 7]), sl, consts=consts)
        before_pair = ([2, 3, 5, 7], [6, 5, 7])
    else:
        ir = pair([6, 5, 9], sl, rs([2, 3, 5, 4]), consts=consts)
        before_pair = ([6, 5, 4], [2, 3, 5, 4])
    if listed:
        ir.set_swap_up("rs")
    asked = []

    def stub(ir, a, b):
        asked.append((list(a), list(b)))
        return before if (list(a), list(b)) == before_pair else after

    monkeypatch.setattr(swap, "reshape_is_bypass", stub)
    if moves:
        rm, add = swap._p_swap_reshape(ir, list(ir.node))
        assert [n.op_type for n in add] == (["Slice", "Reshape"] if first else ["Reshape", "Slice"])
    else:
        assert_refused(ir, swap._p_swap_reshape, list(ir.node))
    assert asked[0] == before_pair


def _beside_reshapes():
    consts = {"t0": np.array([6, 20], I64), "t1": np.array([6, 4, 5], I64)}
    return make_ir({"x": [2, 3, 4, 5]}, [("Reshape", ["x", "t0"], ["a"], {}, "r0"),
                                         ("Reshape", ["a", "t1"], ["m"], {}, "rs"), ("Relu", ["m"], ["y"], {}, "relu")],
                   ["y"], consts=consts)


def _produced_pair(**settings):
    return make_ir({"x": [2, 3, 4, 5]}, [("Sigmoid", ["x"], ["p"], {}, "sig"), ("Reshape", ["p", "t"], ["m"], {}, "rs"),
                                         ("Relu", ["m"], ["y"], {}, "relu")], ["y"],
                   consts={"t": np.array([6, 4, 5], I64)}, **settings)


def _banned():
    ir = pair([6, 4, 5], RELU, rs([2, 3, 4, 5]), swap_up=["rs"])
    ir.ban_swap_up("rs")
    return ir


def _shape_from_a_node():
    return make_ir({"x": [2, 3, 4, 5], "s": ([3], I64)}, [("Reshape", ["x", "s"], ["m"], {}, "rs"),
                                                         ("Relu", ["m"], ["y"], {}, "relu")], ["y"])


def _constant_data():
    return make_ir({}, [("Reshape", ["c", "t"], ["m"], {}, "rs"), ("Relu", ["m"], ["y"], {}, "relu")], ["y"],
                   consts={"c": rand(2, 3, 4, 5), "t": np.array([6, 4, 5], I64)})


def _merged_slice():
    consts = {"st": np.array([0], I64), "en": np.array([3], I64), "ax": np.array([0], I64)}
    return pair([2, 3, 5, 7], rs([6, 5, 7]), ("Slice", ["st", "en", "ax"], {}, "sl"), consts=consts)


def _slice_moving_up_unlisted():
    # the sub-rule maps the axis and prepares the new axes; the direction then refuses
    consts = {"st": np.array([0], I64), "en": np.array([4], I64), "ax": np.array([2], I64)}
    return pair([6, 5, 9], ("Slice", ["st", "en", "ax"], {}, "sl"), rs([2, 3, 5, 4]), consts=consts)


REFUSED = {
    "prepared constants dropped": (_slice_moving_up_unlisted, 0, None),
    "banned upwards": (_banned, 0, None),
    "fusion guard": (lambda: _produced_pair(opt_level=2), 1, {"p": {"scale": [0.1]}}),
    "beside reshapes": (_beside_reshapes, 1, None),
    "shape from a node": (_shape_from_a_node, 0, None),
    "constant data": (_constant_data, 0, None),
    "sub-rule refuses": (_merged_slice, 0, None),
    "missing shape": (lambda: (lambda ir: (ir.shapes.pop("m"), ir)[1])(pair([2, 3, 4, 5], rs([6, 4, 5]), RELU)), 0,
                      None),
    "prelu fed at its slope": (lambda: make_ir({"x": [2, 3, 4, 5], "z": [6, 4, 5]},
                                               [("Reshape", ["x", "t"], ["m"], {}, "rs"),
                                                ("PRelu", ["z", "m"], ["y"], {}, "pr")], ["y"],
                                               consts={"t": np.array([6, 4, 5], I64)}), 0, None),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused(case):
    build, first, quant_tab = REFUSED[case]
    ir = build()
    assert_refused(ir, swap._p_swap_reshape, ir.node[first:first + 2], quant_tab)


def test_ban_only_stops_a_reshape_second():
    ir = pair([2, 3, 4, 5], rs([6, 4, 5]), RELU)
    ir.ban_swap_up("rs")
    rm, add = swap._p_swap_reshape(ir, list(ir.node))
    assert [n.op_type for n in add] == ["Relu", "Reshape"]


@pytest.mark.parametrize("quant_tab,opt_level", [({}, 2), ({"p": {"scale": [0.1]}}, 3)])
def test_fusion_guard_needs_a_table_and_a_low_level(quant_tab, opt_level):
    ir = _produced_pair(opt_level=opt_level)
    rm, add = swap._p_swap_reshape(ir, ir.node[1:3], quant_tab)
    assert [n.op_type for n in add] == ["Relu", "Reshape"]


def test_shared_target_stays_for_the_other_reshape():
    ir = make_ir({"x": [2, 3, 4, 5], "z": [3, 2, 20]},
                 [("Reshape", ["x", "t"], ["m"], {}, "rs"), ("Relu", ["m"], ["y"], {}, "relu"),
                  ("Reshape", ["z", "t"], ["y2"], {}, "other")], ["y", "y2"], consts={"t": np.array([6, 4, 5], I64)})
    swap_and_compare(ir, ["swap_reshape_relu"])
    other = next(n for n in ir.node if n.name == "other")
    assert other.input[1] == "t" and list(ir.get_const("t")) == [6, 4, 5]


def test_zero_size_target_is_read_exactly():
    ir = pair([0, 3, 4], rs([0, 12]), RELU, opset=14)
    swap_and_compare(ir, ["swap_reshape_relu"])
    moved = node(ir, "Reshape")
    assert ir.get_attr(moved, "allowzero") == 1 and list(ir.get_const(moved.input[1])) == [0, 12]
    ir = pair([0, 3, 4], rs([0, 12]), RELU, opset=13)
    assert_refused(ir, swap._p_swap_reshape, list(ir.node))


def test_empty_middle_shape_is_logged_and_refused(monkeypatch, log_records):
    ir = pair([4, 64, 32], ("Softmax", [], {"axis": 1}, "sm"), rs([4, 64, 4, 8]), swap_up=["rs"])
    monkeypatch.setattr(swap, "_swap_reshape_softmax", lambda ir, op, i, m: (True, []))
    assert_refused(ir, swap._p_swap_reshape, list(ir.node))
    assert any("Need return valid m_shape on swap reshape Softmax and Reshape!" in str(r) for r in log_records)


# ---- the sub-rules through the framework ------------------------------------------------------

MOVES = {
    "softmax stays on 1": dict(x=[2, 32, 8, 8], first=rs([2, 32, 64]), second=("Softmax", [], {"axis": 1}, "sm"),
                               keys=["swap_reshape_softmax"], attr=("Softmax", "axis", 1)),
    "softmax lands on 3": dict(x=[2, 3, 4, 5], first=rs([6, 4, 5]), second=("exSoftmax13", [], {"axis": 2}, "sm"),
                               keys=["swap_reshape_exsoftmax13"], attr=("exSoftmax13", "axis", 3)),
    "softmax first": dict(x=[4, 64, 32], first=("LogSoftmax", [], {"axis": 1}, "sm"), second=rs([4, 64, 4, 8]),
                          swap_up=["rs"], keys=["swap_logsoftmax_reshape"], attr=("LogSoftmax", "axis", 1)),
    "lpnorm": dict(x=[2, 3, 4, 5], first=rs([6, 4, 5]), second=("LpNormalization", [], {"axis": 2}, "lp"),
                   keys=["swap_reshape_lpnorm"], attr=("LpNormalization", "axis", 3)),
    "vonnix halves": dict(x=[2, 16, 8], first=rs([2, 4, 32]), second=("Vonnix", [], {"axis": 1}, "glu"),
                          keys=["swap_reshape_glu"], attr=("Vonnix", "axis", 1), mid=[2, 8, 8]),
    "vonnix doubles": dict(x=[2, 8, 6], first=("Vonnix", [], {"axis": 1}, "glu"), second=rs([2, 24]),
                           swap_up=["rs"], keys=["swap_glu_reshape"], attr=("Vonnix", "axis", 1), mid=[2, 48]),
    "slice first reshape": dict(x=[2, 3, 5, 7], first=rs([6, 5, 7]), second=("Slice", ["st", "en", "ax"], {}, "sl"),
                                consts={"st": np.array([1], I64), "en": np.array([5], I64), "ax": np.array([2], I64)},
                                keys=["swap_reshape_slice"], const=("ax", [3]), mid=[2, 3, 5, 4]),
    "slice second reshape": dict(x=[6, 5, 9], first=("Slice", ["st", "en", "ax"], {}, "sl"), second=rs([2, 3, 5, 4]),
                                 consts={"st": np.array([0], I64), "en": np.array([4], I64),
                                         "ax": np.array([2], I64)},
                                 swap_up=["rs"], keys=["swap_slice_reshape"], const=("ax", [3]), mid=[2, 3, 5, 9]),
    "pad first reshape": dict(x=[2, 3, 5, 7], first=rs([6, 5, 7]), second=("Pad", ["pads"], {}, "pad"),
                              consts={"pads": np.array([0, 0, 1, 0, 0, 2], I64)}, keys=["swap_reshape_pad"],
                              const=("pads", [0, 0, 0, 1, 0, 0, 0, 2]), mid=[2, 3, 5, 10]),
    "pad second reshape": dict(x=[6, 5, 7], first=("Pad", ["pads"], {}, "pad"), second=rs([2, 3, 5, 10]),
                               consts={"pads": np.array([0, 0, 1, 0, 0, 2], I64)}, swap_up=["rs"],
                               keys=["swap_pad_reshape"], const=("pads", [0, 0, 0, 1, 0, 0, 0, 2]),
                               mid=[2, 3, 5, 7]),
    "zero pads change rank": dict(x=[2, 3, 5, 7], first=rs([6, 5, 7]), second=("Pad", ["pads"], {}, "pad"),
                                  consts={"pads": np.zeros(6, I64)}, keys=["swap_reshape_pad"],
                                  const=("pads", [0] * 8), mid=[2, 3, 5, 7]),
    "cast to float": dict(x=[2, 3, 4, 5], dtype=np.float16, first=rs([6, 4, 5, 1]),
                          second=("Cast", [], {"to": TensorProto.FLOAT}, "cast"), keys=["swap_reshape_cast"]),
    "exdataconvert": dict(x=[2, 3, 4, 5], first=rs([6, 4, 5, 1]),
                          second=("exDataConvert", [], {"i_dtype": "float32", "o_dtype": "int8"}, "dc"),
                          keys=["swap_reshape_exdataconvert"]),
}


@pytest.mark.parametrize("case", list(MOVES))
def test_operator_crosses_the_reshape(case):
    c = MOVES[case]
    ir = pair(c["x"], c["first"], c["second"], consts=c.get("consts"), dtype=c.get("dtype", np.float32),
              swap_up=c.get("swap_up", ()))
    before = ops(ir)
    report = swap_and_compare(ir, c["keys"])
    assert report.total == 1 and ops(ir) == before[::-1]
    if "attr" in c:
        op_type, key, value = c["attr"]
        assert ir.get_attr(node(ir, op_type), key) == value
    if "const" in c:
        name, value = c["const"]
        assert list(ir.get_const(name)) == value
    if "mid" in c:
        assert ir.get_shape(ir.node[0].output[0]) == c["mid"]


# ---- the sub-rules called directly --------------------------------------------------------------

def _op(op_type, inputs=("x",), **attrs):
    return helper.make_node(op_type, list(inputs), ["y"], name=op_type.lower(), **attrs)


@pytest.mark.parametrize("i_shape,m_shape,axis,want", [
    ([2, 32, 8, 8], [2, 32, 64], 1, 1),
    ([2, 3, 4, 5], [6, 4, 5], 2, 3),
    ([2, 3, 4, 5], [6, 4, 5], 1, None),     # carried to 2
    ([2, 3, 4, 5], [6, 4, 5], 0, None),     # merged
    ([2, 3, 4, 5], [6, 4, 5], -1, None),    # as stored
    ([2, 3, 4, 5], [6, 4, 5], None, None),
])
def test_softmax_axis(i_shape, m_shape, axis, want):
    op = _op("Softmax", **({} if axis is None else {"axis": axis}))
    ok, shape = swap._swap_reshape_softmax(make_ir({"x": [1]}, [], []), op, i_shape, m_shape)
    assert ok is (want is not None) and shape == (i_shape if ok else [])
    assert make_ir({"x": [1]}, [], []).get_attr(op, "axis") == (want if ok else axis)


@pytest.mark.parametrize("rs_idx,i_shape,m_shape,axis,want", [
    (0, [2, 16, 8], [2, 4, 32], 1, [2, 8, 8]),
    (0, [2, 16, 8], [2, 4, 32], 2, None),      # inside its block
    (0, [3, 2, 5], [6, 5], 0, None),           # 3 is odd
    (0, [4, 2, 8], [8, 8], 1, None),           # axis 1 would move to 2
    (1, [2, 24], [2, 4, 6], 1, [2, 48]),
    (1, [2, 9], [2, 3, 3], 1, [2, 18]),
    (0, [1, 8, 4, 4], [1, 8, 16], 1, None),    # one side 4-D
    (0, [2, 16, 8], [2, 4, 32], -1, None),
])
def test_vonnix(rs_idx, i_shape, m_shape, axis, want):
    op = _op("Vonnix", axis=axis)
    ok, shape = swap._swap_reshape_glu(make_ir({"x": [1]}, [], []), op, rs_idx, i_shape, m_shape)
    assert ok is (want is not None) and shape == (want or [])


@pytest.mark.parametrize("to,rs_idx,i_shape,want", [
    (TensorProto.FLOAT, 0, [1, 2, 3, 4], True), (TensorProto.FLOAT, 0, [1, 2, 3, 4, 5], True),
    (TensorProto.FLOAT, 0, [2, 3, 4], False), (TensorProto.INT8, 0, [1, 2, 3, 4], False),
    (TensorProto.FLOAT16, 0, [1, 2, 3, 4], False), (TensorProto.FLOAT, 1, [1, 2, 3, 4], False),
    (TensorProto.FLOAT16, 1, [1, 2, 3, 4], True), (TensorProto.INT32, 1, [1, 2, 3, 4], True),
])
def test_cast_codes(to, rs_idx, i_shape, want):
    ok, shape = swap._swap_reshape_cast(make_ir({"x": [1]}, [], []), _op("Cast", to=to), rs_idx, i_shape)
    assert ok is want and shape == (i_shape if want else [])


@pytest.mark.parametrize("i_dtype,o_dtype,rs_idx,m_shape,want", [
    ("int8", "float16", 0, [1, 2, 3, 4], False), ("float16", "int8", 0, [1, 2, 3, 4], True),
    ("int8", "int16", 0, [1, 2, 3, 4], True), ("int8", "int32", 0, [1, 2, 3, 4], False),
    ("float16", "int8", 1, [1, 2, 3, 4], False), ("float16", "int8", 0, [2, 3, 4], False),
])
def test_exdataconvert_domains(i_dtype, o_dtype, rs_idx, m_shape, want):
    op = _op("exDataConvert", i_dtype=i_dtype, o_dtype=o_dtype)
    ok, shape = swap._swap_reshape_exdataconvert(make_ir({"x": [1]}, [], []), op, rs_idx, [4, 1, 2, 3], m_shape)
    assert ok is want


def test_slice_and_pad_prepare_their_constants_only():
    ir = make_ir({"x": [1]}, [], [], consts={"ax": np.array([2], I64), "pads": np.array([0, 0, 1, 0, 0, 2], I64)})
    consts_new = {}
    assert swap._swap_reshape_slice(ir, _op("Slice", ("x", "s", "e", "ax")), [2, 3, 5, 7], [6, 5, 7], [6, 5, 4],
                                    consts_new) == (True, [2, 3, 5, 4])
    assert list(consts_new["ax"]) == [3] and list(ir.get_const("ax")) == [2]
    consts_new = {}
    assert swap._swap_reshape_slice(ir, _op("Slice", ("x", "s", "e", "ax")), [4, 6, 5], [4, 30], [2, 30],
                                    consts_new) == (False, [])  # 30 is a merged axis: axes [2] is out of [4, 30]
    ir.set_const("ax0", np.array([0], I64))
    assert swap._swap_reshape_slice(ir, _op("Slice", ("x", "s", "e", "ax0")), [4, 6, 5], [4, 30], [2, 30],
                                    consts_new) == (True, [2, 6, 5]) and consts_new == {}
    assert swap._swap_reshape_slice(ir, _op("Slice", ("x", "s", "e")), [4, 6, 5], [4, 30], [2, 30],
                                    consts_new) == (False, [])
    assert swap._swap_reshape_pad(ir, _op("Pad", ("x", "pads")), [2, 3, 5, 7], [6, 5, 7], [6, 5, 10],
                                  consts_new) == (True, [2, 3, 5, 10])
    assert list(consts_new["pads"]) == [0, 0, 0, 1, 0, 0, 0, 2] and list(ir.get_const("pads")) == [0, 0, 1, 0, 0, 2]
    for bad in (_op("Pad", ("x",)), _op("Pad", ("x", "pads", "", "axes")), _op("Pad", ("x", "q"))):
        assert swap._swap_reshape_pad(ir, bad, [2, 3, 5, 7], [6, 5, 7], [6, 5, 10], {}) == (False, [])
