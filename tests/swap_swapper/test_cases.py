"""The general two-operator swapper: a Transpose moving below its neighbour, and
Gather, Slice, softmax and Mul moving below a Transpose or Reshape."""
import numpy as np
import pytest

import vexa.api.rules.swap as swap
from conftest import apply_and_compare, assert_refused, make_ir
from test_frame import assert_exchanged, pair, rand, rs, tp, two

F32, I64 = np.float32, np.int64
RULE = swap._p_swap_two_op


def slice_step(axes, starts, ends, steps=None, name="sl"):
    names = ["st", "en", "ax"] + (["sp"] if steps is not None else [])
    consts = {"st": np.array(starts, I64), "en": np.array(ends, I64), "ax": np.array(axes, I64)}
    if steps is not None:
        consts["sp"] = np.array(steps, I64)
    return ("Slice", names, {}, name), consts


def tp_slice(x, perm, axes, starts, ends, steps=None):
    step, consts = slice_step(axes, starts, ends, steps)
    return pair(x, tp(perm), step, consts=consts)


def gather_then(x, axis, idx, second, consts=None, **kw):
    return pair(x, ("Gather", ["i"], {"axis": axis}, "g"), second, consts={"i": np.array(idx, I64), **(consts or {})},
                **kw)


def slice_then_transpose(sibling_perm=(0, 2, 3, 1), extra_readers=()):
    step, consts = slice_step([2], [0], [4])
    extra = [("Relu", ["p"], ["r"], {}, "relu")] + \
        ([("Transpose", ["p"], ["s"], {"perm": list(sibling_perm)}, "sib")] if sibling_perm else []) + list(extra_readers)
    outs = ("y", "r") + (("s",) if sibling_perm else ()) + tuple(e[2][0] for e in extra_readers)
    return pair([2, 3, 8, 8], step, tp([0, 2, 3, 1]), consts=consts, outputs=outs, extra=extra)


def slice_then_reshape(x, axes, starts, ends, target, parallel=None, produced_from=None):
    """Slice then Reshape; `parallel`: the shape of another Reshape of the Slice's input;
    `produced_from`: the shape the Slice's input is reshaped from."""
    step, consts = slice_step(axes, starts, ends)
    consts["t"] = np.array(target, I64)
    nodes, outs, inputs = [], ["y"], {"x": x}
    if produced_from is not None:
        inputs = {"x": produced_from}
        consts["tp_in"] = np.array(x, I64)
        nodes.append(("Reshape", ["x", "tp_in"], ["p"], {}, "prod"))
    else:
        nodes.append(("Identity", ["x"], ["p"], {}, "prod"))
    nodes += [("Slice", ["p", "st", "en", "ax"], ["m"], {}, "sl"), ("Reshape", ["m", "t"], ["y"], {}, "rs")]
    if parallel is not None:
        consts["t_pl"] = np.array(parallel, I64)
        nodes.append(("Reshape", ["p", "t_pl"], ["z"], {}, "pl"))
        outs.append("z")
    return make_ir(inputs, nodes, outs, consts=consts)


def softmax_trazzek(op="Softmax", axis=1, perm=(0, 3, 2, 1), opset=13, readers=("Trazzek",)):
    nodes = [("Identity", ["x"], ["p"], {}, "prod"), (op, ["p"], ["m"], {"axis": axis}, "sm"),
             ("Transpose", ["m"], ["y"], {"perm": list(perm)}, "tp")]
    outs = []
    for k, r in enumerate(readers):
        nodes.append((r, ["y", "w" if r == "Trazzek" else "w2"], ["o%d" % k], {}, "mm%d" % k))
        outs.append("o%d" % k)
    return make_ir({"x": [1, 5, 1, 3]}, nodes, outs, consts={"w": rand(1, 3, 1, 2), "w2": rand(5, 2)},
                   opset=opset)


def trazzek_mul(c, perm=(0, 3, 2, 1), producer="Trazzek", outputs=("y",)):
    return make_ir({"x": [1, 4, 1, 3]}, [(producer, ["x", "w"], ["p"], {}, "mm"), ("Mul", ["p", "c"], ["m"], {}, "mul"),
                                         ("Transpose", ["m"], ["y"], {"perm": list(perm)}, "tp")],
                   list(outputs), consts={"w": rand(1, 4, 1, 5) if producer == "Trazzek" else rand(1, 1, 3, 5),
                                          "c": np.asarray(c, F32)})


# ---- numeric equivalence ---------------------------------------------------------------------

SWAPS = {
    "transpose, mul [3]": lambda: pair([1, 3, 5, 6], tp([0, 2, 3, 1]), ("Mul", ["c"], {}), consts={"c": rand(3)}),
    "transpose, add [1, 5, 6, 3]": lambda: pair([1, 3, 5, 6], tp([0, 2, 3, 1]), ("Add", ["c"], {}),
                                                consts={"c": rand(1, 5, 6, 3)}),
    "transpose, add scalar": lambda: pair([2, 3, 4], tp([2, 0, 1]), ("Add", ["c"], {}), consts={"c": np.float32(3)}),
    "transpose, lpnorm -1": lambda: pair([1, 3, 5, 6], tp([0, 2, 3, 1]), ("LpNormalization", [], {"axis": -1})),
    "transpose, gather axis 3": lambda: pair([1, 3, 5, 6], tp([0, 2, 3, 1]), ("Gather", ["i"], {"axis": 3}),
                                             consts={"i": np.array([2, 0], I64)}),
    "transpose, slice [1, 2]": lambda: tp_slice([1, 3, 8, 8], [0, 2, 3, 1], [1, 2], [2, 2], [6, 6]),
    "transpose, slice [3, 1]": lambda: tp_slice([1, 3, 8, 8], [0, 2, 3, 1], [3, 1], [1, 0], [3, 5]),
    "transpose, slice reordered": lambda: tp_slice([2, 6, 5, 7], [0, 3, 1, 2], [1, 3], [1, 0], [6, 4], [2, 1]),
    "transpose, slice negative axis": lambda: tp_slice([1, 3, 8, 8], [0, 2, 3, 1], [-1], [1], [3]),
    "gather axis 2, transpose": lambda: gather_then([8, 16, 32, 3], 2, [5, 0, 31, 7, 7], tp([0, 2, 1, 3])),
    "gather axis 0, reshape": lambda: gather_then([10, 1, 4, 7], 0, [9, 1, 0, 4, 4, 2], rs([1, 6, 4, 7])[0],
                                                  consts=rs([1, 6, 4, 7])[1]),
    "slice, transpose beside its twin": slice_then_transpose,
    "slice, reshape beside a reshape": lambda: slice_then_reshape([4, 6], [0], [1], [3], [2, 3, 2], parallel=[4, 3, 2]),
    "slice, reshape after a reshape": lambda: slice_then_reshape([4, 6], [0], [1], [3], [2, 3, 2],
                                                                 produced_from=[4, 3, 2]),
    "softmax axis 1, transpose, trazzek": lambda: softmax_trazzek(axis=1),
    "exsoftmax13 axis 3, transpose, trazzek": lambda: softmax_trazzek("exSoftmax13", axis=3),
    "trazzek, mul by one value, transpose": lambda: trazzek_mul([[[[0.5]]]]),
    "trazzek, mul by a scalar, transpose": lambda: trazzek_mul(2.0),
}


@pytest.mark.parametrize("case", list(SWAPS))
def test_pair_is_exchanged(case):
    assert_exchanged(SWAPS[case]())


def _answer(case):
    ir = SWAPS[case]()
    rm, add = RULE(ir, two(ir))
    return ir, add


def test_what_the_cases_write():
    ir, add = _answer("transpose, mul [3]")
    assert ir.get_const(add[0].input[1]).shape == (1, 3, 1, 1)
    ir, add = _answer("transpose, add [1, 5, 6, 3]")
    assert ir.get_const(add[0].input[1]).shape == (1, 3, 5, 6) and ir.get_shape("m_new") == [1, 3, 5, 6]
    for case, axis in (("transpose, lpnorm -1", 1), ("transpose, gather axis 3", 1)):
        ir, add = _answer(case)
        assert ir.get_attr(add[0], "axis") == axis
    ir, add = _answer("transpose, slice [3, 1]")
    assert list(ir.get_const("ax")) == [1, 2] and list(ir.get_const("st")) == [1, 0]
    # the reordering branch: axes [1, 3] become [3, 2], sorted together with starts, ends and steps
    ir, add = _answer("transpose, slice reordered")
    assert [list(ir.get_const(n)) for n in ("st", "en", "ax", "sp")] == [[0, 1], [4, 6], [2, 3], [1, 2]]
    ir, add = _answer("gather axis 2, transpose")
    assert ir.get_attr(add[1], "axis") == 1 and ir.get_attr(add[0], "perm") == [0, 2, 1, 3]
    ir, add = _answer("gather axis 0, reshape")
    assert list(ir.get_const("t")) == [1, 10, 4, 7] and ir.get_attr(add[1], "axis") == 1
    assert ir.get_shape("m") == [6, 1, 4, 7] and ir.get_shape(add[0].output[0]) == [1, 10, 4, 7]
    ir, add = _answer("slice, transpose beside its twin")
    assert list(ir.get_const("ax")) == [1]
    ir, add = _answer("slice, reshape beside a reshape")
    assert list(ir.get_const("t")) == [4, 3, 2] and list(ir.get_const("ax")) == [0]
    for case, axis in (("softmax axis 1, transpose, trazzek", 3), ("exsoftmax13 axis 3, transpose, trazzek", 1)):
        ir, add = _answer(case)
        assert add[0].op_type == "Transpose" and ir.get_attr(add[1], "axis") == axis
    ir, add = _answer("trazzek, mul by one value, transpose")
    assert list(add[0].input) == ["p"] and list(add[1].input) == ["m_new", "c"]


def test_shared_constants_stay_intact():
    # the Mul constant also read by another Mul keeps its layout for it
    ir = pair([1, 3, 5, 6], tp([0, 2, 3, 1]), ("Mul", ["c"], {}), consts={"c": rand(3)}, outputs=("y", "z"),
              extra=[("Mul", ["y", "c"], ["z"], {}, "other")])
    rm, add = apply_and_compare(ir, RULE, two(ir))
    assert ir.get_const("c").shape == (3,) and ir.get_const(add[0].input[1]).shape == (1, 3, 1, 1)
    # the Gather's Reshape target shared with another Reshape
    ir = make_ir({"x": [10, 1, 4, 7]}, [("Identity", ["x"], ["p"]), ("Gather", ["p", "i"], ["m"], {"axis": 0}, "g"),
                                        ("Reshape", ["m", "t"], ["y"], {}, "rs"), ("Reshape", ["y", "t"], ["z"], {}, "o")],
                 ["z"], consts={"i": np.array([1, 2], I64), "t": np.array([1, 2, 4, 7], I64)})
    rm, add = apply_and_compare(ir, RULE, two(ir))
    assert list(ir.get_const("t")) == [1, 2, 4, 7]


# ---- refusals --------------------------------------------------------------------------------

REFUSED = {
    # transpose, mul or add
    "transpose, mul of two tensors": lambda: make_ir(
        {"x": [1, 3, 5, 6], "q": [1, 5, 6, 3]},
        [("Identity", ["x"], ["p"]), ("Transpose", ["p"], ["m"], {"perm": [0, 2, 3, 1]}), ("Mul", ["m", "q"], ["y"])],
        ["y"]),
    "transpose, constant of more dimensions": lambda: pair([3, 4], tp([1, 0]), ("Add", ["c"], {}),
                                                           consts={"c": rand(2, 4, 3)}),
    "transpose without perm, mul": lambda: pair([1, 3, 5, 6], ("Transpose", [], {}), ("Mul", ["c"], {}),
                                                consts={"c": rand(3)}),
    # transpose, lpnorm or gather
    "transpose, gather scalar index": lambda: pair([1, 3, 5, 6], tp([0, 2, 3, 1]), ("Gather", ["i"], {"axis": 3}),
                                                   consts={"i": np.array(1, I64)}),
    "transpose, gather 2-D indices": lambda: pair([1, 3, 5, 6], tp([0, 2, 3, 1]), ("Gather", ["i"], {"axis": 3}),
                                                  consts={"i": np.array([[1, 0]], I64)}),
    "transpose, gather axis 0": lambda: pair([2, 3, 5], tp([1, 0, 2]), ("Gather", ["i"], {"axis": 0}),
                                             consts={"i": np.array([1], I64)}),
    "transpose, lpnorm without axis": lambda: pair([1, 3, 5, 6], tp([0, 2, 3, 1]), ("LpNormalization", [], {})),
    "transpose, lpnorm axis out of range": lambda: pair([1, 3, 5, 6], tp([0, 2, 3, 1]),
                                                        ("LpNormalization", [], {"axis": 4})),
    # transpose, slice
    "transpose, slice without axes": lambda: pair([1, 3, 8, 8], tp([0, 2, 3, 1]), ("Slice", ["st", "en"], {}),
                                                  consts={"st": np.array([0, 0, 0, 1], I64),
                                                          "en": np.array([1, 8, 8, 2], I64)}),
    "transpose, slice axis at the rank": lambda: tp_slice([1, 3, 8, 8], [0, 2, 3, 1], [4], [0], [1]),
    "transpose, slice reordered with starts from a node": lambda: make_ir(
        {"x": [2, 6, 5, 7], "q": ([2], np.int64)},
        [("Identity", ["x"], ["p"]), ("Transpose", ["p"], ["m"], {"perm": [0, 3, 1, 2]}), ("Abs", ["q"], ["st"]),
         ("Slice", ["m", "st", "en", "ax"], ["y"])], ["y"],
        consts={"en": np.array([6, 4], I64), "ax": np.array([1, 3], I64)}),
    # gather, transpose or reshape
    "gather axis 1, transpose [0, 2, 1, 3]": lambda: gather_then([8, 16, 32, 3], 1, [0], tp([0, 2, 1, 3])),
    "gather without axis, transpose": lambda: pair([8, 16, 32, 3], ("Gather", ["i"], {}, "g"), tp([1, 0, 2, 3]),
                                                   consts={"i": np.array([0], I64)}),
    "gather axis -3, transpose": lambda: gather_then([8, 16, 32, 3], -3, [0, 1], tp([0, 1, 3, 2])),
    "gather scalar index, transpose": lambda: gather_then([8, 16, 3], 1, 2, tp([1, 0])),
    "gather, reshape scrambling rows": lambda: gather_then([5, 3, 4, 7], 0, [2], rs([3, 1, 4, 7])[0],
                                                           consts=rs([3, 1, 4, 7])[1]),
    "gather, reshape changing nothing": lambda: gather_then([10, 1, 4, 7], 0, [1], rs([1, 1, 4, 7])[0],
                                                            consts=rs([1, 1, 4, 7])[1]),
    "gather, reshape of another rank": lambda: gather_then([10, 1, 4, 7], 0, [1, 2], rs([2, 4, 7])[0],
                                                           consts=rs([2, 4, 7])[1]),
    "gather, reshape of three axes": lambda: gather_then([10, 1, 7], 0, [1, 2], rs([1, 2, 7])[0],
                                                         consts=rs([1, 2, 7])[1]),
    "gather, reshape reordering sizes": lambda: gather_then([6, 4, 1, 7], 0, [1, 2, 3, 0, 5, 4], rs([4, 6, 1, 7])[0],
                                                            consts=rs([4, 6, 1, 7])[1]),
    # slice, transpose
    "slice, transpose without a twin": lambda: slice_then_transpose(sibling_perm=None),
    "slice, transpose beside another transpose": lambda: slice_then_transpose(sibling_perm=(0, 3, 1, 2)),
    # slice, reshape
    "slice, reshape with no reshape around": lambda: slice_then_reshape([4, 6], [0], [1], [3], [2, 3, 2]),
    "slice, reshape merging the sliced axis": lambda: slice_then_reshape([4, 6], [1], [1], [4], [12],
                                                                         parallel=[24]),
    "slice, reshape beside one of other extents": lambda: slice_then_reshape([4, 6], [0, 1], [0, 0], [2, 3],
                                                                             [2, 3, 1], parallel=[6, 4, 1]),
    "slice, reshape beside a mismatch, after a match": lambda: slice_then_reshape(
        [4, 6], [0], [1], [3], [2, 3, 2], parallel=[4, 2, 3], produced_from=[4, 3, 2]),
    # softmax, transpose
    "softmax below opset 13": lambda: softmax_trazzek(axis=1, opset=12),
    "softmax axis -1": lambda: softmax_trazzek(axis=-1),
    "softmax axis 2": lambda: softmax_trazzek(axis=2),
    "softmax, transpose [0, 2, 3, 1]": lambda: softmax_trazzek(perm=(0, 2, 3, 1)),
    "softmax, transpose feeding two trazzeks": lambda: softmax_trazzek(readers=("Trazzek", "Trazzek")),
    "softmax, transpose feeding a matmul": lambda: softmax_trazzek(readers=("MatMul",)),
    # mul, transpose
    "mul by a per-channel scale": lambda: trazzek_mul(rand(1, 3, 1, 1)),
    "mul after a matmul": lambda: trazzek_mul(2.0, producer="MatMul"),
    "mul after a trazzek that is an output": lambda: trazzek_mul(2.0, outputs=("y", "p")),
    "mul, transpose [0, 2, 3, 1]": lambda: trazzek_mul(2.0, perm=(0, 2, 3, 1)),
    "mul with its constant first": lambda: make_ir(
        {"x": [1, 4, 1, 3]}, [("Trazzek", ["x", "w"], ["p"], {}, "mm"), ("Mul", ["c", "p"], ["m"], {}, "mul"),
                              ("Transpose", ["m"], ["y"], {"perm": [0, 3, 2, 1]}, "tp")],
        ["y"], consts={"w": rand(1, 4, 1, 5), "c": np.float32(2)}),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused(case):
    ir = REFUSED[case]()
    assert_refused(ir, RULE, two(ir))
