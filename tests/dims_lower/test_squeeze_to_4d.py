"""Five-dimensional operators with a size-1 axis among the first two, lowered to four."""
import numpy as np
import pytest

from conftest import apply_and_compare, assert_refused, make_ir

F32 = np.float32


def const(shape, dtype=F32, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(dtype)


def rule():
    from vexa.api.rules import dims
    return dims._p_squeeze_to_4d


def shuffled_positions(shape, seed=0):
    """Every coordinate of `shape` once, shuffled: ScatterND indices without duplicates."""
    grid = np.stack(np.meshgrid(*[np.arange(d) for d in shape], indexing="ij"), -1).reshape(-1, len(shape))
    return np.random.default_rng(seed).permutation(grid).reshape(list(shape) + [len(shape)]).astype(np.int64)


# (id, graph inputs, nodes, outputs, consts, settings, what the operator reads / carries afterwards)
LOWERED = [
    ("add_const", {"x": [1, 8, 4, 16, 16]}, [("Add", ["x", "b"], ["y"])], ["y"],
     {"b": const([1, 8, 1, 1, 1])}, {}, {"in": {0: [8, 4, 16, 16], 1: [8, 1, 1, 1]}, "names": {1: "b"}, "added": 2}),
    ("mul_vector", {"x": [2, 1, 3, 4, 5]}, [("Mul", ["x", "c"], ["y"])], ["y"],
     {"c": const([5])}, {}, {"in": {0: [2, 3, 4, 5], 1: [1, 1, 1, 5]}, "names": {1: "c"}, "added": 2}),
    ("mul_self", {"x": [1, 2, 3, 4, 5]}, [("Mul", ["x", "x"], ["y"])], ["y"], {}, {},
     {"in": {0: [2, 3, 4, 5], 1: [2, 3, 4, 5]}, "same_inputs": True, "added": 2}),
    ("lower_rank_input", {"x": [1, 2, 3, 4, 5], "z": [4, 5]}, [("Sub", ["x", "z"], ["y"])], ["y"], {}, {},
     {"in": {0: [2, 3, 4, 5], 1: [1, 1, 4, 5]}, "added": 3}),
    ("four_dim_input_kept", {"x": [2, 1, 3, 4, 5], "z": [1, 3, 4, 5]}, [("Div", ["x", "z"], ["y"])], ["y"], {}, {},
     {"in": {0: [2, 3, 4, 5], 1: [1, 3, 4, 5]}, "names": {1: "z"}, "added": 2}),
    ("resize", {"x": [1, 8, 4, 16, 32]}, [("Resize", ["x", "", "s"], ["y"], {"mode": "nearest"})], ["y"],
     {"s": np.array([1, 1, 1, 2, 1], F32)}, {}, {"in": {0: [8, 4, 16, 32]}, "const": {2: [1, 1, 2, 1]}}),
    # the crop reads the roi: begin and end of the removed axis (entries 0 and 5) go
    ("resize_crop_roi", {"x": [1, 2, 3, 8, 6]},
     [("Resize", ["x", "r", "", "z"], ["y"], {"mode": "linear", "coordinate_transformation_mode": "tf_crop_and_resize"})],
     ["y"], {"r": np.array([0, 0, 0, .25, 0, 1, 1, 1, .75, 1], F32), "z": np.array([1, 2, 3, 12, 6])}, {},
     {"const": {1: [0, 0, .25, 0, 1, 1, .75, 1], 3: [2, 3, 12, 6]}}),
    ("slice_axes", {"x": [1, 3, 8, 8, 8]}, [("Slice", ["x", "st", "en", "ax"], ["y"])], ["y"],
     {"st": np.array([1, 2]), "en": np.array([5, 7]), "ax": np.array([2, 4])}, {},
     {"in": {0: [3, 8, 8, 8]}, "const": {3: [1, 3], 1: [1, 2]}}),
    ("slice_negative_axes", {"x": [2, 1, 8, 8, 8]}, [("Slice", ["x", "st", "en", "ax"], ["y"])], ["y"],
     {"st": np.array([1]), "en": np.array([5]), "ax": np.array([-1])}, {}, {"const": {3: [3]}}),
    ("pad", {"x": [1, 2, 3, 4, 5]}, [("Pad", ["x", "p"], ["y"])], ["y"],
     {"p": np.array([0, 0, 1, 2, 3, 0, 0, 4, 5, 6])}, {}, {"const": {1: [0, 1, 2, 3, 0, 4, 5, 6]}}),
    ("concat", {"x": [2, 1, 3, 4, 5], "z": [2, 1, 2, 4, 5]}, [("Concat", ["x", "z"], ["y"], {"axis": 2})], ["y"],
     {}, {}, {"attrs": {"axis": 1}, "added": 3}),
    ("split", {"x": [1, 2, 6, 4, 5]}, [("Split", ["x", "sp"], ["y0", "y1"], {"axis": -3})], ["y0", "y1"],
     {"sp": np.array([2, 4])}, {}, {"attrs": {"axis": 1}, "added": 3}),
    ("reducemean_keepdims0", {"x": [2, 1, 6, 7, 8]},
     [("ReduceMean", ["x"], ["y"], {"axes": [2, 3], "keepdims": 0})], ["y"], {}, {},
     {"in": {0: [2, 6, 7, 8]}, "attrs": {"axes": [1, 2], "keepdims": 1}}),
    ("reducesum_axes_input", {"x": [1, 2, 3, 4, 5]}, [("ReduceSum", ["x", "a"], ["y"])], ["y"],
     {"a": np.array([-1])}, {}, {"reduce_axes": [3]}),
    ("scatternd", {"x": [1, 2, 3, 2, 2], "u": [1, 2, 3, 2, 2]}, [("ScatterND", ["x", "i", "u"], ["y"])], ["y"],
     {"i": shuffled_positions([1, 2, 3, 2, 2])}, {}, {"const_shape": {1: [2, 3, 2, 2, 4]}}),
    ("scatternd_rows", {"x": [2, 1, 3, 4, 5], "u": [2, 1, 3, 4, 5]}, [("ScatterND", ["x", "i", "u"], ["y"])],
     ["y"], {"i": np.array([[1], [0]])}, {}, {"const": {1: [[1], [0]]}, "in": {2: [2, 3, 4, 5]}}),
    ("gatherelements", {"x": [1, 3, 4, 5, 6]}, [("GatherElements", ["x", "i"], ["y"], {"axis": 2})], ["y"],
     {"i": np.random.default_rng(2).integers(0, 4, [1, 3, 2, 5, 6])}, {},
     {"attrs": {"axis": 1}, "const_shape": {1: [3, 2, 5, 6]}}),
    ("matmul", {"a": [1, 2, 3, 4, 5]}, [("MatMul", ["a", "w"], ["y"])], ["y"], {"w": const([3, 5, 6])}, {},
     {"in": {0: [2, 3, 4, 5], 1: [1, 3, 5, 6]}, "names": {1: "w"}}),
    ("softmax_negative_axis", {"x": [1, 2, 3, 4, 5]}, [("Softmax", ["x"], ["y"], {"axis": -1})], ["y"], {}, {},
     {"attrs": {"axis": 3}}),
    ("softmax_axis_behind", {"x": [2, 1, 3, 4, 5]}, [("Softmax", ["x"], ["y"], {"axis": 2})], ["y"], {}, {},
     {"attrs": {"axis": 1}}),
    ("logsoftmax_axis_in_front", {"x": [2, 1, 3, 4, 5]}, [("LogSoftmax", ["x"], ["y"], {"axis": 0})], ["y"], {},
     {}, {"attrs": {"axis": 0}}),
    ("topk", {"x": [2, 1, 3, 4, 5]}, [("TopK", ["x", "k"], ["v", "i"], {"axis": -1})], ["v", "i"],
     {"k": np.array([2])}, {}, {"attrs": {"axis": 3}, "added": 3, "names": {1: "k"}}),
    # an absent axis is the operator's default
    ("topk_without_axis", {"x": [2, 1, 3, 4, 5]}, [("TopK", ["x", "k"], ["v", "i"])], ["v", "i"],
     {"k": np.array([2])}, {}, {"attrs": {"axis": 3}}),
    ("softmax_without_axis", {"x": [1, 2, 3, 4, 5]}, [("Softmax", ["x"], ["y"])], ["y"], {}, {},
     {"attrs": {"axis": 3}}),
    ("softmax_without_axis_opset_11", {"x": [1, 2, 3, 4, 5]}, [("Softmax", ["x"], ["y"])], ["y"], {},
     {"opset": 11}, {"attrs": {"axis": 0}}),
    ("split_without_axis", {"x": [2, 1, 3, 4, 5]}, [("Split", ["x", "sp"], ["y0", "y1"])], ["y0", "y1"],
     {"sp": np.array([1, 1])}, {}, {"attrs": {"axis": None}}),
    ("where", {"c": ([1, 2, 3, 4, 5], np.bool_), "x": [1, 2, 3, 4, 5]}, [("Where", ["c", "x", "z"], ["y"])],
     ["y"], {"z": np.array(0.5, F32)}, {}, {"in": {0: [2, 3, 4, 5], 2: []}, "names": {2: "z"}}),
    ("clip_scalar_bounds", {"x": [1, 2, 3, 4, 5]}, [("Clip", ["x", "lo", "hi"], ["y"])], ["y"],
     {"lo": np.array(-0.5, F32), "hi": np.array(0.5, F32)}, {}, {"in": {1: [], 2: []}, "names": {1: "lo", 2: "hi"}}),
    ("dynamic_leading_axis", {"x": [1, 2, 3, 4, 5]}, [("Sigmoid", ["x"], ["y"])], ["y"], {},
     {"dynamic_shapes": True}, {"in": {0: [2, 3, 4, 5]}}),
    ("first_of_two_unit_axes", {"x": [1, 1, 4, 5, 6]}, [("Relu", ["x"], ["y"])], ["y"], {}, {},
     {"in": {0: [1, 4, 5, 6]}}),
]


@pytest.mark.parametrize("inputs,nodes,outputs,consts,settings,expect", [c[1:] for c in LOWERED],
                         ids=[c[0] for c in LOWERED])
def test_lowered_operator_computes_the_same(inputs, nodes, outputs, consts, settings, expect):
    from vexa.api.ir_utils import get_reduce_axes
    ir = make_ir(inputs, nodes, outputs, consts, **settings)
    node = ir.node[0]
    removed, added = apply_and_compare(ir, rule(), [node])
    assert removed == [] and all(n.op_type == "Reshape" for n in added)
    assert any(n is node for n in ir.node), "the operator stays in the graph"
    for pos, shape in expect.get("in", {}).items():
        assert ir.get_shape(node.input[pos]) == shape, "input %d" % pos
    for pos, name in expect.get("names", {}).items():
        assert node.input[pos] == name
    for pos, value in expect.get("const", {}).items():
        np.testing.assert_array_equal(ir.get_const(node.input[pos]), value)
        assert ir.get_const(node.input[pos]).dtype == consts[nodes[0][1][pos]].dtype
    for pos, shape in expect.get("const_shape", {}).items():
        assert list(ir.get_const(node.input[pos]).shape) == shape
    for key, value in expect.get("attrs", {}).items():
        assert ir.get_attr(node, key) == value
    if "reduce_axes" in expect:
        assert get_reduce_axes(ir, node) == expect["reduce_axes"]
    if expect.get("same_inputs"):
        assert node.input[0] == node.input[1]
    if "added" in expect:
        assert len(added) == expect["added"]
    # Readers keep their tensors: every graph output is still written under its name.
    assert set(ir.outputs) == {o if isinstance(o, str) else o[0] for o in outputs}


def test_unchanged_axis_is_not_rewritten():
    ir = make_ir({"x": [2, 1, 3, 4, 5]}, [("Softmax", ["x"], ["y"], {"axis": 0})], ["y"])
    node = ir.node[0]
    before = list(node.attribute)
    apply_and_compare(ir, rule(), [node])
    assert list(node.attribute) == before


def test_exdataconvert_inside_the_model_is_lowered():
    ir = make_ir({"x": [1, 2, 3, 4, 5]},
                 [("Relu", ["x"], ["a"]), ("exDataConvert", ["a"], ["b"], {"o_dtype": "float16"}),
                  ("Relu", ["b"], ["y"])], ["y"])
    node = ir.node[1]
    apply_and_compare(ir, rule(), [node])
    assert ir.get_shape(node.input[0]) == [2, 3, 4, 5]


REFUSED = [
    ("no_unit_axis", {"x": [3, 4, 5, 6, 7]}, [("Relu", ["x"], ["y"])], {}, {}),
    ("four_dims", {"x": [1, 2, 3, 4]}, [("Relu", ["x"], ["y"])], {}, {}),
    ("six_dims", {"x": [1, 2, 3, 4, 5, 6]}, [("Relu", ["x"], ["y"])], {}, {}),
    ("dynamic_second_axis", {"x": [2, 1, 3, 4, 5]}, [("Relu", ["x"], ["y"])], {}, {"dynamic_shapes": True}),
    ("slice_removed_axis", {"x": [1, 3, 8, 8, 8]}, [("Slice", ["x", "st", "en", "ax"], ["y"])],
     {"st": np.array([0]), "en": np.array([1]), "ax": np.array([0])}, {}),
    ("slice_removed_axis_negative", {"x": [1, 3, 8, 8, 8]}, [("Slice", ["x", "st", "en", "ax"], ["y"])],
     {"st": np.array([0]), "en": np.array([1]), "ax": np.array([-5])}, {}),
    ("slice_computed_starts", {"x": [1, 3, 8, 8, 8], "st": ([1], np.int64)},
     [("Slice", ["x", "st", "en", "ax"], ["y"])], {"en": np.array([2]), "ax": np.array([2])}, {}),
    # (a Concat of several inputs along the size-1 axis has no size-1 axis left)
    ("concat_removed_axis", {"x": [2, 1, 3, 4, 5]}, [("Concat", ["x"], ["y"], {"axis": 1})], {}, {}),
    ("concat_removed_axis_negative", {"x": [2, 1, 3, 4, 5]}, [("Concat", ["x"], ["y"], {"axis": -4})], {}, {}),
    ("softmax_removed_axis", {"x": [2, 1, 3, 4, 5]}, [("Softmax", ["x"], ["y"], {"axis": 1})], {}, {}),
    ("softmax_removed_axis_negative", {"x": [1, 2, 3, 4, 5]}, [("Softmax", ["x"], ["y"], {"axis": -5})], {}, {}),
    ("topk_removed_axis", {"x": [2, 1, 3, 4, 5]}, [("TopK", ["x", "k"], ["v", "i"], {"axis": 1})],
     {"k": np.array([1])}, {}),
    ("gatherelements_removed_axis", {"x": [1, 3, 4, 5, 6]}, [("GatherElements", ["x", "i"], ["y"], {"axis": 0})],
     {"i": np.zeros([1, 3, 4, 5, 6], np.int64)}, {}),
    ("reduce_over_removed_axis", {"x": [2, 1, 6, 7, 8]}, [("ReduceMax", ["x"], ["y"], {"axes": [-4]})], {}, {}),
    ("reduce_over_all_axes", {"x": [2, 1, 6, 7, 8]}, [("ReduceMin", ["x"], ["y"])], {}, {}),
    ("resize_changes_position_2", {"x": [1, 8, 4, 16, 32]}, [("Resize", ["x", "", "s"], ["y"])],
     {"s": np.array([1, 1, 2, 1, 1], F32)}, {}),
    ("resize_merges_the_batch", {"x": [2, 8, 4, 16, 32]}, [("Resize", ["x", "", "s"], ["y"])],
     {"s": np.array([0.5, 1, 1, 1, 1], F32)}, {}),
    # sizes listed per entry of `axes` would name five-dimensional axes on the lowered Resize
    ("resize_over_axes", {"x": [1, 2, 3, 4, 5]}, [("Resize", ["x", "", "", "z"], ["y"], {"axes": [0, 1, 2, 3, 4]})],
     {"z": np.array([1, 2, 3, 8, 5])}, {"opset": 18}),
    # padding one before and cropping one after the removed axis shows the pad value
    ("pad_shifts_the_removed_axis", {"x": [1, 2, 3, 4, 5]}, [("Pad", ["x", "p"], ["y"])],
     {"p": np.array([1, 0, 0, 0, 0, -1, 0, 0, 0, 0])}, {}),
    ("exdataconvert_at_model_input", {"x": [1, 2, 3, 4, 5]},
     [("exDataConvert", ["x"], ["y"], {"o_dtype": "float16"})], {}, {}),
    # updates that would not fit the lowered indices as the other inputs are lowered
    ("scatternd_updates_of_lower_rank", {"x": [1, 2, 3, 4, 5], "u": [1, 2]}, [("ScatterND", ["x", "i", "u"], ["y"])],
     {"i": np.zeros([1, 2, 5], np.int64)}, {}),
    ("scatternd_updates_of_four_dims", {"x": [1, 2, 3, 4, 5], "u": [1, 2, 4, 5]},
     [("ScatterND", ["x", "i", "u"], ["y"])], {"i": np.array([[[0, 1, 2], [0, 0, 1]]])}, {}),
    ("scatternd_computed_indices", {"x": [1, 2, 3, 4, 5], "i": ([2, 5], np.int64), "u": [2]},
     [("ScatterND", ["x", "i", "u"], ["y"])], {}, {}),
]


@pytest.mark.parametrize("inputs,nodes,consts,settings", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_and_graph_untouched(inputs, nodes, consts, settings):
    ir = make_ir(inputs, nodes, [nodes[-1][2][0]], consts, **settings)
    assert_refused(ir, rule(), [ir.node[-1]])


def test_pad_with_axes_is_refused():
    # Pads listed per entry of `axes` (here in reverse order) are not per dimension.
    ir = make_ir({"x": [1, 2, 3, 4, 5]}, [("Pad", ["x", "p", "", "ax"], ["y"])], [("y", [1, 2, 3, 5, 5])],
                 {"p": np.array([0, 1, 0, 0, 0, 0, 0, 0, 0, 0]), "ax": np.array([4, 3, 2, 1, 0])}, opset=18)
    assert_refused(ir, rule(), [ir.node[0]])


def test_input_without_shape_is_refused():
    # The second operand's shape is computed at run time.
    ir = make_ir({"x": [1, 2, 3, 4, 5], "z": [120], "s": ([5], np.int64)},
                 [("Reshape", ["z", "s"], ["t"]), ("Add", ["x", "t"], ["y"])], [("y", [1, 2, 3, 4, 5])])
    assert ir.get_shape("t") is None
    assert_refused(ir, rule(), [ir.node[1]])


MESSAGES = [
    ("matmul_2d_weight", {"a": [1, 2, 3, 4, 5]}, [("MatMul", ["a", "w"], ["y"])], {"w": const([5, 6])},
     "Not support shape_dims = 2 for w in MatMul!"),
    ("resize_computed_scales", {"x": [1, 8, 4, 16, 32], "s": [5]}, [("Resize", ["x", "", "s"], ["y"])], {},
     "Only support constant 'scales' in Resize!"),
    ("resize_empty_scales", {"x": [1, 8, 4, 16, 32]}, [("Resize", ["x", "", "s", "z"], ["y"])],
     {"s": np.zeros([0], F32), "z": np.array([1, 8, 4, 32, 32])},
     "The axis_rm = 0 is out of range of 'shape' in 's'!"),
    ("slice_computed_axes", {"x": [1, 3, 8, 8, 8], "ax": ([1], np.int64)},
     [("Slice", ["x", "st", "en", "ax"], ["y"])], {"st": np.array([0]), "en": np.array([2])},
     None),  # the computed axes are examined first: refused without a message
    ("pad_computed_pads", {"x": [1, 2, 3, 4, 5], "p": ([10], np.int64)}, [("Pad", ["x", "p"], ["y"])], {},
     "Only support constant 'pads' in Pad 'Pad_0'!"),
    ("pad_empty_pads", {"x": [1, 2, 3, 4, 5]}, [("Pad", ["x", "p"], ["y"])], {"p": np.zeros([0], np.int64)},
     "The axis_rm = 0 is out of range of 'pads' in 'p'!"),
    ("scatternd_index_rows_at_axis0", {"x": [1, 2, 3, 4, 5], "u": [2]}, [("ScatterND", ["x", "i", "u"], ["y"])],
     {"i": np.zeros([2, 5], np.int64)}, "Not support indices.shape = [2, 5] in ScatterND(ScatterND_0)!"),
    ("scatternd_pairs_at_axis1", {"x": [2, 1, 3, 4, 5], "u": [2, 3, 4, 5]}, [("ScatterND", ["x", "i", "u"], ["y"])],
     {"i": np.array([[0, 0], [1, 0]])}, "Not support indices.shape = [2, 2] in ScatterND(ScatterND_0)!"),
]


@pytest.mark.parametrize("inputs,nodes,consts,message", [c[1:] for c in MESSAGES], ids=[c[0] for c in MESSAGES])
def test_refusal_messages(inputs, nodes, consts, message, log_records):
    out = nodes[-1][2][0]
    ir = make_ir(inputs, nodes, [(out, ir_shape(inputs, nodes))], consts)
    assert_refused(ir, rule(), [ir.node[-1]])
    errors = [m for level, m in log_records if level == "e"]
    assert errors == ([message] if message else [])


def ir_shape(inputs, nodes):
    """The declared output shape of the single-node test graphs above."""
    op = nodes[-1][0]
    data = inputs[nodes[-1][1][0]]
    data = data[0] if isinstance(data, tuple) else data
    if op == "MatMul":
        return data[:-1] + [6]
    if op == "Resize":
        return [1, 8, 4, 32, 32]
    if op == "Pad":
        return [1, 2, 3, 4, 5]
    return data


def test_shared_frame_constant_gets_a_copy():
    # Another Mul reads b against a five-dimensional tensor: it must keep b's shape.
    b = const([2, 1, 3, 1, 1])
    ir = make_ir({"x": [2, 1, 3, 4, 5], "z": [2, 1, 3, 4, 5]},
                 [("Mul", ["x", "b"], ["y"]), ("Mul", ["z", "b"], ["w"])], ["y", "w"], {"b": b})
    node, other = ir.node
    quant_tab = {"b": {"scale": [0.5], "zero_point": [0]}}
    apply_and_compare(ir, rule(), [node], quant_tab)
    assert node.input[1] != "b" and ir.get_shape(node.input[1]) == [2, 3, 1, 1]
    assert ir.get_shape("b") == [2, 1, 3, 1, 1] and other.input[1] == "b"
    assert quant_tab[node.input[1]] == quant_tab["b"]


def test_slice_axes_read_twice_by_the_node_get_a_copy():
    # One constant serves as both starts and axes: only the axes are renumbered.
    ir = make_ir({"x": [1, 3, 8, 8, 8]}, [("Slice", ["x", "two", "en", "two"], ["y"])], ["y"],
                 {"two": np.array([2]), "en": np.array([6])})
    node = ir.node[0]
    apply_and_compare(ir, rule(), [node])
    assert node.input[1] == "two" and ir.get_const("two").tolist() == [2]
    assert ir.get_const(node.input[3]).tolist() == [1]


SHARED = [
    ("pads", {"x": [1, 2, 3, 4, 5], "z": [2, 2, 3, 4, 5]},
     [("Pad", ["x", "c"], ["y"]), ("Pad", ["z", "c"], ["w"])], np.array([0, 0, 1, 0, 0, 0, 0, 1, 0, 0]), 1),
    ("resize_scales", {"x": [1, 2, 3, 4, 5], "z": [2, 2, 3, 4, 5]},
     [("Resize", ["x", "", "c"], ["y"]), ("Resize", ["z", "", "c"], ["w"])], np.array([1, 1, 1, 2, 1], F32), 2),
    ("gatherelements_indices", {"x": [1, 2, 3, 4, 5], "z": [2, 2, 3, 4, 5]},
     [("GatherElements", ["x", "c"], ["y"], {"axis": 2}), ("GatherElements", ["z", "c"], ["w"], {"axis": 2})],
     np.random.default_rng(0).integers(0, 3, [1, 2, 3, 4, 5]), 1),
    ("scatternd_indices", {"x": [3, 3], "z": [1, 2, 3, 4, 5], "u": [1, 2], "v": [1, 2, 3, 4, 5]},
     [("ScatterND", ["z", "c", "v"], ["w"]), ("ScatterND", ["x", "c", "u"], ["y"])],
     np.array([[[0, 1], [0, 0]]]), 1),
]


@pytest.mark.parametrize("inputs,nodes,value,pos", [c[1:] for c in SHARED], ids=[c[0] for c in SHARED])
def test_shared_constant_input_gets_a_copy(inputs, nodes, value, pos):
    # The other reader must go on seeing the constant as it was.
    ir = make_ir(inputs, nodes, [n[2][0] for n in nodes], {"c": value})
    node, other = ir.node
    apply_and_compare(ir, rule(), [node])
    assert node.input[pos] != "c" and other.input[pos] == "c"
    np.testing.assert_array_equal(ir.get_const("c"), value)


@pytest.mark.parametrize("read", [True, False])
def test_output_without_shape(read):
    # An invalid output keeps its tensor and gets no Reshape; that is sound only while nothing reads it.
    nodes = [("Split", ["x", "sp"], ["y0", "y1"], {"axis": 2})] + ([("Relu", ["y1"], ["r"])] if read else [])
    ir = make_ir({"x": [1, 2, 6, 4, 5]}, nodes, ["y0", "r"] if read else ["y0"], {"sp": np.array([2, 4])})
    del ir.shapes["y1"]
    split = ir.node[0]
    if read:
        assert_refused(ir, rule(), [split])
        return
    removed, added = apply_and_compare(ir, rule(), [split])
    assert split.output[1] == "y1" and len(added) == 2
