"""Host pieces of the hybrid quantization: applying a precision record, recomputing a table,
the non-data inputs, the pass-through optimizer."""
import numpy as np

from conftest import make_ir
from vexa.api.quant_optimizer import QuantOptimizer
from vexa.api.quant_utils import apply_hybrid_cfg, cal_scale_zp, compute_param
from vexa.api.quantizer import skip_no_quant


def entry(lo, hi, dtype="int8", qtype="sym"):
    return {"dtype": dtype, "qtype": qtype, "qmethod": "tensor", "scale": [], "zero_point": [], "min": [lo],
            "max": [hi]}


def conv_ir():
    rng = np.random.default_rng(0)
    return make_ir({"x": [1, 2, 4, 4]},
                   [("Conv", ["x", "w", "b"], ["y"]), ("Reshape", ["y", "s"], ["r"]), ("Transpose", ["r"], ["t"]),
                    ("Concat", ["t", "t"], ["c"], {"axis": 0})], ["c"],
                   consts={"w": rng.standard_normal((3, 2, 1, 1)).astype(np.float32),
                           "b": np.zeros(3, np.float32), "s": np.array([1, 3, 16])})


def test_apply_hybrid_cfg_sets_existing_entries_only():
    tab = {"a": entry(-1, 1), "b": entry(-2, 2)}
    apply_hybrid_cfg(None, tab, {"custom_quantize_layers": {"a": "int16", "z": "float16"}}, repeat_tip=False,
                     ignore_target=True)
    assert tab["a"]["dtype"] == "int16" and tab["b"]["dtype"] == "int8" and "z" not in tab


def test_compute_param_recomputes_ranges_and_biases():
    ir = conv_ir()
    tab = {"x": entry(-2.0, 2.0, "int16"), "w": entry(-1.0, 1.0), "b": entry(0, 0, "int32"),
           "y": entry(-3.0, 3.0, "float16"), "r": {"dtype": "int8", "qtype": None, "min": [-1.0], "max": [1.0]},
           "t": entry(-1.0, 1.0)}
    tab["t"]["min"], tab["t"]["scale"] = [], [9.0]
    compute_param(ir, tab, {})
    want = dict(tab["x"])
    cal_scale_zp(ir, want)
    assert tab["x"]["scale"] == want["scale"] and tab["w"]["scale"] == [1.0 / 127]
    assert tab["y"]["scale"] == [] and "scale" not in tab["r"] and tab["t"]["scale"] == [9.0]
    assert tab["b"]["scale"] == [tab["x"]["scale"][0] * tab["w"]["scale"][0]], "the bias follows its inputs"


def test_skip_no_quant():
    ir = make_ir({"x": [2, 6], "i": ([2], np.int64)},
                 [("Reshape", ["x", "s"], ["r"]), ("Slice", ["x", "st", "en"], ["sl"]),
                  ("Pad", ["x", "p", "v"], ["pd"]), ("Gather", ["x", "i"], ["g"]), ("Relu", ["x"], ["u"])],
                 ["r", "sl", "pd", "g", "u"],
                 consts={"s": np.array([12]), "st": np.array([0]), "en": np.array([1]),
                         "p": np.array([0, 1, 0, 1]), "v": np.float32(0)})
    cases = [(0, 0, False), (0, 1, True), (1, 0, False), (1, 1, True), (1, 2, True), (1, 3, True),
             (2, 1, True), (2, 2, False), (3, 1, True), (4, 0, False), (4, 1, True), (4, -1, True)]
    for k, index, want in cases:
        assert skip_no_quant(ir, ir.node[k], index) is want, (ir.node[k].op_type, index)


def test_quant_optimizer_passes_entries_through():
    ir = conv_ir()
    tab = {"y": entry(-3.0, 3.0), "r": entry(-1.0, 1.0, "int16"), "t": entry(0.0, 1.0), "c": entry(-9.0, 9.0)}
    tab["y"]["scale"], tab["y"]["zero_point"] = [3.0 / 127], [0]
    tab["y"]["ori_min"] = [-5.0]
    out = QuantOptimizer(ir).run(tab)
    assert out is tab
    for name in ("r", "t"):
        assert {k: tab[name][k] for k in ("dtype", "qtype", "scale", "zero_point", "min", "max")} == \
            {k: tab["y"][k] for k in ("dtype", "qtype", "scale", "zero_point", "min", "max")}
        assert tab[name]["min"] is not tab["y"]["min"] and "ori_min" not in tab[name]
    assert tab["c"]["min"] == [-9.0], "a Concat keeps its own range"
    del tab["r"]
    QuantOptimizer(ir).run(tab)
    assert "r" not in tab
