"""Integer weights for fixed scales and offsets: GPTQ rounding against a plain column loop written here,
the Adam optimizer's step, and the projected Adam steps before the rounding."""
import numpy as np
import pytest
import torch

from marlune_support import halves_up, spd
from vexa.api import marlune as m
from vexa.api.marlune import MyAdam

SCHEDULE = [0.01, 0.1, 1.0, 10.0, 100.0]


def problem(rng, rows, cols, dtype=torch.float32, groups=4):
    w = torch.from_numpy(rng.standard_normal((rows, cols))).to(dtype) * 0.3
    s = torch.from_numpy(rng.uniform(0.05, 0.15, (rows, groups))).to(dtype)
    z = torch.from_numpy(rng.uniform(-0.1, 0.1, (rows, groups))).to(dtype)
    s, z = m.repeat_interleave(w, cols // groups, s, z)
    return w, s, z, spd(rng, cols, dtype)


def grid(w, s, z, lo, hi):
    sign = torch.where(s == 0, torch.ones_like(s), torch.sign(s))
    return torch.clamp(halves_up((w - z) / (torch.clamp(s.abs(), min=1e-15) * sign)), lo, hi)


def plain_gptq(W, s, z, lo, hi, H00, damp=0.01):
    """The published column update, written out: the damped Hessian's inverse as its upper Cholesky factor,
    each column rounded onto its grid and its error fed into the columns after it."""
    W = W.clone()
    Q, newW = W.clone(), W.clone()
    H = H00.double().clone()
    H += torch.eye(len(H), dtype=torch.float64) * damp * torch.diag(H00).mean().double()
    Hinv = torch.linalg.cholesky(torch.cholesky_inverse(torch.linalg.cholesky(H)), upper=True).to(W.dtype)
    for i in range(W.shape[1]):
        w = W[:, i].clone()
        newW[:, i] = w
        q = grid(w, s[:, i], z[:, i], lo, hi) * s[:, i] + z[:, i]
        Q[:, i] = q
        err1 = (w - q) / Hinv[i, i]
        W[:, i:] -= err1.unsqueeze(1).matmul(Hinv[i, i:].unsqueeze(0))
    return Q, newW, W


# ---- GPTQ rounding -------------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype, rows, cols, threads", [
    (torch.float32, 24, 32, 1), (torch.float64, 24, 32, 1), (torch.float32, 70, 32, 4), (torch.bfloat16, 6, 32, 1),
    (torch.float32, 37, 200, 3), (torch.float64, 18, 148, 2)])
def test_round_gptq_is_the_column_loop(rng, dtype, rows, cols, threads):
    """Bit for bit the plain loop, also where the columns go in several panels with a ragged last one."""
    W, s, z, H = problem(rng, rows, cols, dtype)
    start, keep_H = W.clone(), H.clone()
    want_Q, want_newW, want_W = plain_gptq(W, s, z, -8, 7, H)
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        Q, newW = m.round_gptq(W, s, z, False, -8, 7, H00=H)
    finally:
        torch.set_num_threads(before)
    assert torch.equal(Q, want_Q) and torch.equal(newW, want_newW)
    assert torch.equal(W, want_W), "W is the working matrix, fed back in place"
    assert torch.equal(newW[:, 0], start[:, 0]) and torch.equal(H, keep_H)
    assert Q.dtype == newW.dtype == dtype
    again = m.round_gptq(start.clone(), s, z, True, -8, 7, H00=H, anything="ignored")
    assert torch.equal(again[0], want_Q) and torch.equal(again[1], want_newW)


def test_round_gptq_feeds_back_into_a_transposed_view(rng):
    W, s, z, H = problem(rng, 16, 32)
    want_Q, want_newW, want_W = plain_gptq(W, s, z, -8, 7, H)
    Wt = W.t().contiguous().t()                        # the same values, column-major
    Q, newW = m.round_gptq(Wt, s, z, False, -8, 7, H00=H)
    assert torch.equal(Q, want_Q) and torch.equal(newW, want_newW) and torch.equal(Wt, want_W)


def test_round_gptq_grid_values(rng):
    # identity Hessian: no feedback between columns, so each value is rounded to its nearest grid value
    W = torch.tensor([[0.5, 1.5, -0.5, -2.5, 2.4, 100.0], [0.3, 0.0, -0.3, 0.7, 0.25, 0.25]])
    s = torch.ones_like(W)
    s[1] = torch.tensor([0.0, 0.0, 0.0, 0.5, 0.5, 0.5])       # a zero scale lands on the zero value
    z = torch.zeros_like(W)
    z[1, 1] = 0.0
    z[1, 2] = 0.1
    Q, _ = m.round_gptq(W.clone(), s, z, False, -8, 7, H00=torch.eye(6))
    assert Q[0].tolist() == [1, 2, 0, -2, 2, 7]
    assert Q[1, :3].tolist() == pytest.approx([0.0, 0.0, 0.1]) and Q[1, 3:].tolist() == [0.5, 0.5, 0.5]


def test_round_gptq_damping_ladder(rng, capsys):
    W, s, z, _ = problem(rng, 4, 4, groups=1)
    H = torch.diag(torch.tensor([1.0, 1.0, 1.0, -0.5]))   # mean diagonal 0.625: positive from damping 1.0 on
    want = plain_gptq(W, s, z, -8, 7, H, damp=1.0)
    Q, newW = m.round_gptq(W, s, z, False, -8, 7, H00=H)
    assert capsys.readouterr().out == "海森矩阵为非正定矩阵 0.01\n海森矩阵为非正定矩阵 0.1\n"
    assert torch.equal(Q, want[0]) and torch.equal(newW, want[1])


def test_round_gptq_without_a_factor_rounds_to_nearest(rng, capsys):
    """No damping factor gives a factor: each column is rounded to its nearest grid value, nothing fed back."""
    W, s, z, H = problem(rng, 5, 8, groups=2)
    H = torch.diag(torch.tensor([1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, -100.0]))   # mean diagonal below 0
    start = W.clone()
    Q, newW = m.round_gptq(W, s, z, False, -8, 7, H00=H)
    assert capsys.readouterr().out.splitlines() == ["海森矩阵为非正定矩阵 %r" % t for t in SCHEDULE]
    assert torch.equal(W, start) and torch.equal(newW, start)
    torch.testing.assert_close(Q, grid(start, s, z, -8, 7) * s + z)


def test_round_gptq_with_nan_in_every_factor(rng, capsys, monkeypatch):
    W, s, z, H = problem(rng, 5, 8, groups=2)
    start = W.clone()
    want = grid(start, s, z, -8, 7) * s + z
    # Factorisations that complete but hold a NaN at every damping factor: one line, after the ladder.
    with monkeypatch.context() as patch:
        patch.setattr(torch.linalg, "cholesky", lambda a, **k: torch.full_like(a, float("nan")))
        Q, newW = m.round_gptq(W, s, z, False, -8, 7, H00=H)
    assert capsys.readouterr().out.splitlines() == ["nan appears!"]
    assert torch.equal(W, start) and torch.equal(newW, start) and torch.isfinite(Q).all()
    torch.testing.assert_close(Q, want)
    # A NaN in the Hessian itself: a LAPACK may report it as a failed factorisation or factorise it into
    # NaN; either way the rounding ends with "nan appears!" and takes the nearest grid values.
    H[3, 3] = float("nan")
    Q, newW = m.round_gptq(W, s, z, False, -8, 7, H00=H)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == "nan appears!" and lines[:-1] in ([], ["海森矩阵为非正定矩阵 %r" % t for t in SCHEDULE])
    assert torch.isfinite(Q).all() and torch.equal(W, start)
    torch.testing.assert_close(Q, want)


def test_round_gptq_needs_its_hessian(rng):
    W, s, z, _ = problem(rng, 2, 4, groups=1)
    with pytest.raises(TypeError):
        m.round_gptq(W, s, z, False, -8, 7)


# ---- the Adam optimizer ------------------------------------------------------------------------------------

def test_adam_first_step_and_fields():
    p = torch.tensor([1.0, 2.0, 3.0, 4.0])
    g = torch.tensor([0.5, -2.0, 0.0, 1e-3])
    opt = MyAdam(p, 0.01)
    assert type(opt).__bases__ == (object,)
    assert [k for k in vars(opt)] == ["param", "lr", "t", "exp_avg", "exp_avg_sq", "beta1", "beta2", "eps"]
    assert opt.param is p and type(opt.lr) is float and opt.t == 0
    assert (opt.beta1, opt.beta2, opt.eps) == (0.9, 0.999, 1e-5)
    assert torch.equal(opt.exp_avg, torch.zeros(4)) and opt.exp_avg_sq is not opt.exp_avg
    before = p.clone()
    assert opt.step(g) is None
    torch.testing.assert_close(p, before - 0.01 * g / (g.abs() + 1e-5))
    assert opt.t == 1 and p[2] == 3.0
    # a second step against a hand computation of the moments
    g2 = torch.tensor([1.0, 1.0, 1.0, 1.0])
    m1 = 0.9 * (0.1 * g) + 0.1 * g2
    v1 = 0.999 * (0.001 * g * g) + 0.001 * g2 * g2
    want = p - (0.01 / (1 - 0.9 ** 2)) * m1 / (v1.sqrt() / (1 - 0.999 ** 2) ** 0.5 + 1e-5)
    opt.step(g2)
    torch.testing.assert_close(p, want)
    with pytest.raises(TypeError):
        MyAdam(p, "fast")


# ---- the integer-weight optimisation ----------------------------------------------------------------------------

def plain_train(s, z, H, lo, hi, x0, steps, lr):
    """Projected Adam steps on half the quadratic form (w - x0) H (w - x0)^T, then the column loop."""
    left, right = torch.minimum(lo * s + z, hi * s + z), torch.maximum(lo * s + z, hi * s + z)
    w = x0.clone()
    ma, va = torch.zeros_like(w), torch.zeros_like(w)
    for t in range(1, steps + 1):
        g = (w - x0) @ H
        ma = ma + 0.1 * (g - ma)
        va = 0.999 * va + 0.001 * g * g
        w = w - (lr / (1 - 0.9 ** t)) * ma / (va.sqrt() / (1 - 0.999 ** t) ** 0.5 + 1e-5)
        w = torch.clamp(w, left, right)
    Q, newW, _ = plain_gptq(w, s, z, lo, hi, H)
    r = Q - x0
    return grid(Q, s, z, lo, hi), newW, ((r @ H) * r).sum(1)


def test_opt_intW3_rounds_and_scores(rng, monkeypatch):
    x0, s, z, H = problem(rng, 6, 16)
    s[1] = -s[1]                                          # a negative scale still spans a proper box
    args = [t.clone() for t in (s, z, H, x0)]
    w_int, w, loss = m.opt_intW3(s, z, H, False, -8, 7, x0)
    want = plain_train(s, z, H, -8, 7, x0, 0, 0.001)
    assert torch.equal(w_int, want[0]) and torch.equal(w, want[1])
    torch.testing.assert_close(loss, want[2])
    assert loss.shape == (6,) and torch.all((w_int >= -8) & (w_int <= 7)) and torch.equal(w_int, w_int.round())
    same = m.opt_intW3(s, z, H, True, -8, 7, x0, max_iter=7, max_inner_iter=3, round_fn="gptq")
    zero_steps = m.opt_intW3(s, z, H, False, -8, 7, x0, max_iter=0, round_fn="train")
    for r in (same, zero_steps):
        assert all(torch.equal(a, b) for a, b in zip(r, (w_int, w, loss)))
    # projected Adam from a start outside the box: every iterate lies inside it
    handed = []
    real = m.round_gptq
    monkeypatch.setattr(m, "round_gptq", lambda W, *a, **k: (handed.append(W.clone()), real(W, *a, **k))[1])
    init = x0 * 40
    w_int, w, loss = m.opt_intW3(s, z, H, False, -8, 7, x0, x_init=init, max_iter=5, lr=0.01, round_fn="train")
    lo, hi = torch.minimum(-8 * s + z, 7 * s + z), torch.maximum(-8 * s + z, 7 * s + z)
    assert torch.all((handed[0] >= lo) & (handed[0] <= hi)) and not torch.equal(handed[0], x0)
    assert all(torch.equal(a, b) for a, b in zip([s, z, H, x0], args)) and torch.equal(init, x0 * 40)


def test_opt_intW3_records_no_gradient(rng):
    x0, s, z, H = problem(rng, 3, 8, groups=2)
    x0.requires_grad_(True)
    results = m.opt_intW3(s, z, H, False, -8, 7, x0, max_iter=2, round_fn="train")
    assert not any(t.requires_grad for t in results) and torch.is_grad_enabled()


def test_opt_intW3_train_against_plain_adam(rng):
    x0, s, z, H = problem(rng, 5, 12, dtype=torch.float64, groups=3)
    start = x0 * 3
    got = m.opt_intW3(s, z, H, False, -8, 7, start, max_iter=4, lr=0.05, round_fn="train")
    want = plain_train(s, z, H, -8, 7, start, 4, 0.05)
    # starting at x0 itself, every gradient is 0 until the clamp moves something: here it does
    for a, b in zip(got, want):
        torch.testing.assert_close(a, b)
    with pytest.raises(AssertionError) as info:
        m.opt_intW3(s, z, H, False, -8, 7, x0, max_iter=2, round_fn="adam")
    assert str(info.value) == ""
