"""The bias correction end to end: the corrected biases against a hand computation in both batch modes and
both layer modes, which tensors are corrected, the table at the end, failures, quality."""
import copy

import numpy as np
import pytest

from conftest import calibration_set, evaluate, graph_state, make_ir, simulate
from quant_fixtures import random_cnn, record_bars
from vexa.api import talvish
from vexa.api.dorvane import Dorvane
from vexa.api.quant_utils import cal_bias, fake_tensor
from vexa.api.quantizer import Quantizer
from vexa.api.talvish import IBC
from vexa.api.vexa_utils import get_input_paths


def min_max_table(ir, param):
    return Quantizer(ir, param).run(param["inputs_meta"])


def correction(ir, param, tab, batched=True, is_layer=False):
    """An IBC whose working copy takes the samples as one batch (`batched`) or runs them one by one."""
    c = IBC(ir, param, tab, is_layer)
    if not batched:
        c.ir.expand_batch = lambda n: False
    return c


def relu_conv(rng, c_in=3, c_out=4, size=5):
    """x -> Relu -> r -> 1x1 Conv (w, b) -> y."""
    consts = {"w": rng.standard_normal((c_out, c_in, 1, 1)).astype(np.float32) * 0.5,
              "b": rng.standard_normal(c_out).astype(np.float32)}
    return make_ir({"x": [1, c_in, size, size]}, [("Relu", ["x"], ["r"]), ("Conv", ["r", "w", "b"], ["y"])], ["y"],
                   consts=consts)


def expected_bias(ir, param, tab, is_layer):
    """The correction computed by hand: per output channel the mean over samples and positions of the float
    reference less the quantized run (fake-quantized input, weight and bias)."""
    xs = np.concatenate([np.load(p[0]) for p in get_input_paths(param["inputs_meta"]["dataset"])])
    node = ir.node[1]
    w, b = ir.get_const("w"), ir.get_const("b")
    r_q = np.maximum(fake_tensor(xs, tab["x"]), 0)
    inp_q = fake_tensor(r_q, tab["r"])
    entries = {k: dict(tab[k]) for k in ("r", "w", "b")}
    cal_bias(ir, node, entries)
    w_fake = fake_tensor(w, tab["w"], node, ir)
    b_fake = fake_tensor(b, entries["b"], node, ir)
    conv = lambda a, k: np.einsum("nchw,oc->nohw", a.astype(np.float64), k[:, :, 0, 0].astype(np.float64))
    ref_in = np.maximum(xs, 0) if is_layer else inp_q
    out_f = conv(ref_in, w) + b[None, :, None, None]
    out_q = conv(inp_q, w_fake) + b_fake[None, :, None, None]
    return b + (out_f - out_q).mean(axis=(0, 2, 3))


@pytest.mark.parametrize("is_layer", [False, True])
@pytest.mark.parametrize("batched", [True, False])
def test_the_corrected_bias_by_hand(tmp_path, rng, batched, is_layer):
    ir = relu_conv(rng)
    param, _ = calibration_set(tmp_path, ir, 5, seed=1, dtype_w="int4")
    tab = min_max_table(ir, param)
    want = expected_bias(ir, param, tab, is_layer)
    b0 = ir.get_const("b").copy()
    c = correction(ir, param, tab, batched, is_layer)
    assert c.run() is None
    assert c.batch_size == (0 if batched else 5)
    np.testing.assert_allclose(ir.get_const("b"), want, rtol=1e-5, atol=1e-6)
    assert not np.allclose(want, b0)
    np.testing.assert_array_equal(c.ir.get_const("b"), ir.get_const("b") if is_layer else b0)
    assert ir.get_const("b").dtype == np.float32 and ir.get_const("w").dtype == np.float32


@pytest.mark.parametrize("is_layer", [False, True])
def test_both_batch_modes_correct_every_channel_alike(tmp_path, quant_cnn, is_layer):
    """Samples run one by one carry their own batch axis: the channels are still the layer output's."""
    param, _ = calibration_set(tmp_path, quant_cnn, 4, seed=0, dtype_w="int4")
    tab = min_max_table(quant_cnn, param)
    results = []
    for batched in (True, False):
        ir = copy.deepcopy(quant_cnn)
        correction(ir, param, copy.deepcopy(tab), batched, is_layer).run()
        results.append({n: ir.get_const(n) for n in ("conv1.bias", "conv2.bias", "conv3.bias", "head.1.bias")})
    for name in results[0]:
        moved = results[1][name] - quant_cnn.get_const(name)
        if name == "conv1.bias":  # reads the model input
            assert not np.any(moved)
        else:
            assert np.count_nonzero(moved) > moved.size // 2, name
        np.testing.assert_allclose(results[1][name], results[0][name], rtol=1e-5, atol=1e-6, err_msg=name)


DTYPE_RULE = [
    ({"dtype": "int8"}, True),
    ({"dtype": "int4"}, True),
    ({"dtype": "int16"}, True),
    ({"dtype": "float16"}, False),
    ({"dtype": "int32"}, False),
    ({"dtype": "float16", "qmode": "replace", "qmode_dtype": "int8"}, True),
    ({"dtype": "int8", "qmode": "replace", "qmode_dtype": "float16"}, False),
    ({"dtype": "float16", "qmode": "mix", "qmode_dtype": "int8"}, False),
    ({"dtype": "int8", "qmode": "mix", "qmode_dtype": "float16"}, True),
]


@pytest.mark.parametrize("kw, corrected", DTYPE_RULE, ids=[str(k) for k, _ in DTYPE_RULE])
def test_dtype_rule(tmp_path, rng, kw, corrected):
    ir = relu_conv(rng)
    param, _ = calibration_set(tmp_path, ir, 3, seed=0, dtype_w="int4")
    tab = min_max_table(ir, param)
    tab["r"].update(kw)
    b0 = ir.get_const("b").copy()
    correction(ir, param, tab).run()
    assert (not np.array_equal(ir.get_const("b"), b0)) is corrected


@pytest.mark.parametrize("batched", [True, False])
def test_which_layers_are_corrected(tmp_path, rng, monkeypatch, batched):
    """The first Conv reads the model input (skipped) and has no bias; the Conv after the Relu is corrected;
    a Gemm whose bias broadcasts (one value for four channels) runs but is not corrected."""
    consts = {"w1": rng.standard_normal((4, 3, 3, 3)).astype(np.float32) * 0.3,
              "w2": rng.standard_normal((4, 4, 1, 1)).astype(np.float32) * 0.5,
              "b2": rng.standard_normal(4).astype(np.float32),
              "w3": rng.standard_normal((4, 4 * 16)).astype(np.float32) * 0.2,
              "b3": np.ones(1, np.float32)}
    nodes = [("Conv", ["x", "w1"], ["c1"], {"pads": [1, 1, 1, 1]}), ("Relu", ["c1"], ["r1"]),
             ("Conv", ["r1", "w2", "b2"], ["c2"]), ("Flatten", ["c2"], ["f"]),
             ("Gemm", ["f", "w3", "b3"], ["y"], {"transB": 1})]
    ir = make_ir({"x": [1, 3, 4, 4]}, nodes, ["y"], consts=consts)
    param, _ = calibration_set(tmp_path, ir, 3, seed=0, dtype_w="int4", qmethod="tensor")
    tab = min_max_table(ir, param)
    assert "b3" in tab and len(tab["b3"]["scale"]) == 1
    stored = []
    real = ir.set_const
    monkeypatch.setattr(ir, "set_const", lambda n, a: stored.append(n) or real(n, a))
    b3 = ir.get_const("b3")
    correction(ir, param, tab, batched).run()
    assert stored == ["b2"] and ir.get_const("b3") is b3


def test_the_table_at_the_end(tmp_path, rng):
    ir = relu_conv(rng)
    param, _ = calibration_set(tmp_path, ir, 2, seed=0)
    tab = min_max_table(ir, param)
    empty_scale, empty_zp = [], []
    tab["half"] = {"dtype": "int8", "scale": [0.5], "zero_point": [], "min": [-1.0], "k": "kept"}
    tab["zp only"] = {"scale": [], "zero_point": [3], "k": 1}
    tab["neither"] = {"scale": empty_scale, "zero_point": empty_zp, "k": 2}
    kept = {name: {k: v for k, v in e.items() if k not in ("scale", "zero_point")} for name, e in tab.items()}
    correction(ir, param, tab).run()
    assert all(e["scale"] == [] and e["zero_point"] == [] for e in tab.values())
    assert tab["neither"]["scale"] is empty_scale and tab["neither"]["zero_point"] is empty_zp
    assert {name: {k: v for k, v in e.items() if k not in ("scale", "zero_point")} for name, e in tab.items()} == kept


def test_progress_bar(tmp_path, quant_cnn, monkeypatch):
    bars = record_bars(monkeypatch)
    param, _ = calibration_set(tmp_path, quant_cnn, 2, seed=0)
    correction(quant_cnn, param, min_max_table(quant_cnn, param)).run()
    bar, = bars.made
    assert bar.texts == ["I IBC       ", "IBC"] and bar.ncols == 100 and len(bar.items) == 7


@pytest.mark.parametrize("case, error", [("cal_bias fails", RuntimeError), ("empty list file", ValueError)])
def test_a_failure_is_raised_by_run(tmp_path, quant_cnn, monkeypatch, case, error):
    param, _ = calibration_set(tmp_path, quant_cnn, 2, seed=0)
    tab = min_max_table(quant_cnn, param)
    before = copy.deepcopy(tab)
    if case == "cal_bias fails":
        monkeypatch.setattr(talvish, "cal_bias", lambda *a: (_ for _ in ()).throw(RuntimeError("no bias entry")))
    else:
        with open(param["inputs_meta"]["dataset"], "w") as f:
            f.write("\n")
    with pytest.raises(error):
        correction(quant_cnn, param, tab).run()
    assert tab == before, "the table is cleared only at the end of a run"


def test_after_the_range_search(tmp_path, quant_cnn):
    """The usual order: the range search leaves entries with empty lists, from which the correction derives
    its scales again."""
    param, _ = calibration_set(tmp_path, quant_cnn, 3, seed=0, dtype_w="int4")
    tab = min_max_table(quant_cnn, param)
    d = Dorvane(quant_cnn, param, tab)
    d.n_iter_a = d.n_iter_w = 4
    d.run()
    assert all(not e["scale"] for e in tab.values())
    biases = {n: quant_cnn.get_const(n).copy() for n in ("conv2.bias", "conv3.bias", "head.1.bias")}
    IBC(quant_cnn, param, tab).run()
    for name, b in biases.items():
        moved = quant_cnn.get_const(name) - b
        assert np.all(np.isfinite(moved)) and np.any(moved), name


def test_quality_int4_weights(tmp_path, quant_cnn):
    param, held = calibration_set(tmp_path, quant_cnn, 16, seed=0, held=8, dtype_w="int4")
    tab = min_max_table(quant_cnn, param)
    want = evaluate(quant_cnn, held)["output"]
    fixed = copy.deepcopy(tab)
    mse_before = float(np.mean((simulate(quant_cnn, fixed, held)["output"] - want) ** 2))
    IBC(quant_cnn, param, tab).run()
    mse_after = float(np.mean((simulate(quant_cnn, fixed, held)["output"] - want) ** 2))
    print("held-out mean squared error against float: min-max %.6g, corrected %.6g" % (mse_before, mse_after))
    assert mse_after <= mse_before


# ---- randomised --------------------------------------------------------------------------------

def test_randomised_networks(tmp_path):
    rng = np.random.default_rng(11)
    moved = 0
    for trial in range(8):
        ir = random_cnn(rng, transposed=True, optional_bias=True)
        settings = {"dtype_w": str(rng.choice(["int4", "int8"])), "qmethod": str(rng.choice(["channel", "tensor"]))}
        param, _ = calibration_set(tmp_path / str(trial), ir, int(rng.integers(1, 4)), seed=trial, **settings)
        tab = min_max_table(ir, param)
        biases = {n: ir.get_const(n) for n in ir.consts if n.startswith(("b", "gb"))}
        before = graph_state(ir)
        c = correction(ir, param, tab, batched=bool(rng.random() < 0.5), is_layer=bool(rng.random() < 0.5))
        c.run()
        assert all(e["scale"] == [] and e["zero_point"] == [] for e in tab.values()), trial
        after = graph_state(ir)
        for name, b in biases.items():
            new = ir.get_const(name)
            assert new.shape == b.shape and new.dtype == b.dtype and np.all(np.isfinite(new)), (trial, name)
            moved += not np.array_equal(new, b)
            del before["consts"][name], after["consts"][name]
        assert after == before, "only biases change in the caller's graph"
    assert moved > 4
