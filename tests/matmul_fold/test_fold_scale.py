"""Constant Mul and Add folded into the batched matrix product: behind it into C (or the constant operand),
in front of it into the other operand or C, and a multiplying C into the constant operand."""
import os
import subprocess
import sys

import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import assert_refused, assert_same_function, drive, make_ir
from matmul_graphs import operand

BEHIND = ["fuse_trazzek_mul", "fuse_trazzek_add"]
IN_FRONT = ["fuse_mul_trazzek"]
SCALE = ["fuse_trazzek_const_scale_mul"]


def rand(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def product(a, b, a_const=True, b_const=False, c=None, c_type="add", c_const=True, nodes=(), outputs=None,
            inputs=None, consts=None, c_name="c"):
    """Trazzek(A, B[, C]) -> p, then `nodes`; A, B, C constants or graph inputs."""
    inputs, consts = dict(inputs or {}), dict(consts or {})
    for name, shape, const, seed in (("a", a, a_const, 1), ("b", b, b_const, 2)):
        if shape is None:
            continue
        if const:
            consts[name] = rand(shape, seed)
        else:
            inputs[name] = list(shape)
    ins, attrs = ["a", "b"], {}
    if c is not None:
        if c_const:
            consts[c_name] = rand(c, 3)
        else:
            inputs[c_name] = list(c)
        ins.append(c_name)
    if c_type is not None:
        attrs["c_type"] = c_type
    all_nodes = [("Trazzek", ins, ["p"], attrs, "prod")] + list(nodes)
    return make_ir(inputs, all_nodes, outputs or [all_nodes[-1][2][0]], consts=consts)


def behind(op, d, d_const=True, **kw):
    """The product followed by Mul or Add with D (a constant, or a graph input when d_const is False)."""
    consts, inputs = {}, {}
    if d_const:
        consts["d"] = rand(d, 4) if d else np.array(1.5, np.float32)
    else:
        inputs["d"] = list(d)
    return product(nodes=[(op, ["p", "d"], ["y"], {}, "elem")], consts=consts, inputs=inputs, **kw)


def converted(ir, keys, fired=1):
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=keys)
    assert report.total == fired, str(report)
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
    return ir


def the_product(ir):
    (p,) = [n for n in ir.node if n.op_type == "Trazzek"]
    return p


# ---- behind the product -----------------------------------------------------------------------------

A32, B100, OUT = [1, 64, 1, 32], [1, 64, 1, 100], [1, 32, 1, 100]

BEHIND_ROWS = {
    # name: (graph, c_type after, C's shape after or None for a computed C)
    "no C, an Add of a graph tensor": (lambda: behind("Add", OUT, d_const=False, a=A32, b=B100, c_type=None),
                                       "add", None),
    "no C, an old c_type replaced": (lambda: behind("Add", [1, 32, 1, 1], a=A32, b=B100, c_type="mul"),
                                     "add", (1, 32, 1, 1)),
    "no C, a Mul by a per-row constant": (lambda: behind("Mul", [1, 32, 1, 1], a=A32, b=B100, c_type=None),
                                          "mul", (1, 32, 1, 1)),
    "C and D of one kind (add)": (lambda: behind("Add", [1, 1, 1, 100], a=A32, b=B100, c=[1, 32, 1, 1]),
                                  "add", (1, 32, 1, 100)),
    "C and D of one kind (mul)": (lambda: behind("Mul", [1, 1, 1, 100], a=A32, b=B100, c=[1, 32, 1, 1],
                                                 c_type="mul"), "mul", (1, 32, 1, 100)),
    # the worked example: (P + C) * D = P*D + C*D, D into A's columns
    "a Mul into an adding product": (lambda: behind("Mul", [1, 32, 1, 1], a=A32, b=B100, c=[1, 32, 1, 1]),
                                     "add", (1, 32, 1, 1)),
    "B as the product constant": (lambda: behind("Mul", [1, 1, 1, 100], a=A32, b=B100, a_const=False,
                                                 b_const=True, c=[1, 1, 1, 100]), "add", (1, 1, 1, 100)),
    # P * C + D: C into A, D the new C
    "an Add into a multiplying product": (lambda: behind("Add", [1, 32, 1, 100], a=A32, b=B100, c=[1, 32, 1, 1],
                                                         c_type="mul"), "add", (1, 32, 1, 100)),
    "one factor per batch": (lambda: behind("Mul", [2, 1, 1, 1], a=[2, 64, 1, 32], b=[2, 64, 1, 100],
                                            c=[2, 1, 1, 1]), "add", (2, 1, 1, 1)),
}


@pytest.mark.parametrize("row", list(BEHIND_ROWS))
def test_folds_behind_the_product(row):
    build, c_type, c_shape = BEHIND_ROWS[row]
    ir = converted(build(), BEHIND)
    p = the_product(ir)
    assert [n.op_type for n in ir.node] == ["Trazzek"] and list(p.output) == ["y"] and p.name == "prod"
    assert ir.get_attr(p, "c_type") == c_type
    if c_shape is None:
        assert p.input[2] == "d"
    else:
        assert ir.get_const(p.input[2]).shape == c_shape


BEHIND_REFUSED = {
    "D of lower rank": lambda: behind("Mul", [32], a=A32, b=B100, c_type=None),
    "a single value": lambda: behind("Mul", [], a=A32, b=B100, c_type=None),
    "D widens the result": lambda: behind("Mul", [2, 32, 1, 1], a=A32, b=B100, c_type=None),
    "D not constant beside C": lambda: behind("Add", OUT, d_const=False, a=A32, b=B100, c=[1, 32, 1, 1]),
    "C not constant": lambda: behind("Add", [1, 32, 1, 1], a=A32, b=B100, c=[1, 32, 1, 1], c_const=False),
    "D's shape differs from C's": lambda: behind("Mul", [1, 32, 1, 1], a=A32, b=B100, c=OUT),
    "an n factor into A": lambda: behind("Mul", [1, 1, 1, 100], a=A32, b=B100, c=[1, 1, 1, 100]),
    "neither operand constant": lambda: behind("Mul", [1, 32, 1, 1], a=A32, b=B100, a_const=False,
                                               c=[1, 32, 1, 1]),
    "an unknown c_type beside a Mul": lambda: behind("Mul", [1, 32, 1, 1], a=A32, b=B100, c=[1, 32, 1, 1],
                                                     c_type="sub"),
    "P * P": lambda: product(A32, B100, nodes=[("Mul", ["p", "p"], ["y"], {}, "elem")]),
}


@pytest.mark.parametrize("case", list(BEHIND_REFUSED))
def test_refused_behind_the_product(case):
    ir = BEHIND_REFUSED[case]()
    assert_refused(ir, mm._p_fuse_trazzek_mul, list(ir.node[:2]))


def test_both_operands_constant_while_the_kinds_differ_asserts():
    ir = behind("Mul", [1, 32, 1, 1], a=A32, b=B100, b_const=True, c=[1, 32, 1, 1])
    with pytest.raises(AssertionError, match=r"^The number of constants in prod should be 1\.$"):
        mm._p_fuse_trazzek_mul(ir, list(ir.node[:2]))
    # an unknown c_type asserts too, and the check holds under -O
    here = os.path.dirname(os.path.abspath(__file__))
    code = ("import sys; sys.path[:0] = [%r, %r]\n"
            "from test_fold_scale import *\n"
            "ir = behind('Add', [1, 32, 1, 1], a=A32, b=B100, b_const=True, c=[1, 32, 1, 1], c_type='sub')\n"
            "try:\n    mm._p_fuse_trazzek_mul(ir, list(ir.node[:2]))\nexcept AssertionError as e:\n"
            "    sys.exit(0 if str(e) == 'The number of constants in prod should be 1.' else 2)\n"
            "sys.exit(1)\n") % (here, os.path.dirname(here))
    subprocess.run([sys.executable, "-O", "-c", code], check=True)


def test_a_one_dimensional_c_from_the_fold_in_front():
    # A Mul by [n] in front of B becomes a one-dimensional C [n] (c_type "mul"); an Add behind must not
    # take it for one value per m of the constant A (m = n here, so the shapes would let it through)
    ir = make_ir({"x": [1, 16, 1, 8]}, [("Mul", ["x", "f"], ["b"], {}, "scale"),
                                        ("Trazzek", ["a", "b"], ["p"], {}, "prod"),
                                        ("Add", ["p", "d"], ["y"], {}, "elem")], ["y"],
                 consts={"f": rand([8], 5), "d": rand([1, 8, 1, 8], 6), "a": rand([1, 16, 1, 8], 1)})
    converted(ir, IN_FRONT)
    assert ir.get_const(the_product(ir).input[2]).shape == (8,)
    converted(ir, BEHIND + SCALE, fired=0)
    assert [n.op_type for n in ir.node] == ["Trazzek", "Add"]


def test_shared_constants_behind_the_product():
    # the other product keeps its C and its A
    ir = make_ir({"b": B100, "b2": B100},
                 [("Trazzek", ["a", "b", "c"], ["p"], {"c_type": "add"}, "prod"), ("Mul", ["p", "d"], ["y"], {}, "e"),
                  ("Trazzek", ["a", "b2", "c"], ["q"], {"c_type": "add"}, "other")], ["y", "q"],
                 consts={"a": rand(A32, 1), "c": rand([1, 32, 1, 1], 3), "d": rand([1, 32, 1, 1], 4)})
    converted(ir, BEHIND)
    other = next(n for n in ir.node if n.name == "other")
    prod = next(n for n in ir.node if n.name == "prod")
    assert list(other.input) == ["a", "b2", "c"]
    assert prod.input[0] != "a" and prod.input[2] != "c"


# ---- in front of the product ------------------------------------------------------------------------

def in_front(factor, feeds="a", other_const=True, c=None, c_type="mul", c_const=True, x=None, k=16, m=8, n=5):
    """x -> Mul(factor) -> the product's A (or B); the other operand constant or an input."""
    x = x or ([1, k, 1, m] if feeds == "a" else [1, k, 1, n])
    other = [1, k, 1, n] if feeds == "a" else [1, k, 1, m]
    consts = {"f": rand(factor, 5) if factor else np.array(0.75, np.float32)}
    inputs = {"x": x}
    on = "b" if feeds == "a" else "a"
    if other_const:
        consts[on] = rand(other, 2)
    else:
        inputs[on] = other
    ins, attrs = (["s", on] if feeds == "a" else [on, "s"]), {}
    if c is not None:
        operand("c", c, c_const, inputs, consts, np.random.default_rng(3))
        ins.append("c")
        if c_type is not None:
            attrs["c_type"] = c_type
    return make_ir(inputs, [("Mul", ["x", "f"], ["s"], {}, "scale"), ("Trazzek", ins, ["y"], attrs, "prod")],
                   ["y"], consts=consts)


IN_FRONT_ROWS = {
    # name: (graph, the constant rewritten, C's shape after (None: no C))
    "a k factor into B": (lambda: in_front([1, 16, 1, 1]), "b", None),
    "a single value into B": (lambda: in_front([]), "b", None),
    "a k factor into A": (lambda: in_front([1, 16, 1, 1], feeds="b"), "a", None),
    "an m factor becomes C": (lambda: in_front([1, 1, 1, 8]), None, (1, 8, 1, 1)),
    "an m factor joins C": (lambda: in_front([1, 1, 1, 8], c=[1, 8, 1, 5]), None, (1, 8, 1, 5)),
    "an n factor becomes C": (lambda: in_front([1, 1, 1, 5], feeds="b"), None, (1, 1, 1, 5)),
    "a one-dimensional n factor": (lambda: in_front([5], feeds="b"), None, (5,)),
    "an n factor with the other operand computed": (lambda: in_front([1, 1, 1, 5], feeds="b", other_const=False),
                                                    None, (1, 1, 1, 5)),
}


@pytest.mark.parametrize("row", list(IN_FRONT_ROWS))
def test_folds_in_front_of_the_product(row):
    build, weight, c_shape = IN_FRONT_ROWS[row]
    ir = build()
    before = {n: ir.get_const(n).copy() for n in ("a", "b") if n in ir.consts}
    converted(ir, IN_FRONT)
    p = the_product(ir)
    assert [n.op_type for n in ir.node] == ["Trazzek"] and "x" in p.input[:2]
    if weight:
        assert not np.array_equal(ir.get_const(weight), before[weight])
    if c_shape is None:
        assert len(p.input) == 2
    else:
        assert ir.get_attr(p, "c_type") == "mul" and ir.get_const(p.input[2]).shape == c_shape


IN_FRONT_REFUSED = {
    "an adding C": lambda: in_front([1, 1, 1, 8], c=[1, 8, 1, 5], c_type="add"),
    "a computed C": lambda: in_front([1, 1, 1, 8], c=[1, 8, 1, 5], c_const=False),
    "a factor along k and m": lambda: in_front([1, 16, 1, 8]),
    "a k factor, the other operand computed": lambda: in_front([1, 16, 1, 1], other_const=False),
    "a [k, 1] factor lands on axis 2": lambda: in_front([16, 1]),
    "a factor that widens its input": lambda: in_front([1, 16, 1, 1], x=[1, 1, 1, 8]),
    "a C whose c_type is unknown": lambda: in_front([1, 1, 1, 8], c=[1, 8, 1, 5], c_type=None),
}


@pytest.mark.parametrize("case", list(IN_FRONT_REFUSED))
def test_refused_in_front_of_the_product(case):
    ir = IN_FRONT_REFUSED[case]()
    assert_refused(ir, mm._p_fuse_mul_trazzek, list(ir.node[:2]))


def test_refused_in_front_where_the_mul_is_no_operand_or_both():
    consts = {"f": rand([1, 1, 1, 1], 5), "a": rand([1, 16, 1, 8], 1)}
    # the Mul feeds C only
    ir = make_ir({"x": [1, 8, 1, 5], "b": [1, 16, 1, 5]}, [("Mul", ["x", "f"], ["s"], {}, "scale"),
                 ("Trazzek", ["a", "b", "s"], ["y"], {"c_type": "mul"}, "prod")], ["y"], consts=consts)
    assert_refused(ir, mm._p_fuse_mul_trazzek, list(ir.node[:2]))
    # no constant at the Mul
    ir = make_ir({"x": [1, 16, 1, 8], "g": [1, 16, 1, 1]}, [("Mul", ["x", "g"], ["s"], {}, "scale"),
                 ("Trazzek", ["s", "b"], ["y"], {}, "prod")], ["y"], consts={"b": rand([1, 16, 1, 5], 2)})
    assert_refused(ir, mm._p_fuse_mul_trazzek, list(ir.node[:2]))
    # both A and B: the factor enters twice
    ir = make_ir({"x": [1, 16, 1, 8]}, [("Mul", ["x", "f"], ["s"], {}, "scale"),
                 ("Trazzek", ["s", "s"], ["y"], {}, "prod")], ["y"], consts=consts)
    assert_refused(ir, mm._p_fuse_mul_trazzek, list(ir.node[:2]))


def test_shared_weight_in_front_of_the_product():
    ir = make_ir({"x": [1, 16, 1, 8], "z": [1, 16, 1, 8]},
                 [("Mul", ["x", "f"], ["s"], {}, "scale"), ("Trazzek", ["s", "b"], ["y"], {}, "prod"),
                  ("Trazzek", ["z", "b"], ["q"], {}, "other")], ["y", "q"],
                 consts={"f": rand([1, 16, 1, 1], 5), "b": rand([1, 16, 1, 5], 2)})
    converted(ir, IN_FRONT)
    assert list(next(n for n in ir.node if n.name == "other").input) == ["z", "b"]
    assert next(n for n in ir.node if n.name == "prod").input[1] != "b"


# ---- a multiplying C into the constant operand --------------------------------------------------------

def scaled(c, a_const=True, b_const=False, c_type="mul", c_const=True, a=(1, 16, 1, 8), b=(1, 16, 1, 5)):
    return product(list(a), list(b), a_const=a_const, b_const=b_const, c=c, c_type=c_type, c_const=c_const)


SCALE_ROWS = {
    "an m scale into A": (lambda: scaled([1, 8, 1, 1]), "a"),
    "an n scale into B": (lambda: scaled([1, 1, 1, 5], a_const=False, b_const=True), "b"),
    "one value into A": (lambda: scaled([1, 1, 1, 1]), "a"),
    "one value into B": (lambda: scaled([1, 1, 1, 1], a_const=False, b_const=True), "b"),
    "per batch into A": (lambda: scaled([3, 8, 1, 1], a=(3, 16, 1, 8), b=(3, 16, 1, 5)), "a"),
}


@pytest.mark.parametrize("row", list(SCALE_ROWS))
def test_multiplying_c_into_the_weight(row):
    build, weight = SCALE_ROWS[row]
    ir = build()
    converted(ir, SCALE)
    p = the_product(ir)
    assert list(p.input) == ["a", "b"] and weight in ir.consts


SCALE_REFUSED = {
    "A constant, C along n": lambda: scaled([1, 1, 1, 5], b_const=True),
    "C along m and n": lambda: scaled([1, 8, 1, 5]),
    "an adding C": lambda: scaled([1, 8, 1, 1], c_type="add"),
    "a computed C": lambda: scaled([1, 8, 1, 1], c_const=False),
    "neither operand constant": lambda: scaled([1, 8, 1, 1], a_const=False),
    "C of three dimensions": lambda: scaled([8, 1, 1]),
    "C's batch above the weight's": lambda: scaled([3, 8, 1, 1], b=(3, 16, 1, 5)),
    "two inputs": lambda: product([1, 16, 1, 8], [1, 16, 1, 5], c_type="mul"),
}


@pytest.mark.parametrize("case", list(SCALE_REFUSED))
def test_refused_multiplying_c(case):
    ir = SCALE_REFUSED[case]()
    assert_refused(ir, mm._p_fuse_trazzek_const_mul, [ir.node[0]])


def test_unknown_shapes_refuse_the_scale_fold():
    ir = scaled([1, 8, 1, 1])
    del ir.shapes["b"]
    assert_refused(ir, mm._p_fuse_trazzek_const_mul, [ir.node[0]])


def test_shared_weight_of_the_scale_fold():
    ir = make_ir({"b": [1, 16, 1, 5]}, [("Trazzek", ["a", "b", "c"], ["p"], {"c_type": "mul"}, "prod"),
                                        ("Trazzek", ["a", "b"], ["q"], {}, "other")], ["p", "q"],
                 consts={"a": rand([1, 16, 1, 8], 1), "c": rand([1, 8, 1, 1], 3)})
    before = ir.get_const("a").copy()
    converted(ir, SCALE)
    np.testing.assert_array_equal(ir.get_const("a"), before)
    assert next(n for n in ir.node if n.name == "prod").input[0] != "a"


def test_the_chain_of_folds():
    # a k scale in front, a bias and then a scale behind: one product is left
    ir = make_ir({"x": [1, 16, 1, 8]}, [("Mul", ["x", "f"], ["s"], {}, "scale"),
                                        ("Trazzek", ["s", "b"], ["p"], {}, "prod"),
                                        ("Add", ["p", "d"], ["q"], {}, "bias"), ("Mul", ["q", "g"], ["y"], {}, "gain")],
                 ["y"], consts={"f": rand([1, 16, 1, 1], 5), "b": rand([1, 16, 1, 5], 2),
                                "d": rand([1, 1, 1, 5], 6), "g": rand([1, 1, 1, 5], 7)})
    before = ir.deepcopy()
    drive(ir, ["vexa.api.rules.matmul"], keys=IN_FRONT + BEHIND + SCALE)
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
    assert [n.op_type for n in ir.node] == ["Trazzek"]
