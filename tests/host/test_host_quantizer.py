"""The host's min-max quantizer and the quantization-simulated run on the quality test CNN."""
import numpy as np
import pytest

from conftest import calibration_set, evaluate, simulate
from vexa.api.evaluator import cosine
from vexa.api.quant_utils import get_dtype_min_max
from vexa.api.quantizer import Quantizer
from vexa.api.session import fused_output


def table(ir, param):
    return Quantizer(ir, param).run(param["inputs_meta"])


@pytest.mark.parametrize("qmethod, qtype", [("channel", "sym"), ("tensor", "asym"), ("group16", "sym")])
def test_min_max_table(tmp_path, quant_cnn, qmethod, qtype):
    ir = quant_cnn
    param, _ = calibration_set(tmp_path, ir, 6, seed=1, qmethod=qmethod, qtype=qtype)
    tab = table(ir, param)
    fused = {n.output[0] for n in ir.node if fused_output(ir, n)}
    convs = [n for n in ir.node if n.op_type in ("Conv", "Gemm")]
    assert len(fused) == 3 and not fused & set(tab)
    outputs = {o for n in ir.node for o in n.output} - fused
    assert set(tab) == {"input"} | outputs | {n.input[1] for n in convs} | {n.input[2] for n in convs}
    for name, e in tab.items():
        assert {"dtype", "qtype", "qmethod", "scale", "zero_point", "min", "max"} <= set(e)
        for key in ("scale", "min", "max"):
            assert type(e[key]) is list and all(type(v) is float for v in e[key])
        assert type(e["zero_point"]) is list and all(type(v) is int for v in e["zero_point"])
        assert all(lo <= 0 <= hi for lo, hi in zip(e["min"], e["max"]))
    # activations: per tensor, the range over the samples, widened to 0, ori_* equal to it
    acts = {n: e for n, e in tab.items() if n not in ir.consts}
    assert all(e["dtype"] == "int8" and len(e["scale"]) == 1 and e["ori_min"] == e["min"]
               and e["ori_max"] == e["max"] for e in acts.values())
    assert acts["/Relu_output_0"]["min"] == [0.0]
    for n in convs:
        w, b = tab[n.input[1]], tab[n.input[2]]
        channels = ir.get_const(n.input[1]).shape[0]
        assert len(w["scale"]) == (1 if qmethod == "tensor" else channels) and w["qtype"] == qtype
        assert b["dtype"] == "int32" and b["zero_point"] == [0] * len(w["scale"])
        np.testing.assert_allclose(b["scale"], np.multiply(tab[n.input[0]]["scale"][0], w["scale"]))
    w = ir.get_const("conv2.weight").reshape(8, -1)
    if qmethod != "tensor":
        np.testing.assert_allclose(tab["conv2.weight"]["max"], np.maximum(w.max(axis=1), 0), rtol=1e-6)


def test_activation_ranges_cover_every_calibration_sample(tmp_path, quant_cnn):
    from vexa.api.evaluator import run
    from vexa.api.vexa_utils import get_input_paths
    ir = quant_cnn
    param, _ = calibration_set(tmp_path, ir, 5, seed=2, outliers=True, mean=[0.5, 0.4, 0.3], std=[0.2, 0.3, 0.4])
    tab = table(ir, param)
    lo, hi = {}, {}
    attrs = param["inputs_meta"]["attrs"]["input"]
    for (f,) in get_input_paths(param["inputs_meta"]["dataset"]):
        x = (np.load(f) - np.reshape(attrs["mean"], (1, 3, 1, 1))) / np.reshape(attrs["std"], (1, 3, 1, 1))
        env = run(ir, {"input": x.astype(np.float32)}, keep_all=True)
        for name in ("input", "/Add_output_0", "output"):
            lo[name] = min(lo.get(name, 0.0), float(env[name].min()))
            hi[name] = max(hi.get(name, 0.0), float(env[name].max()))
    for name in lo:
        assert tab[name]["min"] == pytest.approx([lo[name]], rel=1e-5)
        assert tab[name]["max"] == pytest.approx([hi[name]], rel=1e-5)
    assert max(-lo["input"], hi["input"]) > 10     # the outliers are in the calibration set


def test_simulated_int8_cnn_stays_close_to_float(tmp_path, quant_cnn):
    ir = quant_cnn
    param, held = calibration_set(tmp_path, ir, 16, seed=0)
    tab = table(ir, param)
    want = evaluate(ir, held)["output"]
    got = simulate(ir, tab, held)["output"]
    assert got.shape == want.shape and not np.array_equal(got, want)
    assert cosine(got, want) > 0.99
    # the simulation quantizes: with 4-bit weights and activations it strays measurably further
    coarse = table(ir, dict(param, dtype_a="int4", dtype_w="int4"))
    assert cosine(simulate(ir, coarse, held)["output"], want) < cosine(got, want)
    assert get_dtype_min_max(coarse["conv1.weight"]["dtype"]) == (-8, 7)
