"""Configuration, normalization and convolution-shape records."""
import ctypes

import numpy as np
import pytest

from vexa.api import hastrel
from vexa.api.hastrel import VEXAConfig, VEXAConvShape, VEXANormalize


def test_config_keeps_its_values_as_given():
    assert vars(VEXAConfig()) == {"target": "", "request_type": "", "optimize_options": "", "dump_dir": "",
                                  "verbose_level": 0, "external_data_dir": "", "model_type": ""}
    cfg = VEXAConfig("t", "r", "o", "d", 3, "e", "m")
    assert (cfg.target, cfg.request_type, cfg.optimize_options, cfg.dump_dir, cfg.verbose_level,
            cfg.external_data_dir, cfg.model_type) == ("t", "r", "o", "d", 3, "e", "m")
    odd = [1]
    assert VEXAConfig(target=odd).target is odd


@pytest.mark.parametrize("values, text", [
    ([[0, 0, 0]], "0,0,0"),
    ([[0, 0, 0], [127.5]], "0,0,0#127.5"),
    ([[1.0, 2.5, 58.395]], "1.0,2.5,58.395"),
    ([[]], ""),
    ([[1], []], "1#"),
    ([[], [], [2]], "##2"),
    ([[-3, 1e-05, 1e16, 0.0001, 123456789012345.0]], "-3,1e-05,1e+16,0.0001,123456789012345.0"),
    ([[np.float32(58.395), np.int64(224), np.float64(0.1)]], "58.395,224,0.1"),
    ([[True, False]], "True,False"),
    (["BGR", ["RGB"]], "B,G,R#RGB"),
    ([(2, 1, 0)], "2,1,0"),
])
def test_normalization_text(values, text):
    assert VEXANormalize(values).channel_means == text
    n = VEXANormalize(channel_orders=values)
    assert (n.channel_means, n.channel_stds, n.channel_orders) == ("", "", text)


@pytest.mark.parametrize("values", [((0, 0, 0),), np.zeros((1, 3)), None, 5])
def test_normalization_refuses_what_is_not_a_list(values, log_records):
    n = VEXANormalize(values, values, [[1]])
    assert (n.channel_means, n.channel_stds, n.channel_orders) == ("", "", "1")
    assert log_records == [("e", "normalize values must be a list")] * 2


def test_normalization_needs_the_per_input_nesting():
    with pytest.raises(TypeError):
        VEXANormalize([123.675, 116.28, 103.53])


def test_serialize_leaves_the_record_alone():
    n = VEXANormalize([[1]], [[2]], [[3]])
    assert n.serializeToString([[4, 5], [6]]) == "4,5#6"
    assert vars(n) == {"channel_means": "1", "channel_stds": "2", "channel_orders": "3"}


def _ints(p, n):
    return [p[i] for i in range(n)]


def test_conv_shape_getters_give_c_values():
    s = VEXAConvShape("KELDRA m5", "int8", [81, 12, 1, 1], [81, 128, 1, 1], 1, [1, 1], [2, 3], [1, 1], [0, 1, 2, 3])
    assert s.get_target().value == b"KELDRA m5" and s.get_conv_dtype().value == b"int8"
    assert isinstance(s.get_group(), ctypes.c_int) and s.get_group().value == 1
    assert _ints(s.get_input_shape(), 4) == [81, 12, 1, 1]
    assert _ints(s.get_output_shape(), 4) == [81, 128, 1, 1]
    assert _ints(s.get_strides(), 2) == [2, 3]
    assert _ints(s.get_pads(), 4) == [0, 1, 2, 3]
    s.kernel_size = [3, 5]
    assert _ints(s.get_kernel_size(), 2) == [3, 5]


def test_conv_shape_defaults():
    s = VEXAConvShape()
    assert s.get_group().value == 1 and s.get_target().value == b"" and s.get_conv_dtype().value == b""
    assert (s.input_shape, s.output_shape, s.kernel_size, s.strides, s.dilations, s.pads) == ([],) * 6


@pytest.mark.parametrize("field, value, getter", [
    ("input_shape", [1, 3, 224], "get_input_shape"),
    ("output_shape", [], "get_output_shape"),
    ("pads", [0, 0], "get_pads"),
    ("kernel_size", [1], "get_kernel_size"),
    ("strides", [], "get_strides"),
    ("dilations", [1], "get_dilations"),
])
def test_conv_shape_refuses_lists_shorter_than_the_compiler_reads(field, value, getter):
    s = VEXAConvShape()
    setattr(s, field, value)
    with pytest.raises(ValueError, match=field):
        getattr(s, getter)()


@pytest.mark.parametrize("field, value, getter, error", [
    ("input_shape", [1, 3, 2**31, 1], "get_input_shape", ValueError),
    ("group", 2**32 + 1, "get_group", ValueError),
    ("group", 1.0, "get_group", TypeError),
    ("strides", [1, 1.5], "get_strides", TypeError),
    ("target", None, "get_target", AttributeError),
])
def test_conv_shape_conversion_errors(field, value, getter, error):
    s = VEXAConvShape(input_shape=[1, 1, 1, 1], strides=[1, 1])
    setattr(s, field, value)
    with pytest.raises(error):
        getattr(s, getter)()
