"""The general two-operator swapper: its frame, the Reshape-first cases and the
element-type conversions."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from onnx import TensorProto

import vexa.api.rules.swap as swap
from conftest import apply_and_compare, assert_refused, make_ir

F32, I64 = np.float32, np.int64
RULE = swap._p_swap_two_op


def pair(x, first, second, consts=None, dtype=F32, outputs=("y",), extra=(), opset=13, **settings):
    """x -> Identity -> p -> first -> m -> second -> y, then `extra` nodes.

    Each step is (op, extra inputs, attrs[, name]); the pair is ir.node[1:3]."""
    steps = []
    for (op, ins, attrs, *name), i, o in ((first, "p", "m"), (second, "m", "y")):
        steps.append((op, [i] + list(ins), [o], attrs, name[0] if name else op.lower()))
    nodes = [("Identity", ["x"], ["p"], {}, "prod")] + steps + list(extra)
    return make_ir({"x": (x, dtype)}, nodes, list(outputs), consts=consts, opset=opset, **settings)


def rs(shape):
    """A Reshape step to `shape` (its target constant "t") and the constants it needs."""
    return ("Reshape", ["t"], {}, "rs"), {"t": np.array(shape, I64)}


def rs_pair(x, target, second, consts=None, **kw):
    step, c = rs(target)
    return pair(x, step, second, consts={**c, **(consts or {})}, **kw)


def rand(*shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(F32)


def bn_consts(c):
    return {"s": np.linspace(0.5, 2, c).astype(F32), "b": np.linspace(-1, 1, c).astype(F32),
            "mu": np.linspace(-0.5, 0.5, c).astype(F32), "var": np.linspace(1, 3, c).astype(F32)}


BN = ("BatchNormalization", ["s", "b", "mu", "var"], {}, "bn")
RELU = ("Relu", [], {})


def tp(perm):
    return ("Transpose", [], {"perm": perm}, "tp")


def two(ir):
    return ir.node[1:3]


# ---- numeric equivalence ---------------------------------------------------------------------

SWAPS = {
    "relu": lambda: rs_pair([1, 16, 1, 8], [1, 16, 8], RELU),
    "batchnorm": lambda: rs_pair([1, 16, 1, 8], [1, 16, 8], BN, consts=bn_consts(16)),
    "add [16, 1]": lambda: rs_pair([1, 16, 1, 8], [1, 16, 8], ("Add", ["c"], {}), consts={"c": rand(16, 1)}),
    "mul [3, 1, 1, 1]": lambda: rs_pair([1, 3, 4, 5], [3, 1, 4, 5], ("Mul", ["c"], {}), consts={"c": rand(3, 1, 1, 1)}),
    "add scalar": lambda: rs_pair([1, 3, 4, 5], [3, 4, 5], ("Add", ["c"], {}), consts={"c": np.float32(2)}),
    "prelu": lambda: rs_pair([1, 8, 1, 6], [1, 8, 6], ("PRelu", ["s"], {}), consts={"s": rand(8, 1)}),
    "softmax -1": lambda: rs_pair([2, 10], [2, 1, 10], ("Softmax", [], {"axis": -1})),
    "softmax opset 11": lambda: rs_pair([2, 3, 1, 5], [2, 1, 3, 5], ("Softmax", [], {"axis": 2}), opset=11),
    "exsoftmax13": lambda: rs_pair([1, 6, 1, 5], [6, 5, 1], ("exSoftmax13", [], {"axis": 0})),
    "gather axis 2": lambda: rs_pair([1, 5, 7], [5, 1, 7], ("Gather", ["i"], {"axis": 2}),
                                     consts={"i": np.array([6, 0, 2], I64)}),
    "slice [-1, 1]": lambda: rs_pair([6, 8], [1, 6, 8], ("Slice", ["st", "en", "ax"], {}),
                                     consts={"st": np.array([1, 2], I64), "en": np.array([7, 5], I64),
                                             "ax": np.array([-1, 1], I64)}),
    "pad": lambda: rs_pair([1, 3, 4, 5], [3, 1, 4, 5], ("Pad", ["pads"], {}),
                           consts={"pads": np.array([1, 0, 1, 0, 0, 0, 2, 1], I64)}),
    "transpose [2, 0, 1]": lambda: rs_pair([2, 3, 4, 5], [6, 4, 5], tp([2, 0, 1])),
    "transpose [0, 2, 1]": lambda: rs_pair([2, 3, 4, 5], [6, 4, 5], tp([0, 2, 1])),
    "transpose then relu": lambda: pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU),
    "relu then reshape": lambda: pair([1, 3, 4, 5], RELU, rs([3, 20])[0], consts=rs([3, 20])[1]),
    "reshape then exdataconvert": lambda: rs_pair([1, 4, 6, 2], [1, 4, 3, 4], (
        "exDataConvert", [], {"i_dtype": "float32", "o_dtype": "int8"})),
    "exdataconvert then reshape": lambda: pair([1, 4, 6, 2], ("exDataConvert", [], {"i_dtype": "int8", "o_dtype": "float32"}),
                                               rs([2, 2, 6, 2])[0], consts=rs([2, 2, 6, 2])[1], dtype=np.int8),
    "reshape then cast": lambda: rs_pair([1, 3, 4, 5], [1, 12, 5], ("Cast", [], {"to": TensorProto.FLOAT}),
                                         dtype=np.float16),
    "transpose then cast": lambda: pair([1, 3, 4, 5], tp([0, 2, 3, 1]), ("Cast", [], {"to": TensorProto.FLOAT}),
                                        dtype=np.float16),
    "expand then cast": lambda: pair([1, 3, 1, 5], ("Expand", ["sh"], {}), ("Cast", [], {"to": TensorProto.FLOAT}),
                                     consts={"sh": np.array([2, 3, 4, 5], I64)}, dtype=np.float16),
    "cast then reshape": lambda: pair([1, 3, 4, 5], ("Cast", [], {"to": TensorProto.FLOAT16}), rs([3, 2, 2, 5])[0],
                                      consts=rs([3, 2, 2, 5])[1]),
    "cast then transpose": lambda: pair([1, 3, 4, 5], ("Cast", [], {"to": TensorProto.INT32}), tp([0, 3, 1, 2])),
    "cast then expand": lambda: pair([1, 3, 1, 5], ("Cast", [], {"to": TensorProto.INT32}), ("Expand", ["sh"], {}),
                                     consts={"sh": np.array([2, 3, 4, 5], I64)}),
    "reshape 5-D to 6-D": lambda: rs_pair([1, 2, 3, 4, 5], [1, 2, 3, 4, 5, 1], ("Sigmoid", [], {})),
    "reshape to a zero-size tensor": lambda: rs_pair([1, 0, 1, 8], [1, 0, 8], RELU, opset=14),
}


def assert_exchanged(ir):
    """The pair ir.node[1:3] swapped: the graph computes what it did, the copies in swapped order."""
    first, second = [n.op_type for n in two(ir)]
    rm, add = apply_and_compare(ir, RULE, two(ir))
    assert [n.op_type for n in add] == [second, first]
    assert [n.op_type for n in ir.node[1:3]] == [second, first]


@pytest.mark.parametrize("case", list(SWAPS))
def test_pair_is_exchanged(case):
    assert_exchanged(SWAPS[case]())


def test_what_the_cases_write():
    ir = SWAPS["add [16, 1]"]()
    apply_and_compare(ir, RULE, two(ir))
    assert ir.get_shape("c") == [16, 1, 1] and ir.get_const("c").shape == (16, 1, 1)
    ir = SWAPS["mul [3, 1, 1, 1]"]()
    apply_and_compare(ir, RULE, two(ir))
    assert ir.get_shape("c") == [3, 1, 1]
    ir = SWAPS["prelu"]()
    apply_and_compare(ir, RULE, two(ir))
    assert ir.get_shape("s") == [1, 8, 1, 1]           # the slope keeps the input's rank
    ir = SWAPS["slice [-1, 1]"]()
    apply_and_compare(ir, RULE, two(ir))
    assert list(ir.get_const("ax")) == [1, 0] and list(ir.get_const("st")) == [1, 2]
    ir = SWAPS["pad"]()
    apply_and_compare(ir, RULE, two(ir))
    assert list(ir.get_const("pads")) == [0, 1, 1, 0, 0, 0, 2, 1]
    for case, perm, target in (("transpose [2, 0, 1]", [3, 0, 1, 2], [5, 6, 4]),
                               ("transpose [0, 2, 1]", [0, 1, 3, 2], [6, 5, 4])):
        ir = SWAPS[case]()
        rm, add = apply_and_compare(ir, RULE, two(ir))
        assert ir.get_attr(add[0], "perm") == perm and list(ir.get_const(add[1].input[1])) == target
    ir = SWAPS["gather axis 2"]()
    rm, add = RULE(ir, two(ir))
    assert ir.get_attr(add[0], "axis") == 2 and ir.get_shape(add[0].output[0]) == [1, 5, 3]
    ir = SWAPS["softmax -1"]()
    rm, add = RULE(ir, two(ir))
    assert ir.get_attr(add[0], "axis") == 1
    ir = SWAPS["reshape to a zero-size tensor"]()
    rm, add = RULE(ir, two(ir))
    assert ir.get_attr(add[1], "allowzero") == 1


def test_the_answer_and_what_the_tail_records():
    ir = rs_pair([1, 16, 1, 8], [1, 16, 8], RELU)
    nodes = two(ir)
    rm, add = RULE(ir, nodes)
    relu, reshape = add
    assert rm[0] is nodes[0] and rm[1] is nodes[1] and len(rm) == 2
    assert list(relu.input) == ["p"] and list(relu.output) == ["m_new"]
    assert list(reshape.input) == ["m_new", "t"] and list(reshape.output) == ["y"]
    assert list(ir.get_const("t")) == [1, 16, 8]
    assert ir.get_shape("m_new") == [1, 16, 1, 8] and ir.get_dtype("m_new") == np.float32
    # the matched nodes are left as they were
    assert list(nodes[0].output) == ["m"] and list(nodes[1].input) == ["m"]
    # a first node marked to move up that is no Reshape, and an unknown output shape
    ir = pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU)
    ir.set_swap_up("tp")
    ir.shapes.pop("y")
    rm, add = RULE(ir, two(ir))
    assert [n.op_type for n in add] == ["Relu", "Transpose"]
    # a Transpose second: nothing recorded for the new middle tensor
    ir = pair([1, 3, 4, 5], RELU, tp([0, 2, 3, 1]))
    rm, add = RULE(ir, two(ir))
    assert add[1].input[0] == "m_new" and ir.get_shape("m_new") is None


def test_middle_tensor_names():
    def names(inp, out, side=None):
        ir = make_ir({"x": [1, 3, 4, 5]},
                     [("Identity", ["x"], [inp]), ("Relu", [inp], ["m"]), ("Transpose", ["m"], [out], {"perm": [0, 2, 3, 1]})]
                     + ([("Neg", ["x"], [side])] if side else []), [out] + ([side] if side else []))
        rm, add = RULE(ir, ir.node[1:3])
        return add[0].output[0]
    assert names("p", "y") == "m_new"
    assert names("m_new", "y") == "m_new1"
    assert names("m_new", "m_new1") == "m_new2"
    assert names("p", "y", side="m_new") == "m_new1"     # a name the graph already has


def test_shared_constants_stay_intact():
    # a Slice axes constant read by another Slice keeps its value for it
    consts = {"t": np.array([1, 6, 8], I64), "st": np.array([1], I64), "en": np.array([5], I64),
              "ax": np.array([1], I64)}
    ir = pair([6, 8], ("Reshape", ["t"], {}), ("Slice", ["st", "en", "ax"], {}), consts=consts,
              outputs=("y", "z"), extra=[("Slice", ["p", "st", "en", "ax"], ["z"], {}, "other")])
    rm, add = apply_and_compare(ir, RULE, two(ir))
    assert list(ir.get_const("ax")) == [1] and add[0].input[3] != "ax"
    assert list(ir.get_const(add[0].input[3])) == [0]
    # a Reshape target read by another Reshape, and an operand read by another Add
    consts = {"t": np.array([1, 16, 8], I64), "c": rand(16, 1)}
    ir = pair([1, 16, 1, 8], ("Reshape", ["t"], {}), ("Add", ["c"], {}), consts=consts, outputs=("y", "z", "w"),
              extra=[("Reshape", ["p", "t"], ["z"], {}, "other_rs"), ("Add", ["z", "c"], ["w"], {}, "other_add")])
    rm, add = apply_and_compare(ir, RULE, two(ir))
    assert ir.get_shape("c") == [16, 1] and list(ir.get_const("t")) == [1, 16, 8]
    assert ir.get_shape(add[0].input[1]) == [16, 1, 1]


# ---- refusals ------------------------------------------------------------------------------

def _no_shape(ir, name):
    ir.shapes.pop(name)
    return ir


def _with_shape(ir, name, shape):
    ir.set_shape(name, shape)
    return ir


def _swap_up(ir):
    ir.set_swap_up("rs")
    return ir


def _quantized():
    ir = pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU, opt_level=2)
    ir.can_fuse = lambda a, b: True
    return ir


REFUSED = {
    # entry checks
    "second reads mid at input 1": lambda: make_ir({"x": [1, 3]}, [("Identity", ["x"], ["p"]), ("Relu", ["p"], ["m"]),
                                          ("Add", ["c", "m"], ["y"])], ["y"], consts={"c": rand(1, 3)}),
    "gather reads mid twice": lambda: make_ir({"x": ([4], np.int64)}, [
        ("Identity", ["x"], ["p"]), ("Reshape", ["p", "t"], ["m"]), ("Gather", ["m", "m"], ["y"])], ["y"],
        consts={"t": np.array([4], I64)}),
    "no producer": lambda: make_ir({"x": [1, 3, 4]}, [("Neg", ["x"], ["q"]), ("Transpose", ["x"], ["m"]),
                                                      ("Relu", ["m"], ["y"])], ["y", "q"]),
    "no input shape": lambda: _no_shape(pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU), "p"),
    "no middle shape": lambda: _no_shape(pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU), "m"),
    "5-D onto 4-D": lambda: rs_pair([1, 2, 3, 4, 5], [2, 3, 4, 5], RELU),
    "reshape 3-D to 4-D": lambda: rs_pair([2, 3, 4], [2, 3, 4, 1], RELU),
    "reshape marked to move up": lambda: _swap_up(rs_pair([1, 16, 1, 8], [1, 16, 8], RELU)),
    "quantized and fusable": lambda: _quantized(),
    # mends
    "relu then add": lambda: pair([1, 3], RELU, ("Add", ["c"], {}), consts={"c": rand(1, 3)}),
    "transpose then transpose": lambda: pair([1, 3, 4], tp([0, 2, 1]), ("Transpose", [], {"perm": [1, 0, 2]})),
    "mid read by a third node": lambda: rs_pair([1, 16, 1, 8], [1, 16, 8], RELU, outputs=("y", "z"),
                                                 extra=[("Neg", ["m"], ["z"], {}, "neg")]),
    "mid a graph output": lambda: rs_pair([1, 16, 1, 8], [1, 16, 8], RELU, outputs=("y", "m")),
    "shape from a Shape node": lambda: make_ir(
        {"x": [1, 16, 1, 8], "s": [1, 16, 8]},
        [("Identity", ["x"], ["p"]), ("Shape", ["s"], ["t"]), ("Reshape", ["p", "t"], ["m"]), ("Relu", ["m"], ["y"])],
        ["y"]),
    "reshape output shape unknown": lambda: _no_shape(rs_pair([1, 16, 1, 8], [1, 16, 8], RELU), "y"),
    "zero-size target below opset 14": lambda: rs_pair([1, 0, 1, 8], [1, 0, 8], RELU),
    # batch normalization
    "bn channel changed": lambda: rs_pair([1, 16, 1, 8], [16, 1, 8], BN, consts=bn_consts(1)),
    "bn on a 3-D input": lambda: rs_pair([4, 6, 5], [4, 6, 5], BN, consts=bn_consts(6)),
    "bn channel of another axis": lambda: rs_pair([3, 3, 1, 1], [1, 3, 3], BN, consts=bn_consts(3)),
    "reshape not of 1s": lambda: rs_pair([2, 3, 4, 5], [6, 4, 5], BN, consts=bn_consts(4)),
    # add, mul, prelu
    "add of two tensors": lambda: make_ir(
        {"x": [1, 4, 1, 8], "q": [1, 4, 8]},
        [("Identity", ["x"], ["p"]), ("Reshape", ["p", "t"], ["m"]), ("Add", ["m", "q"], ["y"])], ["y"],
        consts={"t": np.array([1, 4, 8], I64)}),
    "constant widens a 1": lambda: rs_pair([1, 3, 4, 1], [3, 1, 4], ("Mul", ["c"], {}), consts={"c": rand(5, 4)}),
    "constant of more dimensions": lambda: rs_pair([3, 1, 4, 1], [1, 3, 4], ("Add", ["c"], {}),
                                                   consts={"c": rand(2, 1, 3, 4)}),
    "prelu slope from a node": lambda: make_ir(
        {"x": [1, 8, 1, 6], "q": [8, 1]},
        [("Identity", ["x"], ["p"]), ("Neg", ["q"], ["s"]), ("Reshape", ["p", "t"], ["m"]), ("PRelu", ["m", "s"], ["y"])],
        ["y"], consts={"t": np.array([1, 8, 6], I64)}),
    # softmax, gather
    "softmax on a 1": lambda: rs_pair([2, 10], [2, 1, 10], ("Softmax", [], {"axis": 1})),
    "gather axis 1": lambda: rs_pair([4, 1, 6], [1, 4, 6], ("Gather", ["i"], {"axis": 1}),
                                     consts={"i": np.array([0], I64)}),
    "gather changes the rank": lambda: rs_pair([1, 5, 7], [5, 7], ("Gather", ["i"], {"axis": 0}),
                                               consts={"i": np.array([1, 3], I64)}),
    "gather scalar index": lambda: rs_pair([1, 5, 7], [5, 1, 7], ("Gather", ["i"], {"axis": 2}),
                                           consts={"i": np.array(3, I64)}),
    # slice, pad
    "slice on a 1": lambda: rs_pair([6, 8], [1, 6, 8], ("Slice", ["st", "en", "ax"], {}), consts={
        "st": np.array([0, 0], I64), "en": np.array([1, 4], I64), "ax": np.array([0, 2], I64)}),
    "slice without axes": lambda: rs_pair([6, 8], [1, 6, 8], ("Slice", ["st", "en"], {}), consts={
        "st": np.array([0, 0, 1], I64), "en": np.array([1, 4, 5], I64)}),
    "pad on an inserted 1": lambda: rs_pair([1, 3, 4, 5], [3, 1, 4, 5], ("Pad", ["pads"], {}),
                                            consts={"pads": np.array([0, 1, 0, 0, 0, 0, 0, 0], I64)}),
    "pad negative": lambda: rs_pair([1, 3, 4, 5], [3, 1, 4, 5], ("Pad", ["pads"], {}),
                                    consts={"pads": np.array([0, 0, 0, 0, 0, 0, 0, -1], I64)}),
    "pads from a node": lambda: make_ir(
        {"x": [1, 3, 4, 5], "q": ([8], np.int64)},
        [("Identity", ["x"], ["p"]), ("Abs", ["q"], ["pads"]), ("Reshape", ["p", "t"], ["m"]),
         ("Pad", ["m", "pads"], ["y"])], ["y"], consts={"t": np.array([3, 1, 4, 5], I64)}),
    # reshape, transpose
    "transpose feeding a transpose": lambda: rs_pair([2, 3, 4, 5], [6, 4, 5], tp([2, 0, 1]), outputs=("z",),
                                                     extra=[("Transpose", ["y"], ["z"], {"perm": [1, 0, 2]}, "t2")]),
    "reshape regroups the first two": lambda: rs_pair([2, 3, 4, 5], [6, 1, 4, 5], tp([0, 1, 3, 2])),
    "reshape that splits": lambda: rs_pair([6, 20], [3, 2, 20], tp([2, 0, 1])),
    "transpose without perm": lambda: rs_pair([2, 3, 4, 5], [6, 4, 5], ("Transpose", [], {})),
    # conversions
    "int to float below a reshape": lambda: rs_pair([1, 4, 6, 2], [1, 4, 3, 4], (
        "exDataConvert", [], {"i_dtype": "int8", "o_dtype": "float32"})),
    "reshape 4-D to 3-D above a conversion": lambda: rs_pair([1, 4, 6, 2], [4, 6, 2], (
        "exDataConvert", [], {"i_dtype": "float32", "o_dtype": "int8"})),
    "float to int above a reshape": lambda: pair([1, 4, 6, 2], ("exDataConvert", [], {"i_dtype": "float32",
                                                                                     "o_dtype": "int8"}),
                                                 rs([2, 2, 6, 2])[0], consts=rs([2, 2, 6, 2])[1]),
    "reshape to 2-D below a conversion": lambda: pair([1, 4, 6, 2], ("exDataConvert", [], {
        "i_dtype": "int16", "o_dtype": "float32"}), rs([4, 12])[0], consts=rs([4, 12])[1], dtype=np.int16),
    "expand above a cast to float16": lambda: pair([1, 3, 1, 5], ("Expand", ["sh"], {}), (
        "Cast", [], {"to": TensorProto.FLOAT16}), consts={"sh": np.array([2, 3, 4, 5], I64)}),
    "reshape of a 3-D input above a cast": lambda: rs_pair([3, 4, 5], [3, 20], ("Cast", [], {"to": TensorProto.FLOAT}),
                                                           dtype=np.float16),
    "cast to float then transpose": lambda: pair([1, 3, 4, 5], ("Cast", [], {"to": TensorProto.FLOAT}),
                                                 tp([0, 2, 3, 1]), dtype=np.float16),
    "cast then reshape to 3-D": lambda: pair([1, 3, 4, 5], ("Cast", [], {"to": TensorProto.INT32}), rs([3, 4, 5])[0],
                                             consts=rs([3, 4, 5])[1]),
    "cast without to": lambda: _with_shape(pair([1, 3, 4, 5], ("Cast", [], {}), tp([0, 2, 3, 1])), "m", [1, 3, 4, 5]),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused(case):
    ir = REFUSED[case]()
    quant_tab = {"p": {"scale": [0.1]}} if case == "quantized and fusable" else None
    assert_refused(ir, RULE, two(ir), quant_tab)


def test_fusion_guard_reads_the_table_and_the_level():
    for quant_tab, level in (({}, 2), ({"p": {"scale": [0.1]}}, 3)):
        ir = pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU, opt_level=level)
        calls = []
        ir.can_fuse = lambda a, b: calls.append(1) or True
        rm, add = RULE(ir, two(ir), quant_tab)
        assert add and calls == []


def test_too_few_nodes_and_host_errors():
    ir = pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU)
    with pytest.raises(IndexError):
        RULE(ir, ir.node[1:2])

    def broken(name):
        raise KeyError(name)
    ir.get_shape = broken
    with pytest.raises(KeyError):
        RULE(ir, two(ir))


ASSERTION = textwrap.dedent("""
    import numpy as np
    import vexa.api.rules.swap as swap
    from conftest import make_ir
    ir = make_ir({"x": [2, 3, 4, 5, 6]}, [("Identity", ["x"], ["p"]), ("Reshape", ["p", "t"], ["m"]),
                                          ("Transpose", ["m"], ["y"], {"perm": [0, 1, 2, 3, 4]})], ["y"],
                 consts={"t": np.array([2, 3, 4, 5, 6], np.int64)})
    swap.calc_map_fuse = lambda out_shape, in_shape: [[0], [1], [2], [3], []]
    try:
        swap._p_swap_two_op(ir, ir.node[1:3])
    except AssertionError as e:
        assert not e.args and ir.get_attr(ir.node[2], "perm") == [0, 1, 2, 3, 4]
        print("raised")
""")


@pytest.mark.parametrize("flags", [[], ["-O"]])
def test_four_axis_perm_for_another_rank_raises(flags):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.environ.get("PYTHONPATH", ""),
                                                       os.path.dirname(os.path.dirname(__file__))]))
    out = subprocess.run([sys.executable] + flags + ["-c", ASSERTION], env=env, capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip() == "raised", out.stderr
