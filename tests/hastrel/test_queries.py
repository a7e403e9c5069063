"""The batched-convolution and sparse-weight queries."""
import subprocess
import sys

import numpy as np
import pytest

from vexa.api.hastrel import VEXACompiler, VEXAConvShape


def gemm_conv(quant_dtype="int8", **changes):
    """The record the Gemm-to-convolution rule makes for a Gemm [81, 12] -> [81, 128] on m5."""
    s = VEXAConvShape()
    s.target = "KELDRA " + "m5"
    s.conv_dtype = quant_dtype
    s.input_shape = [81, 12] + [1, 1]
    s.output_shape = [81, 128] + [1, 1]
    s.group = 1
    s.kernel_size, s.strides, s.dilations, s.pads = [1, 1], [1, 1], [1, 1], [0, 0, 0, 0]
    for k, v in changes.items():
        setattr(s, k, v)
    return s


@pytest.mark.parametrize("changes, answer", [
    ({}, True),
    ({"conv_dtype": "int16"}, True),
    ({"input_shape": [1, 12, 1, 1], "output_shape": [1, 128, 1, 1]}, False),
    ({"input_shape": [81, 12, 7, 7], "output_shape": [81, 128, 7, 7]}, False),
    ({"kernel_size": [3, 3]}, False),
    ({"strides": [2, 1]}, False),
    ({"dilations": [1, 2]}, False),
    ({"pads": [0, 0, 0, 1]}, False),
    ({"group": 2}, False),
])
def test_batched_conv_transpose_question(changes, answer):
    assert VEXACompiler.if_insert_tp_for_conv(gemm_conv(**changes)) is answer
    assert VEXACompiler.if_insert_tp_for_conv(conv_shape=gemm_conv(**changes)) is answer


def test_any_object_with_the_getters_can_be_asked():
    class Getters:
        def __init__(self, record):
            self.calls, self.record = [], record

        def __getattr__(self, name):
            self.calls.append(name)
            return getattr(self.record, name)

    g = Getters(gemm_conv())
    assert VEXACompiler.if_insert_tp_for_conv(g) is True
    assert g.calls == ["get_target", "get_conv_dtype", "get_input_shape", "get_output_shape", "get_group",
                       "get_kernel_size", "get_strides", "get_dilations", "get_pads"]

    class Missing:
        get_target = get_conv_dtype = staticmethod(lambda: gemm_conv().get_target())

    with pytest.raises(AttributeError):
        VEXACompiler.if_insert_tp_for_conv(Missing())


def test_batched_conv_record_with_short_lists_is_refused():
    with pytest.raises(ValueError, match="pads"):
        VEXACompiler.if_insert_tp_for_conv(gemm_conv(pads=[0, 0]))
    with pytest.raises(ValueError, match="input_shape"):
        VEXACompiler.if_insert_tp_for_conv(VEXAConvShape())


def sparse_weight(dtype=np.float32, m=8, c=8):
    """2:4 sparse along each output channel's row (C, kH, kW)."""
    rng = np.random.default_rng(1)
    w = rng.uniform(1, 2, size=(m, c, 1, 1)).astype(dtype)
    w.reshape(m, -1)[:, 0::4] = 0
    w.reshape(m, -1)[:, 3::4] = 0
    return w


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.float64, np.int8, np.uint8, np.int16, np.int32, np.int64])
def test_sparse_weight_answer(dtype):
    w = sparse_weight(dtype)
    assert VEXACompiler.if_sparse_infer_for_conv("KELDRA m5", "int8", w, 1) == 1
    assert VEXACompiler.if_sparse_infer_for_conv(target="t", request_type="r", weight=w, group=2) == 1
    dense = w.copy()
    dense[3, 4, 0, 0] = 1
    assert VEXACompiler.if_sparse_infer_for_conv("t", "r", dense, 1) == 0


def test_sparse_weight_read_through_its_own_strides():
    # A view whose rows are only sparse in the view's order, not in memory order.
    base = np.ascontiguousarray(sparse_weight(m=8, c=8)[:, :, 0, 0].T)[:, :, None, None]
    view = base.transpose(1, 0, 2, 3)
    assert not view.flags.c_contiguous
    assert VEXACompiler.if_sparse_infer_for_conv("t", "r", view, 1) == 1
    assert VEXACompiler.if_sparse_infer_for_conv("t", "r", base, 1) == 0
    reversed_rows = sparse_weight()[:, ::-1]
    assert VEXACompiler.if_sparse_infer_for_conv("t", "r", reversed_rows, 1) == 1


@pytest.mark.parametrize("weight, group", [
    (np.zeros((8, 8, 1), np.float32), 1),
    (np.zeros((8, 8, 1, 1), np.complex64), 1),
    (np.zeros((8, 8, 1, 1), np.float32), 3),
    (np.zeros((8, 8, 1, 1), np.float32), 0),
])
def test_sparse_weight_library_refusals_come_back_unchanged(weight, group):
    assert VEXACompiler.if_sparse_infer_for_conv("t", "r", weight, group) == -1


@pytest.mark.parametrize("args, error", [
    ((None, "r", np.zeros((4, 4, 1, 1)), 1), AttributeError),
    (("t", "r", np.zeros((1,) * 21), 1), IndexError),
    (("t", "r", np.zeros((4, 4, 1, 1)), 1.0), TypeError),
    (("t", "r", np.zeros((4, 4, 1, 1)), 2**31), ValueError),
])
def test_sparse_weight_conversion_errors(args, error):
    with pytest.raises(error):
        VEXACompiler.if_sparse_infer_for_conv(*args)


def test_sparse_query_refuses_extents_whose_product_overflows():
    # 2^16 four times wraps a 64-bit product to 0, the element count given: the
    # library must not walk 2^64 elements of a one-element buffer.
    code = ("import ctypes, numpy as np\n"
            "from vexa.api import hastrel\n"
            "w = np.zeros(1, np.float32)\n"
            "d = hastrel.ArrayC()\n"
            "d.ndim, d.size, d.dtype, d.ptr = 4, 0, 11, w.ctypes.data\n"
            "for i in range(4):\n    d.shape[i], d.strides[i] = 2 ** 16, 4\n"
            "print(hastrel.g_vexac.checkConvWeightSparseType(b't', b'r', d, 1))\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout.strip()) == (0, "-1"), r.stderr
