"""Random Transposes, axis operators, Splits and Concats: every rank-lowering rule either
refuses with the graph untouched or computes what the matched operator computed."""
import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import apply_and_compare, assert_refused, make_ir

SETTINGS = settings(max_examples=60, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
dim = st.integers(1, 3)


def prove(make, rule):
    """Refused with nothing changed, or applied and proved by evaluation; True when applied."""
    ir = make()
    probe = make()
    if rule(probe, [probe.node[0]]) == ([], []):
        assert_refused(ir, rule, [ir.node[0]])
        return False
    apply_and_compare(ir, rule, [ir.node[0]])
    return True


@st.composite
def transposes(draw):
    shape = draw(st.lists(dim, min_size=4, max_size=7))
    perm = draw(st.permutations(range(len(shape))))
    return shape, list(perm)


@SETTINGS
@given(transposes(), st.sampled_from(["_p_squeeze_1_in_nd", "_p_squeeze_nd_transpose", "_p_squeeze_to_4d_transpose"]))
def test_transpose_rules(case, name):
    from vexa.api.rules import dims
    shape, perm = case
    prove(lambda: make_ir({"x": shape}, [("Transpose", ["x"], ["y"], {"perm": perm})], ["y"]), getattr(dims, name))


@SETTINGS
@given(st.lists(dim, min_size=5, max_size=7), st.data(), st.sampled_from(["exSoftmax13", "TopK", "ReduceSum"]))
def test_axis_rule(shape, data, op):
    from vexa.api.rules import dims
    axis = data.draw(st.integers(-len(shape), len(shape) - 1))
    if op == "exSoftmax13":
        desc = ({"x": shape}, [(op, ["x"], ["y"], {"axis": axis})], [("y", shape)], {})
    elif op == "TopK":
        desc = ({"x": shape}, [(op, ["x", "k"], ["v", "i"], {"axis": axis})], ["v", "i"], {"k": np.array([1])})
    else:
        keep = data.draw(st.integers(0, 1))
        desc = ({"x": shape}, [(op, ["x", "a"], ["y"], {"keepdims": keep})], ["y"], {"a": np.array([axis])})
    assert prove(lambda: make_ir(*desc), dims._p_squeeze_nd_axis_op)


@st.composite
def splits_and_concats(draw):
    shape = draw(st.lists(st.integers(1, 3), min_size=5, max_size=7))
    axis = draw(st.integers(0, len(shape) - 1))
    pieces = draw(st.integers(1, 3))
    sizes = draw(st.lists(st.integers(1, 3), min_size=pieces, max_size=pieces))
    shape[axis] = sum(sizes)
    return shape, axis, sizes, draw(st.booleans())


@SETTINGS
@given(splits_and_concats())
def test_split_and_concat_on_a_merged_run(case):
    from vexa.api.rules import dims
    shape, axis, sizes, split = case
    if split:
        outs = ["y%d" % k for k in range(len(sizes))]
        desc = ({"x": shape}, [("Split", ["x", "sp"], outs, {"axis": axis})], outs, {"sp": np.array(sizes)})
    else:
        ins = {}
        for k, c in enumerate(sizes):
            piece = list(shape)
            piece[axis] = c
            ins["x%d" % k] = piece
        desc = (ins, [("Concat", list(ins), ["y"], {"axis": axis})], ["y"], {})
    assert prove(lambda: make_ir(*desc), dims._p_merge_dims_and_convert_ND_to_4D)
