"""The closed-form scale and offset for fixed integers (per row and per group) and the staged search driver,
against weighted least-squares solves written in numpy here."""
import numpy as np
import pytest
import torch

from marlune_support import quantizer, spd
from vexa.api import marlune as m


def integers(rng, rows, cols, lo=-8, hi=7, dtype=torch.float64):
    return torch.from_numpy(rng.integers(lo, hi + 1, (rows, cols)).astype(np.float64)).to(dtype)


def lstsq_rows(w, q, h, groupsize, sym, damp=None):
    """Per row: the scales (and offsets) of every group minimising (w - d) H (w - d)^T, d the dequantized row,
    from the normal equations over the group-expanded design; `damp(P)` loads the diagonal first."""
    w, q, h = (np.asarray(t, dtype=np.float64) for t in (w, q, h))
    h = (h + h.T) / 2
    rows, cols = w.shape
    gs = cols if groupsize == -1 else groupsize
    ng = cols // gs
    scales, zeros, errs = [], [], []
    for r in range(rows):
        X = np.zeros((ng, cols))
        E = np.zeros((ng, cols))
        for j in range(ng):
            X[j, j * gs:(j + 1) * gs] = q[r, j * gs:(j + 1) * gs]
            E[j, j * gs:(j + 1) * gs] = 1.0
        M = X if sym else np.vstack([X, E])
        P = M @ h @ M.T
        if damp is not None:
            P = P + np.eye(len(P)) * damp(P)
        u = np.linalg.solve(P, M @ h @ w[r])
        s, z = u[:ng], (np.zeros(ng) if sym else u[ng:])
        d = q[r] * np.repeat(s, gs) + np.repeat(z, gs)
        scales.append(s)
        zeros.append(z)
        errs.append((w[r] - d) @ h @ (w[r] - d))
    return np.array(scales), np.array(zeros), np.array(errs)


# ---- per channel ------------------------------------------------------------------------------------

def test_per_channel_fit_is_the_weighted_least_squares_solution(rng):
    x = torch.from_numpy(rng.standard_normal((6, 12)))
    h = spd(rng, 12, torch.float64)
    q = quantizer(zero_no_shift=False)
    lo, hi = q.get_minmax(x, -1)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    s, z, err = q.get_scale_and_zero_out(x, scale, zero, h)
    x_int = q.get_fake_int_in(x, scale, zero)
    ws, wz, we = lstsq_rows(x, x_int, h, -1, sym=False)
    assert s.shape == z.shape == (6, 1) and err.shape == (6,)
    np.testing.assert_allclose(s.numpy(), ws, rtol=1e-8)
    np.testing.assert_allclose(z.numpy(), wz, rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(err.numpy(), we, rtol=1e-8)
    # x0 omitted is x; given integers make scale and zero unused
    same = q.get_scale_and_zero_out(x, scale, zero, h, x0=x)
    given = q.get_scale_and_zero_out(x, scale * 3, zero - 1, h, x_int=x_int)
    for a, b, c in zip((s, z, err), same, given):
        assert torch.equal(a, b) and torch.equal(a, c)
    # another target x0
    x0 = x + 0.1
    s0, z0, e0 = q.get_scale_and_zero_out(x, scale, zero, h, x0=x0)
    ws, wz, we = lstsq_rows(x0, x_int, h, -1, sym=False)
    np.testing.assert_allclose(s0.numpy(), ws, rtol=1e-8)
    np.testing.assert_allclose(e0.numpy(), we, rtol=1e-8)


def test_per_channel_fit_uses_the_symmetric_part_of_h(rng):
    x = torch.from_numpy(rng.standard_normal((4, 8)))
    x_int = integers(rng, 4, 8)
    h = spd(rng, 8, torch.float64)
    skew = torch.from_numpy(rng.standard_normal((8, 8)))
    skew = skew - skew.T
    bent = h + skew
    before = bent.clone()
    q = quantizer(zero_no_shift=False)
    a = q.get_scale_and_zero_out(x, None, None, bent, x_int=x_int)
    b = q.get_scale_and_zero_out(x, None, None, h, x_int=x_int)
    for u, v in zip(a, b):
        torch.testing.assert_close(u, v, rtol=1e-10, atol=1e-12)
    assert torch.equal(bent, before)


def test_per_channel_coefficients_and_the_grid_of_offsets(rng, monkeypatch):
    x = torch.from_numpy(rng.standard_normal((5, 9)))
    x_int = integers(rng, 5, 9)
    h = spd(rng, 9, torch.float64)
    seen = []
    real = m.get_linear_eq

    def spy(*args):
        seen.append(args)
        return real(*args)
    monkeypatch.setattr(m, "get_linear_eq", spy)
    s, z, err = quantizer(zero_no_shift=True).get_scale_and_zero_out(x, None, None, h, x_int=x_int)
    (p1, p2, p3, p4, p5, p6), = seen
    assert p5.shape == (5,) and torch.all(p5 == p5[0]) and p5[0].item() == pytest.approx(h.sum().item())
    assert torch.equal(p2, p4)
    np.testing.assert_allclose(p1.numpy(), np.einsum("rc,cd,rd->r", x_int, h, x_int))
    np.testing.assert_allclose(p6.numpy(), (x.numpy() @ h.numpy()).sum(1))
    ratio = (z / s).numpy()
    np.testing.assert_allclose(ratio, np.round(ratio), atol=1e-9)
    ref = x_int * s + z
    torch.testing.assert_close(err, m.cal_quant_error(x, ref, h))


@pytest.mark.parametrize("no_shift", [False, True])
def test_a_row_of_zero_integers_solves_to_zero(rng, no_shift):
    x = torch.from_numpy(rng.standard_normal((3, 6)))
    x_int = integers(rng, 3, 6)
    x_int[1] = 0
    s, z, err = quantizer(zero_no_shift=no_shift).get_scale_and_zero_out(x, None, None, spd(rng, 6, torch.float64), x_int=x_int)
    assert s[1].item() == 0 and z[1].item() == 0, "kept finite where the offset would be 0/0"
    assert torch.isfinite(err).all()


@pytest.mark.parametrize("where", ["h", "x0", "x_int"])
def test_not_a_number_is_a_fatal_error(rng, where):
    args = {"h": spd(rng, 5, torch.float64), "x0": torch.from_numpy(rng.standard_normal((3, 5))), "x_int": integers(rng, 3, 5)}
    args[where] = args[where].clone()
    args[where][0, 0] = float("nan")
    with pytest.raises(ValueError, match="^Fatal Error$"):
        quantizer().get_scale_and_zero_out(args["x0"], None, None, args["h"], x0=args["x0"], x_int=args["x_int"])


def test_symmetric_fit_has_no_offset(rng):
    x = torch.from_numpy(rng.standard_normal((5, 8)))
    x_int = integers(rng, 5, 8)
    x_int[2] = 0
    h = spd(rng, 8, torch.float64)
    q = quantizer(sym=True)
    s, z, err = q.get_scale_and_zero_out(x, None, None, h, x_int=x_int)
    s2, err2 = q.get_scale_out_sym(h, x, x_int)
    assert z.shape == (5, 1) and torch.equal(z, torch.zeros_like(z))
    assert torch.equal(s, s2) and torch.equal(err, err2)
    hn, xn, qn = h.numpy(), x.numpy(), x_int.numpy()
    want = np.array([(xn[r] @ hn @ qn[r]) / (qn[r] @ hn @ qn[r]) if qn[r].any() else 0.0 for r in range(5)])
    np.testing.assert_allclose(s[:, 0].numpy(), want, rtol=1e-10)
    d = qn * want[:, None]
    np.testing.assert_allclose(err.numpy(), np.einsum("rc,cd,rd->r", xn - d, hn, xn - d), rtol=1e-8)
    with pytest.raises(AssertionError):
        quantizer().get_scale_out_sym(h, x, x_int)


# ---- per group ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("gs", [-1, 12])
def test_one_group_a_row_hands_over_to_the_per_channel_fit(rng, gs):
    x = torch.from_numpy(rng.standard_normal((4, 12)))
    h = spd(rng, 12, torch.float64)
    q = quantizer()
    lo, hi = q.get_minmax(x, -1)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    got = q.get_scale_and_zero_out_group(x, scale, zero, h, gs)
    want = q.get_scale_and_zero_out(x, scale, zero, h)
    assert all(torch.equal(a, b) for a, b in zip(got, want))


@pytest.mark.parametrize("sym", [True, False])
def test_group_fit_against_a_per_row_solve(rng, sym, monkeypatch):
    x = torch.from_numpy(rng.standard_normal((8, 64)).astype(np.float32))
    h = spd(rng, 64, torch.float32)
    q = quantizer(sym=sym, zero_no_shift=False)
    lo, hi = q.get_minmax(x, 16)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    caches = []
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: caches.append(1))
    s, z, err = q.get_scale_and_zero_out_group(x, scale, zero, h, 16)
    assert len(caches) == (3 if sym else 4)
    assert s.shape == z.shape == (8, 4) and s.dtype == z.dtype == torch.float32 and err.shape == (8,)
    x_int = q.get_fake_int_in(x, scale, zero, groupsize=16)
    ws, wz, we = lstsq_rows(x, x_int, h, 16, sym)
    np.testing.assert_allclose(s.numpy(), ws, rtol=2e-4, atol=1e-6)
    np.testing.assert_allclose(z.numpy(), wz, rtol=2e-4, atol=1e-5)
    np.testing.assert_allclose(err.numpy(), we, rtol=1e-3, atol=1e-6)
    if sym:
        assert torch.equal(z, torch.zeros_like(z))
    # a block of rows gives those rows of the whole; given integers are used as they are
    part = q.get_scale_and_zero_out_group(H=h, groupsize=16, x0=x[2:5], x_int=x_int[2:5])
    for a, b in zip(part, (s, z, err)):
        torch.testing.assert_close(a, b[2:5], rtol=1e-5, atol=1e-6)
    single = q.get_scale_and_zero_out_group(x, scale, zero, h, 16, double_precision=False)
    assert single[0].dtype == single[1].dtype == torch.float32
    torch.testing.assert_close(single[0], s, rtol=1e-3, atol=1e-5)


@pytest.mark.parametrize("sym, no_shift", [(True, True), (False, False), (False, True)])
def test_a_singular_row_damps_every_row(rng, sym, no_shift):
    x = torch.from_numpy(rng.standard_normal((4, 24)))
    h = spd(rng, 24, torch.float64)
    x_int = integers(rng, 4, 24)
    x_int[1, 8:16] = 0                               # row 1, group 1: no integer
    q = quantizer(sym=sym, zero_no_shift=no_shift)
    s, z, err = q.get_scale_and_zero_out_group(H=h, groupsize=8, x0=x, x_int=x_int)
    assert torch.isfinite(s).all() and torch.isfinite(z).all() and torch.isfinite(err).all()
    assert s[1, 1].item() == 0
    load = (lambda P: 0.01 * np.diag(P).mean() + 1e-5) if sym else (lambda P: 0.01 * np.diag(P).mean())
    ws, wz, we = lstsq_rows(x, x_int, h, 8, sym, damp=load)
    np.testing.assert_allclose(s.numpy(), ws, rtol=1e-5, atol=1e-7)
    if not no_shift:
        np.testing.assert_allclose(z.numpy(), wz, rtol=1e-5, atol=1e-7)
    else:
        # offsets on their scale's grid; the group whose scale is 0 keeps its solved offset
        ratio = (z / torch.where(s == 0, torch.ones_like(s), s)).double().numpy()
        np.testing.assert_allclose(ratio[s.numpy() != 0], np.round(ratio[s.numpy() != 0]), atol=1e-6)
        assert z[1, 1].item() == pytest.approx(wz[1, 1], rel=1e-5)


def test_symmetric_groups_check_the_zero_point(rng, capsys):
    x = torch.from_numpy(rng.standard_normal((2, 8)))
    q = quantizer(sym=True)
    scale = torch.full((2, 2), 0.1, dtype=torch.float64)
    q.get_scale_and_zero_out_group(x, scale, torch.zeros(2, 2, dtype=torch.float64), spd(rng, 8, torch.float64), 4)
    assert capsys.readouterr().out == ""
    bad = torch.zeros(2, 2, dtype=torch.float64)
    bad[1, 0] = 1.0
    with pytest.raises(AssertionError):
        q.get_scale_and_zero_out_group(x, scale, bad, spd(rng, 8, torch.float64), 4)
    assert capsys.readouterr().out == str(bad) + "\n"


# ---- the search driver ----------------------------------------------------------------------------------

def calls_of(q, name):
    record, real = [], getattr(q, name)

    def spy(*a, **k):
        record.append(1)
        return real(*a, **k)
    setattr(q, name, spy)
    return record


@pytest.mark.parametrize("no_shift", [True, False])
def test_find_params_stages(rng, no_shift):
    x = torch.from_numpy(rng.standard_normal((6, 32)).astype(np.float32))
    h = spd(rng, 32, torch.float32)
    results = {}
    for iters in (0, 1, 2, 4, -1):
        q = quantizer(iters_for_scale=iters, zero_no_shift=no_shift)
        grid, refine = calls_of(q, "get_scale_and_zero"), calls_of(q, "get_scale_and_zero_out_group")
        results[iters] = r = q.find_params(x, groupsize=8, H=h, best=torch.zeros(6))
        assert (len(grid), len(refine)) == ((0, 0) if iters == 0 else (1, 0) if iters == 1 else (1, 1))
        scale, zero, scale_out, zero_out, best = r
        assert scale_out.data_ptr() != scale.data_ptr() and zero_out.data_ptr() != zero.data_ptr()
    q = quantizer(zero_no_shift=no_shift)
    lo, hi = q.get_minmax(x, 8)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    s0, z0, so0, zo0, b0 = results[0]
    assert torch.equal(s0, scale) and torch.equal(z0, zero) and torch.equal(so0, scale)
    assert torch.equal(zo0, -scale * zero if no_shift else zero)
    torch.testing.assert_close(b0, m.cal_quant_error(x, m.quantize(x, *m.repeat_interleave(x, 8, scale, zero), -8, 7,
                                                                    zero_no_shift=no_shift), h))
    s1, z1, so1, zo1, b1 = results[1]
    assert torch.all(b1 <= b0) and torch.equal(so1, s1) and torch.equal(zo1, -s1 * z1 if no_shift else z1)
    for iters in (2, 4, -1):
        s, z, so, zo, b = results[iters]
        assert torch.equal(s, s1) and torch.equal(z, z1)
        want = quantizer(zero_no_shift=no_shift).get_scale_and_zero_out_group(x, s1, z1, h, 8)
        assert all(torch.equal(a, w) for a, w in zip((so, zo, b), want))


def test_find_params_falls_back_on_out_of_memory(rng, monkeypatch):
    x = torch.from_numpy(rng.standard_normal((4, 16)).astype(np.float32))
    h = spd(rng, 16, torch.float32)
    want = quantizer(iters_for_scale=1).find_params(x, H=h)
    q = quantizer()

    def out_of_memory(*a, **k):
        raise torch.cuda.OutOfMemoryError("CUDA out of memory")
    q.get_scale_and_zero_out_group = out_of_memory
    caches = []
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: caches.append(1))
    got = q.find_params(x, H=h)
    assert len(caches) == 1 and all(torch.equal(a, b) for a, b in zip(got, want))

    def other(*a, **k):
        raise RuntimeError("something else")
    q.get_scale_and_zero_out_group = other
    with pytest.raises(RuntimeError, match="something else"):
        q.find_params(x, H=h)
