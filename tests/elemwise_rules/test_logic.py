"""Boolean And and Where in float arithmetic."""
import numpy as np
import pytest

import vexa.api.rules.elemwise as ew
from conftest import apply_and_compare, assert_refused, make_ir

BOOL_AND = ew._p_cvt_bool_and_to_fp_mul
CAST_AND = ew._p_cvt_and_to_fp_mul
WHERE = ew._p_convert_where_to_sub_mul
B = np.bool_


def types_of(nodes):
    return [n.op_type for n in nodes]


def to_of(ir, node):
    return ir.get_attr(node, "to")


# ---- a boolean And ---------------------------------------------------------------------------

@pytest.mark.parametrize("a,b,folded", [
    ([True, False, True], [True, True, False], [True, False, False]),
    ([[True], [False]], [True, False, True], [[True, False, True], [False, False, False]]),
])
def test_two_constants_fold(a, b, folded):
    a, b = np.asarray(a), np.asarray(b)
    shape = list(np.broadcast_shapes(a.shape, b.shape))
    ir = make_ir({"x": (shape, B)}, [("And", ["a", "b"], ["t"], {}, "and"), ("Or", ["x", "t"], ["y"])], ["y"],
                 consts={"a": a, "b": b})
    op = ir.node[0]
    rm, add = apply_and_compare(ir, BOOL_AND, [op])
    assert rm == [op] and add == []
    assert ir.get_const("t").tolist() == folded and ir.get_const("t").dtype == np.bool_


def and_ir(const_pos=1, consumers=("Not",), cast_to=None, out_is_output=False, untyped_cast=False):
    """a (bool feature) And c (bool constant, or a second feature when const_pos is None) -> t."""
    ins = {"a": ([2, 3], B)}
    consts = {}
    if const_pos is None:
        ins["c"] = ([2, 3], B)
    else:
        consts["c"] = np.array([True, False, True])
    operands = ["a", "c"] if const_pos in (1, None) else ["c", "a"]
    nodes = [("And", operands, ["t"], {}, "and")]
    outs = []
    if cast_to is not None:
        nodes.append(("Cast", ["t"], ["u"], {"to": cast_to}, "cast"))
        outs.append("u")
    for k, op in enumerate(consumers):
        nodes.append((op, ["t"], ["r%d" % k], {}, "reader%d" % k))
        outs.append("r%d" % k)
    if out_is_output:
        outs.append("t")
    ir = make_ir(ins, nodes, outs, consts=consts)
    if untyped_cast:
        del ir.dtypes["u"]
    return ir


@pytest.mark.parametrize("case,absorbed,to", [
    (dict(consumers=("Not", "Not")), False, 9),
    (dict(const_pos=0, consumers=("Not", "Not")), False, 9),
    (dict(const_pos=None, consumers=("Not", "Not")), False, 9),
    (dict(consumers=(), cast_to=1), True, 1),
    (dict(consumers=(), cast_to=9), True, 9),
    (dict(consumers=(), cast_to=7), True, 7),
    (dict(consumers=(), cast_to=1, out_is_output=True), False, 9),
    (dict(consumers=("Not",), cast_to=1), False, 9),
])
def test_boolean_and_becomes_a_float_mul(case, absorbed, to):
    ir = and_ir(**case)
    op = ir.node[0]
    cast = ir.node[1] if case.get("cast_to") is not None else None
    rm, add = apply_and_compare(ir, BOOL_AND, [op])
    assert rm == ([op, cast] if absorbed else [op])
    n_casts_in = 2 if case.get("const_pos", 1) is None else 1
    assert types_of(add) == ["Cast"] * n_casts_in + ["Mul", "Cast"]
    assert all(to_of(ir, n) == 1 for n in add[:n_casts_in])
    mul, last = add[-2], add[-1]
    assert mul.name == "and_2fp_mul" and list(last.input) == [mul.output[0]] and to_of(ir, last) == to
    assert list(last.output) == (["u"] if absorbed else ["t"])
    if case.get("const_pos", 1) is not None:
        c_pos = case.get("const_pos", 1)
        c = ir.get_const(mul.input[c_pos])
        assert c.dtype == np.float32 and c.tolist() == [1.0, 0.0, 1.0]
        assert mul.input[1 - c_pos] == add[0].output[0]


def test_an_untyped_cast_after_the_and_is_not_absorbed():
    ir = and_ir(consumers=(), cast_to=1, untyped_cast=True)
    rm, add = BOOL_AND(ir, [ir.node[0]])
    assert len(rm) == 1 and list(add[-1].output) == ["t"] and to_of(ir, add[-1]) == 9


def bool_and_refusals():
    for dtype in (np.uint8, np.float32):
        ir = make_ir({"a": ([3], dtype), "b": ([3], dtype)}, [("And", ["a", "b"], ["y"])], ["y"])
        yield "%s inputs" % np.dtype(dtype), ir
    ir = make_ir({}, [("And", ["a", "b"], ["y"])], [("y", [3], B)],
                 consts={"a": np.array([1, 0, 1], np.uint8), "b": np.array([1, 1, 1], np.uint8)})
    yield "uint8 constants", ir
    ir = make_ir({"a": ([3], B), "b": ([3], B)}, [("And", ["a", "b"], ["y"])], ["y"])
    del ir.dtypes["a"]
    yield "untyped input", ir
    ir = make_ir({"a": ([3], B), "b": ([3], B)}, [("And", ["a", "b"], ["y"])], ["y"])
    del ir.dtypes["y"]
    yield "untyped output", ir
    yield "one input", make_ir({"a": ([3], B)}, [("And", ["a"], ["y"])], [("y", [3], B)])
    yield "three inputs", make_ir({"a": ([3], B)}, [("And", ["a", "a", "a"], ["y"])], [("y", [3], B)])
    yield "two outputs", make_ir({"a": ([3], B)}, [("And", ["a", "a"], ["y", "z"])], [("y", [3], B), ("z", [3], B)])


BOOL_AND_REFUSALS = list(bool_and_refusals())


@pytest.mark.parametrize("ir", [c[1] for c in BOOL_AND_REFUSALS], ids=[c[0] for c in BOOL_AND_REFUSALS])
def test_boolean_and_refusals(ir):
    assert_refused(ir, BOOL_AND, [ir.node[0]])


# ---- a Cast to bool before an And with a constant -------------------------------------------------

def mask_ir(src_dtype=np.float32, consumer_to=1, n_consumers=1, and_is_output=False, producer="Cast",
            cast_shared=False, const=(True, False, True)):
    ins = {"x": ([2, 3], src_dtype)}
    nodes = [(producer, ["x"], ["m"], {"to": 9} if producer == "Cast" else {}, "cast_in"),
             ("And", ["m", "c"], ["t"], {}, "and")]
    outs = []
    if consumer_to is not None:
        for k in range(n_consumers):
            nodes.append(("Cast", ["t"], ["u%d" % k], {"to": consumer_to}, "cast_out%d" % k))
            outs.append("u%d" % k)
    if cast_shared:
        nodes.append(("Not", ["m"], ["nm"], {}, "other"))
        outs.append("nm")
    if and_is_output or consumer_to is None:
        outs.append("t")
    return make_ir(ins, nodes, outs, consts={"c": np.array(const)})


def mask_feeds(ir):
    """0/1-valued inputs, the masks the rewrite serves."""
    rng = np.random.default_rng(5)
    return {n: (rng.random(ir.get_shape(n)) < 0.5).astype(ir.get_dtype(n)) for n in ir.inputs}


@pytest.mark.parametrize("case,removed,last_to,last_out", [
    (dict(), ["cast_in", "and", "cast_out0"], 1, "u0"),
    (dict(consumer_to=7), ["cast_in", "and", "cast_out0"], 7, "u0"),
    (dict(and_is_output=True), ["cast_in", "and"], 9, "t"),
    (dict(n_consumers=2), ["cast_in", "and"], 9, "t"),
    (dict(consumer_to=None), ["cast_in", "and"], 9, "t"),
    (dict(cast_shared=True), ["and", "cast_out0"], 1, "u0"),   # the shared Cast stays for its other reader
    (dict(const=[[True, False, False], [False, True, True]]), ["cast_in", "and", "cast_out0"], 1, "u0"),
])
def test_cast_and_becomes_a_float_mul(case, removed, last_to, last_out, log_records):
    ir = mask_ir(**case)
    op = next(n for n in ir.node if n.name == "and")
    rm, add = apply_and_compare(ir, CAST_AND, [op], feeds=mask_feeds(ir))
    assert [n.name for n in rm] == removed
    assert types_of(add) == ["Cast", "Mul", "Cast"]
    first, mul, last = add
    assert list(first.input) == ["x"] and to_of(ir, first) == 1
    assert mul.name == "and_2fp_add" and mul.input[0] == first.output[0]
    c = ir.get_const(mul.input[1])
    assert c.dtype == np.float32 and c.tolist() == np.asarray(case.get("const", (True, False, True)), np.float32).tolist()
    assert to_of(ir, last) == last_to and list(last.output) == [last_out]
    assert log_records == []


def test_a_cast_from_integers_warns_and_still_rewrites(log_records):
    ir = mask_ir(np.int64)
    rm, add = apply_and_compare(ir, CAST_AND, [ir.node[1]], feeds=mask_feeds(ir))
    assert len(add) == 3
    assert log_records == [("w", "The 'fuse_cast_and_where' rule is able, but the input dtype cast from int64 to "
                                 "bool will be skipped, which may cause precision issue")]


def test_an_output_type_without_a_code_raises_before_any_change():
    ir = mask_ir(n_consumers=2)
    del ir.dtypes["t"]
    from conftest import graph_state
    before = graph_state(ir)
    with pytest.raises(KeyError):
        CAST_AND(ir, [ir.node[1]])
    assert graph_state(ir) == before


def cast_and_refusals():
    ir = make_ir({"m": ([3], B), "n": ([3], B)}, [("And", ["m", "n"], ["t"])], ["t"])
    yield "no constant", ir, 0
    yield "graph input", make_ir({"m": ([3], B)}, [("And", ["m", "c"], ["t"])], ["t"],
                                 consts={"c": np.array([True, False, True])}), 0
    yield "not a cast", mask_ir(np.bool_, producer="Not"), 1


CAST_AND_REFUSALS = list(cast_and_refusals())


@pytest.mark.parametrize("ir,pos", [c[1:] for c in CAST_AND_REFUSALS], ids=[c[0] for c in CAST_AND_REFUSALS])
def test_cast_and_refusals(ir, pos):
    assert_refused(ir, CAST_AND, [ir.node[pos]])


# ---- Where ---------------------------------------------------------------------------------------

def where_ir(shape=(1, 2, 3, 4), x=None, y=None, target="k7", softmax=False, dtype=np.float32, x_shape=None):
    """where(b, x, y) -> o, x and y features unless given as constants; `softmax` adds a Softmax reader."""
    shape = list(shape)
    ins = {"b": (shape, B)}
    consts = {}
    for name, value in (("x", x), ("y", y)):
        if value is None:
            ins[name] = (x_shape if (name == "x" and x_shape) else shape, dtype)
        else:
            consts[name] = np.asarray(value, dtype)
    nodes = [("Where", ["b", "x", "y"], ["o"], {}, "N")]
    out = "o"
    if softmax:
        nodes.append(("Softmax", ["o"], ["s"], {"axis": -1}, "sm"))
        out = "s"
    return make_ir(ins, nodes, [out], consts=consts, npu_target=target)


@pytest.mark.parametrize("target", ["k7", "m5", "plux", "q1"])
@pytest.mark.parametrize("shape", [[5], [1, 2, 3, 4], [2, 1, 2, 3, 2]])
def test_where_becomes_sub_mul_add(target, shape):
    ir = where_ir(shape, target=target)
    nodes = [ir.node[0]]
    rm, add = apply_and_compare(ir, WHERE, nodes)
    assert rm is nodes
    assert [(n.op_type, n.name, list(n.input), list(n.output)) for n in add] == [
        ("Cast", "N_cast", ["b"], ["b_float_N"]),
        ("Sub", "N_sub", ["x", "y"], ["o_sub"]),
        ("Mul", "N_mul", ["b_float_N", "o_sub"], ["o_mul"]),
        ("Add", "N_add", ["o_mul", "y"], ["o"])]
    assert to_of(ir, add[0]) == 1 and ir.op_convert_stop == []


@pytest.mark.parametrize("x", [np.zeros(4), 0.0])
def test_a_zero_x_gives_the_zero_form(x):
    ir = where_ir(x=x, dtype=np.float16, softmax=True)
    rm, add = apply_and_compare(ir, WHERE, [ir.node[0]], atol=1e-3)
    assert [(n.op_type, n.name, list(n.input), list(n.output)) for n in add] == [
        ("Cast", "N_cast", ["b"], ["b_float_N"]),
        ("Sub", "N_sub", ["N_sub_const", "b_float_N"], ["o_sub"]),
        ("Mul", "N_mul", ["o_sub", "y"], ["o"])]
    one = ir.get_const("N_sub_const")
    assert one.tolist() == [1] and one.dtype == np.float16 and to_of(ir, add[0]) == 10
    assert ir.op_convert_stop == []


@pytest.mark.parametrize("x", [np.array([0, 0, 0, 1e-9]), np.array([0, 2.0, 0, 0])])
def test_a_constant_x_not_all_zero_gives_the_general_form(x):
    ir = where_ir(x=x)
    rm, add = apply_and_compare(ir, WHERE, [ir.node[0]])
    assert types_of(add) == ["Cast", "Sub", "Mul", "Add"]


def test_a_softmax_reader_keeps_the_new_nodes_from_later_conversions():
    ir = where_ir(softmax=True)
    rm, add = apply_and_compare(ir, WHERE, [ir.node[0]])
    assert ir.op_convert_stop == ["N_sub", "N_mul", "N_add"]


def test_a_zero_x_that_widens_the_output_keeps_the_general_form():
    # y and b are [1, 1, 3, 4]; the zero x [1, 2, 3, 4] widens the result
    ir = make_ir({"b": ([1, 1, 3, 4], B), "y": [1, 1, 3, 4]}, [("Where", ["b", "x", "y"], ["o"], {}, "N")], ["o"],
                 consts={"x": np.zeros([1, 2, 3, 4], np.float32)}, npu_target="k7")
    rm, add = apply_and_compare(ir, WHERE, [ir.node[0]])
    assert types_of(add) == ["Cast", "Sub", "Mul", "Add"]


def test_taken_names_give_fresh_ones():
    ir = make_ir({"b": ([4], B), "x": [4], "y": [4]},
                 [("Relu", ["x"], ["o_sub"], {}, "N_cast"), ("Where", ["b", "o_sub", "y"], ["o"], {}, "N")], ["o"],
                 npu_target="k7")
    rm, add = apply_and_compare(ir, WHERE, [ir.node[1]])
    assert add[0].name != "N_cast" and add[1].output[0] != "o_sub"


def where_refusals():
    for target in ("m6", "j4", "j5", "z8", "z9"):
        yield "target " + target, where_ir(target=target), None
    yield "rank 2", where_ir([2, 3]), None
    yield "rank 3", where_ir([2, 3, 4]), None
    yield "rank 5 batch 1", where_ir([1, 2, 1, 3, 2]), None
    yield "quantized", where_ir(), {"o": {"scale": [1.0]}}
    yield "-inf fill", where_ir(x=np.full(4, -np.inf)), None
    yield "nan fill", where_ir(y=np.array([0, np.nan, 0, 0])), None
    yield "-inf beside a zero", where_ir(x=0.0, y=np.array([-np.inf, 0, 0, 0])), None
    yield "bool values", where_ir(dtype=np.bool_), None
    ir = where_ir()
    del ir.shapes["o"]
    yield "unknown output shape", ir, None
    ir = where_ir()
    del ir.dtypes["x"]
    yield "untyped x", ir, None


WHERE_REFUSALS = list(where_refusals())


@pytest.mark.parametrize("ir,tab", [c[1:] for c in WHERE_REFUSALS], ids=[c[0] for c in WHERE_REFUSALS])
def test_where_refusals(ir, tab):
    assert_refused(ir, WHERE, [ir.node[0]], tab)
    assert ir.op_convert_stop == []
