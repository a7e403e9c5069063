"""Reshapes and Transposes of complete tensors learn their extents without a run of ONNX's inference:
the same extents and element types as that run gives, and nothing where the case is not plain."""
import numpy as np
import pytest

import vexa.api.shape_infer as shape_infer
from conftest import make_ir

CASES = [
    # (input shape, node, constants, opset)
    ([2, 3, 4], ("Transpose", ["x"], ["y"], {"perm": [2, 0, 1]}), {}, 13),
    ([2, 3, 4], ("Transpose", ["x"], ["y"], {}), {}, 13),
    ([2, 3, 4], ("Reshape", ["x", "s"], ["y"], {}), {"s": [6, -1]}, 13),
    ([2, 3, 4], ("Reshape", ["x", "s"], ["y"], {}), {"s": [0, 0, 2, 2]}, 13),
    ([2, 0, 4], ("Reshape", ["x", "s"], ["y"], {"allowzero": 1}), {"s": [0, 8]}, 14),
    ([2, 0, 4], ("Reshape", ["x", "s"], ["y"], {}), {"s": [2, 0, -1]}, 14),       # -1 among no elements
    ([2, 3, 4], ("Reshape", ["x", "s"], ["y"], {}), {"s": [5, -1]}, 13),          # does not divide
    ([2, 3, 4], ("Reshape", ["x", "s"], ["y"], {}), {"s": [7, 3]}, 13),           # another count
    ([2, 3, 4], ("Reshape", ["x", "s"], ["y"], {}), {"s": [-1, -1]}, 13),
    ([2, 3], ("Reshape", ["x", "s"], ["y"], {}), {"s": [0, 0, 0, 6]}, 13),        # a 0 past the rank
    ([2, 3, 4], ("Transpose", ["x"], ["y"], {"perm": [0, 0, 1]}), {}, 13),
]


def learnt(shape, node, consts, opset, dtype, fast):
    ir = make_ir({"x": (shape, dtype)}, [], ["x"], opset=opset,
                 consts={k: np.array(v, np.int64) for k, v in consts.items()})
    ir.node.append(__import__("onnx").helper.make_node(node[0], node[1], node[2], name="n", **node[3]))
    ir.rebuild()
    for t in node[2]:
        ir.shapes.pop(t, None), ir.dtypes.pop(t, None), ir.open_shapes.pop(t, None)
    if fast:
        shape_infer._onnx_pass(ir, ir.node)
    else:
        keep = shape_infer._layout_pass
        shape_infer._layout_pass = lambda ir, nodes: False
        try:
            shape_infer._onnx_pass(ir, ir.node)
        finally:
            shape_infer._layout_pass = keep
    return ir.shapes.get("y"), ir.dtypes.get("y"), ir.open_shapes.get("y")


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.int64])
@pytest.mark.parametrize("k", range(len(CASES)))
def test_layout_extents_as_onnx_gives_them(k, dtype, monkeypatch):
    shape, node, consts, opset = CASES[k]
    slow = learnt(shape, node, consts, opset, dtype, False)
    runs = []
    plain = shape_infer.shape_inference.infer_shapes
    monkeypatch.setattr(shape_infer.shape_inference, "infer_shapes", lambda *a, **kw: runs.append(1) or plain(*a, **kw))
    assert learnt(shape, node, consts, opset, dtype, True) == slow
    assert bool(runs) == (k >= 5), "ONNX's inference ran" if runs else "ONNX's inference did not run"
