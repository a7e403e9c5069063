"""Products whose output a Split cuts (directly, or behind a Reshape) become one product per piece."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from matmul_graphs import operand
from conftest import assert_refused, assert_same_function, drive, make_ir

RS_KEY, CH_KEY = "seperate_trazzek_rs_split", "seperate_trazzek_channel_split"


def chain_ir(k=5, m=12, n=3, batch_b=1, batch_a=1, reshape=None, axis=1, sizes=(2, 4), c=None, c_const=True,
             a_const=True, extra_output=None, opset=13):
    """Trazzek(A [batch_a, k, 1, m], B [batch_b, k, 1, n][, C]) -> (Reshape) -> Split(axis, sizes)."""
    rng = np.random.default_rng(5)
    inputs, consts = {"b": [batch_b, k, 1, n]}, {}
    operand("a", (batch_a, k, 1, m), a_const, inputs, consts, rng)
    ins, attrs = ["a", "b"], {}
    if c is not None:
        operand("c", c, c_const, inputs, consts, rng)
        ins.append("c")
        attrs["c_type"] = "add"
    nodes = [("Trazzek", ins, ["p"], attrs, "prod")]
    src = "p"
    if reshape is not None:
        consts["shape"] = np.array(reshape, np.int64)
        nodes.append(("Reshape", ["p", "shape"], ["r"], {}, "rs"))
        src = "r"
    outs = ["o%d" % i for i in range(len(sizes))]
    split_attrs = {} if axis is None else {"axis": axis}
    if sizes is not None:
        consts["sizes"] = np.array(sizes, np.int64)
        nodes.append(("Split", [src, "sizes"], outs, split_attrs, "split"))
    for o in outs:   # a reader of each piece, so the pieces are used
        nodes.append(("Relu", [o], [o + "_y"], {}, o + "_relu"))
    outputs = [o + "_y" for o in outs] + ([extra_output] if extra_output else [])
    return make_ir(inputs, nodes, outputs, consts=consts, opset=opset)


def run(ir, key, count):
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[key])
    assert report.fired.get(key) == 1
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
    types = [n.op_type for n in ir.node]
    assert "Split" not in types and types.count("Trazzek") == count
    return [n for n in ir.node if n.op_type == "Trazzek"]


@pytest.fixture(params=[True, False], ids=["bypass", "no-bypass"])
def bypass(request, monkeypatch):
    monkeypatch.setattr(mm, "reshape_is_bypass", lambda ir, a, b: request.param)
    return request.param


@pytest.mark.parametrize("case,widths", [
    (dict(reshape=[2, 6, 1, 3], axis=1, sizes=(2, 4)), [4, 8]),
    (dict(reshape=[3, 4, 1, 3], axis=0, sizes=(1, 2)), [4, 8]),
    (dict(reshape=[3, 4, 1, 3], axis=-4, sizes=(1, 2)), [4, 8]),
    (dict(reshape=[3, 4, 1, 3], axis=None, sizes=(1, 2)), [4, 8]),        # no axis: ONNX's 0
    (dict(m=6, batch_b=2, reshape=[4, 1, 3, 3], axis=2, sizes=(1, 2)), [2, 4]),
    (dict(reshape=[2, 6, 1, 3], axis=1, sizes=(2, 4), c=[1, 12, 1, 3]), [4, 8]),
    (dict(reshape=[2, 6, 1, 3], axis=1, sizes=(2, 4), c=[1, 12, 1, 1]), [4, 8]),
    (dict(reshape=[1, 12, 1, 3], axis=1, sizes=(12,)), [12]),
])
def test_reshape_split_pieces(bypass, case, widths):
    ir = chain_ir(**case)
    if not bypass:
        assert_refused(ir, mm._p_seperate_trazzek_rs_split, [n for n in ir.node if n.name in ("prod", "rs", "split")])
        return
    prods = run(ir, RS_KEY, len(widths))
    assert [ir.get_shape(p.input[0])[3] for p in prods] == widths
    assert all(p.input[1] == "b" for p in prods)
    if "c" in case:
        assert all(ir.get_attr(p, "c_type") == "add" and len(p.input) == 3 for p in prods)


def test_reshape_split_cuts_the_rows_of_the_written_example(monkeypatch):
    monkeypatch.setattr(mm, "reshape_is_bypass", lambda ir, a, b: True)
    ir = chain_ir(reshape=[2, 6, 1, 3], axis=1, sizes=(2, 4))
    a = ir.get_const("a").reshape(5, 2, 6)
    run(ir, RS_KEY, 2)
    prods = [n for n in ir.node if n.op_type == "Trazzek"]
    np.testing.assert_array_equal(ir.get_const(prods[0].input[0]), a[:, :, 0:2].reshape(1, 5, 1, 4))
    np.testing.assert_array_equal(ir.get_const(prods[1].input[0]), a[:, :, 2:6].reshape(1, 5, 1, 8))
    rs = [n for n in ir.node if n.op_type == "Reshape"]
    assert [list(r.output) for r in rs] == [["o0"], ["o1"]]
    assert [ir.get_const(r.input[1]).tolist() for r in rs] == [[2, 2, 1, 3], [2, 4, 1, 3]]


def test_bypass_asked_per_piece_until_one_holds(monkeypatch):
    asked = []
    monkeypatch.setattr(mm, "reshape_is_bypass", lambda ir, a, b: asked.append((list(a), list(b))) or len(asked) == 2)
    ir = chain_ir(reshape=[2, 6, 1, 3], axis=1, sizes=(2, 4))
    run(ir, RS_KEY, 2)
    assert asked == [([1, 4, 1, 3], [2, 2, 1, 3]), ([1, 8, 1, 3], [2, 4, 1, 3])]


@pytest.mark.parametrize("case", [
    dict(reshape=[2, 3, 2, 3], axis=1, sizes=(1, 2)),           # axis 1 with d2 above 1: rows interleave
    dict(m=6, batch_b=2, reshape=[4, 3, 1, 3], axis=0, sizes=(2, 2)),   # axis 0 with a batch above 1
    dict(m=12, batch_a=2, batch_b=2, reshape=[4, 6, 1, 3], axis=1, sizes=(2, 4)),   # A with a batch
    dict(reshape=[2, 6, 1, 3], axis=1, sizes=(2, 4), c=[1, 1, 1, 3]),   # C broadcast over m
    dict(reshape=[2, 6, 1, 3], axis=1, sizes=(2, 4), c=[1, 12, 1, 3], c_const=False),
    dict(reshape=[2, 6, 1, 3], axis=1, sizes=(2, 4), a_const=False),
    dict(reshape=[2, 6, 1, 3], axis=1, sizes=(2, 3)),            # sizes do not add up
    dict(reshape=[2, 6, 1, 3], axis=1, sizes=(6, 0)),
    dict(reshape=[2, 6, 3, 1], axis=1, sizes=(2, 4)),            # the last dimension changes
    dict(reshape=[1, 12, 1, 3], axis=3, sizes=(1, 2)),
    dict(reshape=[1, 12, 1, 3], axis=-1, sizes=(1, 2)),
    dict(m=3, batch_b=2, reshape=[3, 2, 1, 3], axis=1, sizes=(1, 1)),   # m not a multiple of d1
    dict(m=12, reshape=[1, 12, 1, 3], axis=1, sizes=(5, 7), extra_output="p"),   # the product is an output
    dict(m=12, reshape=[1, 12, 1, 3], axis=1, sizes=(5, 7), extra_output="r"),   # so is the Reshape
])
def test_reshape_split_refusals(monkeypatch, case):
    monkeypatch.setattr(mm, "reshape_is_bypass", lambda ir, a, b: True)
    ir = chain_ir(**case)
    assert_refused(ir, mm._p_seperate_trazzek_rs_split, [n for n in ir.node if n.name in ("prod", "rs", "split")])


def test_reshape_split_of_a_tied_weight(monkeypatch):
    monkeypatch.setattr(mm, "reshape_is_bypass", lambda ir, a, b: True)
    w = np.random.default_rng(2).standard_normal((1, 5, 1, 12)).astype(np.float32)
    ir = make_ir({"b": [1, 5, 1, 3], "x": [1, 5, 1, 3]},
                 [("Trazzek", ["a", "b"], ["p"], {}, "prod"), ("Reshape", ["p", "shape"], ["r"], {}, "rs"),
                  ("Split", ["r", "sizes"], ["o0", "o1"], {"axis": 1}, "split"),
                  ("Trazzek", ["a", "x"], ["q"], {}, "other")],
                 ["o0", "o1", "q"], consts={"a": w, "shape": np.array([2, 6, 1, 3]), "sizes": np.array([2, 4])})
    run(ir, RS_KEY, 3)
    assert np.array_equal(ir.get_const("a"), w)


@pytest.mark.parametrize("case,cols", [
    (dict(m=6, sizes=(2, 3, 1)), [2, 3, 1]),
    (dict(m=6, sizes=(2, 3, 1), axis=-3), [2, 3, 1]),
    (dict(m=6, sizes=(6,)), [6]),
    (dict(m=6, sizes=(2, 4), c=[1, 1, 1, 3]), [2, 4]),     # C passed whole
    (dict(m=6, sizes=(2, 4), c=[1, 6, 1, 3]), [2, 4]),     # C cut into row blocks
    (dict(m=6, sizes=(4, 2), batch_b=3), [4, 2]),
])
def test_channel_split_pieces(case, cols):
    ir = chain_ir(**case)
    a = ir.get_const("a")
    prods = run(ir, CH_KEY, len(cols))
    assert [ir.get_shape(p.input[0])[3] for p in prods] == cols
    assert [p.output[0] for p in prods] == ["o%d" % i for i in range(len(cols))]
    offs = np.cumsum([0] + cols)
    for p, lo, hi in zip(prods, offs[:-1], offs[1:]):
        np.testing.assert_array_equal(ir.get_const(p.input[0]), a[:, :, :, lo:hi])


@pytest.mark.parametrize("case,drop", [
    (dict(m=6, sizes=(2, 4), axis=3), None),
    (dict(m=6, sizes=(2, 4), axis=None), None),           # ONNX's 0, not the channel
    (dict(m=6, sizes=(2, 3)), None),
    (dict(m=6, sizes=(6, 0)), None),
    (dict(m=6, sizes=(2, 4), a_const=False), None),
    (dict(m=6, sizes=(2, 4), c=[1, 6, 1, 3], c_const=False), None),
    (dict(m=6, sizes=(2, 4), c=[6, 1, 3], c_const=True), None),
    (dict(m=6, sizes=(2, 4), c=[1, 3, 1, 3], c_const=True), None),
    (dict(m=6, sizes=(2, 4), extra_output="p"), None),
    (dict(m=6, sizes=(2, 4)), "p"),
    (dict(m=6, sizes=(2, 4)), "b"),
])
def test_channel_split_refusals(case, drop):
    ir = chain_ir(**case)
    if drop:
        ir.shapes.pop(drop)
    assert_refused(ir, mm._p_seperate_trazzek_channel_split, [n for n in ir.node if n.name in ("prod", "split")])
