"""Two-input Einsum lowered to the batched matrix product, checked by what it computes."""
import re

import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import (apply_answer, assert_refused, assert_same_function, check_converted, drive, evaluate,
                      graph_state, make_ir, random_feeds)
from matmul_graphs import operand

KEY = "convert_2in_einsum_to_trazzek"
TOL = dict(atol=1e-4, rtol=1e-4)
rule = mm._p_convert_einsum_to_trazzek


@pytest.mark.parametrize("equation,answer", [
    ("ii->i", True), ("ij,kk->ijk", True), ("ij,jk->ik", False), ("bij,bjk->bik", False), ("ij->ii", False),
    ("iij", True), ("ij,jk", False), ("ij,,jk->ik", False), ("->", False), ("", False), ("...ij->ij", True),
    ("a b->ab", False), ("a  b->ab", True), ("Ii->I", False), ("éè->e", False), ("éé->e", True),
])
def test_has_repeat_symbol(equation, answer):
    assert mm.has_repeat_symbol(equation) is answer
    assert mm.has_repeat_symbol(einsum_equation=equation) is answer


def test_has_repeat_symbol_takes_only_text():
    with pytest.raises(TypeError):
        mm.has_repeat_symbol(b"ii->i")
    with pytest.raises(AttributeError):
        mm.has_repeat_symbol(3)


def einsum_ir(equation, s1, s2, out, const="", same=False, reader=False, opset=13, attrs=None):
    """y = Einsum(a, b) (or (a, a) with `same`); names in `const` are constants; `reader`: a Relu also reads b."""
    rng = np.random.default_rng(7)
    inputs, consts = {}, {}
    for name, shape in (("a", s1), ("b", s2))[:1 if same else 2]:
        operand(name, shape, name in const, inputs, consts, rng)
    attrs = {"equation": equation} if attrs is None else attrs
    nodes = [("Einsum", ["a", "a" if same else "b"], ["y"], attrs, "e")]
    outputs = [("y", out)]
    if reader:
        nodes.append(("Relu", ["b"], ["r"]))
        outputs.append(("r", s2))
    return make_ir(inputs, nodes, outputs, consts=consts, opset=opset)


def lower(ir):
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[KEY])
    assert report.fired.get(KEY), "the Einsum was not lowered"
    assert_same_function(before, ir, **TOL)
    return [n.op_type for n in ir.node]


R, T, Z, S = "Reshape", "Transpose", "Trazzek", "ReduceSum"


@pytest.mark.parametrize("opset", [12, 13])
@pytest.mark.parametrize("equation,s1,s2,out,const,ops", [
    # the worked classes
    ("ij,jk->ik", [2, 3], [3, 4], [2, 4], "", [R, R, Z, R]),
    ("ik,jk->ij", [2, 3], [4, 3], [2, 4], "", [R, T, R, Z, R]),
    ("bij,bjk->bik", [8, 2, 3], [8, 3, 4], [8, 2, 4], "", [T, R, R, Z, R]),
    ("bij,bjk->bik", [1, 2, 3], [1, 3, 4], [1, 2, 4], "", [R, R, Z, R]),
    ("km,bkn->bmn", [3, 2], [5, 3, 4], [5, 2, 4], "", [R, T, R, Z, R, T]),
    ("mk,bkn->bmn", [2, 3], [5, 3, 4], [5, 2, 4], "", [R, T, R, Z, R, T]),
    ("ij,jk->", [2, 3], [3, 4], [], "", [R, R, Z, R, S]),
    ("ij,ij->ij", [2, 3], [2, 3], [2, 3], "", [R, R, Z, R]),
    ("ij,jk->ik", [2, 3], [1, 4], [2, 4], "", None),           # j of 3 and 1: a broadcast, no sum
    ("aKbL,aKL->ab", [1, 3, 4, 5], [1, 3, 5], [1, 4], "", None),
    # the layouts and the glue
    ("bij,bjk->bki", [5, 2, 3], [5, 3, 4], [5, 4, 2], "", [T, R, R, Z, R, T]),
    ("bij,jk->bik", [5, 2, 3], [3, 4], [5, 2, 4], "b", [R, Z, T, R]),
    ("bij,jk->bik", [5, 2, 3], [3, 4], [5, 2, 4], "", [R, R, Z, R]),
    ("bij,bjk->bik", [5, 2, 3], [5, 3, 4], [5, 2, 4], "b", [T, R, Z, R]),
    ("ji,jk->k", [3, 2], [3, 4], [4], "", [R, R, Z, R, S]),
    ("bi,bk->bik", [1, 3], [5, 2], [5, 3, 2], "", [R, R, Z, R, T]),
    ("ij,jk->ik", [2, 3], [3, 4], [2, 4], "a", [R, Z, R]),
    ("ij,jk->ki", [2, 3], [3, 4], [4, 2], "ab", [Z, T, R, T]),
    ("ij,jk -> ik", [2, 3], [3, 4], [2, 4], "", [R, R, Z, R]),    # a blank is dropped once read
    ("i,i->", [6], [6], [], "", None),                            # a dot product
    ("ab,cd->abcd", [2, 3], [4, 1], [2, 3, 4, 1], "", None),      # an outer product
])
def test_lowered_einsums_compute_the_same(equation, s1, s2, out, const, ops, opset):
    ir = einsum_ir(equation, s1, s2, out, const, opset=opset)
    got = lower(ir)
    if ops is not None:
        assert got == ops
    reduce = [n for n in ir.node if n.op_type == S]
    if reduce:   # the axes in the opset's form
        assert (len(reduce[0].input) == 2) == (opset >= 13)
        assert ir.get_attr(reduce[0], "keepdims") == 0


def test_what_follows_a_second_arrow_is_ignored():
    layouts = []
    for eq in ("ij,jk->ik", "ij,jk->ik->x"):
        ir = einsum_ir(eq, [2, 3], [3, 4], [2, 4])
        layouts.append([(n.op_type, [ir.get_const(i).tolist() for i in n.input if i in ir.consts])
                        for n in rule(ir, [ir.node[0]])[1]])
    assert layouts[0] == layouts[1]


def test_constant_second_operand_leads_the_product():
    ir = einsum_ir("bij,jk->bik", [5, 2, 3], [3, 4], [5, 2, 4], "b")
    lower(ir)
    z, tp = ir.node[1], ir.node[2]
    assert list(z.input) == ["b", ir.node[0].output[0]] and ir.get_attr(tp, "perm") == [0, 3, 2, 1]
    assert ir.get_const("b").shape == (1, 3, 1, 4)
    assert ir.get_const(ir.node[0].input[1]).tolist() == [10, 3, 1, 1]
    assert ir.node[-1].output[0] == "y"


def test_a_constant_first_operand_is_rewritten_even_in_its_own_order():
    ir = einsum_ir("ij,jk->ik", [2, 3], [3, 4], [2, 4], "a")
    a = ir.get_const("a").copy()
    lower(ir)
    np.testing.assert_array_equal(ir.get_const("a"), a.reshape(2, 3, 1, 1))


def test_shared_constants_are_laid_out_under_fresh_names():
    ir = einsum_ir("ij,jk->ik", [3, 3], [3, 3], [3, 3], "a", same=True)
    a = ir.get_const("a").copy()
    lower(ir)
    z = next(n for n in ir.node if n.op_type == Z)
    assert "a" not in z.input and len(set(z.input)) == 2
    ir = einsum_ir("ij,jk->ik", [2, 3], [3, 4], [2, 4], "b", reader=True)
    b = ir.get_const("b").copy()
    lower(ir)
    np.testing.assert_array_equal(ir.get_const("b"), b)     # the Relu still reads it as it was
    assert ir.get_shape("b") == [3, 4]


@pytest.mark.parametrize("equation,s1,s2,out,kw", [
    ("ij,jk->ik", [2, 3], [3, 4], [2, 4], dict(same=False, attrs={})),       # no equation
    ("...ij,...jk->...ik", [2, 3], [3, 4], [2, 4], {}),
    ("ij,jk", [2, 3], [3, 4], [2, 4], {}),
    ("ii,ij->ij", [3, 3], [3, 4], [3, 4], {}),
    ("ij, jk -> ik", [2, 3], [3, 4], [2, 4], {}),        # the repeat test counts the blanks
    ("aKbL,cKL->ab", [2, 3, 4, 5], [6, 3, 5], [2, 4], {}),
    ("aKbL,cKL->abc", [2, 3, 4, 5], [6, 3, 5], [2, 4, 6], {}),
    ("xk,xkn->xn", [1, 3], [5, 3, 4], [5, 4], {}),       # x named twice in the second layout
    ("ij,jk->ik", [2, 3], [3, 4], [2, 5], {}),           # the recorded output disagrees
    ("ij,jk,kl->il", [2, 3], [3, 4], [2, 4], {}),        # three terms for two inputs
    ("ijk,jk->ik", [2, 3], [3, 4], [2, 4], {}),          # a term longer than its input's rank
    ("ij,jk->ik", [2, 3], [3, 4], [2, 4, 1], {}),        # an output term shorter than the output's rank
    ("ij,jk->ii", [2, 3], [3, 4], [2, 2], {}),           # an output symbol named twice
    ("ij,jk->iz", [2, 3], [3, 4], [2, 4], {}),           # an output symbol of no input
    ("ij,jk->ik", ["N", 3], [3, 4], [2, 4], {}),         # a symbolic dimension
    ("bij,bjk->bik", [0, 2, 3], [0, 3, 4], [0, 2, 4], dict(opset=14)),   # no elements: the product stays
])
def test_refusals(equation, s1, s2, out, kw):
    attrs = kw.get("attrs")
    ir = einsum_ir(equation, s1, s2, out, attrs=attrs, opset=kw.get("opset", 13))
    assert_refused(ir, rule, [ir.node[0]])


@pytest.mark.parametrize("n", [1, 3])
def test_other_input_counts_are_left_to_their_rules(n):
    names = ["a", "b", "c"][:n]
    eq = {1: "ij->ji", 3: "ij,jk,kl->il"}[n]
    ir = make_ir({x: [2, 2] for x in names}, [("Einsum", names, ["y"], {"equation": eq})], [("y", [2, 2])])
    assert_refused(ir, rule, [ir.node[0]])


@pytest.mark.parametrize("equation,name,open_dims", [
    ("ij,jk->ik", "a", None), ("ij,jk->ik", "b", None), ("ij,jk->", "y", None), ("ij,jk->ik", "y", None),
    ("ij,jk->ik", "y", ["N", 4]),
])
def test_unknown_shapes_refuse(equation, name, open_dims):
    ir = einsum_ir(equation, [2, 3], [3, 4], [2, 4] if equation[-1] == "k" else [])
    ir.shapes.pop(name)
    if open_dims:
        ir.open_shapes[name] = open_dims
    assert_refused(ir, rule, [ir.node[0]])


# ---- random two-input equations ----------------------------------------------------------

def random_case(rng):
    """An equation over up to six letters: each in one input, both or none of the outputs, some of size 1."""
    letters = "abcdef"[:rng.integers(2, 7)]
    size = {c: int(rng.integers(1, 4)) for c in letters}
    t1, t2 = [], []
    for c in letters:
        where = rng.integers(0, 3)       # first, second, both
        (t1 if where != 1 else t2).append(c)
        if where == 2:
            t2.append(c)
    if not t1 or not t2:
        return None
    rng.shuffle(t1)
    rng.shuffle(t2)
    out = [c for c in letters if rng.random() < 0.5]
    rng.shuffle(out)
    s1 = [size[c] for c in t1]
    s2 = [size[c] for c in t2]
    shared = [c for c in t1 if c in t2]
    if shared and rng.random() < 0.3:    # a broadcast on one side
        c = shared[rng.integers(len(shared))]
        side, term = (s1, t1) if rng.random() < 0.5 else (s2, t2)
        side[term.index(c)] = 1
    equation = "%s,%s->%s" % ("".join(t1), "".join(t2), "".join(out))
    y = np.einsum(equation, np.ones(s1), np.ones(s2))
    const = "".join(x for x in "ab" if rng.random() < 0.25)
    return equation, s1, s2, list(y.shape), const


def test_random_equations_are_lowered_or_refused_untouched():
    rng = np.random.default_rng(37)
    cases = lowered = 0
    while cases < 120:
        case = random_case(rng)
        if case is None:
            continue
        cases += 1
        equation, s1, s2, out, const = case
        ir = einsum_ir(equation, s1, s2, out, const)
        state = graph_state(ir)
        feeds = random_feeds(ir)
        before = evaluate(ir, feeds)
        answer = rule(ir, [ir.node[0]])
        if not answer[0]:
            assert graph_state(ir) == state, equation
            continue
        lowered += 1
        apply_answer(ir, answer)
        after = evaluate(ir, feeds)
        np.testing.assert_allclose(after["y"], before["y"], err_msg=equation, **TOL)
        assert after["y"].shape == before["y"].shape
        check_converted(ir)
    assert lowered > 60


# ---- the entry -----------------------------------------------------------------------------

def test_call_forms_give_one_result():
    table = {"a": {"scale": [0.5]}}
    results = []
    for call in (lambda ir, ns: rule(ir, ns), lambda ir, ns: rule(ir, ns, {}), lambda ir, ns: rule(ir, ns, table),
                 lambda ir, ns: rule(ir=ir, nodes=ns), lambda ir, ns: rule(ir, nodes=ns, quant_tab=table),
                 lambda ir, ns: rule(nodes=ns, ir=ir)):
        ir = einsum_ir("bij,bjk->bki", [5, 2, 3], [5, 3, 4], [5, 4, 2])
        nodes = [ir.node[0]]
        remove, add = call(ir, nodes)
        assert remove == [nodes[0]] and remove[0] is nodes[0]
        results.append([(n.op_type, list(n.input), list(n.output)) for n in add])
    assert all(r == results[0] for r in results)
    assert table == {"a": {"scale": [0.5]}}
    (default,) = rule.__defaults__
    assert default == {} and rule.__defaults__[0] is default
    assert rule.__name__ == "_p_convert_einsum_to_trazzek" and rule.__module__ == "vexa.api.rules.matmul"
    assert str(__import__("inspect").signature(rule)) == "(ir, nodes, quant_tab={})"


@pytest.mark.parametrize("args,kwargs,message", [
    ((0,), {}, "_p_convert_einsum_to_trazzek() takes at least 2 positional arguments (1 given)"),
    ((), {}, "_p_convert_einsum_to_trazzek() takes at least 2 positional arguments (0 given)"),
    ((0, 1, 2, 3), {}, "_p_convert_einsum_to_trazzek() takes at most 3 positional arguments (4 given)"),
    ((0, 1), {"table": 2}, "_p_convert_einsum_to_trazzek() got an unexpected keyword argument 'table'"),
    ((0, 1), {"ir": 2}, "_p_convert_einsum_to_trazzek() got multiple values for argument 'ir'"),
    ((0,), {"quant_tab": 2}, "_p_convert_einsum_to_trazzek() takes at least 2 positional arguments (1 given)"),
    ((0, 1), {1: 2}, "_p_convert_einsum_to_trazzek() keywords must be strings"),
])
def test_bad_calls_raise_type_error(args, kwargs, message):
    ir = einsum_ir("ij,jk->ik", [2, 3], [3, 4], [2, 4])
    state = graph_state(ir)
    args = tuple(ir if a == 0 else [ir.node[0]] if a == 1 else a for a in args)
    with pytest.raises(TypeError, match=re.escape(message)):
        rule(*args, **kwargs)
    assert graph_state(ir) == state


def test_errors_inside_pass_through():
    ir = einsum_ir("ij,jk->ik", [2, 3], [3, 4], [2, 4])
    with pytest.raises(IndexError):
        rule(ir, [])
