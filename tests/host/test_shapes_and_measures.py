"""rebuild(clean_shape=True): every shape but those of inputs, outputs and constants inferred again;
calc_params_tflops: the weight size and the compute of a graph."""
import numpy as np
from onnx import TensorProto, helper

from conftest import make_ir, make_model
from vexa.api.ir_graph import GraphIR


def conv_model(batch):
    w1 = np.ones((8, 3, 1, 1), np.float32)
    w2 = np.ones((2, 8, 1, 1), np.float32)
    vi = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [batch, 8, 4, 4]) for n in ("a", "r")]
    return make_model({"x": [batch, 3, 4, 4]},
                      [("Conv", ["x", "w1"], ["a"]), ("Relu", ["a"], ["r"]), ("Conv", ["r", "w2"], ["y"])],
                      [("y", [batch, 2, 4, 4])], {"w1": w1, "w2": w2}, value_info=vi)


def cut_channels(ir):
    ir.set_const("w1", ir.get_const("w1")[:5])
    ir.set_const("w2", ir.get_const("w2")[:, :5])
    ir.rebuild(clean_shape=True)


def test_value_info_shapes_give_way_to_the_cut_channel_counts():
    ir = GraphIR(conv_model(1))
    assert ir.get_shape("a") == [1, 8, 4, 4]
    cut_channels(ir)
    assert ir.get_shape("a") == ir.get_shape("r") == [1, 5, 4, 4]
    assert ir.get_shape("x") == [1, 3, 4, 4] and ir.get_shape("y") == [1, 2, 4, 4]
    assert ir.get_shape("w1") == [5, 3, 1, 1] and ir.get_dtype("a") == np.float32


def test_input_shapes_stay_as_the_graph_was_made():
    fixed = GraphIR(conv_model("n"), input_shapes={"x": [2, 3, 4, 4]})
    cut_channels(fixed)
    assert fixed.get_shape("x") == [2, 3, 4, 4] and fixed.get_shape("a") == [2, 5, 4, 4]
    open_ = GraphIR(conv_model("n"))
    cut_channels(open_)
    assert open_.get_shape("x") is None and open_.get_shape("a") is None
    assert open_.open_shapes["x"] == ["n", 3, 4, 4]


def test_measures():
    f = np.float32
    conv = make_ir({"x": [1, 3, 4, 4]},
                   [("Conv", ["x", "w"], ["a"], {"pads": [1, 1, 1, 1]}), ("ConvTranspose", ["a", "t"], ["y"])],
                   ["y"], {"w": np.ones((8, 3, 3, 3), f), "t": np.ones((8, 2, 1, 1), f)})
    mb, tera = conv.calc_params_tflops()
    assert mb == (8 * 3 * 3 * 3 + 8 * 2) * 4 / 2 ** 20
    assert tera == (2 * 128 * 27 + 2 * 128 * 2) / 1e12
    mats = make_ir({"x": [2, 5]}, [("MatMul", ["x", "m"], ["p"]), ("Gemm", ["x", "g"], ["q"], {"transB": 1}),
                                   ("Add", ["p", "q"], ["y"])], ["y"],
                   {"m": np.ones((5, 3), np.float64), "g": np.ones((3, 5), np.float64)})
    mats.consts["x_like"] = np.zeros(4, np.int8)
    mb, tera = mats.calc_params_tflops()
    assert mb == (15 * 8 * 2 + 4) / 2 ** 20 and tera == (2 * 6 * 5 * 2) / 1e12


def test_einsum_extents_are_inferred():
    import pytest
    from vexa.api.shape_infer import einsum_shape
    cases = [("bij,bjk->bik", [[5, 2, 3], [5, 3, 4]], [5, 2, 4]),
             ("bi,bk->bik", [[1, 3], [5, 2]], [5, 3, 2]),          # b broadcasts
             ("ij,jk", [[2, 3], [3, 4]], [2, 4]),                  # implicit: the letters seen once, sorted
             ("ba, ab", [[3, 2], [2, 3]], []),
             ("ij->", [[2, 3]], []),
             ("...ij->ij", [[2, 3]], None),
             ("ij,jk->ik", [[2, 3], [4, 4]], None),               # j of 3 and 4
             ("ijk->ik", [[2, 3]], None)]
    for eq, shapes, out in cases:
        assert einsum_shape(eq, shapes) == out, eq
        names = ["x%d" % i for i in range(len(shapes))]
        ir = make_ir(dict(zip(names, shapes)), [("Einsum", names, ["y"], {"equation": eq}), ("Relu", ["y"], ["z"])],
                     ["z"])
        if out is not None:
            assert ir.get_shape("y") == ir.get_shape("z") == out
