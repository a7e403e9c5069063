"""Every rule function of the dims module as a host calls it directly.

Each rule has one small graph on which it fires.  Called as
proc(ir, nodes, None) it computes what the graph computed (any quantization
table, None included, is accepted); handed the same nodes with one of them of
a type it does not handle, it refuses and leaves the graph as it was.
"""
import numpy as np
import pytest

import vexa.api.rules.dims as dims
from conftest import apply_and_compare, assert_refused, make_model
from vexa.api.ir_graph import GraphIR

F32, I64 = np.float32, np.int64
H_IDX = [0, 4, 1, 5, 2, 6, 3, 7]
W_IDX = [0, 3, 6, 9, 12, 1, 4, 7, 10, 13, 2, 5, 8, 11, 14]


def const(shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(F32)


def chain(x_shape, shape1, perm, shape2):
    """x -> Reshape(shape1) -> Transpose(perm) -> Reshape(shape2) -> y"""
    return ({"x": x_shape}, [("Reshape", ["x", "s1"], ["a"]), ("Transpose", ["a"], ["b"], {"perm": perm}),
                             ("Reshape", ["b", "s2"], ["y"])], ["y"],
            {"s1": np.array(shape1, I64), "s2": np.array(shape2, I64)}, [0, 1, 2])


def one(inputs, node, outputs=("y",), consts=None, **settings):
    return (inputs, [node], list(outputs), consts or {}, [0], settings)


# rule function -> (inputs, nodes, outputs, consts, positions of the nodes it is handed[, settings])
GRAPHS = {
    "_p_adjust_element_rs": (
        {"x": [2, 3, 4, 5], "o": [1, 2, 1, 5]},
        [("Transpose", ["x"], ["t"], {"perm": [2, 0, 1, 3]}), ("Add", ["t", "o"], ["e"]),
         ("Reshape", ["e", "s"], ["y"])], ["y"], {"s": np.array([4, 6, 1, 5], I64)}, [2]),
    "_p_adjust_reshape_before_tp": (
        {"x": [2, 3, 4, 5]}, [("Reshape", ["x", "s"], ["r"]), ("Transpose", ["r"], ["y"], {"perm": [0, 2, 1, 3]})],
        ["y"], {"s": np.array([2, 1, 60, 1], I64)}, [0, 1]),
    "_p_adjust_tp_before_reshape": (
        {"x": [2, 5, 7, 1]}, [("Transpose", ["x"], ["t"], {"perm": [0, 3, 1, 2]}), ("Reshape", ["t", "s"], ["y"])],
        ["y"], {"s": np.array([2, 7, 5, 1], I64)}, [0, 1]),
    "_p_broadcast_mul_expand": one({"a": [1, 8, 4, 4], "b": [1, 8, 1, 1]}, ("Mul", ["a", "b"], ["y"])),
    "_p_convert_1x1_resize_to_tile": one(
        {"x": [1, 3, 1, 1]}, ("Resize", ["x", "", "s"], ["y"], {"mode": "nearest"}),
        consts={"s": np.array([1, 1, 4, 6], F32)}),
    "_p_convert_concat_to_conv_concat": (
        {"x0": [1, 20, 2, 3], "x1": [1, 5, 2, 3]},
        [("Relu", ["x0"], ["p0"]), ("Relu", ["x1"], ["p1"]), ("Concat", ["p0", "p1"], ["y"], {"axis": 1})],
        ["y"], {}, [2]),
    "_p_convert_expand_to_gather_before_rs": (
        {"x": [2, 1, 3]}, [("Expand", ["x", "e"], ["t"]), ("Reshape", ["t", "s"], ["y"])], ["y"],
        {"e": np.array([2, 4, 3], I64), "s": np.array([8, 3], I64)}, [0, 1]),
    "_p_convert_gathernd_to_gather": one({"x": [5, 3]}, ("GatherND", ["x", "i"], ["y"]),
                                         consts={"i": np.array([[1], [4], [0]], I64)}),
    "_p_convert_keepdims_to_1": one({"x": [2, 3, 4]}, ("ReduceMax", ["x"], ["y"], {"axes": [1], "keepdims": 0})),
    "_p_convert_reduce_L2_to_pow_sum_pow": one({"x": [1, 3, 4, 5]}, ("ReduceL2", ["x"], ["y"], {"axes": [1]})),
    "_p_convert_reduce_mean_to_avgpool": one({"x": [1, 8, 5, 7]}, ("ReduceMean", ["x"], ["y"], {"axes": [2]})),
    "_p_convert_reduce_sum_to_conv": one({"x": [1, 16, 4, 4]}, ("ReduceSum", ["x", "a"], ["y"]),
                                         consts={"a": np.array([1], I64)}),
    "_p_convert_split_to_conv_split": one({"x": [1, 14, 8, 8]}, ("Split", ["x", "sp"], ["o0", "o1", "o2"], {"axis": 1}),
                                          ["o0", "o1", "o2"], {"sp": np.array([3, 5, 6], I64)}),
    "_p_convert_tf_nhwc_to_nchw": (
        {"x": [1, 3, 4, 5]}, [("Transpose", ["x"], ["t"], {"perm": [0, 2, 3, 1]}), ("LeakyRelu", ["t"], ["y"])],
        ["y"], {}, [0], {"producer": "tf2onnx"}),
    "_p_convert_tile_to_expand": one({"x": [2, 1, 3]}, ("Tile", ["x", "r"], ["y"]),
                                     consts={"r": np.array([1, 4, 1], I64)}),
    "_p_cvt_flatten_to_reshape": one({"x": [2, 3, 4]}, ("Flatten", ["x"], ["y"], {"axis": 1})),
    "_p_eliminate_elements_op_redundancy_const_dim": one(
        {"x": [1, 4, 3]}, ("Add", ["x", "c"], ["y"]), consts={"c": np.tile(const([1, 1, 3]), (1, 4, 1))}),
    "_p_fix_gather_dims": one({"x": [5]}, ("Gather", ["x", "i"], ["y"], {"axis": 0}),
                              consts={"i": np.array(3, I64)}),
    "_p_fix_softmax_axis": one({"x": [2, 3, 4, 5]}, ("exSoftmax13", ["x"], ["y"], {"axis": 2}),
                               [("y", [2, 3, 4, 5])]),
    "_p_fuse_gather_gather_plinsk": (
        {"x": [1, 16, 8, 15]},
        [("Gather", ["x", "i1"], ["g1"], {"axis": 2}), ("Gather", ["g1", "i2"], ["g2"], {"axis": 3}),
         ("Plinsk", ["g2"], ["y"], {"num_windows": [4, 3], "window_sizes": [2, 5], "mode": "partition"})],
        ["y"], {"i1": np.array(H_IDX, I64), "i2": np.array(W_IDX, I64)}, [0, 1, 2]),
    "_p_fuse_reshape_slice_reshape_to_gather": (
        {"x": [2, 12, 5]},
        [("Reshape", ["x", "s1"], ["a"]), ("Slice", ["a", "st", "en", "ax"], ["b"]), ("Reshape", ["b", "s2"], ["y"])],
        ["y"], {"s1": np.array([2, 3, 4, 5], I64), "st": np.array([1], I64), "en": np.array([3], I64),
                "ax": np.array([2], I64), "s2": np.array([2, 6, 5], I64)}, [0, 1, 2]),
    "_p_fuse_reshape_tp_reshape_to_Plinsk": chain([1, 96, 56, 56], [1, 96, 8, 7, 8, 7], [0, 1, 2, 4, 3, 5],
                                                  [1, 96, 64, 49]),
    "_p_fuse_reshape_tp_reshape_to_Plinsk2": chain([1, 5, 6, 8], [5, 2, 3, 4, 2], [1, 3, 0, 2, 4], [8, 5, 1, 6]),
    "_p_fuse_reshape_tp_reshape_to_Plinsk3": chain([1, 3, 32, 32], [6, 16, 2, 16], [1, 3, 0, 2], [1, 768, 2, 2]),
    "_p_gather_to_conv": one({"x": [1, 8, 4, 4]}, ("Gather", ["x", "i"], ["y"], {"axis": 1}),
                             consts={"i": np.array([2, 0, 5], I64)}),
    "_p_input_align_4D": one({"x": [1, 8, 4, 4]}, ("Mul", ["x", "c"], ["y"]), consts={"c": const([8, 1, 1])}),
    "_p_input_output_align_nd_expand": one({"x": [3]}, ("Expand", ["x", "s"], ["y"]),
                                           consts={"s": np.array([2, 3], I64)}),
    "_p_keepdims": one({"x": [5, 6]}, ("Gather", ["x", "i"], ["y"], {"axis": 0}),
                       consts={"i": np.array([[0, 1, 2], [3, 4, 0]], I64)}),
    "_p_merge_dims_and_convert_ND_to_4D": one(
        {"x": [2, 3, 4, 5, 6, 7]}, ("Split", ["x", "sp"], ["y0", "y1"], {"axis": 4}), ["y0", "y1"],
        {"sp": np.array([2, 4], I64)}),
    "_p_squeeze_1_in_nd": one({"x": [1, 2, 3, 4, 5]}, ("Transpose", ["x"], ["y"], {"perm": [0, 2, 1, 3, 4]})),
    "_p_squeeze_nd_axis_op": one({"x": [2, 3, 4, 5, 6, 7]}, ("exSoftmax13", ["x"], ["y"], {"axis": 4}),
                                 [("y", [2, 3, 4, 5, 6, 7])]),
    "_p_squeeze_nd_channelwise_op": one(
        {"x": [2, 3, 2, 2, 2, 2]}, ("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"]),
        consts={"s": np.ones(3, F32), "b": const([3]), "m": const([3], 2), "v": np.full(3, 2.0, F32)}),
    "_p_squeeze_nd_elementwise_op": one({"x": [2, 3, 4, 5, 6]}, ("Mul", ["x", "c"], ["y"]), consts={"c": const([6])}),
    "_p_squeeze_nd_expand": one({"x": [1, 2, 3, 4, 5]}, ("Expand", ["x", "s"], ["y"]),
                                consts={"s": np.array([6, 2, 3, 4, 5], I64)}),
    "_p_squeeze_nd_matmul": one({"a": [2, 3, 4, 5, 6], "b": [2, 3, 4, 6, 7]}, ("MatMul", ["a", "b"], ["y"])),
    "_p_squeeze_nd_transpose": one({"x": [2, 3, 4, 5, 6, 7]},
                                   ("Transpose", ["x"], ["y"], {"perm": [2, 3, 4, 5, 0, 1]})),
    "_p_squeeze_to_4d": one({"x": [1, 8, 4, 6, 6]}, ("Add", ["x", "b"], ["y"]), consts={"b": const([1, 8, 1, 1, 1])}),
    "_p_squeeze_to_4d_transpose": one({"x": [2, 3, 4, 5, 6]},
                                      ("Transpose", ["x"], ["y"], {"perm": [0, 1, 3, 4, 2]})),
    "_p_swap_concat_axis_avoid_channel_concat": (
        {"x0": [1, 20, 3], "x1": [1, 20, 5]},
        [("Reshape", ["x0", "s0"], ["p0"]), ("Reshape", ["x1", "s1"], ["p1"]),
         ("Concat", ["p0", "p1"], ["c"], {"axis": 1}), ("Reshape", ["c", "s2"], ["y"])], ["y"],
        {"s0": np.array([1, 3, 1, 20], I64), "s1": np.array([1, 5, 1, 20], I64), "s2": np.array([1, 160], I64)}, [2]),
    "_p_unsqueeze_to_4d": one({"x": [1, 16, 100]}, ("Relu", ["x"], ["y"])),
    "_p_unsqueeze_to_4d_reshape_with_elementwise_op": (
        {"x": [6], "z": [1, 1, 2, 3]}, [("Reshape", ["x", "s"], ["r"]), ("Add", ["r", "z"], ["y"])], ["y"],
        {"s": np.array([2, 3], I64)}, [0]),
}


def build(rule):
    inputs, nodes, outputs, consts, positions = GRAPHS[rule][:5]
    settings = dict(GRAPHS[rule][5]) if len(GRAPHS[rule]) > 5 else {}
    model = make_model(inputs, nodes, outputs, consts, opset=settings.pop("opset", 13))
    model.producer_name = settings.pop("producer", "")
    ir = GraphIR(model, **settings)
    return ir, [ir.node[k] for k in positions]


def test_every_rule_function_has_a_graph():
    assert sorted(GRAPHS) == sorted(k for k in dir(dims) if k.startswith("_p_"))


@pytest.mark.parametrize("rule", sorted(GRAPHS))
def test_rule_takes_none_for_its_quantization_table(rule):
    ir, nodes = build(rule)
    if rule == "_p_unsqueeze_to_4d_reshape_with_elementwise_op":
        # edits in place and answers ([], [])
        assert getattr(dims, rule)(ir, nodes, None) == ([], [])
        assert ir.get_shape("r") == [1, 1, 2, 3]
        return
    apply_and_compare(ir, getattr(dims, rule), nodes, quant_tab=None)


# A Gather's keepdims fix puts the Reshape to the recorded output shape behind a
# node of any type, as documented: it changes nothing that node computes.
@pytest.mark.parametrize("rule", sorted(set(GRAPHS) - {"_p_keepdims"}))
def test_rule_refuses_a_node_of_another_type(rule):
    _, nodes = build(rule)
    for k in range(len(nodes)):
        ir, nodes = build(rule)
        nodes[k].op_type = "Identity"
        assert_refused(ir, getattr(dims, rule), nodes, None)
