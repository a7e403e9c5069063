"""N-D Split and Concat on a merged run of dimensions, and the host's reordering Gather."""
import numpy as np
import pytest

from conftest import apply_and_compare, assert_refused, make_ir


def rule():
    from vexa.api.rules import dims
    return dims._p_merge_dims_and_convert_ND_to_4D


def split_ir(shape, axis, sizes):
    outs = ["y%d" % k for k in range(len(sizes))]
    return make_ir({"x": shape}, [("Split", ["x", "sp"], outs, {"axis": axis})], outs, {"sp": np.array(sizes)})


def concat_ir(shapes, axis):
    names = ["x%d" % k for k in range(len(shapes))]
    return make_ir(dict(zip(names, shapes)), [("Concat", names, ["y"], {"axis": axis})], ["y"])


def built(added, op):
    return [n for n in added if n.op_type == op]


# (id, graph, new axis, four-dimensional shape, new sizes, whether the run starts elsewhere than the axis)
CASES = [
    ("split_axis1_5d", lambda: split_ir([2, 3, 4, 5, 6], 1, [1, 2]), 1, [2, 12, 5, 6], [4, 8], False),
    ("split_axis1_6d", lambda: split_ir([2, 3, 4, 5, 6, 7], 1, [1, 2]), 1, [2, 60, 6, 7], [20, 40], False),
    ("concat_axis0", lambda: concat_ir([[1, 3, 4, 5, 6], [2, 3, 4, 5, 6]], 0), 0, [9, 4, 5, 6], [3, 6], False),
    ("split_axis4_6d", lambda: split_ir([2, 3, 4, 5, 6, 7], 4, [2, 4]), 2, [2, 3, 120, 7], [40, 80], True),
    ("concat_axis4_5d", lambda: concat_ir([[2, 3, 4, 5, 3], [2, 3, 4, 5, 5]], 4), 3, [2, 3, 4, 40], [15, 25], True),
    ("concat_axis4_7d", lambda: concat_ir([[2, 3, 4, 5, 6, 7, 8]] * 2, 4), 1, [2, 720, 7, 8], [360, 360], True),
    ("split_last_axis_three_ways", lambda: split_ir([2, 2, 3, 2, 6], 4, [1, 2, 3]), 3, [2, 2, 3, 12], [2, 4, 6],
     True),
]


@pytest.mark.parametrize("make,new_axis,new_shape,new_sizes,reordered", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_merged_run(make, new_axis, new_shape, new_sizes, reordered):
    ir = make()
    node = ir.node[0]
    outputs = list(node.output)
    removed, added = apply_and_compare(ir, rule(), [node])
    assert removed == [node]
    (four,) = built(added, node.op_type)
    assert four.name == node.name + "_to4D" and ir.get_attr(four, "axis") == new_axis
    if four.op_type == "Split":
        assert ir.get_const(four.input[1]).tolist() == new_sizes
        assert ir.get_shape(four.input[0]) == new_shape
        assert [o.endswith("_rs") for o in four.output] == [True] * len(outputs)
    else:
        assert [ir.get_shape(i)[new_axis] for i in four.input] == new_sizes
        assert all(i.endswith("_rs") for i in four.input) and len(set(four.input)) == len(four.input)
        assert ir.get_shape(four.output[0]) == new_shape
    assert bool(built(added, "Gather")) == reordered
    # The matched node's outputs are written by the new chain under their own names.
    assert sorted(o for n in added for o in n.output if o in outputs) == sorted(outputs)


def test_concat_of_one_tensor_twice():
    ir = concat_ir([[2, 3, 4, 5, 6]] * 2, 4)
    node = ir.node[0]
    node.input[1] = node.input[0]
    ir.rebuild()
    removed, added = apply_and_compare(ir, rule(), [node])
    (four,) = built(added, "Concat")
    assert four.input[0] != four.input[1]


def test_built_name_taken_gets_a_fresh_one():
    ir = make_ir({"x": [2, 3, 4, 5, 6]},
                 [("Split", ["x", "sp"], ["y0", "y1"], {"axis": 1}, "s"), ("Relu", ["y0"], ["r"], {}, "s_to4D")],
                 ["r", "y1"], {"sp": np.array([1, 2])})
    removed, added = apply_and_compare(ir, rule(), [ir.node[0]])
    names = [n.name for n in ir.node]
    assert len(names) == len(set(names)) and built(added, "Split")[0].name.startswith("s_to4D")


@pytest.mark.parametrize("make", [
    lambda: split_ir([2, 3, 4, 5, 6], -1, [2, 4]),                      # a negative axis stays refused
    lambda: split_ir([2, 3, 4, 5], 1, [1, 2]),                           # four dimensions
    lambda: concat_ir([[2, 3, 4, 5, 6], [2, 3, 4, 5]], 0),                # one input of four dimensions
    lambda: make_ir({"x": [2, 3, 4, 5, 6]}, [("Split", ["x", "sp"], ["y0", "y1"])], ["y0", "y1"],
                    {"sp": np.array([1, 1])}),                            # no axis attribute
    lambda: make_ir({"x": [2, 3, 4, 5, 6], "sp": ([2], np.int64)}, [("Split", ["x", "sp"], ["y0", "y1"], {"axis": 1})],
                    [("y0", [2, 1, 4, 5, 6]), ("y1", [2, 2, 4, 5, 6])]),  # computed sizes
    lambda: make_ir({"x": [2, 4, 4, 5, 6]}, [("Split", ["x"], ["y0", "y1"], {"axis": 1})], ["y0", "y1"]),  # equal parts
    lambda: make_ir({"x": [2, 3, 4, 5, 6]}, [("Split", ["x", "sp"], ["y0", "y1"], {"axis": 1})],
                    [("y0", [2, 1, 4, 5, 6]), ("y1", [2, 1, 4, 5, 6])], {"sp": np.array([1, 1])}),  # sizes short
    lambda: make_ir({"x": [2, 3, 4, 5, 6]}, [("Split", ["x", "sp"], ["y0", "y1"], {"axis": 1})],
                    [("y0", [2, 1, 4, 5, 6]), ("y1", [2, 2, 4, 5, 6])], {"sp": np.array([1, 2, 0])}),  # sizes too many
], ids=["negative_axis", "four_dims", "concat_input_4d", "no_axis", "computed_sizes", "equal_parts",
        "sizes_sum_short", "sizes_count"])
def test_refused(make):
    ir = make()
    assert_refused(ir, rule(), [ir.node[0]])


def test_helper_without_an_axis_refuses(monkeypatch):
    from vexa.api.rules import dims
    monkeypatch.setattr(dims, "gen_gather_for_change_split_shape", lambda *a, **k: (None, [0, 1], False))
    ir = split_ir([2, 3, 4, 5, 6], 1, [1, 2])
    assert_refused(ir, rule(), [ir.node[0]])


@pytest.mark.parametrize("args", [
    ([2, 3, 4, 5, 6], [2, 3, 4, 30], 4, 2, [1, 5]),      # the run does not start where the shapes say
    ([2, 3, 4, 5, 6], [2, 3, 4, 30], 2, 3, [1, 3]),      # the axis lies outside the run
    ([2, 3, 4, 5, 6], [2, 3, 4, 30], 4, 3, [1, 2]),      # sizes do not add up to the axis
])
def test_helper_declines_what_is_no_such_merge(args):
    from vexa.api.vexa_utils import gen_gather_for_change_split_shape
    assert gen_gather_for_change_split_shape(*args, op_type="Split") == (None, None, None)
