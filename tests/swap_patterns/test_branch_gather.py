"""Pattern swaps: a Reshape through the two branches of an Add, and a Gather with an element-wise operator."""
import numpy as np
import pytest

import vexa.api.rules.swap as swap
from conftest import assert_refused, make_ir
from swap_support import ops, rand, swap_and_compare
from vexa.api.ir_utils import get_connected_node

I64 = np.int64


def _shape(v):
    return np.array(v, I64)


# ---- a Reshape through the two branches of an Add ---------------------------------------------

def branches(x, mid, out, c0=None, c1=None, gather=True, empty=False, extra=(), outputs=("y",), bottom_input="s",
             inputs=None):
    """x -> top Reshape(mid) -> r; branch 0: Mul(r, c0) (or nothing when `empty`); branch 1: Mul(r, c1) then a
    Gather on axis 1 by [2, 0, 1]; Add -> s -> bottom Reshape(out) -> y."""
    consts = {"t_top": _shape(mid), "t_bot": _shape(out), "idx": np.array([2, 0, 1], I64)}
    nodes = [("Reshape", ["x", "t_top"], ["r"], {}, "top")]
    if empty:
        a = "r"
    else:
        consts["c0"] = c0
        nodes.append(("Mul", ["r", "c0"], ["a"], {}, "m1"))
        a = "a"
    consts["c1"] = c1
    nodes.append(("Mul", ["r", "c1"], ["b0"], {}, "m0"))
    b = "b0"
    if gather:
        nodes.append(("Gather", ["b0", "idx"], ["b"], {"axis": 1}, "g1"))
        b = "b"
    nodes.append(("Add", [a, b], ["s"], {}, "add"))
    nodes.append(("Reshape", [bottom_input, "t_bot"], ["y"], {}, "bottom"))
    nodes += list(extra)
    return make_ir(dict({"x": x}, **(inputs or {})), nodes, list(outputs), consts=consts)


def _down_case(**kw):
    # the constants vary along axis 1 of [2, 3, 20]: small in [6, 20], large in [2, 60]
    return branches([6, 20], [2, 3, 20], [2, 60], c0=rand(1, 3, 1), c1=rand(1, 1, 20, seed=2), **kw)


def _up_case(**kw):
    return branches([2, 60], [2, 3, 20], [6, 20], c0=rand(1, 1, 20), c1=rand(1, 3, 1, seed=2), **kw)


def test_branch_order_and_swap_down():
    ir = _down_case()
    rm, add = swap._p_swap_reshape_branch_elements(ir, [next(n for n in ir.node if n.name == "add")])
    assert [n.name for n in rm] == ["top", "m1", "g1", "m0", "add"]
    assert [n.name for n in add][:4] == ["m1", "g1", "m0", "add"] and add[-1].op_type == "Reshape"
    assert list(add[0].input) == ["x", "c0"] and list(add[-1].output) == ["s"]
    assert ir.get_shape("a") == [6, 20] and ir.get_const("c0").shape == (6, 1)
    ir = _down_case()
    swap_and_compare(ir, ["swap_reshape_branch_elements"])
    assert ops(ir).count("Reshape") == 2 and ops(ir)[-2:] == ["Reshape", "Reshape"]


def test_swap_up_when_its_constants_are_smaller():
    ir = _up_case()
    rm, add = swap._p_swap_reshape_branch_elements(ir, [next(n for n in ir.node if n.name == "add")])
    assert [n.name for n in rm] == ["top", "m1", "g1", "m0", "add", "bottom"]
    assert add[0].name == "top" and list(ir.get_const(add[0].input[1])) == [6, 20]
    assert list(add[-1].output) == ["y"] and ir.get_shape("r") == [6, 20]
    ir = _up_case()
    swap_and_compare(ir, ["swap_reshape_branch_elements"])
    assert ops(ir)[0] == "Reshape" and ops(ir).count("Reshape") == 1


@pytest.mark.parametrize("build", [lambda: _down_case(empty=True), lambda: _up_case(empty=True)])
def test_empty_branch(build):
    ir = build()
    swap_and_compare(ir, ["swap_reshape_branch_elements"])


def test_swap_down_with_the_bottom_reshape_further_down():
    ir = _down_case(extra=[("Relu", ["s"], ["s2"], {}, "relu")], bottom_input="s2")
    swap_and_compare(ir, ["swap_reshape_branch_elements"])
    assert "bottom" in [n.name for n in ir.node]


def test_tie_goes_down():
    # one-element constants on both sides: the sizes tie
    ir = branches([6, 20], [2, 3, 20], [2, 60], c0=np.float32([2.0]), c1=np.float32([3.0]), gather=False)
    rm, add = swap._p_swap_reshape_branch_elements(ir, [next(n for n in ir.node if n.name == "add")])
    assert add[-1].op_type == "Reshape" and "bottom" not in [n.name for n in rm]


def _with_outputs(build, outputs):
    return lambda: build(outputs=outputs)


BRANCH_REFUSED = {
    "constant Add input": lambda: make_ir({"x": [6, 20]}, [("Reshape", ["x", "t"], ["r"], {}, "top"),
                                                            ("Add", ["r", "c"], ["s"], {}, "add"),
                                                            ("Reshape", ["s", "t2"], ["y"], {}, "bottom")], ["y"],
                                          consts={"t": _shape([2, 3, 20]), "t2": _shape([2, 60]),
                                                  "c": rand(2, 3, 20)}),
    "a third consumer of the top Reshape": lambda: _down_case(extra=[("Neg", ["r"], ["z"], {}, "neg")],
                                                              outputs=("y", "z")),
    "a Relu in a branch": lambda: make_ir({"x": [6, 20]}, [("Reshape", ["x", "t"], ["r"], {}, "top"),
                                                            ("Relu", ["r"], ["a"], {}, "relu"),
                                                            ("Mul", ["r", "c"], ["b"], {}, "m"),
                                                            ("Add", ["a", "b"], ["s"], {}, "add"),
                                                            ("Reshape", ["s", "t2"], ["y"], {}, "bottom")], ["y"],
                                          consts={"t": _shape([2, 3, 20]), "t2": _shape([2, 60]),
                                                  "c": rand(1, 3, 1)}),
    "element counts differ": lambda: make_ir({"x": [6, 20]}, [("Reshape", ["x", "t"], ["r"], {}, "top"),
                                                               ("Mul", ["r", "c"], ["a"], {}, "m1"),
                                                               ("Mul", ["r", "c"], ["b"], {}, "m0"),
                                                               ("Add", ["a", "b"], ["s"], {}, "add"),
                                                               ("Slice", ["s", "st", "en", "ax"], ["q"], {}, "sl"),
                                                               ("Reshape", ["q", "t2"], ["y"], {}, "bottom")], ["y"],
                                             consts={"t": _shape([2, 3, 20]), "t2": _shape([2, 30]),
                                                     "c": rand(1, 3, 1), "st": _shape([0]), "en": _shape([10]),
                                                     "ax": _shape([2])}),
    "top output is a graph output": _with_outputs(_down_case, ("y", "r")),
    "branch tensor is a graph output": _with_outputs(_down_case, ("y", "a")),
    # swap-up needs the bottom Reshape to read the Add's output itself
    "swap-up with the bottom Reshape further down": lambda: _up_case(extra=[("Relu", ["s"], ["s2"], {}, "relu")],
                                                                     bottom_input="s2"),
    "swap-up with the Add a graph output": _with_outputs(_up_case, ("y", "s")),
}


@pytest.mark.parametrize("case", list(BRANCH_REFUSED))
def test_branch_refused(case):
    ir = BRANCH_REFUSED[case]()
    add = next(n for n in ir.node if n.name == "add")
    assert_refused(ir, swap._p_swap_reshape_branch_elements, [add])


def test_both_bypass_refused(monkeypatch):
    ir = _down_case()
    monkeypatch.setattr(swap, "reshape_is_bypass", lambda ir, a, b: True)
    assert_refused(ir, swap._p_swap_reshape_branch_elements, [next(n for n in ir.node if n.name == "add")])
    monkeypatch.setattr(swap, "reshape_is_bypass", lambda ir, a, b: list(a) == [6, 20])   # the top one only
    assert swap._p_swap_reshape_branch_elements(ir, [next(n for n in ir.node if n.name == "add")])[1]


def test_shared_branch_constant_stays_for_its_other_reader():
    ir = _down_case(extra=[("Mul", ["z", "c0"], ["w"], {}, "other")], outputs=("y", "w"), inputs={"z": [2, 3, 20]})
    before = ir.get_const("c0").copy()
    swap_and_compare(ir, ["swap_reshape_branch_elements"])
    np.testing.assert_array_equal(ir.get_const("c0"), before)
    assert next(n for n in ir.node if n.name == "m1").input[1] != "c0"


def test_entry_binding():
    ir = _down_case()
    add = next(n for n in ir.node if n.name == "add")
    with pytest.raises(TypeError):
        swap._p_swap_reshape_branch_elements(ir)
    with pytest.raises(TypeError):
        swap._p_swap_reshape_branch_elements(ir, [add], {}, 1)
    assert swap._p_swap_reshape_branch_elements(ir=ir, nodes=[add], quant_tab={"s": {}})[1]


# ---- a Gather with an element-wise operator ------------------------------------------------------

def gather_first(op="Add", const=None, idx=(2, 0, 1), axis=1, x=(1, 3, 4, 4), const_first=False, pre=None):
    const = np.array([10, 20, 30], np.float32).reshape(1, 3, 1, 1) if const is None else const
    ins = ["c", "g"] if const_first else ["g", "c"]
    nodes = [("Gather", ["x", "idx"], ["g"], {"axis": axis}, "gather"), (op, ins, ["y"], {}, "op")]
    return make_ir({"x": list(x)}, nodes, ["y"], consts={"c": const, "idx": np.array(idx, I64)})


def gather_second(op="Mul", const=None, idx=(2, 0, 1), axis=1, feature=3):
    """x [1, 3 + feature, 4, 4] -> Split -> s0 [1, feature, 4, 4] -> op(s0, c) -> Gather -> y."""
    const = np.array([10, 20, 30], np.float32).reshape(1, 3, 1, 1) if const is None else const
    nodes = [("Split", ["x", "sp"], ["s0", "s1"], {"axis": 1}, "split"), (op, ["s0", "c"], ["e"], {}, "op"),
             ("Gather", ["e", "idx"], ["y"], {"axis": axis}, "gather")]
    return make_ir({"x": [1, 3 + feature, 4, 4]}, nodes, ["y", "s1"],
                   consts={"c": const, "idx": np.array(idx, I64), "sp": _shape([feature, 3])})


def test_gather_then_add():
    ir = gather_first()
    rm, add = swap._p_swap_gather_elementwise(ir, ir.node[:2])
    assert [n.op_type for n in add] == ["Add", "Gather"]
    assert list(ir.get_const("c").reshape(-1)) == [20, 30, 10]
    assert list(add[0].input) == ["x", "c"] and list(add[0].output) == ["g"] and ir.get_shape("g") == [1, 3, 4, 4]
    ir = gather_first()
    swap_and_compare(ir, ["swap_gather_add"])


def test_gather_then_add_on_a_zero_size_tensor():
    # the operator's result on the Gather's data broadcasts an extent of 1 against 0 to 0
    ir = gather_first(x=(2, 3, 0, 4))
    swap_and_compare(ir, ["swap_gather_add"])
    assert ir.get_shape("g") == [2, 3, 0, 4]


def test_mul_then_gather():
    ir = gather_second()
    swap_and_compare(ir, ["swap_mul_gather"])
    assert ops(ir) == ["Split", "Gather", "Mul"] and list(ir.get_const("c").reshape(-1)) == [30, 10, 20]


def test_mul_then_gather_folds_into_the_constant():
    ir = gather_second(idx=(1, 0), feature=1)
    nodes = [n for n in ir.node if n.name in ("op", "gather")]
    rm, add = swap._p_swap_gather_elementwise(ir, nodes)
    assert rm is not None and [n.name for n in rm] == ["op", "gather"] and [n.op_type for n in add] == ["Mul"]
    ir = gather_second(idx=(1, 0), feature=1)
    swap_and_compare(ir, ["swap_mul_gather"])
    assert ops(ir) == ["Split", "Mul"] and list(ir.get_const("c").reshape(-1)) == [20, 10]


@pytest.mark.parametrize("build,key", [
    (lambda: gather_first(op="Sub", axis=-1, x=(1, 2, 4, 3), const=rand(1, 1, 1, 3)), "swap_gather_sub"),
    (lambda: gather_first(op="Div", const_first=True, const=np.abs(rand(1, 3, 4, 1)) + 1), "swap_gather_div"),
    (lambda: gather_first(op="Mul", idx=(1, 0), x=(1, 3, 4, 4), const=rand(1, 1, 4, 4)), "swap_gather_mul"),
    (lambda: gather_second(op="Add", axis=-3), "swap_add_gather"),
])
def test_gather_swaps(build, key):
    ir = build()
    names = {n.name for n in ir.node} | ir.tensor_names()
    swap_and_compare(ir, [key])
    assert {n.name for n in ir.node} | ir.tensor_names() <= names   # no new name


def _two_input_gather():
    ir = make_ir({"x": [1, 3, 4, 4], "z": [1, 3, 4, 4]},
                 [("Gather", ["x", "idx"], ["g"], {"axis": 1}, "gather"), ("Add", ["g", "z"], ["y"], {}, "op")],
                 ["y"], consts={"idx": np.array([2, 0, 1], I64)})
    return ir


GATHER_REFUSED = {
    "identity": lambda: gather_first(idx=(0, 1, 2)),
    "duplicates": lambda: gather_first(idx=(1, 1, 0)),
    "a gap": lambda: gather_first(idx=(0, 2)),
    "partial where shuffling is needed": lambda: gather_first(idx=(1, 0)),
    "scalar constant": lambda: gather_first(const=np.float32(2.0)),
    "[C] beside 4-D": lambda: gather_first(const=rand(3)),
    "unknown shape": lambda: (lambda ir: (ir.shapes.pop("c"), ir)[1])(gather_first()),
    "2-D indices": lambda: gather_first(idx=((2, 0, 1),)),
    "variable operand along the axis": _two_input_gather,
    "both inputs the Gather's": lambda: make_ir({"x": [1, 3, 4, 4]},
                                                [("Gather", ["x", "idx"], ["g"], {"axis": 1}, "gather"),
                                                 ("Mul", ["g", "g"], ["y"], {}, "op")], ["y"],
                                                consts={"idx": np.array([2, 0, 1], I64)}),
    "mul with the constant first": lambda: (lambda ir: (ir.node[1].input.reverse(), ir.rebuild(), ir)[2])(
        gather_second()),
    "gather behind a split": lambda: make_ir({"x": [1, 6, 4, 4]},
                                             [("Split", ["x", "sp"], ["s0", "s1"], {"axis": 1}, "split"),
                                              ("Gather", ["s0", "idx"], ["g"], {"axis": 1}, "gather"),
                                              ("Add", ["g", "c"], ["y"], {}, "op")], ["y", "s1"],
                                             consts={"idx": np.array([2, 0, 1], I64), "sp": _shape([3, 3]),
                                                     "c": rand(1, 3, 1, 1)}),
}


@pytest.mark.parametrize("case", list(GATHER_REFUSED))
def test_gather_refused(case):
    ir = GATHER_REFUSED[case]()
    nodes = [n for n in ir.node if n.name in ("op", "gather")]
    nodes.sort(key=lambda n: [m.name for m in ir.node].index(n.name))
    assert_refused(ir, swap._p_swap_gather_elementwise, nodes)


def test_shared_gathered_constant_stays_for_its_other_reader():
    ir2 = make_ir({"x": [1, 3, 4, 4], "z": [1, 3, 4, 4]},
                  [("Gather", ["x", "idx"], ["g"], {"axis": 1}, "gather"), ("Add", ["g", "c"], ["y"], {}, "op"),
                   ("Add", ["z", "c"], ["y2"], {}, "other")], ["y", "y2"],
                  consts={"c": np.array([10, 20, 30], np.float32).reshape(1, 3, 1, 1),
                          "idx": np.array([2, 0, 1], I64)})
    swap_and_compare(ir2, ["swap_gather_add"])
    assert list(ir2.get_const("c").reshape(-1)) == [10, 20, 30]


# ---- the connected-node walk in swap mode --------------------------------------------------------

def test_get_connected_node_in_swap_mode():
    ir = make_ir({"x": [1, 4, 2]}, [("Neg", ["x"], ["a"], {}, "start"), ("Relu", ["a"], ["b"], {}, "relu"),
                                    ("Transpose", ["b"], ["c"], {"perm": [0, 2, 1]}, "tp"),
                                    ("Reshape", ["c", "t"], ["d"], {}, "rs"), ("Floor", ["d"], ["y"], {}, "end")],
                 ["y"], consts={"t": _shape([1, 8])})
    start, relu, tp, rs, end = ir.node
    assert get_connected_node(ir, start, ["Reshape"], skip_mode="swap") == (rs, "rs")
    assert get_connected_node(ir, start, ["Floor"], skip_mode="swap") == (end, "end")   # through Reshape too
    assert get_connected_node(ir, start, ["Transpose"], skip_mode="swap", exclude_ops=["Relu"]) == (None, None)
    assert get_connected_node(ir, start, ["Reshape"], skip_ops=["Relu", "Transpose"]) == (rs, "rs")
    assert get_connected_node(ir, start, ["Reshape"]) == (None, None)     # only the direct reader
    found, name = get_connected_node(ir, start, ["Reshape"], skip_mode="swap")
    ir.set_swap_up(name)
    assert "rs" in ir.node_swap_up
    two = make_ir({"x": [4]}, [("Neg", ["x"], ["a"], {}, "start"), ("Relu", ["a"], ["b"], {}, "r1"),
                               ("Relu", ["a"], ["c"], {}, "r2")], ["b", "c"])
    assert get_connected_node(two, two.node[0], ["Relu"], skip_mode="swap") == (None, None)
    out = make_ir({"x": [4]}, [("Neg", ["x"], ["a"], {}, "start"), ("Relu", ["a"], ["b"], {}, "r1")], ["a", "b"])
    assert get_connected_node(out, out.node[0], ["Relu"], skip_mode="swap") == (None, None)
