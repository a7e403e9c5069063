"""The numeric helper binding: the array descriptor, and every kernel against numpy."""
import ctypes
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import torch

from conftest import assert_least_taken
from vexa.api import norbix
from vexa.api.norbix import ArrayC, _c_arr, zindler

F32, F64, F16 = np.float32, np.float64, np.float16


# ---------------------------------------------------------------------------
# Arrays with the values of `base` in a chosen memory layout.
def laid_out(base, layout):
    if layout == "contiguous":
        return np.ascontiguousarray(base)
    if layout == "transposed":  # column-major
        return np.asfortranarray(base)
    if layout == "reversed":  # negative strides on every axis
        flip = tuple(slice(None, None, -1) for _ in base.shape)
        return np.ascontiguousarray(base[flip])[flip]
    if layout == "strided":  # every other element of a larger buffer
        big = np.zeros(tuple(2 * s + 1 for s in base.shape), base.dtype)
        step = tuple(slice(1, None, 2) for _ in base.shape)
        big[step] = base
        return big[step]
    if layout == "broadcast":  # stride 0 on the last axis (the values of its first column)
        return np.broadcast_to(base[..., :1], base.shape)
    raise ValueError(layout)


LAYOUTS = ["contiguous", "transposed", "reversed", "strided", "broadcast"]


def randn(rng, shape, dtype=F32):
    return rng.standard_normal(shape).astype(dtype)


def fields(p):
    d = p.contents
    return d.ndim, list(d.shape), d.size, d.dtype, list(d.strides), d.ptr


# ---------------------------------------------------------------------------
# The descriptor
def test_descriptor_layout_is_the_c_layout():
    assert ctypes.sizeof(ArrayC) == 184 and ctypes.alignment(ArrayC) == 8
    offsets = {name: getattr(ArrayC, name).offset for name, _ in ArrayC._fields_}
    assert [n for n, _ in ArrayC._fields_] == ["ndim", "shape", "size", "dtype", "strides", "ptr"]
    assert offsets == {"ndim": 0, "shape": 4, "size": 84, "dtype": 88, "strides": 92, "ptr": 176}
    assert bytes(ArrayC()) == bytes(184)


def test_descriptor_contents():
    z20 = [0] * 20
    assert fields(norbix.ret2_c_arr) == (1, [2] + z20[1:], 2, 11, [4] + z20[1:], norbix.ret2.ctypes.data)
    assert norbix.ret2.dtype == F32 and norbix.ret2.shape == (2,)

    scalar = np.array(3.0, F32)
    assert fields(_c_arr(scalar)) == (0, z20, 1, 11, z20, scalar.ctypes.data)

    a = np.zeros((2, 3), F32)
    assert fields(_c_arr(a))[:5] == (2, [2, 3] + z20[2:], 6, 11, [12, 4] + z20[2:])
    t = fields(_c_arr(a.T))
    assert t[1][:2] == [3, 2] and t[4][:2] == [4, 12] and t[5] == a.ctypes.data

    r = np.arange(5, dtype=F64)[::-1]
    d = fields(_c_arr(r))
    assert d[3] == 12 and d[4][0] == -8
    assert d[5] == r.__array_interface__["data"][0] == r.base.ctypes.data + 32  # not the lowest address

    assert fields(_c_arr(np.zeros((1,) * 20, F16)))[:4] == (20, [1] * 20, 1, 23)


@pytest.mark.parametrize("arr, error", [
    (np.zeros((1,) * 21, F32), IndexError),                                   # more than 20 dimensions
    (np.broadcast_to(np.float32(0), (2 ** 31,)), ValueError),                 # element count beyond 32 bits
    (np.lib.stride_tricks.as_strided(np.zeros(1, F32), (2,), (2 ** 31,)), ValueError),  # stride beyond 32 bits
    ([1.0, 2.0], AttributeError),                                              # not an array
])
def test_descriptor_refuses_what_it_cannot_hold(arr, error):
    with pytest.raises(error):
        _c_arr(arr)
    before = norbix.ret2.copy()
    with pytest.raises(error):
        zindler.sum_p_n(arr)
    assert np.array_equal(norbix.ret2, before)  # no native call was made


@pytest.mark.parametrize("lib, error", [("/nonexistent/libnorbix.so", "OSError"),
                                        ("libnorbix_without_calc_kl.so", "AttributeError")])  # the other ten present
@pytest.mark.parametrize("module", ["vexa.api.norbix", "vexa.api.hastrel"])  # hastrel imports norbix first
def test_import_fails_with_the_loader_error(lib, error, module):
    lib = os.path.join(os.path.dirname(norbix.so_path), lib)
    env = dict(os.environ, VEXA_LIB_NORBIX=lib)
    code = ("import importlib, sys\n"
            "try:\n    importlib.import_module(sys.argv[1])\n"
            "except BaseException as e:\n    print(type(e).__name__, e); sys.exit(3)\n")
    r = subprocess.run([sys.executable, "-c", code, module], env=env, capture_output=True, text=True)
    assert r.returncode == 3 and r.stdout.startswith(error), r.stdout + r.stderr
    assert error != "AttributeError" or "calc_kl" in r.stdout


def test_module_names_and_signatures():
    P = ctypes.POINTER(ArrayC)
    assert norbix.so_path == norbix.get_vexa_lib_path("norbix") and norbix.lib._name == norbix.so_path
    assert norbix.lib.fake.argtypes == [P, P, P, ctypes.c_int, ctypes.c_int, P]
    assert norbix.lib.exLRN.argtypes[5:8] == [ctypes.c_float] * 3
    assert norbix.lib.savetxt.argtypes == [ctypes.c_char_p, P]
    assert norbix.lib.cosine.restype is ctypes.c_double and norbix.lib.sum_p_n.restype is ctypes.c_int
    names = ["cosine", "mean_squared_error", "mean_squared_error_channel", "fake", "fake_fp16", "fake_bfp16",
             "fake_tfp32", "exLRN", "savetxt", "calc_kl", "sum_p_n"]
    assert [n for n in vars(zindler) if not n.startswith("_")] == names
    assert zindler.__bases__ == (object,) and norbix.np is np and norbix.c_void_p is ctypes.c_void_p
    with pytest.raises(TypeError, match="cosine"):
        zindler.cosine(np.zeros(2))


# ---------------------------------------------------------------------------
# Reductions
@pytest.mark.parametrize("dtype", [F32, F64, F16, np.int16])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_cosine_and_mse(rng, dtype, layout):
    u = laid_out((randn(rng, (7, 33)) * 20).astype(dtype), layout)
    v = laid_out((randn(rng, (7, 33)) * 20).astype(dtype), "contiguous")
    a, b = u.astype(F64).ravel(), v.astype(F64).ravel()
    cos = zindler.cosine(u, v)
    mse = zindler.mean_squared_error(u, v)
    assert type(cos) is float and type(mse) is float
    assert cos == pytest.approx(a @ b / np.linalg.norm(a) / np.linalg.norm(b), rel=1e-6)
    assert mse == pytest.approx(np.mean((a - b) ** 2), rel=1e-6)


def test_cosine_pairs_elements_in_row_major_order(rng):
    u = randn(rng, (4, 6))
    for v in (randn(rng, 24), randn(rng, (6, 4)).T, np.broadcast_to(randn(rng, 6), (4, 6))):
        a, b = u.ravel().astype(F64), np.ravel(v).astype(F64)
        assert zindler.cosine(u, v) == pytest.approx(a @ b / np.linalg.norm(a) / np.linalg.norm(b), rel=1e-6)
        assert zindler.mean_squared_error(u, v) == pytest.approx(np.mean((a - b) ** 2), rel=1e-6)


@pytest.mark.parametrize("shape, axis", [((8, 16, 4, 4), 1), ((5, 7), 0), ((3, 4, 5), 0), ((6,), 0)])
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "broadcast"])
def test_mse_per_channel(rng, shape, axis, layout):
    u, v = laid_out(randn(rng, shape), layout), randn(rng, shape)
    ret = zindler.mean_squared_error_channel(u, v)
    other = tuple(i for i in range(len(shape)) if i != axis)
    expect = np.mean((u.astype(F64) - v) ** 2, axis=other)
    assert ret.dtype == F64 and ret.shape == (shape[axis],)
    np.testing.assert_allclose(ret, expect, rtol=1e-6)


@pytest.mark.parametrize("dtype", [F32, F64, F16])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_sum_p_n(rng, dtype, layout):
    t = laid_out(randn(rng, (9, 31), dtype), layout)
    r = zindler.sum_p_n(t)
    x = t.astype(F64)
    np.testing.assert_allclose(r, [x[x > 0].sum(), x[x < 0].sum()], rtol=1e-6)


def test_sum_p_n_returns_the_shared_array():
    first = zindler.sum_p_n(np.array([1.0, -2.0, 3.0], F32))
    assert first is norbix.ret2 and list(first) == [4.0, -2.0]
    second = zindler.sum_p_n(np.array([-1.5, 0.5], F64))
    assert second is first and list(first) == [0.5, -1.5]


# ---------------------------------------------------------------------------
# Fake quantization
def fake_ref(x, scale, zp, lo, hi, ctype):
    """numpy's expression, in the compute type of the tensor, scale and zp along axis 0."""
    shape = (-1,) + (1,) * (x.ndim - 1)
    s = np.asarray(scale, ctype).reshape(shape) if np.size(scale) > 1 else np.asarray(scale, ctype).reshape(())
    z = np.asarray(zp, ctype).reshape(shape) if np.size(zp) > 1 else np.asarray(zp, ctype).reshape(())
    xc = x.astype(ctype)
    return ((np.clip(np.round(xc / s) + z, ctype(lo), ctype(hi)) - z) * s).astype(x.dtype)


@pytest.mark.parametrize("dtype", [F32, F64, F16])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("per_channel", [False, True])
def test_fake(rng, dtype, layout, per_channel):
    t = laid_out(randn(rng, (6, 5, 7), dtype) * 3, layout)
    if per_channel:
        scale, zp = rng.uniform(0.01, 0.2, 6), rng.integers(-5, 5, 6)
    else:
        scale, zp = np.array([0.05], F32), np.array(3)
    ret = zindler.fake(t, scale, zp, -128, 127)
    assert ret.dtype == dtype and ret.shape == t.shape and ret.strides == np.empty_like(t).strides
    expect = fake_ref(t, scale, zp, -128, 127, F64 if dtype == F64 else F32)
    np.testing.assert_array_equal(ret, expect)


def test_fake_rounds_half_to_even_and_clips():
    t = np.array([0.5, 1.5, 2.5, -0.5, -2.5, 1000.0, -1000.0, np.nan], F32)
    ret = zindler.fake(t, np.array(1.0, F32), np.array(0), -4, 4)
    np.testing.assert_array_equal(ret, [0, 2, 2, -0.0, -2, 4, -4, np.nan])


# ---------------------------------------------------------------------------
# Roundings to narrower formats
def round_ref(x, p, emin, emax):
    """x rounded to p fraction bits, normal exponents emin..emax, subnormals, overflow to inf."""
    x64 = np.asarray(x, F64)
    out = x64.copy()
    fin = np.isfinite(x64)
    a = np.abs(x64[fin])
    e = np.frexp(a)[1]
    q = np.ldexp(1.0, np.maximum(e - 1, emin) - p)
    with np.errstate(over="ignore"):
        r = np.round(a / q) * q
    r[r > (2 - 2.0 ** -p) * 2.0 ** emax] = np.inf
    out[fin] = np.copysign(r, x64[fin])
    return out.astype(np.asarray(x).dtype)


FORMATS = {"fake_fp16": (10, -14, 15), "fake_bfp16": (7, -126, 127), "fake_tfp32": (10, -126, 127)}


def special_values(dtype):
    f = np.finfo(dtype)
    vals = [0.0, -0.0, np.inf, -np.inf, np.nan, 65504, 65519.99, 65520, -65520, 1 + 2 ** -11, 1 + 3 * 2 ** -11,
            1 + 2 ** -8, 1 + 3 * 2 ** -8, 2.0 ** -24, 2.0 ** -25, 1.5 * 2 ** -25, 3 * 2.0 ** -26, 1e-30,
            float(f.max), -float(f.max), float(f.tiny), float(f.tiny) / 3, 3.3e38]
    with np.errstate(over="ignore"):
        return np.array(vals, dtype)


@pytest.mark.parametrize("name", list(FORMATS))
@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_roundings(rng, name, dtype, layout):
    base = (randn(rng, (13, 40), dtype) * np.exp(rng.uniform(-30, 30, (13, 40)))).astype(dtype)
    base.flat[: len(special_values(dtype))] = special_values(dtype)
    t = laid_out(base, layout)
    ret = getattr(zindler, name)(t)
    assert ret.dtype == dtype and ret.strides == np.empty_like(t).strides
    np.testing.assert_array_equal(ret, round_ref(t, *FORMATS[name]))


@pytest.mark.filterwarnings("ignore:overflow")
def test_roundings_agree_with_numpy_and_torch(rng):
    x = np.concatenate([randn(rng, 5000) * 1e3, randn(rng, 5000) * 1e-6, special_values(F32)]).astype(F32)
    np.testing.assert_array_equal(zindler.fake_fp16(x), x.astype(F16).astype(F32))
    np.testing.assert_array_equal(zindler.fake_bfp16(x), torch.from_numpy(x).bfloat16().float().numpy())
    h = x.astype(F16)  # half input: rounded in its own type
    np.testing.assert_array_equal(zindler.fake_fp16(h), h)
    np.testing.assert_array_equal(zindler.fake_bfp16(h), round_ref(h.astype(F32), 7, -126, 127).astype(F16))


# ---------------------------------------------------------------------------
# Local response normalization
def lrn_ref(x, size, alpha, beta, bias):
    x = x.astype(F64)
    channels = x.shape[1]
    sq, s = x ** 2, np.zeros_like(x)
    for c in range(channels):
        lo, hi = max(0, c - (size - 1) // 2), min(channels - 1, c + size // 2)
        s[:, c] = sq[:, lo:hi + 1].sum(axis=1)
    return x / (bias + alpha / size * s) ** beta


@pytest.mark.parametrize("size", [1, 4, 5, 40])
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "strided", "broadcast"])
def test_exlrn(rng, size, layout):
    n, c, h, w = 2, 9, 5, 37
    t = laid_out(randn(rng, (n, c, h, w)) * 2, layout)
    ret = zindler.exLRN(t, w, h, c, n, 1e-2, 0.75, 2.0, size)
    assert ret.dtype == F32 and ret.strides == np.empty_like(t).strides
    np.testing.assert_allclose(ret, lrn_ref(t, size, 1e-2, 0.75, 2.0), rtol=2e-6)
    r64 = zindler.exLRN(t.astype(F64), w, h, c, n, 1e-2, 0.75, 2.0, size)
    np.testing.assert_allclose(r64, lrn_ref(t, size, F32(1e-2), 0.75, 2.0), rtol=1e-12)


# ---------------------------------------------------------------------------
# Text output
@pytest.mark.parametrize("arr", [
    laid_out(np.random.default_rng(1).standard_normal((6, 7)).astype(F32), "reversed"),
    np.random.default_rng(2).standard_normal(50).astype(F16)[::3],
    np.random.default_rng(3).standard_normal((3, 4)),
    np.arange(-6, 6, dtype=np.int64).reshape(3, 4).T,
])
def test_savetxt_writes_exact_values_in_row_major_order(tmp_path, arr):
    path = tmp_path / "välues ü.txt"
    assert zindler.savetxt(str(path), arr) is None
    back = np.loadtxt(os.fsencode(path).decode("utf-8"), dtype=arr.dtype, ndmin=1)
    np.testing.assert_array_equal(back, arr.ravel())


# ---------------------------------------------------------------------------
# KL divergence search
def kl_ref(h, bins):
    """Per candidate count of bins (bins .. len(h)), the divergence and how far another evaluation of it may
    lie: sums of up to len(h) terms in float64 in another order, a few units of rounding each times the
    length, relative to the sum of the terms' magnitudes."""
    h = np.asarray(h, F64)
    kls, tols = [], []
    for i in range(bins, len(h) + 1):
        p = h[:i].copy()
        p[i - 1] += h[i:].sum()
        q = np.zeros(i)
        merged = i // bins
        for j in range(bins):
            start, stop = j * merged, (i if j == bins - 1 else j * merged + merged)
            seg = h[start:stop]
            nz = np.count_nonzero(seg)
            if nz:
                q[start:stop] = np.where(seg != 0, seg.sum() / nz, 0)
        p, q = p / p.sum(), q / q.sum()
        m = p > 0
        if np.any(q[m] <= 0):
            kls.append(np.inf)
            tols.append(0.0)
        else:
            terms = p[m] * np.log(p[m] / q[m])
            kls.append(float(np.sum(terms)))
            tols.append(4 * len(h) * np.finfo(F64).eps * np.abs(terms).sum())
    return np.array(kls), np.array(tols)


@pytest.mark.parametrize("dtype", [F32, np.int64])
def test_calc_kl(rng, dtype):
    """The least divergence and its bin count; near-ties (closer than their rounding) may go either way."""
    h = np.abs(rng.standard_normal(400) * 1000 * np.exp(-np.arange(400) / 60)).astype(dtype)
    h[rng.integers(0, 400, 40)] = 0
    r = zindler.calc_kl(h, 64)
    kls, tols = kl_ref(h, 64)
    assert set(r) == {"min_kl", "min_id"} and type(r["min_kl"]) is float and type(r["min_id"]) is int
    assert r["min_kl"] == pytest.approx(kls.min(), rel=1e-6)
    assert_least_taken(kls, tols, r["min_id"] - 64)


def test_calc_kl_truncates_the_stored_index(monkeypatch):
    class Lib:
        @staticmethod
        def calc_kl(d, target_bin, ret):
            out = np.ctypeslib.as_array(ctypes.cast(ret.contents.ptr, ctypes.POINTER(ctypes.c_float)), (2,))
            out[:] = [0.25, 2.9]
            return 0
    monkeypatch.setattr(norbix, "lib", Lib)
    assert zindler.calc_kl(np.ones(8, F32), 4) == {"min_kl": 0.25, "min_id": 2}


# ---------------------------------------------------------------------------
# Refusals: checked before the call, or a negative status from the library
@pytest.mark.parametrize("call, error", [
    (lambda: zindler.fake_fp16(np.zeros(3, np.int32)), TypeError),           # integer output
    (lambda: zindler.sum_p_n(np.zeros(3, bool)), TypeError),
    (lambda: zindler.cosine(np.zeros(3, np.complex64), np.zeros(3, F32)), TypeError),
    (lambda: zindler.mean_squared_error(np.zeros(3, F32), np.zeros(4, F32)), ValueError),
    (lambda: zindler.cosine(np.ones(3, ">f4"), np.ones(3, F32)), TypeError),    # byte order the library cannot read
    (lambda: zindler.fake_bfp16(np.ones(3, ">f8")), TypeError),
    (lambda: zindler.mean_squared_error_channel(np.zeros((2, 3), F32), np.zeros((3, 2), F32)), ValueError),
    (lambda: zindler.fake(np.zeros((4, 2), F32), np.ones(3, F32), np.zeros(1), 0, 255), ValueError),
    (lambda: zindler.fake(np.zeros(4, F32), np.ones(1, F32), np.zeros(1), 5, 1), ValueError),
    (lambda: zindler.fake(np.zeros(4, F32), np.ones(1, F32), np.zeros(1), 0, 2 ** 32), ValueError),
    (lambda: zindler.fake(np.zeros(4, F32), np.ones(1, F32), np.zeros(1), 0.0, 255), ctypes.ArgumentError),
    (lambda: zindler.exLRN(np.zeros((1, 2, 3, 4), F32), 4, 3, 2, 2, 1.0, 0.75, 1.0, 3), ValueError),
    (lambda: zindler.exLRN(np.zeros((1, 2, 3, 4), F32), 4, 3, 2, 1, 1.0, 0.75, 1.0, 0), ValueError),
    (lambda: zindler.exLRN(np.zeros(0, F32), 2 ** 16, 2 ** 16, 2 ** 16, 2 ** 16, 1.0, 0.75, 1.0, 3), ValueError),
    (lambda: zindler.calc_kl(np.ones(8, F32), 0), ValueError),
    (lambda: zindler.calc_kl(np.ones(8, F32), 9), ValueError),
    (lambda: zindler.calc_kl(np.ones(8, F32), -2 ** 40), ValueError),
    (lambda: zindler.savetxt("/", np.ones(3, F32)), OSError),
    (lambda: zindler.savetxt("a\0b", np.ones(3, F32)), ValueError),
])
def test_refusals_raise(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------
# Large arrays (worker threads) and concurrent callers
def test_large_arrays_on_worker_threads(rng):
    base = randn(rng, (1500, 1400))
    for t in (base, base[:, ::2], base.T):
        x = t.astype(F64)
        other = np.ascontiguousarray(t[::-1])
        y = other.astype(F64)
        assert zindler.cosine(t, other) == pytest.approx(np.sum(x * y) / np.linalg.norm(x) / np.linalg.norm(y),
                                                         rel=1e-6)
        assert zindler.mean_squared_error(t, other) == pytest.approx(np.mean((x - y) ** 2), rel=1e-6)
        np.testing.assert_allclose(zindler.sum_p_n(t), [x[x > 0].sum(), x[x < 0].sum()], rtol=1e-6)
        np.testing.assert_array_equal(zindler.fake_fp16(t), t.astype(F16).astype(F32))
        np.testing.assert_array_equal(zindler.fake(t, np.array(0.1, F32), np.array(0), -8, 7),
                                      fake_ref(t, 0.1, 0, -8, 7, F32))
    t4 = base.reshape(6, 50, 70, 100)
    np.testing.assert_allclose(zindler.mean_squared_error_channel(t4, t4[::-1]),
                               np.mean((t4.astype(F64) - t4[::-1]) ** 2, axis=(0, 2, 3)), rtol=1e-6)
    np.testing.assert_allclose(zindler.exLRN(t4, 100, 70, 50, 6, 1e-3, 0.75, 1.0, 5),
                               lrn_ref(t4, 5, 1e-3, 0.75, 1.0), rtol=2e-6)


def test_concurrent_callers(rng):
    arrays = [randn(rng, 1 << 20) for _ in range(8)]
    expect = [zindler.fake_bfp16(a) for a in arrays]
    results = [None] * len(arrays)

    def work(i):
        results[i] = zindler.fake_bfp16(arrays[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(arrays))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for r, e in zip(results, expect):
        np.testing.assert_array_equal(r, e)


def test_worker_threads_in_a_forked_child(rng):
    x = randn(rng, 1 << 22)
    expect = zindler.fake_tfp32(x)  # the parent's pool is running
    pid = os.fork()
    if pid == 0:  # the child gets a pool of its own; an alarm ends it if it hangs
        import signal
        signal.alarm(30)
        os._exit(0 if np.array_equal(zindler.fake_tfp32(x), expect) else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
