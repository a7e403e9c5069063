"""The host's quantization utilities against plain numpy written here."""
import copy

import numpy as np
import pytest
from onnx import helper

from conftest import make_ir
from vexa.api import quant_utils as qu
from vexa.api.quant_optimizer import no_change_node  # noqa: F401  (importable at its path)


def qdq(x, s, zp, lo, hi):
    """Quantize-dequantize in the array's own precision, s and zp already broadcast against x."""
    t = x.dtype
    s, zp = np.asarray(s, t), np.asarray(zp, t)
    return ((np.clip(np.round(x / s) + zp, lo, hi) - zp) * s).astype(t)


def along(v, axis, ndim):
    shape = [1] * ndim
    shape[axis] = -1
    return np.asarray(v, np.float64).reshape(shape)


@pytest.mark.parametrize("dtype, rng", [
    ("int4", (-8, 7)), ("uint4", (0, 15)), ("int8", (-128, 127)), ("uint8", (0, 255)),
    ("int16", (-32768, 32767)), ("uint16", (0, 65535)), ("int32", (-2 ** 31, 2 ** 31 - 1)),
    ("float16", (-65504.0, 65504.0)),
])
def test_dtype_ranges(dtype, rng):
    assert qu.get_dtype_min_max(dtype) == rng


def test_dtype_range_of_an_unknown_type():
    with pytest.raises(ValueError, match="bfloat8"):
        qu.get_dtype_min_max("bfloat8")


@pytest.mark.parametrize("entry, scale, zp", [
    ({"dtype": "int8", "qtype": "sym", "min": [-1.0], "max": [2.0]}, [2 / 127], [0]),
    ({"dtype": "int8", "qtype": "sym", "min": [-2.0], "max": [1.0]}, [2 / 128], [0]),
    ({"dtype": "int8", "qtype": "sym", "min": [-1.0, 0.0], "max": [1.0, 0.0]}, [1 / 127, 1.0], [0, 0]),
    ({"dtype": "uint8", "qtype": "sym", "min": [-1.0], "max": [3.0]}, [3 / 255], [0]),
    ({"dtype": "int8", "qtype": "asym", "min": [-1.0], "max": [3.0]}, [4 / 255], [-64]),
    ({"dtype": "uint8", "qtype": "asym", "min": [0.5], "max": [0.5]}, [1.0], [0]),          # zero span
    ({"dtype": "float16", "qmode": "replace", "qmode_dtype": "int16", "qtype": "sym",
      "min": [-4.0], "max": [4.0]}, [4 / 32767], [0]),
    ({"dtype": "int8", "qmode": "replace", "qmode_dtype": "float16", "qtype": "sym",
      "min": [-4.0], "max": [4.0]}, [], []),
    ({"dtype": "float32", "qtype": "sym", "min": [-4.0], "max": [4.0]}, [], []),
])
def test_cal_scale_zp(entry, scale, zp):
    old_scale, old_zp = [0.5], [3]
    entry = dict(entry, scale=old_scale, zero_point=old_zp)
    copied = copy.copy(entry)                     # a shallow copy shares the lists
    qu.cal_scale_zp(None, copied)
    assert copied["scale"] == pytest.approx(scale) and copied["zero_point"] == zp
    assert all(type(v) is float for v in copied["scale"]) and all(type(v) is int for v in copied["zero_point"])
    assert entry["scale"] is old_scale and old_scale == [0.5] and old_zp == [3]


@pytest.mark.parametrize("dtype, qtype", [("int8", "sym"), ("int8", "asym"), ("uint8", "asym"), ("int16", "sym")])
def test_a_range_written_from_scale_and_zero_point_gives_them_back(dtype, qtype):
    mins, maxs = qu.get_min_max_from_scale_zp([0.05, 0.013], [0, 7] if qtype == "asym" else [0, 0], dtype, qtype)
    entry = {"dtype": dtype, "qtype": qtype, "min": mins, "max": maxs}
    qu.cal_scale_zp(None, entry)
    assert entry["scale"] == pytest.approx([0.05, 0.013], rel=1e-12)
    assert entry["zero_point"] == ([0, 7] if qtype == "asym" else [0, 0])


def test_min_max_from_scale_and_zero_point():
    mins, maxs = qu.get_min_max_from_scale_zp([0.5, 0.25], [0, -128], "int8", "asym")
    assert (mins, maxs) == ([-64.0, 0.0], [63.5, 63.75])
    assert all(type(v) is float for v in mins + maxs)


def conv_transpose_ref(w, s, zp, group):
    out = np.empty_like(w)
    rows, cols = w.shape[0] // group, w.shape[1]
    for r in range(w.shape[0]):
        for j in range(cols):
            o = (r // rows) * cols + j
            out[r, j] = qdq(w[r, j], s[o], zp[o], -128, 127)
    return out


def node(op, **attrs):
    return helper.make_node(op, ["x", "w"], ["y"], name="n", **attrs)


AXIS_CASES = [   # (node, array shape, axis the per-channel lists run along)
    (node("Conv"), (4, 3, 3, 3), 0),
    (node("Gemm", transB=1), (5, 6), 0),
    (node("Gemm"), (6, 5), 1),
    (node("MatMul"), (2, 6, 5), 2),
    (node("Conv"), (4,), 0),                      # a bias
    (None, (2, 4, 3, 3), 1),                      # an activation
    (None, (7,), 0),
]


@pytest.mark.parametrize("nd, shape, axis", AXIS_CASES)
def test_fake_tensor_per_channel_axis(nd, shape, axis, rng):
    x = (rng.standard_normal(shape) * 3).astype(np.float32)
    n = shape[axis]
    s = (0.01 + rng.random(n) * 0.05).tolist()
    zp = rng.integers(-5, 5, n).tolist()
    entry = {"dtype": "int8", "qtype": "asym", "scale": s, "zero_point": zp}
    got = qu.fake_tensor(x, entry, nd, None)
    assert got.shape == x.shape and got.dtype == x.dtype and got is not x
    np.testing.assert_allclose(got, qdq(x, along(s, axis, x.ndim), along(zp, axis, x.ndim), -128, 127), atol=1e-6)
    # the factor scales every scale
    got = qu.fake_tensor(x, entry, nd, None, a=0.5)
    np.testing.assert_allclose(got, qdq(x, along(s, axis, x.ndim) * 0.5, along(zp, axis, x.ndim), -128, 127),
                               atol=1e-6)
    bad = dict(entry, scale=s + [0.1], zero_point=zp + [0])
    with pytest.raises(ValueError, match="fit no channel axis"):
        qu.fake_tensor(x, bad, nd, None)


def test_fake_tensor_grouped_conv_transpose(rng):
    w = rng.standard_normal((4, 3, 2, 2)).astype(np.float32)    # C_in 4, 2 groups, C_out 6
    s = (0.01 + rng.random(6) * 0.05).tolist()
    zp = list(range(-3, 3))
    got = qu.fake_tensor(w, {"dtype": "int8", "qtype": "asym", "scale": s, "zero_point": zp},
                         node("ConvTranspose", group=2), None)
    np.testing.assert_allclose(got, conv_transpose_ref(w, s, zp, 2), atol=1e-6)
    with pytest.raises(ValueError, match="fit no channel axis"):
        qu.fake_tensor(w, {"dtype": "int8", "qtype": "sym", "scale": s[:3], "zero_point": [0] * 3},
                       node("ConvTranspose", group=2), None)


def test_fake_tensor_entry_forms(rng):
    x = (rng.standard_normal((2, 3, 4)) * 2).astype(np.float32)
    derived = {"dtype": "int8", "qtype": "asym", "min": [-1.5], "max": [2.5], "scale": [], "zero_point": []}
    full = dict(derived)
    qu.cal_scale_zp(None, full)
    np.testing.assert_array_equal(qu.fake_tensor(x, derived), qu.fake_tensor(x, full))
    assert derived["scale"] == [] and derived["zero_point"] == []            # nothing written
    assert np.abs(qu.fake_tensor(x, derived) - np.clip(x, -1.5, 2.5)).max() <= full["scale"][0] / 2 + 1e-6
    # a zero scale (an all-zero channel) gives zeros, never NaN
    zero = {"dtype": "int8", "qtype": "sym", "scale": [0.1, 0.0, 0.2], "zero_point": [0, 0, 0]}
    got = qu.fake_tensor(x, zero)
    assert np.isfinite(got).all() and not got[:, 1].any()
    assert not qu.fake_tensor(x, {"dtype": "int8", "qtype": "sym", "scale": [0.0], "zero_point": [0]}).any()
    # float types, no entry, an unquantized entry: values kept (float16 rounded)
    np.testing.assert_array_equal(qu.fake_tensor(x, {"dtype": "float16", "qtype": "sym"}),
                                  x.astype(np.float16).astype(np.float32))
    for keep in (None, {}, {"dtype": "float32", "qtype": "sym"}, {"dtype": "int8", "qtype": None, "scale": [1.0]}):
        got = qu.fake_tensor(x, keep)
        assert got is not x and np.array_equal(got, x)


def test_simu_symmetric_hands_back_its_argument():
    x = np.ones(3, np.float32)
    assert qu.simu_symmetric(x, None, {"dtype": "int8", "qtype": "sym", "scale": [0.3]}, None) is x


def conv_ir():
    rng = np.random.default_rng(4)
    return make_ir({"x": [1, 3, 4, 4], "v": [2, 6]},
                   [("Conv", ["x", "w", "b"], ["y"], {}, "conv"),
                    ("Gemm", ["a", "v", "c"], ["z"], {}, "gemm")],
                   ["y", "z"],
                   {"w": rng.standard_normal((2, 3, 1, 1)).astype(np.float32), "b": np.zeros(2, np.float32),
                    "a": rng.standard_normal((5, 2)).astype(np.float32), "c": np.zeros(6, np.float32)})


def entry(scale, zp=None, dtype="int8", **kw):
    return dict({"dtype": dtype, "qtype": "sym", "scale": scale, "zero_point": zp or [0] * len(scale),
                 "min": [-1.0] * len(scale), "max": [1.0] * len(scale)}, **kw)


def test_cal_bias_gives_the_bias_entry_new_lists():
    ir = conv_ir()
    conv, gemm = ir.node
    tab = {"x": entry([0.5]), "w": entry([0.1, 0.2]), "b": entry([9.0]),
           "v": entry([0.25]), "a": entry([0.04]), "c": entry([9.0])}
    before = {k: (v["scale"], v["zero_point"], v["min"], v["max"]) for k, v in tab.items()}
    qu.cal_bias(ir, conv, tab)
    b = tab["b"]
    assert b["scale"] == pytest.approx([0.05, 0.1]) and b["zero_point"] == [0, 0] and b["dtype"] == "int32"
    assert b["min"] == pytest.approx([-2 ** 31 * 0.05, -2 ** 31 * 0.1])
    assert b["max"] == pytest.approx([(2 ** 31 - 1) * 0.05, (2 ** 31 - 1) * 0.1])
    assert all(type(v) is float for v in b["scale"] + b["min"] + b["max"])
    assert before["b"] == ([9.0], [0], [-1.0], [1.0])                    # the old lists are untouched
    qu.cal_bias(ir, gemm, tab)                                            # the constant first input is the weight
    assert tab["c"]["scale"] == pytest.approx([0.04 * 0.25])


@pytest.mark.parametrize("change", [
    lambda t: t.pop("w"), lambda t: t.pop("x"), lambda t: t.pop("b"),
    lambda t: t["x"].update(dtype="float16"), lambda t: t["w"].update(qmode="replace", qmode_dtype="float32"),
])
def test_cal_bias_leaves_the_entries_when_it_cannot_derive_them(change):
    ir = conv_ir()
    tab = {"x": entry([0.5]), "w": entry([0.1, 0.2]), "b": entry([9.0])}
    change(tab)
    want = copy.deepcopy(tab)
    qu.cal_bias(ir, ir.node[0], tab)
    assert tab == want


def test_cal_bias_on_entry_copies_and_empty_lists():
    ir = conv_ir()
    conv = ir.node[0]
    tab = {"x": entry([], min=[-2.0], max=[2.0]), "w": entry([], min=[-1.0, -0.5], max=[1.0, 0.5]),
           "b": entry([])}
    copies = {k: tab[k].copy() for k in conv.input if k in tab}           # as _copy_node_tab makes them
    saved = copy.deepcopy(tab)
    qu.cal_bias(ir, conv, copies)
    assert tab == saved
    assert copies["b"]["scale"] == pytest.approx([2 / 127 * 1 / 127, 2 / 127 * 0.5 / 127])


def test_dequant_tensor():
    codes = np.array([[[-128, 5]], [[127, 0]]], np.int8).transpose(0, 2, 1)    # (2, 2, 1), channels on axis 1
    got = qu.dequant_tensor(codes, {"dtype": "int8", "qtype": "asym", "scale": [0.5, 0.25], "zero_point": [-1, 2]},
                            "float32", "int8")
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, (codes - np.array([-1, 2]).reshape(1, 2, 1)) * np.array([0.5, 0.25]).reshape(1, 2, 1))
    derived = qu.dequant_tensor(np.array([127], np.int8), {"dtype": "int8", "qtype": "sym", "min": [-2.0], "max": [1.0]})
    np.testing.assert_allclose(derived, [127 * 2 / 128])


def test_registry_fake_quant_quantizes_as_fake_tensor():
    from vexa.base.extend_op import extend_op
    x = np.linspace(-3, 3, 24, dtype=np.float32).reshape(2, 3, 4)
    nd = helper.make_node("Doravel", ["x"], ["y"], name="n")
    asym = {"dtype": "int8", "qtype": "asym", "scale": [0.01], "zero_point": [-100]}
    got = extend_op.fake_quant(x, "xu", None, nd, None, {"n_xu": asym})
    np.testing.assert_array_equal(got, qu.fake_tensor(x, asym))
    assert got.min() == pytest.approx(-0.28) and got.max() == pytest.approx(2.27)   # codes -128..127 around zp -100
    derived = {"dtype": "int8", "qtype": "asym", "min": [-1.0], "max": [1.0], "scale": [], "zero_point": []}
    np.testing.assert_array_equal(extend_op.fake_quant(x, "xu", None, nd, None, {"n_xu": derived}),
                                  qu.fake_tensor(x, derived))
