"""The rank-lowering entries of cvt_dims run by the host's driver: each fires, reaches a
fixed point and keeps what the model computes."""
import numpy as np
import pytest

from conftest import assert_same_function, drive, make_ir

F32 = np.float32


def const(shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(F32)


GRAPHS = {
    "squeeze_to_4d_add": lambda: make_ir({"x": [1, 8, 4, 6, 6]}, [("Add", ["x", "b"], ["y"])], ["y"],
                                         {"b": const([1, 8, 1, 1, 1])}),
    "squeeze_1_in_nd_transpose": lambda: make_ir({"x": [1, 2, 3, 4, 5]},
                                                 [("Transpose", ["x"], ["y"], {"perm": [0, 2, 1, 3, 4]})], ["y"]),
    "squeeze_nd_mul": lambda: make_ir({"x": [2, 3, 4, 5, 6]}, [("Mul", ["x", "c"], ["y"])], ["y"], {"c": const([6])}),
    "squeeze_nd_bn": lambda: make_ir({"x": [2, 3, 2, 2, 2, 2]},
                                     [("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])], ["y"],
                                     {"s": np.ones(3, F32), "b": const([3]), "m": const([3], 2),
                                      "v": np.full(3, 2.0, F32)}),
    "squeeze_nd_matmul": lambda: make_ir({"a": [2, 3, 4, 5, 6], "b": [2, 3, 4, 6, 7]},
                                         [("MatMul", ["a", "b"], ["y"])], ["y"]),
    "squeeze_nd_expand": lambda: make_ir({"x": [1, 2, 3, 4, 5]}, [("Expand", ["x", "s"], ["y"])], ["y"],
                                         {"s": np.array([6, 2, 3, 4, 5])}),
    "squeeze_nd_transpose": lambda: make_ir({"x": [2, 3, 4, 5, 6, 7]},
                                            [("Transpose", ["x"], ["y"], {"perm": [2, 3, 4, 5, 0, 1]})], ["y"]),
    "squeeze_nd_exsoftmax13": lambda: make_ir({"x": [2, 3, 4, 5, 6, 7]},
                                              [("exSoftmax13", ["x"], ["y"], {"axis": 4})], [("y", [2, 3, 4, 5, 6, 7])]),
    "squeeze_nd_reducesum": lambda: make_ir({"x": [2, 3, 4, 5, 6]}, [("ReduceSum", ["x", "a"], ["y"])], ["y"],
                                            {"a": np.array([3])}),
    "squeeze_nd_topk": lambda: make_ir({"x": [2, 3, 4, 5, 6, 7]}, [("TopK", ["x", "k"], ["v", "i"], {"axis": 4})],
                                       ["v", "i"], {"k": np.array([3])}),
    "merge_dims_and_convert_ND_to_4D_split": lambda: make_ir(
        {"x": [2, 3, 4, 5, 6, 7]}, [("Split", ["x", "sp"], ["y0", "y1"], {"axis": 4})], ["y0", "y1"],
        {"sp": np.array([2, 4])}),
    "merge_dims_and_convert_ND_to_4D_concat": lambda: make_ir(
        {"x0": [2, 3, 4, 5, 3], "x1": [2, 3, 4, 5, 5]}, [("Concat", ["x0", "x1"], ["y"], {"axis": 4})], ["y"]),
}


@pytest.mark.parametrize("key", list(GRAPHS))
def test_entry_through_the_driver(key):
    ir = GRAPHS[key]()
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.dims"], tiers=("cvt",), keys=[key])
    assert report.fired == {key: 1} and not report.bound_reached
    assert_same_function(before, ir)


def test_lowering_entries_bring_a_chain_to_four_dimensions():
    from vexa.api.rules import dims
    keys = [k for k in dims.cvt_dims if "squeeze" in k and "unsqueeze" not in k or k.startswith("merge_dims")]
    ir = make_ir({"x": [1, 2, 3, 4, 5]},
                 [("Transpose", ["x"], ["t"], {"perm": [0, 1, 3, 2, 4]}),
                  ("Add", ["t", "b"], ["a"]),
                  ("exSoftmax13", ["a"], ["s"], {"axis": -1}),
                  ("Split", ["s", "sp"], ["y0", "y1"], {"axis": 4})],
                 ["y0", "y1"], {"b": const([5]), "sp": np.array([2, 3])})
    before = ir.deepcopy()
    report = drive(ir, [dims], tiers=("cvt",), keys=keys)
    assert not report.bound_reached
    assert_same_function(before, ir)
    for node in ir.node:
        if node.op_type != "Reshape":
            assert all(len(ir.get_shape(o)) <= 4 for o in node.output), node.op_type
