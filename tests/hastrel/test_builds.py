"""Model builds: arguments reach the compiler library in order, as texts it reads back."""
import os
import struct

import numpy as np
import onnx
import pytest

from conftest import make_model
from vexa.api.hastrel import VEXACompiler, VEXAConfig, VEXANormalize


def read_model_file(path):
    """The compiler library's model file: (build kind, [(tag, bytes), ...])."""
    data = open(path, "rb").read()
    magic, version, kind, count = struct.unpack_from("<4sIII", data, 0)
    assert (magic, version) == (b"VXMC", 1)
    pos, sections = 16, []
    for _ in range(count):
        tag, n = struct.unpack_from("<4sQ", data, pos)
        pos += 12
        sections.append((tag.decode(), data[pos:pos + n]))
        pos += n
    assert pos == len(data)
    return kind, sections


def save_model(path, width=4):
    onnx.save(make_model({"x": [1, width]}, [("Relu", ["x"], ["y"])], ["y"]), str(path))
    return str(path)


CONFIG = VEXAConfig(target="KELDRA m5", request_type="int8", optimize_options="-O2", dump_dir="/tmp/dump",
                    verbose_level=-3, external_data_dir="ext", model_type="onnx")
NORM = VEXANormalize([[0, 0, 0], [127.5]], [[58.395, 57.12, 57.375], [1]], [[2, 1, 0], []])


def expected_head(ranges=None):
    head = [("TRGT", b"KELDRA m5"), ("RQTY", b"int8"), ("DUMP", b"/tmp/dump"), ("MEAN", b"0,0,0#127.5"),
            ("STDS", b"58.395,57.12,57.375#1"), ("ORDR", b"2,1,0#"), ("OPTS", b"-O2")]
    if ranges is not None:
        head.append(("RANG", ranges.encode()))
    return head + [("VERB", struct.pack("<i", -3)), ("EXTD", b"ext"), ("MTYP", b"onnx")]


def test_build_hands_every_argument_over_in_order(tmp_path):
    onnx_path = save_model(tmp_path / "m.onnx")
    out = str(tmp_path / "m.vexa")
    assert VEXACompiler.build(onnx_path, CONFIG, NORM, out) == 0
    kind, sections = read_model_file(out)
    assert kind == 1
    assert sections == expected_head() + [("ONNX", open(onnx_path, "rb").read())]
    # By name, the same build.
    out2 = str(tmp_path / "m2.vexa")
    assert VEXACompiler.build(vexa_path=out2, normalize=NORM, config=CONFIG, onnx_path=onnx_path) == 0
    assert open(out2, "rb").read() == open(out, "rb").read()


def test_build_dynshape_hands_over_paths_and_ranges(tmp_path):
    a, b = save_model(tmp_path / "a.onnx", 4), save_model(tmp_path / "b.onnx", 8)
    out = str(tmp_path / "d.vexa")
    ranges = [[[1, 3, 224, 224], [1, 3, 448, 448]], [[1, 10]]]
    assert VEXACompiler.build_dynshape(ranges, [a, b], CONFIG, NORM, out) == 0
    kind, sections = read_model_file(out)
    assert kind == 2
    assert sections == expected_head("1,3,224,224@1,3,448,448#1,10") + [
        ("ONNX", open(a, "rb").read()), ("ONNX", open(b, "rb").read())]
    out2 = str(tmp_path / "d2.vexa")
    assert VEXACompiler.build_dynshape(vexa_path=out2, normalize=NORM, config=CONFIG, onnx_paths=(a, b),
                                       dyn_shape_range=ranges) == 0
    assert open(out2, "rb").read() == open(out, "rb").read()


@pytest.mark.parametrize("change, name", [
    (dict(vexa_path="m\0.vexa"), "vexa_path"), (dict(onnx_path="m\0.onnx"), "onnx_path"),
    (dict(target="KELDRA\0m5"), "target"), (dict(external_data_dir="e\0xt"), "external_data_dir"),
    (dict(dynamic=True, vexa_path="d\0.vexa"), "vexa_path"), (dict(dynamic=True, onnx_path="a\0.onnx"), "onnx_paths"),
])
def test_build_refuses_a_text_holding_a_nul_before_calling_the_compiler(tmp_path, change, name):
    import copy
    change = dict(change)
    onnx_path = save_model(tmp_path / "m.onnx")
    onnx_path = os.path.join(str(tmp_path), change.pop("onnx_path")) if "onnx_path" in change else onnx_path
    out = os.path.join(str(tmp_path), change.pop("vexa_path", "m.vexa"))
    config = copy.copy(CONFIG)
    dynamic = change.pop("dynamic", False)
    for key, value in change.items():
        setattr(config, key, value)
    with pytest.raises(ValueError, match=name + " contains a NUL"):
        if dynamic:
            VEXACompiler.build_dynshape([[[1, 4]]], [onnx_path], config, NORM, out)
        else:
            VEXACompiler.build(onnx_path, config, NORM, out)
    assert os.listdir(str(tmp_path)) == ["m.onnx"]


@pytest.mark.parametrize("ranges, text", [
    ([], ""),
    ([[[1, 2]], []], "1,2#"),
    ([[[], [1]]], "@1"),
    ([[[np.int64(224), np.int32(-1)]]], "224,-1"),
    (([(1, 3), range(2, 4)],), "1,3@2,3"),
])
def test_shape_range_text(tmp_path, ranges, text):
    path = save_model(tmp_path / "m.onnx")
    out = str(tmp_path / "m.vexa")
    assert VEXACompiler.build_dynshape(ranges, [path], VEXAConfig(), VEXANormalize(), out) == 0
    sections = dict(read_model_file(out)[1])
    assert sections["RANG"] == text.encode()


def test_non_ascii_paths_reach_the_library_as_utf8(tmp_path):
    path = save_model(tmp_path / "módel_模型.onnx")
    out = str(tmp_path / "sortie_ü.vexa")
    assert VEXACompiler.build(path, VEXAConfig(), VEXANormalize(), out) == 0
    assert read_model_file(out)[1][-1] == ("ONNX", open(path, "rb").read())


def _build(tmp_path, onnx_path=None, norm=None, out=None):
    onnx_path = onnx_path or save_model(tmp_path / "m.onnx")
    return VEXACompiler.build(onnx_path, VEXAConfig(), norm or VEXANormalize(), out or str(tmp_path / "m.vexa"))


def _build_dyn(tmp_path, ranges=([[1, 4]],), paths=None, out=None):
    paths = paths or [save_model(tmp_path / "m.onnx")]
    return VEXACompiler.build_dynshape(list(ranges), paths, VEXAConfig(), VEXANormalize(),
                                       out or str(tmp_path / "m.vexa"))


@pytest.mark.parametrize("call, message", [
    (lambda t: _build(t, onnx_path=str(t / "missing.onnx")), "VEXACompiler_build failed. Error code: -1"),
    (lambda t: _build(t, onnx_path=str(t)), "VEXACompiler_build failed. Error code: -1"),
    (lambda t: _build(t, out=str(t / "no" / "such" / "dir.vexa")), "VEXACompiler_build failed. Error code: -2"),
    (lambda t: _build(t, out=str(t)), "VEXACompiler_build failed. Error code: -2"),
    (lambda t: _build(t, norm=VEXANormalize(["abc"])), "VEXACompiler_build failed. Error code: -3"),
    (lambda t: _build_dyn(t, paths=[str(t / "missing.onnx")]), "VEXACompiler_build_dynshape failed. Error code: -1"),
    (lambda t: _build_dyn(t, ranges=[[[1.0, 4]]]), "VEXACompiler_build_dynshape failed. Error code: -4"),
])
def test_a_failed_build_raises_with_the_code(tmp_path, call, message):
    with pytest.raises(Exception) as info:
        call(tmp_path)
    assert type(info.value) is Exception and str(info.value) == message
    assert set(os.listdir(tmp_path)) <= {"m.onnx"}


def test_a_failed_build_leaves_an_existing_model_file_whole(tmp_path):
    out = tmp_path / "m.vexa"
    out.write_bytes(b"previous")
    with pytest.raises(Exception):
        _build_dyn(tmp_path, ranges=[[["x"]]], out=str(out))
    assert out.read_bytes() == b"previous"


@pytest.mark.parametrize("field, value, error", [
    ("external_data_dir", None, AttributeError),
    ("target", b"bytes", AttributeError),
    ("verbose_level", 1.5, TypeError),
    ("verbose_level", 2**31, ValueError),
])
def test_config_values_are_refused_before_the_call(tmp_path, field, value, error):
    cfg = VEXAConfig()
    setattr(cfg, field, value)
    path = save_model(tmp_path / "m.onnx")
    for call in (lambda: VEXACompiler.build(path, cfg, VEXANormalize(), str(tmp_path / "m.vexa")),
                 lambda: VEXACompiler.build_dynshape([], [path], cfg, VEXANormalize(), str(tmp_path / "m.vexa"))):
        with pytest.raises(error):
            call()
    assert not os.path.exists(tmp_path / "m.vexa")


def test_dynshape_lists_fail_before_the_configuration_is_read(tmp_path):
    with pytest.raises(TypeError):
        VEXACompiler.build_dynshape([], ["a.onnx", 3], None, None, "out")
    with pytest.raises(TypeError):
        VEXACompiler.build_dynshape([[5]], ["a.onnx"], None, None, "out")


def test_builds_from_several_threads_at_once(tmp_path):
    from concurrent.futures import ThreadPoolExecutor
    path = save_model(tmp_path / "m.onnx")
    outs = [str(tmp_path / ("m%d.vexa" % i)) for i in range(16)] + [str(tmp_path / "same.vexa")] * 8

    def run(out):
        return VEXACompiler.build_dynshape([[[1, 4]]], [path], CONFIG, NORM, out)

    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(run, outs)) == [0] * len(outs)
    for out in set(outs):
        assert read_model_file(out)[1] == expected_head("1,4") + [("ONNX", open(path, "rb").read())]
    assert len(os.listdir(tmp_path)) == 1 + 17


@pytest.mark.parametrize("norm, ranges", [
    (VEXANormalize(channel_orders=[["\udc80"]]), [[[1, 4]]]),   # the record itself is made
    (VEXANormalize(), [[["\udc80"]]]),
])
def test_text_that_utf8_cannot_encode_fails_in_the_conversion(tmp_path, norm, ranges):
    path = save_model(tmp_path / "m.onnx")
    with pytest.raises(UnicodeEncodeError):
        VEXACompiler.build_dynshape(ranges, [path], VEXAConfig(), norm, str(tmp_path / "m.vexa"))
    assert not os.path.exists(tmp_path / "m.vexa")
