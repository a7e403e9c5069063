import sys
import types

import numpy as np
import pytest
import torch

from conftest import evaluate, make_ir
from extop_util import close, infer, module, node_ir, shape_infer

M = module("Marvotte")


def attention_ref(q, k, v, scale, mask=None):
    """Per batch: V . softmax over the keys of (K^T . Q * scale + mask), in float64 torch."""
    batch = max(q.shape[0], k.shape[0], v.shape[0])
    t = lambda a: torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64))
    Q = t(q).reshape(q.shape[0], q.shape[1], -1).expand(batch, -1, -1)
    K = t(k).reshape(k.shape[0], q.shape[1], -1).expand(batch, -1, -1)
    V = t(v).reshape(v.shape[0], v.shape[1], -1).expand(batch, -1, -1)
    s = K.transpose(1, 2) @ Q * scale
    if mask is not None:
        s = s + t(mask)[:, :, 0, :]
    out = V @ torch.softmax(s, dim=1)
    return out.reshape((batch, v.shape[1]) + q.shape[2:]).numpy()


def sdpa_node(n_in=3, scale=0.125):
    ins = {"q": [1], "k": [1], "v": [1], "mask": [1], "extra": [1]}
    attrs = {} if scale is None else {"scale": scale}
    return node_ir("Marvotte", dict(list(ins.items())[:n_in]), **attrs)


CASES = [
    # queries, keys, values, mask or None, dtype
    ([1, 64, 7, 7], [1, 64, 49], [1, 32, 49], None, np.float32),
    ([1, 16, 20], [4, 16, 30], [4, 8, 30], None, np.float32),
    ([12, 64, 197], [12, 64, 197], [12, 64, 197], [1, 197, 1, 197], np.float32),
    ([3, 8, 5], [1, 8, 6], [1, 4, 6], [3, 6, 1, 1], np.float64),
    ([2, 8], [2, 8, 9], [2, 3, 9], None, np.float32),  # two-dimensional queries: one position
    ([1, 8, 2, 3], [1, 8, 10], [1, 5, 10], [1, 10, 1, 6], np.float16),
]


@pytest.mark.parametrize("sq,sk,sv,sm,dtype", CASES)
def test_attention_matches_torch(rng, sq, sk, sv, sm, dtype):
    q, k, v = (rng.standard_normal(s).astype(dtype) for s in (sq, sk, sv))
    inputs = [q, k, v] + ([rng.standard_normal(sm).astype(dtype)] if sm else [])
    saved = [x.copy() for x in inputs]
    ir, n = sdpa_node(len(inputs), 0.3)
    y = infer("Marvotte", ir, n, inputs)
    want = attention_ref(q, k, v, 0.3, inputs[3] if sm else None).astype(dtype)
    tol = 2e-2 if dtype == np.float16 else 1e-5
    close(y, want, rtol=tol, atol=tol)
    assert all(np.array_equal(x, s) for x, s in zip(inputs, saved))
    shapes = [list(x.shape) for x in inputs]
    dtypes = [x.dtype for x in inputs]
    assert shape_infer("Marvotte", ir, n, shapes, dtypes) == ([list(want.shape)], dtypes[:1])
    assert shape_infer("Marvotte", ir, n, shapes[:3], dtypes[:3]) == ([list(want.shape)], dtypes[:1])


def test_large_scores_stay_finite(rng):
    q = rng.standard_normal((1, 4, 6)).astype(np.float32) * 30
    k, v = q.copy(), rng.standard_normal((1, 3, 6)).astype(np.float32)
    ir, n = sdpa_node(3, 1.0)  # scores near 1000
    y = infer("Marvotte", ir, n, [q, k, v])
    assert np.isfinite(y).all()
    close(y, attention_ref(q, k, v, 1.0).astype(np.float32), rtol=1e-4, atol=1e-4)


def test_batch_mismatch_is_an_assertion_with_the_shapes():
    ir, n = sdpa_node()
    shapes = [[2, 8, 16], [3, 8, 16], [3, 8, 16]]
    with pytest.raises(AssertionError) as e:
        shape_infer("Marvotte", ir, n, shapes + [[1, 16, 1, 16]], [np.float32] * 4)
    assert str(e.value) == "sdpa batch mismatch for inputs: [[2, 8, 16], [3, 8, 16], [3, 8, 16]]"
    with pytest.raises(AssertionError) as e:
        infer("Marvotte", ir, n, [np.zeros(s, np.float32) for s in shapes])
    assert str(e.value) == "sdpa batch mismatch for inputs: [(2, 8, 16), (3, 8, 16), (3, 8, 16)]"


def test_mask_batch_takes_no_part_in_the_agreement(rng):
    q, k, v = (rng.standard_normal((1, 4, 6)).astype(np.float32) for _ in range(3))
    ir, n = sdpa_node(4)
    with pytest.raises(ValueError):  # passes the batch check, then does not broadcast to the scores
        infer("Marvotte", ir, n, [q, k, v, np.zeros((5, 6, 1, 6), np.float32)])


def test_missing_scale_fails_with_a_type_error(rng):
    q = rng.standard_normal((1, 4, 6)).astype(np.float32)
    ir, n = sdpa_node(3, scale=None)
    with pytest.raises(TypeError):
        infer("Marvotte", ir, n, [q, q, q])


@pytest.fixture
def recorded_fake_quant(monkeypatch):
    """fake_quant replaced by one that records (tag, array) and returns its array + offset[tag]."""
    from vexa.base.extend_op import extend_op
    calls, offset = [], {}

    def fake_quant(arr, tag, ir, node, inters, quant_tab, **kw):
        calls.append((tag, arr.copy(), kw))
        return arr + offset.get(tag, 0)
    monkeypatch.setattr(extend_op, "fake_quant", fake_quant)
    return calls, offset


@pytest.mark.parametrize("n_in,tags", [(3, ["matmul", "softmax"]), (4, ["matmul", "add", "softmax"]),
                                       (5, ["matmul", "softmax"])])
def test_fake_quant_tags_and_order(rng, recorded_fake_quant, n_in, tags):
    calls, _ = recorded_fake_quant
    q, k, v = (rng.standard_normal((2, 4, 6)).astype(np.float32) for _ in range(3))
    mask = rng.standard_normal((1, 6, 1, 6)).astype(np.float32)
    ir, n = sdpa_node(n_in, 0.5)
    y = infer("Marvotte", ir, n, [q, k, v, mask, mask][:n_in])
    assert [c[0] for c in calls] == tags and all(c[2] == {} for c in calls)
    raw = np.einsum("bcm,bcn->bmn", k, q)
    close(calls[0][1], raw, rtol=1e-5)  # the product before the scale
    if n_in == 4:
        close(calls[1][1], raw * 0.5 + mask[:, :, 0, :], rtol=1e-5)
    close(y, attention_ref(q, k, v, 0.5, mask if n_in == 4 else None).astype(np.float32), rtol=1e-5)


def test_fake_quant_results_replace_the_intermediates(rng, recorded_fake_quant):
    calls, offset = recorded_fake_quant
    q, k, v = (rng.standard_normal((1, 4, 6)).astype(np.float32) for _ in range(3))
    ir, n = sdpa_node(3, 0.5)
    offset["matmul"] = 2.0  # shifts every score alike: the softmax does not change
    offset["softmax"] = 1.0  # every weight one larger: each output gains the sum of V over the keys
    y = infer("Marvotte", ir, n, [q, k, v])
    want = attention_ref(q, k, v, 0.5) + v.sum(axis=2, keepdims=True)
    close(y, want.astype(np.float32), rtol=1e-5, atol=1e-5)


def test_host_fake_quant_records_and_quantizes(rng):
    q, k, v = (rng.standard_normal((1, 4, 6)).astype(np.float32) for _ in range(3))
    ir, n = sdpa_node(3, 0.5)
    inters = {}
    plain = infer("Marvotte", ir, n, [q, k, v], inters=inters)
    assert sorted(inters) == ["n0_matmul", "n0_softmax"]
    coarse = infer("Marvotte", ir, n, [q, k, v], quant_tab={"n0_softmax": {"scale": [0.25], "dtype": "int8"}})
    assert not np.allclose(plain, coarse)


def test_missing_fake_quant_is_an_import_error(rng, monkeypatch):
    from vexa.base.extend_op import extend_op
    monkeypatch.delattr(extend_op, "fake_quant")
    q = rng.standard_normal((1, 4, 6)).astype(np.float32)
    with pytest.raises(ImportError, match="cannot import name 'fake_quant'"):
        infer("Marvotte", *sdpa_node(3), [q, q, q])


@pytest.mark.parametrize("shape,axis,dtype", [((3, 5, 7), 1, np.float32), ((3, 5, 7), -1, np.float64),
                                              ((4, 6), 0, np.float32), ((2, 3), 1, np.int64)])
def test_softmax_function(rng, shape, axis, dtype):
    x = (rng.standard_normal(shape) * 4).astype(dtype)
    want = torch.softmax(torch.from_numpy(x.astype(np.float64)), dim=axis).numpy()
    y = M.softmax(x, axis)
    close(y, want.astype(np.float64 if dtype == np.int64 else dtype), rtol=1e-5)
    assert M.softmax.__doc__ == "Compute softmax values for each sets of scores in x."


def test_softmax_keeps_a_nan_to_its_own_slice(rng):
    x = rng.standard_normal((4, 40)).astype(np.float32)
    x[1, 7] = np.nan
    for axis in (1, 0):
        with np.errstate(invalid="ignore"):
            want = np.exp(x - x.max(axis=axis, keepdims=True))
            want = want / want.sum(axis=axis, keepdims=True)
        y = M.softmax(x, axis)
        assert np.array_equal(np.isnan(y), np.isnan(want))
        close(np.nan_to_num(y), np.nan_to_num(want), rtol=1e-5)


def test_update_q_tensor(monkeypatch):
    t = np.arange(4.0)
    inters = {}
    assert M._update_q_tensor(t, "a", inters, {}) is t and inters["a"] is t
    assert M._update_q_tensor(t, "a", None, {}) is t
    utils = types.ModuleType("vexa.api.quant_utils")
    utils.fake_tensor = lambda tensor, entry: tensor * entry["scale"][0]
    monkeypatch.setitem(sys.modules, "vexa.api.quant_utils", utils)
    inters = {}
    out = M._update_q_tensor(t, "a", inters, {"a": {"scale": [2.0]}})
    assert np.array_equal(out, t * 2) and inters["a"] is t


def test_graph_with_marvotte_evaluates_end_to_end(rng):
    ir = make_ir({"q": [1, 8, 3, 4], "k": [1, 8, 12], "v": [1, 5, 12]},
                 [("Marvotte", ["q", "k", "v"], ["y"], {"scale": 0.35})], ["y"])
    assert ir.get_shape("y") == [1, 5, 3, 4]
    feeds = {name: rng.standard_normal(ir.get_shape(name)).astype(np.float32) for name in ("q", "k", "v")}
    close(evaluate(ir, feeds)["y"], attention_ref(feeds["q"], feeds["k"], feeds["v"], 0.35).astype(np.float32))
