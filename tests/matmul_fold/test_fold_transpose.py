"""Transposes folded into matrix products: behind a Trazzek (exchanged operands), a pair around a MatMul,
and a tail Transpose moved onto a MatMul's transposed inputs."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import assert_refused, assert_same_function, drive, make_ir

EXCHANGE = [0, 3, 2, 1]


def rand(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def converted(ir, keys, modules=("vexa.api.rules.matmul",)):
    before = ir.deepcopy()
    report = drive(ir, list(modules), keys=keys)
    assert report.total >= 1, str(report)
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
    return report


# ---- behind a Trazzek -------------------------------------------------------------------------------

def product_then(perm=EXCHANGE, c=None, c_const=True, a_const=False, between=(), readers=1, c_name="c",
                 outputs=None):
    """Trazzek(A [1, 16, 1, 8], B [1, 16, 1, 5][, C]) -> [between] -> Transpose(perm) -> y."""
    inputs, consts = {"b": [1, 16, 1, 5]}, {}
    if a_const:
        consts["a"] = rand([1, 16, 1, 8], 1)
    else:
        inputs["a"] = [1, 16, 1, 8]
    ins, attrs = ["a", "b"], {"c_type": "add"}
    if c is not None:
        if c_name:
            if c_const:
                consts[c_name] = rand(c, 3) if c else np.array(0.5, np.float32)
            else:
                inputs[c_name] = list(c)
        ins.append(c_name)
    nodes = [("Trazzek", ins, ["p"], attrs, "prod")]
    cur = "p"
    for k, op in enumerate(between):
        nodes.append((op, [cur], ["m%d" % k] if op != "Reshape" else ["m%d" % k], {}, "mid%d" % k))
        cur = "m%d" % k
    tp_attrs = {} if perm is None else {"perm": perm}
    nodes.append(("Transpose", [cur], ["y"], tp_attrs, "tp"))
    outs = ["y"]
    for k in range(readers - 1):
        nodes.append(("Relu", ["p"], ["r%d" % k], {}, "reader%d" % k))
        outs.append("r%d" % k)
    return make_ir(inputs, nodes, outputs or outs, consts=consts)


DIRECT_ROWS = {
    # name: (graph, C's shape after or None)
    "two inputs": (lambda: product_then(), None),
    "a C [1, m, 1, n]": (lambda: product_then(c=[1, 8, 1, 5]), (1, 5, 1, 8)),
    "a lower-rank C filled up": (lambda: product_then(c=[8, 1, 5]), (1, 5, 1, 8)),
    "a zero-dimensional C untouched": (lambda: product_then(c=[]), ()),
    "an empty third name": (lambda: product_then(c=[], c_name=""), None),
}


@pytest.mark.parametrize("row", list(DIRECT_ROWS))
def test_transpose_behind_the_product_cancels(row):
    build, c_shape = DIRECT_ROWS[row]
    ir = build()
    converted(ir, ["fuse_trazzek_transpose"])
    (p,) = ir.node
    assert p.op_type == "Trazzek" and p.name == "prod" and list(p.input[:2]) == ["b", "a"] and list(p.output) == ["y"]
    if c_shape is not None:
        assert ir.get_const(p.input[2]).shape == c_shape


def test_a_transpose_further_down_is_queued_for_the_swap_rules():
    ir = product_then(between=["Relu"])
    assert_refused(ir, mm._p_fuse_trazzek_transpose2, [ir.node[0]])
    assert "tp" in ir.node_swap_up
    for between, perm in ((["Reshape"], EXCHANGE), (["Relu"], [0, 2, 1, 3])):
        ir = product_then(between=between, perm=perm)
        if between == ["Reshape"]:
            ir = make_ir({"a": [1, 16, 1, 8], "b": [1, 16, 1, 5]},
                         [("Trazzek", ["a", "b"], ["p"], {}, "prod"), ("Reshape", ["p", "s"], ["m"], {}, "rs"),
                          ("Transpose", ["m"], ["y"], {"perm": EXCHANGE}, "tp")], ["y"],
                         consts={"s": np.array([1, 8, 1, 5], np.int64)})
        assert_refused(ir, mm._p_fuse_trazzek_transpose2, [ir.node[0]])
        assert not ir.node_swap_up


def test_swap_and_matmul_tables_bring_the_transpose_up_and_fold_it():
    ir = product_then(between=["Relu"])
    report = converted(ir, None, modules=("vexa.api.rules.swap", "vexa.api.rules.matmul"))
    assert not report.bound_reached
    assert "fuse_trazzek_transpose" in report.fired
    assert sorted(n.op_type for n in ir.node) == ["Relu", "Trazzek"]


TRAZZEK_REFUSED = {
    "a constant A": lambda: product_then(a_const=True),
    "a computed C": lambda: product_then(c=[1, 8, 1, 5], c_const=False),
    "two readers": lambda: product_then(readers=2),
    "another perm": lambda: product_then(perm=[0, 2, 1, 3]),
    "no perm": lambda: product_then(perm=None),
    "the product's output given out": lambda: product_then(outputs=["y", "p"]),
    "a C of five dimensions": lambda: product_then(c=[1, 1, 8, 1, 5]),
}


@pytest.mark.parametrize("case", list(TRAZZEK_REFUSED))
def test_refused_behind_the_product(case):
    ir = TRAZZEK_REFUSED[case]()
    assert_refused(ir, mm._p_fuse_trazzek_transpose2, [ir.node[0]])
    assert not ir.node_swap_up


def test_no_reader_refuses():
    ir = make_ir({"a": [1, 16, 1, 8], "b": [1, 16, 1, 5]}, [("Trazzek", ["a", "b"], ["p"], {}, "prod"),
                                                            ("Relu", ["a"], ["y"], {}, "r")], ["y"])
    assert_refused(ir, mm._p_fuse_trazzek_transpose2, [ir.node[0]])


def test_shared_c_keeps_its_layout_for_its_other_reader():
    ir = make_ir({"a": [1, 16, 1, 8], "b": [1, 16, 1, 5], "z": [1, 8, 1, 5]},
                 [("Trazzek", ["a", "b", "c"], ["p"], {"c_type": "add"}, "prod"),
                  ("Transpose", ["p"], ["y"], {"perm": EXCHANGE}, "tp"), ("Add", ["z", "c"], ["q"], {}, "other")],
                 ["y", "q"], consts={"c": rand([1, 8, 1, 5], 3)})
    converted(ir, ["fuse_trazzek_transpose"])
    assert ir.get_const("c").shape == (1, 8, 1, 5)


# ---- the direct form, in no table ----------------------------------------------------------------------

@pytest.mark.parametrize("build", [lambda: product_then(), lambda: product_then(c=[1, 8, 1, 5]),
                                   lambda: product_then(a_const=True)])
def test_direct_form(build):
    from conftest import apply_and_compare
    ir = build()
    rm, add = apply_and_compare(ir, mm._p_fuse_trazzek_transpose, list(ir.node[:2]), atol=1e-4, rtol=1e-4)
    assert [n.name for n in rm] == ["prod", "tp"] and list(add[0].input[:2]) == ["b", "a"]


def test_direct_form_refusals():
    for ir, pair in ((product_then(perm=[0, 2, 1, 3]), None), (product_then(c=[1, 8, 1, 5], c_const=False), None),
                     (product_then(readers=2), None), (product_then(between=["Relu"]), "relu")):
        nodes = list(ir.node[:2]) if pair is None else [ir.node[0], ir.node[2]]
        assert_refused(ir, mm._p_fuse_trazzek_transpose, nodes)


# ---- a Transpose pair around a MatMul --------------------------------------------------------------

def pair_around(x, front, tail, y=None, y_const=False, front_at=0, extra=(), outputs=("out",), both=False):
    """x -> Transpose(front) -> MatMul with y (at the other input) -> Transpose(tail) -> Relu -> out."""
    inputs, consts = {"x": x}, {}
    if y is not None:
        if y_const:
            consts["w"] = rand(y, 2)
        else:
            inputs["w"] = y
    ins = ["t", "t"] if both else (["t", "w"] if front_at == 0 else ["w", "t"])
    nodes = [("Transpose", ["x"], ["t"], {"perm": front}, "front"), ("MatMul", ins, ["p"], {}, "mm"),
             ("Transpose", ["p"], ["q"], {} if tail is None else {"perm": tail}, "tail"),
             ("Relu", ["q"], ["out"], {}, "post")] + list(extra)
    return make_ir(inputs, nodes, list(outputs), consts=consts)


PAIR_ROWS = {
    # name: (graph, node types after, in order of the graph)
    "rank 2": (lambda: pair_around([4, 3], [1, 0], [1, 0], y=[4, 5]), ["Transpose", "MatMul", "Relu"]),
    "rank 2, a constant other operand": (lambda: pair_around([4, 3], [1, 0], [1, 0], y=[4, 5], y_const=True),
                                         ["MatMul", "Relu"]),
    "rank 4": (lambda: pair_around([2, 3, 4, 5], [1, 0, 3, 2], [1, 0, 3, 2], y=[3, 2, 4, 6]),
               ["Transpose", "MatMul", "Relu"]),
    "rank 5": (lambda: pair_around([2, 3, 4, 5, 6], [1, 2, 0, 4, 3], [2, 0, 1, 4, 3], y=[3, 4, 2, 5, 2]),
               ["Transpose", "MatMul", "Relu"]),
    "front at input 1, a constant at input 0": (lambda: pair_around([4, 3], [1, 0], [1, 0], y=[5, 3], y_const=True,
                                                                    front_at=1), ["MatMul", "Relu"]),
    "a front Transpose read elsewhere stays": (
        lambda: pair_around([4, 3], [1, 0], [1, 0], y=[4, 5], extra=[("Neg", ["t"], ["n"], {}, "neg")],
                            outputs=("out", "n")), ["Transpose", "Transpose", "MatMul", "Relu", "Neg"]),
    "a front Transpose given out stays": (lambda: pair_around([4, 3], [1, 0], [1, 0], y=[4, 5], outputs=("out", "t")),
                                          ["Transpose", "Transpose", "MatMul", "Relu"]),
    "a tail with two readers, the other operand constant": (
        lambda: pair_around([4, 3], [1, 0], [1, 0], y=[4, 5], y_const=True, extra=[("Neg", ["q"], ["n"], {}, "neg")],
                            outputs=("out", "n")), ["MatMul", "Relu", "Neg"]),
}


@pytest.mark.parametrize("row", list(PAIR_ROWS))
def test_transpose_pair_around_a_matmul(row):
    build, types = PAIR_ROWS[row]
    ir = build()
    converted(ir, ["fuse_transpose_matmul_transpose"])
    assert sorted(n.op_type for n in ir.node) == sorted(types)


def test_transpose_pair_returns_the_hosts_list():
    ir = pair_around([4, 3], [1, 0], [1, 0], y=[4, 5])
    nodes = [ir.node[1], ir.node[2]]
    rm, add = mm._p_fuse_transpose_matmul_transpose(ir, nodes)
    assert rm is nodes and [n.name for n in rm] == ["mm", "tail", "front"]
    assert [n.op_type for n in add] == ["MatMul", "Transpose"] and list(add[0].input) == [add[1].output[0], "x"]


PAIR_REFUSED = {
    "the tail keeps the batch order": lambda: pair_around([2, 3, 4, 5], [1, 0, 3, 2], [0, 1, 3, 2], y=[3, 2, 4, 6]),
    "a front that keeps the last axes": lambda: pair_around([2, 3, 4, 5], [0, 2, 1, 3], [0, 2, 1, 3], y=[2, 4, 5, 6]),
    "mixed ranks": lambda: pair_around([2, 4, 3], [0, 2, 1], [0, 2, 1], y=[4, 5]),
    "the MatMul's output given out": lambda: pair_around([4, 3], [1, 0], [1, 0], y=[4, 5], outputs=("out", "p")),
    "a tail with two readers and a computed operand": lambda: pair_around(
        [4, 3], [1, 0], [1, 0], y=[4, 5], extra=[("Neg", ["q"], ["n"], {}, "neg")], outputs=("out", "n")),
    "a tail without perm": lambda: pair_around([4, 3], [1, 0], None, y=[4, 5]),
    "one front Transpose at both inputs": lambda: pair_around([4, 4], [1, 0], [1, 0], both=True),
}


@pytest.mark.parametrize("case", list(PAIR_REFUSED))
def test_refused_transpose_pair(case):
    ir = PAIR_REFUSED[case]()
    assert_refused(ir, mm._p_fuse_transpose_matmul_transpose, [ir.node[1], ir.node[2]])


def test_transpose_pair_refused_with_a_second_matmul_reader():
    ir = pair_around([4, 3], [1, 0], [1, 0], y=[4, 5], extra=[("Neg", ["p"], ["n"], {}, "neg")],
                     outputs=("out", "n"))
    assert_refused(ir, mm._p_fuse_transpose_matmul_transpose, [ir.node[1], ir.node[2]])


# ---- the tail Transpose onto transposed inputs ------------------------------------------------------

def two_fronts(p1, p2, tail=(0, 1, 3, 2), x1=(2, 3, 4, 5), x2=(2, 3, 6, 4), same=False, second="Transpose",
               readers=1, extra=(), outputs=None):
    """x1 -> Transpose(p1) -> MatMul <- Transpose(p2) <- x2, then Transpose(tail) read by `readers` nodes."""
    inputs, consts = {"x1": list(x1)}, {}
    nodes = [("Transpose", ["x1"], ["a"], {"perm": list(p1)}, "t1")]
    if same:
        b = "a"
    elif second == "Transpose":
        inputs["x2"] = list(x2)
        nodes.append(("Transpose", ["x2"], ["b"], {"perm": list(p2)}, "t2"))
        b = "b"
    elif second == "const":
        consts["b"] = rand(x2, 2)
        b = "b"
    else:
        inputs["x2"] = list(x2)
        nodes.append((second, ["x2"], ["b"], {}, "t2"))
        b = "b"
    nodes += [("MatMul", ["a", b], ["p"], {}, "mm"),
              ("Transpose", ["p"], ["q"], {} if tail is None else {"perm": list(tail)}, "tail")]
    outs = []
    for k in range(readers):
        nodes.append(("Relu", ["q"], ["o%d" % k], {}, "r%d" % k))
        outs.append("o%d" % k)
    nodes += list(extra)
    return make_ir(inputs, nodes, outputs or outs, consts=consts)


def chain_of(ir):
    t1 = next(n for n in ir.node if n.name == "t1")
    m = next(n for n in ir.node if n.name == "mm")
    tail = next(n for n in ir.node if n.name == "tail")
    return [t1, m, tail]


@pytest.mark.parametrize("build", [
    lambda: two_fronts([0, 2, 1, 3], [0, 1, 3, 2], x1=(2, 4, 3, 5), x2=(2, 3, 6, 5)),
    lambda: two_fronts([3, 1, 0, 2], [1, 0, 2, 3], x1=(5, 3, 2, 4), x2=(3, 4, 2, 6)),
    lambda: two_fronts([0, 2, 1, 3], [0, 1, 3, 2], x1=(2, 4, 3, 5), x2=(2, 3, 6, 5), readers=2),
    lambda: two_fronts([0, 1, 3, 2], None, x1=(2, 3, 4, 4), same=True),
])
def test_tail_transpose_moves_onto_the_inputs(build):
    from conftest import apply_and_compare
    ir = build()
    rm, add = apply_and_compare(ir, mm._p_fuse_transpose_transpose_matmul_transpose, chain_of(ir),
                                atol=1e-4, rtol=1e-4)
    assert [n.name for n in rm] == ["tail"] and [n.op_type for n in add] == ["Transpose", "Transpose"]
    assert all(ir.get_attr(n, "perm") == [0, 1, 3, 2] for n in add)


def test_tail_transpose_through_the_driver():
    ir = two_fronts([0, 2, 1, 3], [0, 1, 3, 2], x1=(2, 4, 3, 5), x2=(2, 3, 6, 5))
    converted(ir, ["fuse_transpose_transpose_matmul_transpose"])
    assert sorted(n.op_type for n in ir.node).count("Transpose") == 4


def test_a_reader_of_the_tail_at_two_inputs_is_repointed_at_both():
    ir = two_fronts([0, 2, 1, 3], [0, 1, 3, 2], x1=(2, 4, 3, 5), x2=(2, 3, 6, 5), readers=0,
                    extra=[("Mul", ["q", "q"], ["o0"], {}, "sq")], outputs=["o0"])
    from conftest import apply_and_compare
    apply_and_compare(ir, mm._p_fuse_transpose_transpose_matmul_transpose, chain_of(ir), atol=1e-4, rtol=1e-4)
    sq = next(n for n in ir.node if n.name == "sq")
    assert list(sq.input) == ["p", "p"]


TAIL_REFUSED = {
    "another tail perm": lambda: two_fronts([0, 2, 1, 3], [0, 1, 3, 2], tail=(1, 0, 3, 2), x1=(2, 4, 3, 5),
                                            x2=(2, 3, 6, 5)),
    "a tail without perm": lambda: two_fronts([0, 2, 1, 3], [0, 1, 3, 2], tail=None, x1=(2, 4, 3, 5), x2=(2, 3, 6, 5)),
    "a constant second input": lambda: two_fronts([0, 2, 1, 3], None, second="const", x1=(2, 4, 3, 5), x2=(2, 3, 5, 6)),
    "a second input from no Transpose": lambda: two_fronts([0, 2, 1, 3], None, second="Relu", x1=(2, 4, 3, 5),
                                                           x2=(2, 3, 5, 6)),
    "a second MatMul reader": lambda: two_fronts([0, 2, 1, 3], [0, 1, 3, 2], x1=(2, 4, 3, 5), x2=(2, 3, 6, 5),
                                                 extra=[("Neg", ["p"], ["n"], {}, "neg")], outputs=["o0", "n"]),
    "the tail's output given out": lambda: two_fronts([0, 2, 1, 3], [0, 1, 3, 2], x1=(2, 4, 3, 5), x2=(2, 3, 6, 5),
                                                      outputs=["o0", "q"]),
    "three-dimensional inputs": lambda: two_fronts([0, 2, 1], [0, 2, 1], tail=(0, 2, 1), x1=(2, 4, 3),
                                                   x2=(2, 5, 4)),
}


@pytest.mark.parametrize("case", list(TAIL_REFUSED))
def test_refused_tail_transpose(case):
    ir = TAIL_REFUSED[case]()
    assert_refused(ir, mm._p_fuse_transpose_transpose_matmul_transpose, chain_of(ir))


def test_tail_refused_when_the_matmul_output_is_given_out():
    ir = two_fronts([0, 2, 1, 3], [0, 1, 3, 2], x1=(2, 4, 3, 5), x2=(2, 3, 6, 5), outputs=["o0", "p"])
    assert_refused(ir, mm._p_fuse_transpose_transpose_matmul_transpose, chain_of(ir))
