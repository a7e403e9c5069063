"""The streaming convolution: chunked evaluation equals the whole convolution."""
import numpy as np
import pytest
import torch
from onnx import helper

from conftest import make_ir
from vexa.base.extend_op import Quellfin


def conv_ir(x_shape=(1, 4, 6, 12), w_shape=(5, 4, 3, 3), group=1, **attrs):
    if group != 1:
        attrs["group"] = group
    return make_ir({"x": list(x_shape)}, [("Conv", ["x", "w"], ["y"], attrs, "conv")], ["y"],
                   consts={"w": np.zeros(w_shape, np.float32)})


def streamed(ir, node, x, w, b, widths):
    outs, start = [], 0
    for wd in widths:
        inputs = [x[..., start:start + wd], w] + ([b] if b is not None else [])
        outs.append(Quellfin.Quellfin_infer(ir, node, inputs, {}, {})[0])
        start += wd
    assert start == x.shape[-1]
    return np.concatenate(outs, axis=-1)


@pytest.mark.parametrize("kernel,dil,stride,widths,group,bias", [
    ((3, 3), (1, 1), (1, 1), [1, 4, 2, 5], 1, True),
    ((3, 2), (2, 3), (1, 1), [3, 3, 1, 5], 1, False),
    ((3, 3), (1, 1), (2, 2), [4, 2, 6], 1, True),
    ((1, 3), (1, 1), (1, 1), [12], 4, True),        # depthwise, whole input at once
    ((3, 1), (1, 1), (1, 1), [5, 7], 1, False),     # p = 0: zero-width window
])
def test_chunks_reproduce_the_whole_convolution(rng, kernel, dil, stride, widths, group, bias):
    c = 4
    w = rng.standard_normal((8, c // group, *kernel)).astype(np.float32)
    b = rng.standard_normal(8).astype(np.float32) if bias else None
    x = rng.standard_normal((2, c, 7, 12)).astype(np.float32)
    p = (kernel[1] - 1) * dil[1]
    pads = [1, p, 1, 0]
    ir = conv_ir(x.shape, w.shape, group=group, kernel_shape=list(kernel), pads=pads,
                 strides=list(stride), dilations=list(dil))
    node = ir.node[0]
    assert Quellfin.is_convertable(ir, node)
    got = streamed(ir, node, x, w, b, widths)
    ref = torch.nn.functional.conv2d(
        torch.nn.functional.pad(torch.tensor(x), [p, 0, 1, 1]), torch.tensor(w),
        None if b is None else torch.tensor(b), stride=stride, dilation=dil, groups=group).numpy()
    np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-5)
    assert ir.op_rt_cache["conv"].shape == (2, c, 7, p)
    if p:
        np.testing.assert_array_equal(ir.op_rt_cache["conv"], x[..., -p:])


def test_two_nodes_keep_separate_windows_and_a_failed_chunk_keeps_the_window(rng):
    ir = conv_ir(kernel_shape=[1, 3], pads=[0, 2, 0, 0])
    a = ir.node[0]
    b = helper.make_node("Conv", ["x", "w"], ["z"], name="other", kernel_shape=[1, 3], pads=[0, 2, 0, 0])
    w = rng.standard_normal((5, 4, 1, 3)).astype(np.float32)
    x1 = rng.standard_normal((1, 4, 6, 3)).astype(np.float32)
    x2 = rng.standard_normal((1, 4, 6, 3)).astype(np.float32)
    Quellfin.Quellfin_infer(ir, a, [x1, w], {}, {})
    Quellfin.Quellfin_infer(ir, b, [x2, w], {}, {})
    np.testing.assert_array_equal(ir.op_rt_cache["conv"], x1[..., -2:])
    np.testing.assert_array_equal(ir.op_rt_cache["other"], x2[..., -2:])
    with pytest.raises(RuntimeError):      # another height within one stream
        Quellfin.Quellfin_infer(ir, a, [np.zeros((1, 4, 5, 3), np.float32), w], {}, {})
    with pytest.raises(RuntimeError):      # a weight that does not fit
        Quellfin.Quellfin_infer(ir, a, [x2, w[:, :2]], {}, {})
    np.testing.assert_array_equal(ir.op_rt_cache["conv"], x1[..., -2:])


def test_a_failed_first_chunk_leaves_no_window(rng):
    ir = conv_ir(kernel_shape=[1, 3], pads=[0, 2, 0, 0])
    node = ir.node[0]
    w = rng.standard_normal((5, 4, 1, 3)).astype(np.float32)
    with pytest.raises(RuntimeError):      # a weight that does not fit
        Quellfin.Quellfin_infer(ir, node, [np.ones((1, 4, 6, 3), np.float32), w[:, :2]], {}, {})
    assert "conv" not in ir.op_rt_cache
    # the stream then starts afresh, at another height, from a zero window
    x = rng.standard_normal((1, 4, 5, 3)).astype(np.float32)
    out = Quellfin.Quellfin_infer(ir, node, [x, w], {}, {})[0]
    ref = torch.nn.functional.conv2d(torch.nn.functional.pad(torch.tensor(x), [2, 0]), torch.tensor(w)).numpy()
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(ir.op_rt_cache["conv"], x[..., -2:])


@pytest.mark.parametrize("attrs,x_shape,ok", [
    ({"kernel_shape": [3, 3], "pads": [1, 2, 1, 0]}, (1, 16, 10, 1), True),
    ({"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}, (1, 16, 10, 1), False),
    ({"kernel_shape": [3, 3], "dilations": [1, 2], "pads": [0, 4, 0, 0]}, (1, 4, 6, 6), True),
    ({"kernel_shape": [3, 3], "dilations": [1, 2], "pads": [0, 2, 0, 0]}, (1, 4, 6, 6), False),
    ({"kernel_shape": [3, 1]}, (1, 4, 6, 6), True),
    ({"kernel_shape": [3, 3]}, (1, 4, 6, 6), False),
    ({"kernel_shape": [3, 1], "pads": [1, 0, 1, 0]}, (1, 4, 6, 6), True),
    ({"kernel_shape": [3, 3], "pads": [1, 2, 1, 0]}, (4, 6, 6), False),   # not 4-D: no warning
])
def test_eligibility(log_records, attrs, x_shape, ok):
    ir = conv_ir(x_shape if len(x_shape) == 4 else (1,) + x_shape, (5, x_shape[-3], 3, 3), **attrs)
    ir.shapes["x"] = list(x_shape)      # recorded 3-D: the graph object refuses such a Conv at load
    node = ir.node[0]
    assert Quellfin.is_convertable(ir, node) is ok
    new = Quellfin.convert(ir, node)
    assert node.op_type == "Conv"
    if ok:
        assert new.op_type == "Quellfin" and new.name == "conv" and list(new.input) == ["x", "w"]
        assert new.attribute == node.attribute and new is not node
        assert log_records == []
    else:
        assert new is None
        assert len(log_records) == (0 if len(x_shape) != 4 else 2)


def test_warning_text(log_records):
    ir = conv_ir((1, 16, 10, 1), (5, 16, 3, 3), kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    Quellfin.is_convertable(ir, ir.node[0])
    assert log_records == [("w", "conv cvt to Quellfin failed: current only support stream on w dimension, "
                                 "pads: [1, 1, 1, 1], kernel_shape: [3, 3], dilations: [1, 1]\n"
                                 "not match requirement: \u2460 (kernel_w - 1)*dilations_w == pads_w_before  "
                                 "\u2461 pads_w_after == 0")]


@pytest.mark.parametrize("strides,expected", [(None, [1, 32, 10, 1]), ([2, 1], [1, 32, 5, 1])])
def test_shape_inference(strides, expected):
    attrs = {"kernel_shape": [3, 3], "pads": [1, 2, 1, 0]}
    if strides:
        attrs["strides"] = strides
    ir = conv_ir((1, 16, 10, 1), (32, 16, 3, 3), **attrs)
    in_shapes = [[1, 16, 10, 1], [32, 16, 3, 3]]
    in_dtypes = [np.dtype(np.float32), np.dtype(np.float32)]
    shapes, dtypes = Quellfin.Quellfin_shape_infer(ir, ir.node[0], in_shapes, in_dtypes)
    assert shapes == [expected] and dtypes == [np.float32]
    assert in_shapes == [[1, 16, 10, 1], [32, 16, 3, 3]]
    assert ir.op_rt_cache == {}


class AttrsIr:
    """Only the attributes: a graph the host could not build (a zero stride) or hold (sizes past 64 bits)."""

    def __init__(self, **attrs):
        self.attrs = attrs

    def get_attr(self, node, key):
        return self.attrs.get(key)


def test_shape_inference_in_python_numbers():
    node = helper.make_node("Quellfin", ["x", "w"], ["y"], name="q")
    big = 2 ** 62
    ir = AttrsIr(kernel_shape=[3, 3], pads=[big, 2, big, 0])
    shapes, _ = Quellfin.Quellfin_shape_infer(ir, node, [[1, 16, 10, 1], [32, 16, 3, 3]], [np.float32] * 2)
    assert shapes == [[1, 32, int((10 + 2 * big - 2 - 1) / 1 + 1), 1]] and shapes[0][2] >= 2 ** 63
    with pytest.raises(ZeroDivisionError):
        Quellfin.Quellfin_shape_infer(AttrsIr(kernel_shape=[3, 3], strides=[0, 1]), node,
                                      [[1, 16, 10, 1], [32, 16, 3, 3]], [np.float32] * 2)


def test_call_forms():
    ir = conv_ir(kernel_shape=[1, 3], pads=[0, 2, 0, 0])
    node = ir.node[0]
    w = np.ones((5, 4, 1, 3), np.float32)
    x = np.ones((1, 4, 6, 4), np.float32)
    out = Quellfin.Quellfin_infer(ir=ir, node=node, inputs=[x, w], inters={}, quant_tab={})[0]
    assert out.shape == (1, 5, 6, 4)   # four output columns, while the shape inference says 1
    with pytest.raises(TypeError):
        Quellfin.Quellfin_infer(ir, node, [x, w], {})
    with pytest.raises(TypeError):
        Quellfin.Quellfin_shape_infer(ir, node, [], [], [])
    assert Quellfin.op_type == "Quellfin"
