"""Host values to C arguments: texts, integer lists, array descriptors."""
import ctypes

import numpy as np
import pytest

from vexa.api import hastrel


@pytest.mark.parametrize("text", ["", "model.onnx", "módel_ü", "目录/模型", "emoji 😀"])
def test_text_reaches_c_as_utf8(text):
    c = hastrel.string_to_c_char_p(text)
    assert isinstance(c, ctypes.c_char_p)
    assert c.value == text.encode("utf-8")
    # The C view ends at the terminator after the encoded bytes.
    assert ctypes.string_at(c) == text.encode("utf-8")


@pytest.mark.parametrize("value, error", [(None, AttributeError), (b"bytes", AttributeError),
                                          ("\udc80", UnicodeEncodeError)])
def test_text_conversion_errors(value, error):
    with pytest.raises(error):
        hastrel.string_to_c_char_p(value)


@pytest.mark.parametrize("text", ["a\0b", "\0", "out.vexa\0"])
def test_text_holding_a_nul_is_refused(text):
    with pytest.raises(ValueError, match="in_str contains a NUL"):
        hastrel.string_to_c_char_p(text)


@pytest.mark.parametrize("values", [[1, 3, 224, 224], [], [-1, 0, 2**31 - 1, -2**31], [np.int64(7), True]])
def test_int_list_reads_back_as_c_ints(values):
    p = hastrel.list_to_pinter_int(values)
    assert isinstance(p, ctypes.POINTER(ctypes.c_int))
    assert [p[i] for i in range(len(values))] == [int(v) for v in values]


@pytest.mark.parametrize("values", [[2**31], [1, -2**31 - 1], [np.uint64(2**40)]])
def test_int_list_refuses_values_beyond_c_int(values):
    with pytest.raises(ValueError, match="does not fit a 32-bit C int"):
        hastrel.list_to_pinter_int(values)


@pytest.mark.parametrize("values", [5, [1.5], ["1"]])
def test_int_list_type_errors(values):
    with pytest.raises(TypeError):
        hastrel.list_to_pinter_int(values)


def _described(arr):
    d = hastrel.numpy_to_array_t(arr)
    assert isinstance(d, hastrel.ArrayC)
    return (d.ndim, list(d.shape), d.size, d.dtype, list(d.strides), d.ptr or 0)


def _pad(v):
    return list(v) + [0] * (20 - len(v))


def test_descriptor_of_views_describes_them_in_place():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    base = a.ctypes.data
    assert _described(a) == (2, _pad([2, 3]), 6, 11, _pad([12, 4]), base)
    assert _described(a.T) == (2, _pad([3, 2]), 6, 11, _pad([4, 12]), base)
    # A reversed view keeps its negative stride and points at its first element.
    r = a[:, ::-1]
    assert _described(r) == (2, _pad([2, 3]), 6, 11, _pad([12, -4]), base + 8)
    z = np.array(3.0)
    assert _described(z) == (0, _pad([]), 1, 12, _pad([]), z.ctypes.data)


def test_descriptor_capacity_is_twenty_dimensions():
    assert _described(np.zeros((1,) * 20, np.int8))[0] == 20
    with pytest.raises(IndexError):
        hastrel.numpy_to_array_t(np.zeros((1,) * 21, np.int8))
    with pytest.raises(AttributeError):
        hastrel.numpy_to_array_t([1, 2])


def test_descriptor_refuses_strides_beyond_c_int():
    big = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2,), strides=(2**31,))
    with pytest.raises(ValueError, match="does not fit a 32-bit C int"):
        hastrel.numpy_to_array_t(big)
