"""The quantizer's numeric core: rounding, guarded division, the two-by-two solve, fake quantization,
group expansion and the Hessian-weighted error, against the documented values and plain torch."""
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

from marlune_support import halves_up
from vexa.api import marlune as m


# ---- my_round, safe_div, get_linear_eq ----------------------------------------------------------

def test_my_round_sends_halves_up_and_leaves_its_input():
    x = torch.tensor([2.5, 1.5, 0.5, -0.5, -1.5, -2.5, 2.4, -2.6, 3.0])
    before = x.clone()
    got = m.my_round(x)
    assert got.tolist() == [3, 2, 1, 0, -1, -2, 2, -3, 3]
    assert not torch.signbit(got[3]), "-0.5 rounds to a positive zero"
    assert torch.equal(x, before)
    rng = torch.Generator().manual_seed(0)
    for dtype in (torch.float32, torch.float64):
        r = (torch.randn(2000, generator=rng, dtype=dtype) * 20).round() / 2   # many exact halves
        assert torch.equal(m.my_round(r), halves_up(r))
        plain = torch.randn(500, generator=rng, dtype=dtype) * 7
        assert torch.equal(m.my_round(plain), torch.round(plain))


def test_my_round_of_special_values():
    special = torch.tensor([float("nan"), float("inf"), -float("inf"), 0.5])
    got = m.my_round(special)
    assert torch.isnan(got[0]) and got[1] == float("inf") and got[2] == -float("inf") and got[3] == 1
    assert m.my_round(torch.empty(0, 3)).shape == (0, 3)
    with pytest.raises(TypeError):
        m.my_round(2.5)


@pytest.mark.parametrize("y, want", [(0.0, 1e15), (-0.0, 1e15), (-1e-20, -1e15), (2.0, 0.5), (-4e-16, -1e15)])
def test_safe_div(y, want):
    t = torch.tensor([y])
    before = t.clone()
    got = m.safe_div(1.0, t)
    assert got.item() == pytest.approx(want, rel=1e-6)
    assert torch.equal(t, before) and torch.signbit(t) == torch.signbit(before)
    assert m.safe_div(torch.tensor([3.0]), t).item() == pytest.approx(3 * want, rel=1e-6)


def test_get_linear_eq():
    t = lambda *v: torch.tensor(v, dtype=torch.float64)  # noqa: E731
    x, y = m.get_linear_eq(t(1.0), 0, 2, 0, 1, 3)
    assert (x.item(), y.item()) == (2, 3)
    x, y = m.get_linear_eq(t(2.0), t(1.0), t(5.0), t(1.0), t(3.0), t(10.0))
    assert (x.item(), y.item()) == pytest.approx((1, 3))
    # a batch: singular (det 0 -> +1e-5), det -3e-6 -> -1e-5, det exactly 1e-5 kept, a regular system
    a = t(1.0, 1.0, 1e-5, 2.0)
    b = t(1.0, 3e-6, 0.0, 1.0)
    d = t(1.0, 1.0, 0.0, 1.0)
    e = t(1.0, 0.0, 1.0, 3.0)
    c, f = t(4.0, 1.0, 1.0, 5.0), t(1.0, 2.0, 1.0, 10.0)
    args = [a, b, c, d, e, f]
    before = [v.clone() for v in args]
    x, y = m.get_linear_eq(*args)
    deno = torch.tensor([1e-5, -1e-5, 1e-5, 5.0], dtype=torch.float64)
    torch.testing.assert_close(x, (c * e - b * f) / deno)
    torch.testing.assert_close(y, (a * f - c * d) / deno)
    assert x[0].item() == pytest.approx((4 - 1) * 1e5) and y[0].item() == pytest.approx((1 - 4) * 1e5)
    assert all(torch.equal(v, w) for v, w in zip(args, before))
    with pytest.raises(TypeError):       # numbers only: the determinant is no tensor
        m.get_linear_eq(1, 0, 2, 0, 1, 3)


# ---- quantize, repeat_interleave ---------------------------------------------------------------

@pytest.mark.parametrize("zero, no_shift, want, code", [(0.5, False, 1.5, 2), (1.0, True, 1.5, 4)])
def test_quantize_examples(zero, no_shift, want, code):
    x = torch.tensor([1.25])
    assert m.quantize(x, 0.5, zero, -8, 7, zero_no_shift=no_shift).item() == want
    assert m.quantize(x, 0.5, zero, -8, 7, return_int=True, zero_no_shift=no_shift).item() == code


@pytest.mark.parametrize("no_shift", [False, True])
def test_quantize_halves_clamps_and_output_scale(no_shift):
    x = torch.tensor([-2.5, -1.5, 0.5, 100.0, -100.0])
    codes = m.quantize(x, 1.0, 0.0, -8, 7, return_int=True, zero_no_shift=no_shift)
    assert codes.tolist() == [-2, -1, 1, 7, -8]
    out = m.quantize(x, 1.0, 0.0, -8, 7, scale_out=2.0, zero_out=0.25, zero_no_shift=no_shift)
    assert torch.equal(out, codes * 2 + 0.25)
    assert torch.equal(m.quantize(x, 1.0, 0.0, -8, 7, 2.0, 0.25, True, no_shift), codes)


def test_quantize_against_plain_torch(rng):
    x = torch.from_numpy(rng.standard_normal((6, 10)).astype(np.float32))
    scale = torch.from_numpy(rng.uniform(0.05, 0.3, (6, 1)).astype(np.float32))
    z_int = torch.from_numpy(rng.integers(-3, 3, (6, 1)).astype(np.float32))
    z_real = torch.from_numpy(rng.standard_normal((6, 1)).astype(np.float32) * 0.1)
    before = x.clone()
    q = torch.clamp(halves_up(x / scale) + z_int, -8, 7)
    assert torch.equal(m.quantize(x, scale, z_int, -8, 7, zero_no_shift=True), scale * (q - z_int))
    q = torch.clamp(halves_up((x - z_real) / scale), -8, 7)
    assert torch.equal(m.quantize(x, scale, z_real, -8, 7), scale * q + z_real)
    assert torch.equal(x, before)


def test_repeat_interleave():
    x = torch.zeros(2, 12)
    scale = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    s, z = m.repeat_interleave(x, 4, scale, scale + 10)
    assert s.shape == (2, 12)
    for g in range(3):
        assert torch.equal(s[:, 4 * g:4 * g + 4], scale[:, g:g + 1].expand(2, 4))
    assert torch.equal(z, s + 10)
    s, z = m.repeat_interleave(x, -1, torch.tensor([[7.0], [8.0]]), None)
    assert z is None and torch.equal(s, torch.tensor([[7.0] * 12, [8.0] * 12]))
    s, z = m.repeat_interleave(torch.zeros(2, 12, 3, 3), 4, scale, None)
    assert s.shape == (2, 12, 1, 1) and torch.equal(s[:, :, 0, 0], m.repeat_interleave(x, 4, scale, None)[0])
    s, z = m.repeat_interleave(x, 4, None, scale)
    assert s is None and z.shape == (2, 12)
    assert m.repeat_interleave(x, 4, None, None) == (None, None)


# ---- the Hessian-weighted error ------------------------------------------------------------------

def test_cal_quant_error(rng):
    x = torch.from_numpy(rng.standard_normal((5, 7)))
    q = torch.from_numpy(rng.standard_normal((5, 7)))
    eye = torch.eye(7, dtype=torch.float64)
    torch.testing.assert_close(m.cal_quant_error(x, q, eye), ((q - x) ** 2).sum(1))
    torch.testing.assert_close(m.cal_quant_error(x, q, 2 * eye), 2 * ((q - x) ** 2).sum(1))
    assert torch.equal(m.cal_quant_error(x, x, eye), torch.zeros(5, dtype=torch.float64))
    h = torch.tensor([[1.0, 0.5], [0.5, 1.0]])
    assert m.cal_quant_error(torch.zeros(1, 2), torch.ones(1, 2), h).tolist() == [3.0]
    indefinite = torch.tensor([[1.0, 0.0], [0.0, -4.0]])
    assert m.cal_quant_error(torch.zeros(1, 2), torch.ones(1, 2), indefinite).item() == -3.0


def test_cal_quant_error_checks_its_matrices_always():
    two, one = torch.zeros(2, 2), torch.zeros(2)
    for args in [(one, two, two), (two, one, two), (two, two, one)]:
        with pytest.raises(AssertionError) as info:
            m.cal_quant_error(*args)
        assert str(info.value) == ""
    with pytest.raises(AttributeError):
        m.cal_quant_error(two, two, None)
    code = ("import torch; from vexa.api import marlune as m\n"
            "try:\n    m.cal_quant_error(torch.zeros(2), torch.zeros(2, 2), torch.eye(2))\n"
            "except AssertionError:\n    print('raised')\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], env=dict(os.environ), capture_output=True, text=True)
    assert out.stdout.strip() == "raised", out.stderr


def test_cal_quant_err_scale_zero(rng):
    x = torch.from_numpy(rng.standard_normal((4, 8)).astype(np.float32))
    x0 = x + 0.05
    a = torch.from_numpy(rng.standard_normal((8, 8)).astype(np.float32))
    h = a @ a.T
    scale = torch.tensor([[0.2, 0.3], [0.1, 0.4], [0.25, 0.25], [0.3, 0.2]])
    zero = torch.tensor([[1.0, -1.0], [0.0, 2.0], [0.0, 0.0], [-2.0, 1.0]])
    before = x.clone()
    s, z = m.repeat_interleave(x, 4, scale, zero)
    for no_shift in (False, True):
        q = m.quantize(x, s, z, -8, 7, zero_no_shift=no_shift)
        got = m.cal_quant_err_scale_zero(x, scale, zero, None, None, False, -8, 7, 4, h, zero_no_shift=no_shift)
        torch.testing.assert_close(got, m.cal_quant_error(x, q, h))
        got0 = m.cal_quant_err_scale_zero(x, scale, zero, None, None, True, -8, 7, 4, h, x0=x0,
                                          zero_no_shift=no_shift)
        torch.testing.assert_close(got0, m.cal_quant_error(x0, q, h))
        other_sym = m.cal_quant_err_scale_zero(x, scale, zero, None, None, "not read", -8, 7, 4, h, x0=x0,
                                               zero_no_shift=no_shift)
        assert torch.equal(other_sym, got0)
    so, zo = scale * 1.5, zero * 0.01
    s_o, z_o = m.repeat_interleave(x, 4, so, zo)
    q = m.quantize(x, s, z, -8, 7, return_int=True) * s_o + z_o
    got = m.cal_quant_err_scale_zero(x, scale, zero, so, zo, False, -8, 7, 4, h)
    torch.testing.assert_close(got, m.cal_quant_error(x, q, h))
    assert torch.equal(x, before)
