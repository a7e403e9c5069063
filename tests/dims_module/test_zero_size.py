"""Tensors with an extent of 0 through the dims rules that build or rewrite Reshape targets.

ONNX reads a 0 in a Reshape target as "copy this dimension" unless the
Reshape has allowzero, which opsets from 14 on know: there the rules build
their Reshapes with it, below they refuse.  A rewrite that would compute
something else over no elements (a pooling window or a kernel of extent 0),
or build a convolution over an empty tensor, is refused at every opset.
"""
import numpy as np
import pytest

import vexa.api.rules.dims as dims
from conftest import apply_and_compare, assert_refused, assert_same_function, drive, make_ir, random_feeds

F32, I64 = np.float32, np.int64
ALLOWZERO = {"allowzero": 1}


def rs(name, data, target, out):
    """A Reshape of the source graph; its target says its zeros."""
    return ("Reshape", [data, name], [out], ALLOWZERO if 0 in target else {}, "rs_" + out)


def transposed(name, x, perm, out):
    return ("Transpose", [x], [out], {"perm": perm}, name)


# id: (inputs, nodes, outputs, consts, the table key or (a rule in no table, the positions of its nodes),
#      fires from opset 14 on, lowest opset of the source graph)
CASES = {
    "concat_of_an_empty_input": (
        {"a": [0], "b": [3]}, [("Concat", ["a", "b"], ["y"], {"axis": 0})], ["y"], {},
        "unsqueeze_to_4d_concat", True, 13),
    "add_5d": ({"a": [2, 3, 4, 5, 0], "b": [2, 3, 4, 5, 0]}, [("Add", ["a", "b"], ["y"])], ["y"], {},
               "squeeze_nd_add", True, 13),
    "add_input_aligned": ({"a": [1, 8, 0, 4], "b": [8, 0, 1]}, [("Add", ["a", "b"], ["y"])], ["y"], {},
                          "input_align_4D_add", True, 13),
    "concat_5d_unit_axis": ({"a": [1, 2, 3, 0, 5], "b": [1, 2, 3, 4, 5]},
                            [("Concat", ["a", "b"], ["y"], {"axis": 3})], ["y"], {}, "squeeze_to_4d_concat", True, 13),
    "expand_aligned": ({"x": [0, 3]}, [("Expand", ["x", "s"], ["y"])], ["y"], {"s": np.array([2, 0, 3], I64)},
                       "input_output_align_nd_expand", True, 13),
    "flatten": ({"x": [2, 0, 3]}, [("Flatten", ["x"], ["y"], {"axis": 1})], ["y"], {},
                "cvt_flatten_to_reshape", True, 13),
    "gather_keepdims": ({"x": [0, 5]}, [("Gather", ["x", "i"], ["y"], {"axis": 1})], ["y"],
                        {"i": np.array([[0, 1], [2, 3]], I64)}, "keepdims_gather", True, 13),
    "gathernd_no_rows": ({"x": [4, 3]}, [("GatherND", ["x", "i"], ["y"])], ["y"],
                         {"i": np.zeros([0, 1], I64)}, "convert_gathernd_to_gather", True, 13),
    "reducesum_keepdims_0": ({"x": [2, 0, 3]}, [("ReduceSum", ["x", "a"], ["y"], {"keepdims": 0})], ["y"],
                             {"a": np.array([2], I64)}, "convert_keepdims_to_1_reducesum", True, 13),
    "transpose_5d": ({"x": [2, 3, 0, 5, 6]}, [("Transpose", ["x"], ["y"], {"perm": [2, 3, 4, 0, 1]})], ["y"], {},
                     "squeeze_nd_transpose", True, 13),
    "transpose_5d_to_4d": ({"x": [2, 3, 0, 5, 6]}, [("Transpose", ["x"], ["y"], {"perm": [0, 1, 3, 4, 2]})], ["y"],
                           {}, (dims._p_squeeze_to_4d_transpose, [0]), True, 13),
    "concat_5d": ({"a": [2, 3, 0, 5, 6], "b": [2, 3, 0, 5, 6]}, [("Concat", ["a", "b"], ["y"], {"axis": 3})],
                  ["y"], {}, "merge_dims_and_convert_ND_to_4D_concat", True, 13),
    "softmax_axis_moved": ({"x": [1, 0, 4, 5]}, [("exSoftmax13", ["x"], ["y"], {"axis": 2})],
                           [("y", [1, 0, 4, 5])], {}, "fix_exsoftmax_axis", True, 13),
    # a piece of no extent that nothing reads comes back to its recorded shape like the others
    "split_unread_empty_piece": ({"x": [2, 1]}, [("Split", ["x", "sp"], ["a", "b"], {"axis": 1})], ["b"],
                                 {"sp": np.array([0, 1], I64)}, "unsqueeze_to_4d_split", True, 13),
    "split_5d_unread_empty_piece": ({"x": [2, 1, 3, 4, 5]}, [("Split", ["x", "sp"], ["a", "b"], {"axis": 2})],
                                    ["b"], {"sp": np.array([0, 3], I64)}, "squeeze_to_4d_split", True, 13),
    # a kernel along a reduced axis of no extent
    "reducesum_conv_over_nothing": ({"x": [1, 3, 0, 4]}, [("ReduceSum", ["x", "a"], ["y"], {"keepdims": 1})],
                                    ["y"], {"a": np.array([2], I64)}, "convert_reduce_sum_to_conv", False, 13),
    # nor a convolution over an empty batch, which runtimes refuse
    "reducesum_conv_keepdims_0": ({"x": [0, 3, 2, 4]}, [("ReduceSum", ["x", "a"], ["y"], {"keepdims": 0})],
                                  ["y"], {"a": np.array([2], I64)}, "convert_reduce_sum_to_conv", False, 13),
    "reducemean_pool_over_nothing": ({"x": [1, 3, 0, 4]}, [("ReduceMean", ["x"], ["y"], {"axes": [2]})], ["y"],
                                     {}, (dims._p_convert_reduce_mean_to_avgpool, [0]), False, 13),
    "reducemean_pool_keepdims_0": ({"x": [0, 3, 2, 4]},
                                   [("ReduceMean", ["x"], ["y"], {"axes": [3], "keepdims": 0})], ["y"], {},
                                   (dims._p_convert_reduce_mean_to_avgpool, [0]), True, 13),
    "channel_concat_to_axis_2": ({"x1": [1, 0, 1, 3], "x2": [1, 0, 1, 5]},
                                 [transposed("t1", "x1", [0, 3, 2, 1], "p1"), transposed("t2", "x2", [0, 3, 2, 1], "p2"),
                                  ("Concat", ["p1", "p2"], ["c"], {"axis": 1}),
                                  transposed("t3", "c", [0, 2, 3, 1], "y")], ["y"], {},
                                 (dims._p_swap_concat_axis_avoid_channel_concat, [2]), True, 13),
    "reshape_target_before_transpose": ({"x": [2, 3, 0, 5]},
                                        [rs("s", "x", [2, 1, 0, 15], "r"), transposed("tp", "r", [0, 2, 1, 3], "y")],
                                        ["y"], {"s": np.array([2, 1, 0, 15], I64)},
                                        (dims._p_adjust_reshape_before_tp, [0, 1]), True, 14),
    # windows over no elements are not fused
    "patch_embedding": ({"x": [1, 3, 0, 32]},
                        [rs("s1", "x", [0, 16, 2, 16], "a"), ("Transpose", ["a"], ["b"], {"perm": [1, 3, 0, 2]}),
                         rs("s2", "b", [1, 768, 0, 2], "y")], ["y"],
                        {"s1": np.array([0, 16, 2, 16], I64), "s2": np.array([1, 768, 0, 2], I64)},
                        "fuse_rs_tp_rs_to_plinsk3", False, 14),
}


def build(case, opset):
    inputs, nodes, outputs, consts = CASES[case][:4]
    return make_ir(inputs, nodes, outputs, consts=consts, opset=opset)


@pytest.mark.filterwarnings("ignore:Mean of empty slice", "ignore:invalid value encountered")
@pytest.mark.parametrize("opset", [13, 14])
@pytest.mark.parametrize("case", list(CASES))
def test_zero_size_case(case, opset):
    rule, fires_from_14, lowest = CASES[case][4:]
    if opset < lowest:
        pytest.skip("the source graph needs allowzero")
    ir = build(case, opset)
    original = ir.deepcopy()
    fires = fires_from_14 and opset >= 14
    if isinstance(rule, str):
        report = drive(ir, [dims], keys=[rule])
        assert bool(report.fired.get(rule)) == fires, str(report)
        assert_same_function(original, ir, random_feeds(original))
    else:
        fn, positions = rule
        nodes = [ir.node[k] for k in positions]
        if fires:
            apply_and_compare(ir, fn, nodes)
        else:
            assert_refused(ir, fn, nodes)
    if fires:
        for n in ir.node:
            if n.op_type == "Reshape" and 0 in ir.get_const(n.input[1]).tolist():
                assert ir.get_attr(n, "allowzero") == 1, n.name
