"""The per-layer object: Hessian accumulation per layer type, and the decoupled optimisation loop with its
acceptance rule, fallbacks and prints."""
import numpy as np
import pytest
import torch
from torch import nn

import marlune_support  # noqa: F401  (torch on one thread)
from vexa.api import marlune as m
from vexa.api.marlune import Quantizer, dadedoruD


class Conv1D(nn.Module):
    """A layer named Conv1D keeping its weight as (inputs, outputs)."""

    def __init__(self, nin, nout):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(nin, nout))


def conv(rng, cin=4, cout=8, k=3, padding=1):
    layer = nn.Conv2d(cin, cout, k, padding=padding, bias=False)
    layer.weight.data = torch.from_numpy(rng.standard_normal((cout, cin, k, k)).astype(np.float32)) * 0.2
    return layer


def fed(layer, inp, sym=False, bits=4, print_log=False):
    d = dadedoruD(layer, print_log=print_log)
    d.quantizer = Quantizer()
    d.quantizer.configure(bits=bits, sym=sym)
    d.add_batch(inp, None, None)
    return d


def patches(x, k, pad):
    """Receptive fields of a stride-1 convolution, one column each, rows in (channel, ky, kx) order."""
    n, c, h, w = x.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    cols = []
    for b in range(n):
        for i in range(h + 2 * pad - k + 1):
            for j in range(w + 2 * pad - k + 1):
                cols.append(xp[b, :, i:i + k, j:j + k].reshape(-1))
    return np.array(cols).T


# ---- construction and the Hessian ---------------------------------------------------------------------------

@pytest.mark.parametrize("make, rows, columns", [
    (lambda: nn.Conv2d(3, 8, 3), 8, 27),
    (lambda: Conv1D(5, 7), 7, 5),
    (lambda: nn.Linear(4, 6), 6, 4),
])
def test_construction(make, rows, columns):
    layer = make()
    d = dadedoruD(layer, name="ignored")
    assert list(vars(d)) == ["layer", "rows", "columns", "H", "nsamples", "print_log"]
    assert d.layer is layer and (d.rows, d.columns) == (rows, columns)
    assert d.H == 0 and d.nsamples == 0 and d.print_log is False
    d.free()
    assert d.H is None


@pytest.mark.parametrize("layer", [nn.Conv1d(3, 4, 3), nn.ReLU()])
def test_other_layers_are_refused(layer):
    with pytest.raises(NotImplementedError, match="^not support yet$"):
        dadedoruD(layer)


def test_add_batch_linear(rng, capsys):
    layer = nn.Linear(4, 3)
    x = rng.standard_normal((2, 3, 4)).astype(np.float32)
    d = dadedoruD(layer)
    d.add_batch(torch.from_numpy(x), None, None)
    X = x.reshape(-1, 4).astype(np.float64)
    assert d.nsamples == 6 and d.H.dtype == torch.float64
    np.testing.assert_allclose(d.H.numpy(), X.T @ X / 6, rtol=1e-6)
    bad = torch.from_numpy(x.copy())
    bad[0, 0, 0] = float("nan")
    d.add_batch(bad, None, None)
    assert capsys.readouterr().out == "catch a NAN!!!!!!\n" and d.nsamples == 6
    y = rng.standard_normal((5, 4)).astype(np.float32)
    d.add_batch(torch.from_numpy(y), None, None)
    both = np.vstack([X, y.astype(np.float64)])
    assert d.nsamples == 11
    np.testing.assert_allclose(d.H.numpy(), both.T @ both / 11, rtol=1e-6)
    # a mask zeroes its rows and counts only its ones
    d = dadedoruD(layer)
    mask = torch.tensor([1, 0, 1, 1, 0, 1])
    d.add_batch(torch.from_numpy(x), None, mask)
    kept = X * mask.numpy()[:, None]
    assert d.nsamples.dtype == torch.float64 and d.nsamples.item() == 4
    np.testing.assert_allclose(d.H.numpy(), kept.T @ kept / 4, rtol=1e-6)


def test_add_batch_convolution(rng):
    layer = conv(rng, cin=3)
    x = rng.standard_normal((2, 3, 8, 8)).astype(np.float32)
    d = dadedoruD(layer)
    d.add_batch(torch.from_numpy(x), None, None)
    P = patches(x, 3, 1).astype(np.float64)
    assert d.nsamples == 128 and d.H.shape == (27, 27)
    np.testing.assert_allclose(d.H.numpy(), P @ P.T / 128, rtol=1e-5, atol=1e-9)


# ---- the optimisation -------------------------------------------------------------------------------------------

def damped(d, perdamp=0.01):
    H = d.H.float().clone()
    H += torch.eye(len(H)) * perdamp * torch.diag(H).mean()
    return H


def settings(**over):
    base = dict(groupsize=-1, symmetric=False, max_iter_num=4, inner_iters_for_round=50, iters_before_round=50,
                dev="cpu", lr=0.001, actorder=True, round_fn="gptq")
    base.update(over)
    return base


def check_result(d, layer, W, H, out, groupsize, symmetric):
    scale, zero, w_int, err = out
    q = d.quantizer
    assert w_int.dtype == torch.int8 and w_int.shape == layer.weight.shape
    assert int(w_int.min()) >= q.min_bound and int(w_int.max()) <= q.max_bound
    ints = w_int.reshape(W.shape[0], -1).float()
    s, z = m.repeat_interleave(ints, groupsize, scale, zero)
    deq = ints * s if symmetric else ints * s + z
    torch.testing.assert_close(layer.weight.data.reshape(W.shape[0], -1), deq)
    torch.testing.assert_close(err, m.cal_quant_error(W, deq, H), rtol=1e-4, atol=1e-6)
    assert not hasattr(d, "H")
    return err


@pytest.mark.parametrize("groupsize, symmetric, actorder", [(-1, False, True), (-1, True, False), (9, True, True),
                                                            (18, False, True)])
def test_startquant_keeps_the_best_solution(rng, groupsize, symmetric, actorder):
    layer = conv(rng)
    W = layer.weight.data.flatten(1).clone()
    d = fed(layer, torch.from_numpy(rng.standard_normal((16, 4, 6, 6)).astype(np.float32)), sym=symmetric)
    H = damped(d)
    start = Quantizer()
    start.configure(bits=4, sym=symmetric, iters_for_scale=0)
    *_, err0 = start.find_params(W, groupsize=groupsize, H=H)
    out = d.startquant(**settings(groupsize=groupsize, symmetric=symmetric, actorder=actorder))
    err = check_result(d, layer, W, H, out, groupsize, symmetric)
    assert torch.all(err <= err0) and err.sum() < err0.sum()
    groups = 1 if groupsize == -1 else 36 // groupsize
    assert out[0].shape == out[1].shape == (8, groups)
    assert d.quantizer.iters_for_scale == 4


def test_startquant_iteration_counts(rng, capsys):
    x = torch.from_numpy(rng.standard_normal((16, 4, 6, 6)).astype(np.float32))
    outs = {}
    for n in (0, 1, 4):
        layer = conv(np.random.default_rng(1))
        W = layer.weight.data.flatten(1).clone()
        d = fed(layer, x, print_log=True)
        H = damped(d)
        outs[n] = out = d.startquant(**settings(max_iter_num=n))
        check_result(d, layer, W, H, out, -1, False)
        text = capsys.readouterr().out.splitlines()
        assert text[0] == ("The number of samples for GPTQ must be larger than the dimension of Hession matrix;"
                           "Otherwise, H must be a singular matrix and cannot be inverted. nsample 576, columns 36")
        assert text[1].startswith("get scale via minmax, the init loss is ")
        after = [t for t in text if t.startswith("after ")]
        assert len(after) == 1 and (n >= 2 or after[0].startswith("after -1 of pure_training, the loss is "))
        assert text[-1].startswith("finally the loss is  ")
        assert any(t.startswith("the success rate of gptq is ") for t in text) == (n >= 1)
        assert d.quantizer.iters_for_scale == (0 if n < 2 else 4)
    # no optimisation: the min/max solution itself
    q = Quantizer()
    q.configure(bits=4, iters_for_scale=0)
    W = conv(np.random.default_rng(1)).weight.data.flatten(1)
    s, z, so, zo, err = q.find_params(W, H=damped(fed(conv(np.random.default_rng(1)), x)))
    assert torch.equal(outs[0][0], so) and torch.equal(outs[0][1], zo)
    assert torch.equal(outs[0][2].reshape(8, -1).float(), q.get_fake_int_in(W, s, z))
    assert torch.all(outs[4][3] <= outs[1][3]) and torch.all(outs[1][3] <= outs[0][3])


def test_startquant_stops_when_nothing_improves(rng, capsys, monkeypatch):
    layer = conv(rng)
    d = fed(layer, torch.from_numpy(rng.standard_normal((16, 4, 6, 6)).astype(np.float32)), print_log=True)
    real = m.opt_intW3
    calls = []

    def worse(*a, **k):
        calls.append(k.get("round_fn"))
        w_int, w, loss = real(*a, **k)
        return w_int, w, loss + 1e9 if len(calls) > 1 else loss
    monkeypatch.setattr(m, "opt_intW3", worse)
    d.startquant(**settings())
    text = capsys.readouterr().out
    assert calls == ["gptq", "gptq"], "the loop ends after the first integer step, before its scale step"
    assert "Iter 0, the success rate of opt_intW is 0.0, the loss is " in text
    assert "analytic_scale" not in text and "after 0 of pure_training" in text


def test_startquant_factorises_its_hessian_once(rng, capsys, monkeypatch):
    """Every integer step rounds against the same Hessian: its damping ladder runs once, and every rounding
    still reports the factors that failed."""
    d = fed(conv(rng), torch.from_numpy(rng.standard_normal((16, 4, 6, 6)).astype(np.float32)))
    real_cholesky, real_round = torch.linalg.cholesky, m.round_gptq
    factorised, rounded = [], []

    def cholesky(a, **k):
        factorised.append(k.get("upper", False))
        if len(factorised) <= 2:
            raise RuntimeError("not positive definite")
        return real_cholesky(a, **k)
    monkeypatch.setattr(torch.linalg, "cholesky", cholesky)
    monkeypatch.setattr(m, "round_gptq", lambda *a, **k: (rounded.append(1), real_round(*a, **k))[1])
    d.startquant(**settings())
    assert len(rounded) >= 2 and factorised == [False, False, False, True]
    assert capsys.readouterr().out.splitlines() == ["海森矩阵为非正定矩阵 0.01", "海森矩阵为非正定矩阵 0.1"] * len(rounded)
    # outside the optimisation every rounding factorises afresh
    W, s, z = torch.ones(2, 4), torch.ones(2, 4), torch.zeros(2, 4)
    for _ in range(2):
        m.round_gptq(W.clone(), s, z, False, -8, 7, H00=torch.eye(4))
    assert factorised[4:] == [False, True] * 2


def fitting(d, fail):
    """Makes the quantizer's closed-form fit raise out of memory on the calls that `fail` picks."""
    real = d.quantizer.get_scale_and_zero_out_group
    calls = []

    def fit(*a, **k):
        if "x_int" not in k:                   # the search driver's refinement
            return real(*a, **k)
        calls.append(k["x0"].shape[0])
        if fail(len(calls)):
            raise torch.cuda.OutOfMemoryError("CUDA out of memory")
        return real(**k)
    d.quantizer.get_scale_and_zero_out_group = fit
    return calls


@pytest.mark.parametrize("rows, fail, blocks, message", [
    (64, lambda n: n == 1, [64] + [4] * 16, None),
    (64, lambda n: n in (1, 3), [64, 4, 4], "catch an OutOfMemoryError again, the shape of the weight is  "
                                             "torch.Size([64, 36]) give up"),
    (100, lambda n: n == 1, [100], None),
], ids=["64 rows in 16 blocks", "64 rows, out of memory again", "100 rows"])
def test_startquant_out_of_memory_in_the_scale_step(rng, capsys, rows, fail, blocks, message):
    layer = conv(rng, cout=rows)
    W = layer.weight.data.flatten(1).clone()
    d = fed(layer, torch.from_numpy(rng.standard_normal((16, 4, 6, 6)).astype(np.float32)))
    H = damped(d)
    calls = fitting(d, fail)
    out = d.startquant(**settings(max_iter_num=2))
    check_result(d, layer, W, H, out, -1, False)
    assert calls == blocks
    text = capsys.readouterr().out.splitlines()
    assert text[0] == "catch an OutOfMemoryError, the shape of the weight is  torch.Size([%d, 36]) we will spilt to " \
                      "get scale" % rows
    assert text[1:] == ([message] if message else [])


def test_startquant_negative_error_from_the_scale_step(rng, capsys):
    layer = conv(rng)
    before = layer.weight.data.clone()
    d = fed(layer, torch.from_numpy(rng.standard_normal((16, 4, 6, 6)).astype(np.float32)))
    H = damped(d)
    real = d.quantizer.get_scale_and_zero_out_group

    def negative(*a, **k):
        s, z, e = real(*a, **k)
        if "x_int" in k:                       # the loop's scale step
            e[0] = -1.0
        return s, z, e
    d.quantizer.get_scale_and_zero_out_group = negative
    with pytest.raises(ValueError) as info:
        d.startquant(**settings())
    eig = torch.linalg.eigvalsh(H)
    assert str(info.value) == "Fatal error, the eigenvalues os hessian is " + str(eig)
    assert capsys.readouterr().out == str(eig) + "\n"
    assert torch.equal(layer.weight.data, before) and not hasattr(d, "H")


def test_startquant_conv1d_and_linear(rng):
    layer = Conv1D(12, 5)
    layer.weight.data = torch.from_numpy(rng.standard_normal((12, 5)).astype(np.float32))
    W = layer.weight.data.t().clone()
    d = fed(layer, torch.from_numpy(rng.standard_normal((3, 40, 12)).astype(np.float32)), sym=True)
    H = damped(d)
    scale, zero, w_int, err = d.startquant(**settings(groupsize=4, symmetric=True))
    assert scale.shape == zero.shape == (3, 5) and w_int.shape == (12, 5) and err.shape == (5,)
    s, _ = m.repeat_interleave(W, 4, scale.t(), zero.t())
    deq = w_int.t().float() * s
    torch.testing.assert_close(layer.weight.data, deq.t())
    torch.testing.assert_close(err, m.cal_quant_error(W, deq, H), rtol=1e-4, atol=1e-6)
    lin = nn.Linear(12, 5)
    d = fed(lin, torch.from_numpy(rng.standard_normal((60, 12)).astype(np.float32)))
    scale, zero, w_int, err = d.startquant(**settings())
    assert scale.shape == (5, 1) and w_int.shape == (5, 12)


def test_startquant_refuses_and_fails_early(rng):
    layer = conv(rng)
    d = dadedoruD(layer)
    d.quantizer = Quantizer()
    d.quantizer.configure()
    with pytest.raises(AttributeError):
        d.startquant(**settings())            # no batch accumulated: H is still 0
    d = fed(conv(rng), torch.zeros(2, 4, 6, 6) + 1)
    d.layer = nn.Conv1d(4, 8, 3)
    before = d.layer.weight.data.clone()
    with pytest.raises(NotImplementedError) as info:
        d.startquant(**settings())
    assert str(info.value) == "" and torch.equal(d.layer.weight.data, before)
