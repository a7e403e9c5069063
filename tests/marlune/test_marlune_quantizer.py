"""The Quantizer object: configuration, min/max start, integer weights and the grid search of the
clipping range, against the documented values and a brute-force search written in plain torch."""
import types

import numpy as np
import pytest
import torch

from conftest import assert_least_taken
from marlune_support import error_tolerance, ladder_positions, quantizer, spd
from vexa.api import marlune as m
from vexa.api.marlune import Quantizer

FIELDS = ["max_bound", "min_bound", "perchannel", "sym", "grid", "maxshrink", "thr", "iters_for_scale",
          "zero_no_shift"]


def test_the_object_is_a_module_without_state():
    q = Quantizer()
    assert isinstance(q, torch.nn.Module) and Quantizer.__bases__ == (torch.nn.Module,)
    assert q.training, "nn.Module's initialiser ran"
    assert not any(hasattr(q, f) for f in FIELDS)
    q.configure(bits=4, sym=True)
    assert [k for k in vars(q) if k in FIELDS] == FIELDS
    assert list(q.parameters()) == [] and list(q.buffers()) == [] and list(q.children()) == []
    state = dict(vars(q))
    assert q.free() is None and vars(q) == state


@pytest.mark.parametrize("bits, lo, hi", [(2, -2, 1), (4, -8, 7), (8, -128, 127)])
def test_configure_bounds_and_defaults(bits, lo, hi):
    q = quantizer(bits=bits, sym=True)
    assert (q.min_bound, q.max_bound) == (lo, hi) and type(q.max_bound) is int
    assert (q.perchannel, q.sym, q.grid, q.maxshrink, q.thr, q.iters_for_scale, q.zero_no_shift) == \
        (True, True, 200, 0.8, 0.01, 4, True)
    assert not hasattr(q, "bits")
    assert (quantizer().min_bound, quantizer().sym) == (-8, False)


# ---- ranges and their parameters ----------------------------------------------------------------

def test_get_minmax_groups():
    x = torch.arange(32, dtype=torch.float32).reshape(4, 8) - 10
    q = quantizer()
    for gs in (-1, 8):
        lo, hi = q.get_minmax(x, gs)
        assert lo.shape == (4, 1)
        assert torch.equal(lo[:, 0], torch.minimum(x.min(1)[0], torch.tensor(0.0)))
        assert torch.equal(hi[:, 0], torch.maximum(x.max(1)[0], torch.tensor(0.0)))
    lo, hi = q.get_minmax(x, 2)
    assert lo.shape == (4, 4)
    pairs = x.reshape(4, 4, 2)
    assert torch.equal(lo, torch.clamp(pairs.min(2)[0], max=0)) and torch.equal(hi, torch.clamp(pairs.max(2)[0], min=0))
    with pytest.raises(AssertionError):
        q.get_minmax(x, 3)
    with pytest.raises(ZeroDivisionError):
        q.get_minmax(x, 0)
    q.perchannel = False
    lo, hi = q.get_minmax(x, -1)
    assert lo.tolist() == [[-10.0]] and hi.tolist() == [[21.0]]
    lo, hi = q.get_minmax(x, 8)
    assert lo.shape == (1, 4) and hi.tolist() == [[0.0, 5.0, 13.0, 21.0]]


@pytest.mark.parametrize("values, sym, lo, hi", [
    ([1.0, 3.0], False, 0.0, 3.0),
    ([1.0, 3.0], True, 0.0, 3.0),          # no negative value: not mirrored
    ([-2.0, 1.0], True, -2.0, 2.0),
    ([-3.0, -1.0], False, -3.0, 0.0),
    ([0.0, 0.0], False, -1.0, 1.0),
    ([0.0, 0.0], True, -1.0, 1.0),
])
def test_get_minmax_one_group(values, sym, lo, hi):
    got = quantizer(sym=sym).get_minmax(torch.tensor([values]), -1)
    assert (got[0].item(), got[1].item()) == (lo, hi)


@pytest.mark.parametrize("lo, hi, sym, no_shift, scale, zero", [
    (0.0, 3.0, False, True, 0.2, -8.0),
    (0.0, 3.0, False, False, 0.2, 1.6),
    (0.0, 3.0, True, True, 0.2, 0.0),
    (-2.0, 2.0, True, False, 4 / 15, 0.0),
    (-1.0, 1.0, False, False, 2 / 15, 1 / 15),
])
def test_get_scale_zero_by_minmax(lo, hi, sym, no_shift, scale, zero):
    q = quantizer(sym=sym, zero_no_shift=no_shift)
    s, z = q.get_scale_zero_by_minmax(torch.tensor([[hi]], dtype=torch.float64), torch.tensor([[lo]], dtype=torch.float64))
    assert s.item() == pytest.approx(scale) and z.item() == pytest.approx(zero, abs=1e-12)
    s, _ = q.get_scale_zero_by_minmax(torch.tensor([[lo]]), torch.tensor([[hi]]))
    assert s.item() < 0, "the maximum comes first"


# ---- integer weights and min/max fake quantization -----------------------------------------------

@pytest.mark.parametrize("no_shift", [True, False])
def test_integer_weights_and_min_max_quantization(no_shift):
    row = torch.tensor([[0.0, 1.0, 3.0]])
    q = quantizer(zero_no_shift=no_shift)
    lo, hi = q.get_minmax(row, -1)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    assert q.get_fake_int_in(row, scale, zero).tolist() == [[-8, -3, 7]]
    never_read = "not a Hessian"
    out, p = q.quant_via_minmax(row, -1, never_read, bestp=torch.tensor([1.0]))
    torch.testing.assert_close(out, row)
    factors = torch.tensor([0.5])
    out, p = q.quant_via_minmax(row, -1, never_read, bestp=factors)
    assert p is factors and factors.tolist() == [0.5]
    torch.testing.assert_close(out, torch.tensor([[0.0, 1.0, 1.5]]))
    if no_shift:
        s, z = q.get_scale_zero_by_minmax(hi * 0.5, lo * 0.5)
        assert q.get_fake_int_in(row, s, z).tolist() == [[-8, 2, 7]]


def test_get_fake_int_in_convention_per_call_and_groups():
    q = quantizer()                                    # zero_no_shift True
    x = torch.tensor([[-2.0, 2.0, 0.3, 0.9]])
    scale, zero = torch.tensor([[0.1, 0.2]]), torch.tensor([[0.0, 0.5]])
    got = q.get_fake_int_in(x, scale, zero, groupsize=2, zero_no_shift=False)
    assert got.tolist() == [[-8, 7, -1, 2]] and q.zero_no_shift is True
    got = q.get_fake_int_in(x, scale, zero, groupsize=2)
    assert got.tolist() == [[-8, 7, 2.5, 5.5]], "a fractional zero point carries into the codes"


def test_quant_via_minmax_searches_without_factors(rng):
    x = torch.from_numpy(rng.standard_normal((6, 16)).astype(np.float32))
    x[0] = torch.arange(-8, 8, dtype=torch.float32) * 0.25        # on its min/max grid: factor 1 stays
    out, p = quantizer().quant_via_minmax(x, -1, spd(rng, 16))
    assert p.shape == (6,) and p[0] == 1.0
    torch.testing.assert_close(out[0], x[0])


# ---- the grid search ------------------------------------------------------------------------------

def recorded(q):
    """Records the shrink factor of every candidate that get_scale_and_zero derives."""
    factors, real = [], q.get_scale_zero_by_minmax

    def spy(xmax, xmin):
        factors.append((xmax, xmin))
        return real(xmax, xmin)
    q.get_scale_zero_by_minmax = spy
    return factors


def start(q, x, h):
    lo, hi = q.get_minmax(x, -1)
    scale, zero = q.get_scale_zero_by_minmax(hi, lo)
    err = m.cal_quant_err_scale_zero(x, scale, zero, None, None, q.sym, q.min_bound, q.max_bound, -1, h,
                                     zero_no_shift=q.zero_no_shift)
    return lo, hi, scale, zero, err


def test_grid_search_tries_160_factors_from_a_given_start(rng):
    x = torch.from_numpy(rng.standard_normal((5, 16)).astype(np.float32))
    h = spd(rng, 16)
    q = quantizer()
    lo, hi, scale, zero, err = start(q, x, h)
    calls = recorded(q)
    keep = [t.clone() for t in (scale, zero, err)]
    s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, h, best=err, scale=scale, zero=zero)
    assert len(calls) == 160
    factors = [(mx / hi).flatten()[0].item() for mx, _ in calls]
    np.testing.assert_allclose(factors, [1 - i / 200 for i in range(160)], rtol=1e-6)
    assert factors[-1] == pytest.approx(0.205)
    assert all(torch.equal(a, b) for a, b in zip((scale, zero, err), keep)), "the caller's tensors changed"
    assert s is not scale and z is not zero and best is not err
    assert best.dtype == torch.float32 and bestp.dtype == lo.dtype and torch.all(best <= err)


def test_grid_search_rows_take_the_brute_force_minimum(rng):
    """Each row's error is the minimum over the start and every factor, scored in plain torch, and each row
    takes that factor wherever the others' errors lie clearly above it."""
    for sym, no_shift, gs in [(False, True, -1), (False, False, 4), (True, True, -1)]:
        x = torch.from_numpy(rng.standard_normal((7, 16)))
        h = spd(rng, 16, torch.float64)
        q = quantizer(sym=sym, zero_no_shift=no_shift)
        lo, hi = q.get_minmax(x, gs)
        steps = q.max_bound - q.min_bound
        table, tol = [], []
        for i in range(160):
            p = 1 - i / 200
            sc = (p * hi - p * lo) / steps
            if sym:
                zc = torch.zeros_like(sc)
            elif no_shift:
                zc = q.min_bound - torch.floor(p * lo / sc + 0.5)
            else:
                zc = p * lo - sc * q.min_bound
            gsz = 16 // sc.shape[1]
            s_full, z_full = (t[:, :, None].expand(-1, -1, gsz).reshape(7, 16) for t in (sc, zc))
            if no_shift:
                code = torch.clamp(torch.floor(x / s_full + 0.5) + z_full, q.min_bound, q.max_bound)
                deq = s_full * (code - z_full)
            else:
                code = torch.clamp(torch.floor((x - z_full) / s_full + 0.5), q.min_bound, q.max_bound)
                deq = s_full * code + z_full
            r = deq - x
            table.append(((r @ h) * r).sum(1))
            # the search keeps its best errors in the start's float32, so it compares against them rounded
            tol.append(error_tolerance(r, h) + torch.finfo(torch.float32).eps / 2 * table[-1].abs())
        table, tol = torch.stack(table), torch.stack(tol)   # factors x rows
        scale, zero = q.get_scale_zero_by_minmax(hi, lo)
        no_start = torch.full((7,), float("inf"))
        s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, h, best=no_start, scale=scale, zero=zero, groupsize=gs)
        torch.testing.assert_close(best, table.min(0)[0].float())
        assert_least_taken(table, tol, ladder_positions(bestp))


def numpy_grid(x, h, lo, hi, bits, sym, no_shift, gs, start, grid=200, n=160):
    """The grid search one candidate at a time in numpy: per candidate the shrunk range's scale and zero
    point, x quantized with them, the error (d H) d of every row; strictly lower errors replace.  Gives the
    best errors, and per candidate tried its parameters, its errors and how far another evaluation of them may
    lie (the sums' rounding, and without a start that of the float32 best they are compared with), and
    whether each decision to go on or to stop was clear of that."""
    steps = 2 ** bits - 1
    low, high = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
    up = lambda v: np.floor(v) + (v - np.floor(v) >= 0.5)

    def candidate(p):
        s = (p * hi - p * lo) / steps
        z = np.zeros_like(s) if sym else (low - up(p * lo / s) if no_shift else p * lo - s * low)
        return s, z

    def codes(s, z):
        sf, zf = np.repeat(s, gs, 1), np.repeat(z, gs, 1)
        return np.clip(up(x / sf) + zf if no_shift else up((x - zf) / sf), low, high)

    def error(s, z):
        sf, zf, q = np.repeat(s, gs, 1), np.repeat(z, gs, 1), codes(s, z)
        d = (sf * (q - zf) if no_shift else sf * q + zf) - x
        err = np.einsum("rj,jk,rk->r", d, h, d)
        tol = error_tolerance(torch.from_numpy(d), torch.from_numpy(h)).numpy()
        return err, tol if start else tol + np.finfo(np.float32).eps / 2 * np.abs(err)

    best = error(*candidate(1.0))[0] if start else np.full(x.shape[0], np.inf)
    params, errs, tols, decisions = [], [], [], []
    for i in range(n):
        s, z = candidate(1 - i / grid)
        err, tol = error(s, z)
        params.append((s, z))
        errs.append(err)
        tols.append(tol)
        decisions.append(best - err)
        tmp = err < best
        best[tmp] = err[tmp]
        if not tmp.any() and not start:
            break
    # a row's best may be another near-tied candidate's on the other side: twice the pairwise slack
    slack = 4 * np.max(tols, axis=0)
    decided = start or all((gain > slack).any() or (gain < -slack).all() for gain in decisions[1:])
    return types.SimpleNamespace(best=best, tried=len(errs), params=params, errs=np.array(errs), tol=np.array(tols),
                                 decided=decided, codes=codes)


@pytest.mark.parametrize("sym, no_shift, gs, start", [
    (False, True, -1, True), (False, True, -1, False), (False, False, 16, True), (True, True, 16, False)])
def test_grid_search_against_one_candidate_at_a_time_in_numpy(rng, sym, no_shift, gs, start):
    """The candidates scored together (one product per block of them) choose what one at a time does,
    near-ties aside: each row the least error's factor wherever the others lie clearly above it, and the
    scale, zero point and integers of the factor it took; without a start the blocks grow 1, 1, 2, 4, ...
    and the search still ends at the first candidate that improves no row."""
    rows, cols = 48, 64
    x = rng.standard_normal((rows, cols)) * np.linspace(0.2, 2.0, cols)
    x[:, :3] *= 6.0                                           # outliers: shrinking pays for a long while
    h = spd(rng, cols, torch.float64).numpy()
    q = quantizer(sym=sym, zero_no_shift=no_shift, bits=4)
    xt, ht = torch.from_numpy(x), torch.from_numpy(h)
    lo, hi = q.get_minmax(xt, gs)
    if start:
        scale, zero = q.get_scale_zero_by_minmax(hi, lo)
        best = m.cal_quant_err_scale_zero(xt, scale, zero, None, None, sym, q.min_bound, q.max_bound, gs, ht,
                                          zero_no_shift=no_shift)
        calls = recorded(q)
        got = q.get_scale_and_zero(lo, hi, xt, ht, best=best, scale=scale, zero=zero, groupsize=gs)
    else:
        calls = recorded(q)
        got = q.get_scale_and_zero(lo, hi, xt, ht, groupsize=gs)
    want = numpy_grid(x, h, lo.numpy(), hi.numpy(), 4, sym, no_shift, cols if gs == -1 else gs, start)
    assert want.decided, "at these inputs the search goes on and stops on no near-tie"
    taken = ladder_positions(got[3])
    assert_least_taken(want.errs, want.tol, taken)
    ws, wz = (np.stack([want.params[k][j][r] for r, k in enumerate(taken.tolist())]) for j in (0, 1))
    s, z, best, bestp = (t.numpy() for t in got)
    np.testing.assert_allclose(s, ws, rtol=1e-6)
    np.testing.assert_array_equal(z, wz)
    np.testing.assert_allclose(best, want.best, rtol=1e-5)
    np.testing.assert_array_equal(q.get_fake_int_in(xt, got[0], got[1], groupsize=gs).numpy(), want.codes(ws, wz))
    if start:
        assert len(calls) == 160
    else:
        assert 4 < want.tried < 160, "the search runs over several blocks and ends early"
        assert want.tried <= len(calls) - 1 < 2 * want.tried, "candidates past the end are derived only in its block"


def test_grid_search_scores_each_candidate_as_the_error_measure_does(rng):
    """Against cal_quant_err_scale_zero called once per candidate, also with a reference matrix that
    broadcasts against the weight (one row for all).  The search weighs a block of candidates in one
    product, so its errors agree with the per-candidate ones within their rounding, and each row takes the
    least error's candidate wherever the next best lies further away than that."""
    x = torch.from_numpy(rng.standard_normal((6, 12)).astype(np.float32))
    h = spd(rng, 12)
    q = quantizer()
    lo, hi = q.get_minmax(x, -1)
    for x0 in (None, x[:1] * 0.5):
        errs, tol = [], []
        for i in range(160):
            s, z = q.get_scale_zero_by_minmax((1 - i / 200) * hi, (1 - i / 200) * lo)
            errs.append(m.cal_quant_err_scale_zero(x, s, z, None, None, False, -8, 7, -1, h, x0=x0,
                                                   zero_no_shift=True))
            d = m.quantize(x, s, z, -8, 7, zero_no_shift=True) - (x if x0 is None else x0)
            tol.append(error_tolerance(d, h))
        errs, tol = torch.stack(errs), torch.stack(tol)
        start = torch.full((6,), float("inf"))
        scale, zero = q.get_scale_zero_by_minmax(hi, lo)
        _, _, best, bestp = q.get_scale_and_zero(lo, hi, x, h, best=start, scale=scale, zero=zero, x0=x0)
        assert_least_taken(errs, tol, ladder_positions(bestp), best)


def test_grid_search_from_its_own_start_exits_early(rng):
    x = torch.arange(-8, 8, dtype=torch.float32).repeat(3, 1) * 0.25      # exactly on the min/max grid
    h = spd(rng, 16)
    q = quantizer()
    calls = recorded(q)
    lo, hi = q.get_minmax(x, -1)
    s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, h)
    assert len(calls) == 3, "the start, the first factor (error 0) and the second, which improves no row"
    assert best.tolist() == [0.0, 0.0, 0.0] and bestp.tolist() == [1.0, 1.0, 1.0]
    assert s.tolist() == [[0.25]] * 3 and z.tolist() == [[0.0]] * 3


def test_grid_search_without_candidates_or_improvements(rng):
    x = torch.from_numpy(rng.standard_normal((4, 8)).astype(np.float32))
    h = spd(rng, 8)
    q = quantizer(grid=1)                       # int(0.8 * 1) = 0 candidates
    lo, hi = q.get_minmax(x, -1)
    s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, h)
    assert torch.isinf(best).all() and bestp.tolist() == [1.0] * 4
    q = quantizer()
    lo, hi, scale, zero, err = start(q, x, h)
    below = torch.full_like(err, -1.0)          # lower than every candidate
    s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, h, best=below, scale=scale, zero=zero)
    assert torch.equal(best, below) and torch.equal(s, scale) and torch.equal(z, zero) and s is not scale
    assert bestp.tolist() == [1.0] * 4
    # every error equal (h = 0): the first, largest factor is kept
    zeros_h = torch.zeros(8, 8)
    s, z, best, bestp = q.get_scale_and_zero(lo, hi, x, zeros_h, best=torch.full((4,), float("inf")),
                                             scale=scale, zero=zero)
    assert bestp.tolist() == [1.0] * 4 and best.tolist() == [0.0] * 4
