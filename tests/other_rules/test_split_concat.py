"""Split-Concat round trips: a run of Concat inputs that is a whole Split is the Split's input."""
import pytest

import vexa.api.rules.other as other
from conftest import apply_and_compare, assert_refused, make_ir

FUSE = other._p_fuse_split_concat


def split_concat_ir(concat_inputs, split_axis=1, concat_axis=1, n_split=2, extra=(), outputs=("y",), shape=True):
    """x [2, 4, 4, 4] split into s0..s(n-1) along split_axis; Concat of `concat_inputs` (names s*, a, b)."""
    ins = {"x": [2, 4, 4, 4], "a": [2, 4, 4, 4], "b": [2, 4, 4, 4]}
    split_attrs = {} if split_axis is None else {"axis": split_axis}
    nodes = [("Split", ["x"], ["s%d" % k for k in range(n_split)], split_attrs, "split"),
             ("Concat", list(concat_inputs), ["y"], {"axis": concat_axis}, "cat")] + list(extra)
    ir = make_ir(ins, nodes, list(outputs))
    if not shape:
        del ir.shapes["x"]
    return ir


@pytest.mark.parametrize("concat_inputs,split_axis,concat_axis,rewired,split_goes", [
    (["a", "s0", "s1", "b"], 1, 1, ["a", "x", "b"], True),
    (["s0", "s1"], -3, 1, ["x"], True),
    (["s0", "s1", "a"], None, 0, ["x", "a"], True),             # ONNX's default axis of a Split is 0
    (["s0", "s1", "s0"], 1, 1, ["x", "s0"], False),             # the new Concat still reads s0
    (["a", "s0", "s1", "s0", "s1"], 1, 1, ["a", "x", "s0", "s1"], False),   # two runs: the first
])
def test_a_whole_split_run_becomes_its_input(concat_inputs, split_axis, concat_axis, rewired, split_goes):
    ir = split_concat_ir(concat_inputs, split_axis, concat_axis)
    split, concat = ir.node
    rm, add = apply_and_compare(ir, FUSE, [concat])
    assert rm == ([concat, split] if split_goes else [concat]) and len(add) == 1
    new = add[0]
    assert list(new.input) == rewired and new.name == "cat" and list(new.output) == ["y"]
    assert ir.get_attr(new, "axis") == concat_axis


def test_other_readers_keep_the_split():
    ir = split_concat_ir(["a", "s0", "s1"], extra=[("Relu", ["s1"], ["r"], {}, "relu")], outputs=("y", "r"))
    split, concat, relu = ir.node
    rm, add = apply_and_compare(ir, FUSE, [concat])
    assert rm == [concat] and relu.input[0] == "s1"
    ir = split_concat_ir(["a", "s0", "s1"], outputs=("y", "s0"))
    split, concat = ir.node
    rm, add = apply_and_compare(ir, FUSE, [concat])
    assert rm == [concat]


def test_unknown_rank_compares_axes_as_written():
    ir = split_concat_ir(["s0", "s1"], -3, -3, shape=False)
    rm, add = FUSE(ir, [ir.node[1]])
    assert list(add[0].input) == ["x"]
    ir = split_concat_ir(["s0", "s1"], -3, 1, shape=False)
    assert_refused(ir, FUSE, [ir.node[1]])


@pytest.mark.parametrize("concat_inputs,split_axis,n_split", [
    (["s0"], 1, 2),                       # one Concat input
    (["a", "s0", "s1"], 0, 2),            # axes differ
    (["s1", "s0"], 1, 2),                 # another order
    (["s0", "a", "s1"], 1, 2),            # not consecutive
    (["a", "s0", "s1"], 1, 3),            # only some outputs
    (["a", "b", "s0"], 1, 2),             # the run would pass the end
    (["a", "b"], 1, 1),                   # no Split among the inputs
])
def test_split_concat_refusals(concat_inputs, split_axis, n_split):
    outs = ["s%d" % k for k in range(n_split)]
    extra = [("Relu", [o], ["r%d" % k], {}, "relu%d" % k) for k, o in enumerate(outs) if o not in concat_inputs]
    ir = split_concat_ir(concat_inputs, split_axis, 1, n_split, extra=extra, outputs=["y"] + [e[2][0] for e in extra])
    assert_refused(ir, FUSE, [ir.node[1]])


def test_a_split_of_one_output_is_left_alone():
    ir = make_ir({"x": [1, 4, 2, 2], "a": [1, 4, 2, 2]},
                 [("Split", ["x"], ["s0"], {"axis": 1}), ("Concat", ["s0", "a"], ["y"], {"axis": 1})], ["y"])
    assert_refused(ir, FUSE, [ir.node[1]])
