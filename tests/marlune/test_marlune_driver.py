"""The model-level driver: construction, the weight lookup, the calibration feed, the per-layer step and
run(), with stand-in sessions and steps where the wiring is what is shown, and end to end on small CNNs."""
import os

import numpy as np
import onnx
import pytest
import threadpoolctl
import torch

from conftest import calibration_set, evaluate, make_ir, make_model
from quant_fixtures import random_cnn
import marlune_support  # noqa: F401  (torch on one thread)
from vexa.api import marlune as m
from vexa.api.marlune import Marlune


@pytest.fixture
def cpu_settings(monkeypatch):
    """run() sets the thread count and two environment variables for the process: restored afterwards."""
    threads = torch.get_num_threads()
    for k in ("OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        monkeypatch.setenv(k, os.environ.get(k, "keep"))
    yield
    torch.set_num_threads(threads)


def driver(ir, param=None, tab=None, paths=("a", "b", "c")):
    """A Marlune over `ir` whose calibration list is `paths` (the host's reader stood in)."""
    real = m.get_input_paths
    try:
        m.get_input_paths = lambda dataset: [[p] for p in paths]
        return Marlune(ir, param if param is not None else {"inputs_meta": {"dataset": "list"}}, tab or {})
    finally:
        m.get_input_paths = real


def conv_ir(weight_shape=(4, 3, 3, 3), bias=True, attrs=None, x_shape=(1, 3, 6, 6)):
    consts = {"w": np.ones(weight_shape, np.float32)}
    ins = ["x", "w"]
    if bias:
        consts["b"] = np.arange(weight_shape[0], dtype=np.float32)
        ins.append("b")
    attrs = {"kernel_shape": list(weight_shape[2:]), "pads": [1, 1, 1, 1]} if attrs is None else attrs
    return make_ir({"x": list(x_shape)}, [("Conv", ins, ["y"], attrs), ("Relu", ["y"], ["z"])], ["z"], consts=consts)


# ---- construction and the weight lookup -------------------------------------------------------------------

def test_construction(quant_cnn):
    before = quant_cnn.model.SerializeToString()
    param, tab = {"inputs_meta": {"dataset": "list"}, "qmethod": "channel"}, {"w": {}}
    d = driver(quant_cnn, param, tab)
    assert list(vars(d)) == ["ir", "param", "quant_tab", "input_paths"]
    assert d.ir is not quant_cnn and d.param is param and d.quant_tab is tab
    assert d.input_paths == [["a"], ["b"], ["c"]]
    assert quant_cnn.model.SerializeToString() == before
    with pytest.raises(KeyError):
        Marlune(quant_cnn, {"inputs_meta": {}}, {})


def test_get_w_b():
    ir = conv_ir()
    d = driver(ir)
    layer = ir.create_ir_layers()[0][0]
    w, w_np, w_name, b, b_np, b_name = d._get_w_b(layer)
    assert (w_name, b_name) == ("w", "b") and w.name == "w" and b.name == "b"
    assert np.array_equal(w_np, np.ones((4, 3, 3, 3))) and np.array_equal(b_np, np.arange(4))
    w.name = "changed"
    assert layer.graph.initializer[0].name == "w", "the records come from a copy"
    d2 = driver(conv_ir(bias=False))
    assert d2._get_w_b(d2.ir.create_ir_layers()[0][0])[3:] == (None, None, None)
    bare = onnx.helper.make_model(onnx.helper.make_graph(
        [onnx.helper.make_node("Relu", ["x"], ["y"])], "g", [], []))
    assert d._get_w_b(bare) == (None,) * 6
    # both the first and the second input are constants: the later record wins
    both = make_model({}, [("Conv", ["p", "q"], ["y"])], ["y"],
                      consts={"q": np.zeros((1, 1, 1, 1), np.float32), "p": np.ones((1, 1, 2, 2), np.float32)})
    assert d._get_w_b(both)[2] == "p"


# ---- the calibration feed -------------------------------------------------------------------------------------

class Named:
    def __init__(self, name):
        self.name = name


class FakeSession:
    """A layer session over named inputs and outputs; run() gives `fn(feed)`."""

    def __init__(self, inputs, outputs, fn):
        self.inputs, self.outputs, self.fn, self.feeds = [Named(n) for n in inputs], [Named(n) for n in outputs], fn, []

    def get_inputs(self):
        return self.inputs

    def get_outputs(self):
        return self.outputs

    def run(self, feed):
        self.feeds.append(feed)
        return self.fn(feed)


def test_sess_input(monkeypatch):
    ir = make_ir({"x": [1, 3, 224, 224]}, [("Add", ["x", "x"], ["y"])], ["y"])
    attrs = {"x": {"idx": 0, "shape": [1, 3, 224, 224], "layout": "nchw", "rgb2bgr": False, "mean": [1.0],
                   "std": [2.0], "dtype": "float32"}}
    d = driver(ir, {"inputs_meta": {"dataset": "list", "attrs": attrs}})
    d.input_paths = [["s0.npy"], ["s1.npy"], ["s2.npy"]]
    loads = []

    def img(path, fmt, shape, layout, rgb2bgr):
        loads.append((path, fmt, shape, layout, rgb2bgr))
        return np.full((1, 3, 224, 224), float(path[1]), np.float32) if path != "s2.npy" else \
            np.full((1, 3, 224, 224), 2.0, np.float64)
    monkeypatch.setattr(m, "get_input_img", img)
    monkeypatch.setattr(m, "preprocess_input", lambda x, layout, mean, std, dtype: (x - mean[0]) / std[0])
    store = {"earlier": np.zeros(1)}
    sess = FakeSession(["x", "earlier", "inner"], [], None)
    assert d._sess_input(sess, store) is None
    assert loads == [("s%d.npy" % i, "nchw", [1, 3, 224, 224], "nchw", False) for i in range(3)]
    assert store["x"].shape == (3, 1, 3, 224, 224) and store["x"].dtype == np.float32
    assert [store["x"][i].max() for i in range(3)] == [-0.5, 0.0, 0.5]
    assert "inner" not in store, "a tensor that is no model input comes from an earlier layer"
    d._sess_input(sess, store)
    assert len(loads) == 3, "a second call adds nothing"
    d.input_paths = []
    empty = {}
    d._sess_input(sess, empty)
    assert empty == {}


def test_sess_run():
    d = driver(conv_ir())
    store = {"x": np.arange(6, dtype=np.float32).reshape(3, 2).copy(), "old": 1}

    def two(feed):
        x = feed["x"]
        return [x * 2, (x.sum(keepdims=True) if x[0] > 0 else x[:1].astype(np.float64))]
    sess = FakeSession(["x"], ["double", "old"], two)
    d._sess_run(sess, store)
    assert [f["x"].base is store["x"] for f in sess.feeds] == [True] * 3, "the feed takes views"
    assert np.array_equal(store["double"], store["x"] * 2) and store["double"].shape == (3, 2)
    assert store["old"].shape == (3, 1) and store["old"].dtype == np.float64
    with pytest.raises(KeyError):
        d._sess_run(FakeSession(["missing"], ["o"], two), store)
    d.input_paths = []
    d._sess_run(FakeSession(["missing"], ["o"], two), store)
    assert "o" not in store


# ---- the per-layer step -----------------------------------------------------------------------------------------

class FakeLayerStep:
    """Stands in for dadedoruD in the per-layer step: records the calls, returns a 2-row result."""
    made = []

    def __init__(self, layer, name="", print_log=False):
        self.layer, self.print_log, self.calls = layer, print_log, []
        FakeLayerStep.made.append(self)

    def add_batch(self, inp, out, mask):
        self.calls.append(("add_batch", tuple(inp.shape), out, mask))

    def startquant(self, **kw):
        self.calls.append(("startquant", kw))
        groups = 1 if kw["groupsize"] == -1 else 3
        scale = torch.arange(2 * groups, dtype=torch.float32).reshape(2, groups) + 1
        return scale, -scale / 10, torch.ones(2, 3, 1, 1, dtype=torch.int8), torch.tensor([1.0, 2.0])

    def free(self):
        self.calls.append(("free",))


@pytest.mark.parametrize("qmethod, cin, qtype, groupsize, sym", [
    ("channel", 64, "asym", -1, False),
    ("channel", 64, "sym", -1, True),
    ("group32", 64, "asym", 288, True),
    ("group32", 48, "asym", -1, False),
    ("group16", 48, "sym", 144, True),
])
def test_quantize_settings(monkeypatch, qmethod, cin, qtype, groupsize, sym):
    FakeLayerStep.made = []
    monkeypatch.setattr(m, "dadedoruD", FakeLayerStep)
    d = driver(conv_ir(), {"inputs_meta": {"dataset": "list"}, "qmethod": qmethod, "dtype_w": "int4"},
               {"w": {"qtype": qtype}})
    layer = torch.nn.Conv2d(cin, 2, 3)
    store = {}
    assert d.quantize(layer, torch.zeros(3, 1, cin, 5, 5), "w", store, "cpu", False) is None
    step, = FakeLayerStep.made
    assert step.layer is layer and step.print_log is False and layer.mask == [None]
    q = step.quantizer
    assert isinstance(q, m.Quantizer) and (q.min_bound, q.max_bound, q.sym) == (-8, 7, sym)
    assert step.calls[0] == ("add_batch", (3, cin, 5, 5), None, None)
    assert step.calls[1] == ("startquant", dict(dev="cpu", groupsize=groupsize, symmetric=sym, max_iter_num=4,
                                                inner_iters_for_round=50, iters_before_round=50, lr=0.001,
                                                actorder=True, round_fn="gptq"))
    assert step.calls[2] == ("free",)
    rec = store["w"]
    assert list(rec) == ["scales", "zeros", "weights", "loss", "groupsize", "sym"]
    want = [1, 4, 2, 5, 3, 6] if groupsize != -1 else [1, 2]   # group by group, channels within
    assert rec["scales"].tolist() == want and np.allclose(rec["zeros"], -np.array(want) / 10)
    assert rec["weights"].dtype == np.int8 and rec["weights"].shape == (2, 3, 1, 1)
    assert isinstance(rec["loss"], torch.Tensor) and rec["groupsize"] == groupsize and rec["sym"] is sym


@pytest.mark.parametrize("dtype_w, qmethod, bits", [
    ("int8", "channel", 8), ("int4", "channel", 4), ("int2", "channel", 2),
    ("int16", "channel", ValueError), ("float16", "channel", ValueError), ("int", "channel", ValueError),
    ("int4", "group0", ValueError), ("int4", "group-8", ValueError), ("int4", "groupx", ValueError),
])
def test_quantize_bit_widths_and_group_counts(monkeypatch, dtype_w, qmethod, bits):
    FakeLayerStep.made = []
    monkeypatch.setattr(m, "dadedoruD", FakeLayerStep)
    d = driver(conv_ir(), {"inputs_meta": {"dataset": "list"}, "qmethod": qmethod, "dtype_w": dtype_w},
               {"w": {"qtype": "asym"}})
    store = {}
    call = lambda: d.quantize(torch.nn.Conv2d(8, 2, 3), torch.zeros(1, 1, 8, 5, 5), "w", store, "cpu", False)
    if bits is ValueError:
        with pytest.raises(ValueError):
            call()
        assert store == {}
    else:
        call()
        assert FakeLayerStep.made[0].quantizer.max_bound == 2 ** (bits - 1) - 1


def test_quantize_for_real(rng, capsys):
    layer = torch.nn.Conv2d(4, 6, 3, padding=1)
    layer.weight.data = torch.from_numpy(rng.standard_normal((6, 4, 3, 3)).astype(np.float32))
    d = driver(conv_ir(), {"inputs_meta": {"dataset": "list"}, "qmethod": "channel", "dtype_w": "int4"},
               {"w": {"qtype": "asym"}})
    store = {"w": "earlier", "other": 1}
    inp = torch.from_numpy(rng.standard_normal((4, 2, 4, 6, 6)).astype(np.float32))
    d.quantize(layer, inp, "w", store, "cpu", True)
    rec = store["w"]
    assert list(store) == ["w", "other"] and rec["weights"].shape == (6, 4, 3, 3)
    rebuilt = rec["weights"].reshape(6, -1) * rec["scales"][:, None] + rec["zeros"][:, None]
    np.testing.assert_allclose(layer.weight.data.numpy().reshape(6, -1), rebuilt, rtol=1e-5, atol=1e-6)
    text = capsys.readouterr().out
    summary = [t for t in text.split("\n") if t.startswith("w, time cost ")]
    assert len(summary) == 1 and ", loss is %r" % rec["loss"].mean().item() in summary[0]
    assert text.endswith(summary[0] + "\n\n")


# ---- run() -------------------------------------------------------------------------------------------------------

def recording_steps(d, result=None):
    """Replaces the driver's per-layer step: records (layer, input shape, weight name), stores `result`."""
    seen = []

    def step(layer, inp, w_name, quantizers, dev, print_log):
        seen.append((layer, tuple(inp.shape), w_name, dev, print_log))
        if result is not None:
            quantizers[w_name] = result
    d.quantize = step
    return seen


def calibrated(tmp_path, ir, tab, n=2):
    """A Marlune over `ir` with n calibration samples written under tmp_path."""
    return Marlune(ir, calibration_set(tmp_path, ir, n, seed=1, held=1)[0], tab)


@pytest.mark.parametrize("attrs, params", [
    ({"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1], "group": 1},
     ((3, 3), (2, 2), (1, 1), (1, 1))),
    ({"kernel_shape": [3, 3], "pads": [0, 0, 1, 1]}, ((3, 3), (1, 1), (0, 0), (1, 1))),
    ({"kernel_shape": [3, 3], "dilations": [2, 1]}, ((3, 3), (1, 1), (0, 0), (2, 1))),
    ({}, ((3, 3), (1, 1), (0, 0), (1, 1))),            # no kernel_shape: the weight's
])
def test_run_builds_the_convolution(tmp_path, cpu_settings, attrs, params):
    ir = conv_ir((64, 3, 3, 3), attrs=attrs, x_shape=(1, 3, 8, 8))
    d = calibrated(tmp_path, ir, {"w": {"qtype": "sym", "dtype": "int8", "qmethod": "channel"}})
    seen = recording_steps(d)
    assert d.run() == 0
    (layer, shape, w_name, dev, print_log), = seen
    assert isinstance(layer, torch.nn.Conv2d) and (layer.in_channels, layer.out_channels, layer.groups) == (3, 64, 1)
    assert (layer.kernel_size, layer.stride, layer.padding, layer.dilation) == params
    assert torch.equal(layer.weight.data, torch.ones(64, 3, 3, 3)) and torch.equal(layer.bias.data, torch.arange(64.0))
    assert shape == (2, 1, 3, 8, 8) and (w_name, dev, print_log) == ("w", "cpu", False)
    assert os.environ["OMP_NUM_THREADS"] == "8" == os.environ["MKL_NUM_THREADS"] and torch.get_num_threads() == 8


def test_run_puts_the_products_on_eight_threads(tmp_path, cpu_settings):
    def blas_threads():
        return [i["num_threads"] for i in threadpoolctl.threadpool_info() if i["internal_api"] == "openblas"]
    if not blas_threads():
        pytest.skip("numpy and torch do not run on OpenBLAS here")
    d = calibrated(tmp_path, conv_ir(), {"w": {"qtype": "sym", "dtype": "int8", "qmethod": "channel"}})
    during = []
    d.quantize = lambda *a: during.append(blas_threads())
    with threadpoolctl.threadpool_limits(3, user_api="blas"):
        d.run()
        assert during == [[8]] and blas_threads() == [3], "8 while the model is quantized, then as before"


def test_run_writes_the_table(tmp_path, cpu_settings):
    ir = conv_ir((3, 3, 3, 3), bias=False)
    entry = {"qtype": "asym", "dtype": "int8", "qmethod": "group16", "scale": [9.0], "keep": "me"}
    tab = {"w": entry}
    d = calibrated(tmp_path, ir, tab)
    weights = np.ones((3, 3, 3, 3), np.int8)
    rec = {"scales": np.array([1.0, 1.0, 0.0], np.float32), "zeros": np.array([-0.5, -1.5, 0.3], np.float32),
           "weights": weights, "loss": torch.zeros(3), "groupsize": -1, "sym": False}
    seen = recording_steps(d, rec)
    assert d.run() == 0 and len(seen) == 1 and seen[0][0].bias is None
    assert tab["w"] is entry
    assert entry["scale"] == [1.0, 1.0, 0.0] and all(type(v) is float for v in entry["scale"])
    assert entry["zero_point"] == [0, 2, 0], "halves to even; a zero scale gives 0"
    assert entry["qtype"] == "asym" and entry["w_int"] is weights and entry["qmethod"] == "channel"
    assert entry["min"] == [-128.0, -130.0, 0.0] and entry["max"] == [127.0, 125.0, 0.0]
    assert entry["keep"] == "me"
    for method, groupsize, sym, want in [("group16", 144, True, "group16"), ("channel", -1, True, "channel")]:
        entry.update(qmethod=method)
        rec.update(groupsize=groupsize, sym=sym)
        d.run()
        assert entry["qmethod"] == want and entry["qtype"] == "sym"


def test_run_passes_over(tmp_path, cpu_settings):
    consts = {"wg": np.ones((4, 1, 3, 3), np.float32), "w1": np.ones((4, 4, 3), np.float32),
              "wn": np.ones((4, 4, 1, 1), np.float32), "wq": np.ones((4, 4, 1, 1), np.float32),
              "wk": np.ones((4, 4, 1, 1), np.float32)}
    nodes = [("Conv", ["x", "wg"], ["g"], {"group": 4, "pads": [1, 1, 1, 1]}),      # grouped
             ("Relu", ["g"], ["r"]),
             ("Reshape", ["r", "shape"], ["r3"]),
             ("Conv", ["r3", "w1"], ["c1"], {"pads": [1, 1]}),                        # one-dimensional
             ("Reshape", ["c1", "shape4"], ["c4"]),
             ("Conv", ["c4", "wn"], ["n"]),                                            # no table entry
             ("Conv", ["n", "wq"], ["q"]),                                             # an entry without qtype
             ("Conv", ["q", "wk"], ["out"])]                                           # quantized
    consts.update(shape=np.array([1, 4, 16], np.int64), shape4=np.array([1, 4, 4, 4], np.int64))
    ir = make_ir({"x": [1, 4, 4, 4]}, nodes, ["out"], consts=consts)
    tab = {"wg": {"qtype": "sym"}, "w1": {"qtype": "sym"}, "wq": {"dtype": "int8"}, "wk": {"qtype": "sym"}}
    d = calibrated(tmp_path, ir, tab)
    seen = recording_steps(d)
    assert d.run() == 0
    assert [s[2] for s in seen] == ["wk"]


def test_run_error_in_the_loop_leaves_the_table(tmp_path, cpu_settings):
    ir = conv_ir()
    tab = {"w": {"qtype": "asym", "dtype": "int8", "qmethod": "channel"}}
    d = calibrated(tmp_path, ir, tab)

    def fails(*a):
        raise RuntimeError("layer failed")
    d._sess_run = fails
    with pytest.raises(RuntimeError, match="layer failed"):
        d.run()
    assert tab == {"w": {"qtype": "asym", "dtype": "int8", "qmethod": "channel"}}


# ---- end to end ---------------------------------------------------------------------------------------------------

def cosine(a, b):
    a, b = a.reshape(-1).astype(np.float64), b.reshape(-1).astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def with_weights(ir, weights):
    out = ir.deepcopy()
    for name, w in weights.items():
        out.set_const(name, w)
    return out


def test_run_on_quant_cnn_beats_min_max_weights(tmp_path, quant_cnn, cpu_settings):
    from vexa.api.quant_utils import fake_tensor
    from vexa.api.quantizer import Quantizer as HostQuantizer
    param, held = calibration_set(tmp_path, quant_cnn, 16, seed=5, held=8, qtype="asym", dtype_w="int4")
    tab = HostQuantizer(quant_cnn, param).run(param["inputs_meta"])
    before = quant_cnn.model.SerializeToString()
    convs = [n for n in quant_cnn.node if n.op_type == "Conv"]
    minmax = {n.input[1]: fake_tensor(quant_cnn.get_const(n.input[1]), tab[n.input[1]], n, quant_cnn) for n in convs}
    assert Marlune(quant_cnn, param, tab).run() == 0
    assert quant_cnn.model.SerializeToString() == before
    rebuilt = {}
    for n in convs:
        e = tab[n.input[1]]
        s = np.array(e["scale"], np.float32).reshape(-1, 1, 1, 1)
        z = np.array(e["zero_point"], np.float32).reshape(-1, 1, 1, 1)
        assert e["w_int"].dtype == np.int8 and e["qtype"] == "asym"
        rebuilt[n.input[1]] = ((e["w_int"].astype(np.float32) - z) * s).astype(np.float32)
    want = evaluate(quant_cnn, held)["output"]
    ours = cosine(evaluate(with_weights(quant_cnn, rebuilt), held)["output"], want)
    theirs = cosine(evaluate(with_weights(quant_cnn, minmax), held)["output"], want)
    print("held-out cosine against float, 4-bit weights: decoupled %.6f, per-channel min-max %.6f" % (ours, theirs))
    assert ours >= theirs


def test_run_on_random_networks(tmp_path, cpu_settings):
    from vexa.api.quantizer import Quantizer as HostQuantizer
    rng = np.random.default_rng(11)
    for case in range(6):
        ir = random_cnn(rng)
        dtype_w = ["int4", "int8"][case % 2]
        qmethod = ["channel", "group1", "group2"][case % 3]
        param, _ = calibration_set(tmp_path, ir, int(rng.integers(1, 5)), seed=case, held=1,
                                   qtype=["sym", "asym"][case // 3], dtype_w=dtype_w, qmethod=qmethod)
        tab = HostQuantizer(ir, param).run(param["inputs_meta"])
        before = ir.model.SerializeToString()
        assert Marlune(ir, param, tab).run() == 0
        assert ir.model.SerializeToString() == before
        bits = int(dtype_w[3:])
        for n in ir.node:
            if n.op_type != "Conv":
                continue
            e = tab[n.input[1]]
            w = ir.get_const(n.input[1])
            cols = int(np.prod(w.shape[1:]))
            size = -1 if qmethod == "channel" else int(qmethod[5:]) * w.shape[2] * w.shape[3]
            size = size if size != -1 and cols % size == 0 else -1
            groups = 1 if size == -1 else cols // size
            assert e["w_int"].dtype == np.int8 and e["w_int"].shape == w.shape
            assert e["w_int"].min() >= -2 ** (bits - 1) and e["w_int"].max() <= 2 ** (bits - 1) - 1
            assert len(e["scale"]) == len(e["zero_point"]) == w.shape[0] * groups
            assert all(np.isfinite(e["min"])) and all(np.isfinite(e["max"]))
            assert e["qtype"] == ("sym" if size != -1 or param["qtype"] == "sym" else "asym")
            assert e["qmethod"] == ("channel" if size == -1 else qmethod)
