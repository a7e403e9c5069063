"""Fixtures of the quantization tests: a small CNN, calibration sets and a quantization-simulated run.

    ir = load_quant_cnn()                                   # or the `quant_cnn` fixture
    param, held = calibration_set(tmp_path, ir, 16, seed=0)
    tab = Quantizer(ir, param).run(param["inputs_meta"])    # the min-max baseline
    got = simulate(ir, tab, held)                           # graph output -> quantized-path array
    want = evaluate(ir, held)                               # the float reference
    ir = random_cnn(np.random.default_rng(7))               # a small random CNN for randomised tests
"""
import os

import numpy as np

MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models")

DEFAULT_SETTINGS = {"qtype": "sym", "dtype_a": "int8", "dtype_w": "int8", "qmethod": "channel",
                    "qalgorithm": "minmax", "qnbins": 1024, "sparse_infer": False}


def load_quant_cnn():
    """A fresh graph object of models/quant_cnn.onnx (see models/export.py)."""
    from vexa.api.ir_graph import GraphIR
    return GraphIR(os.path.join(MODELS, "quant_cnn.onnx"))


def _channel_shape(shape, layout):
    axis = len(shape) - 1 if layout == "nhwc" else min(1, len(shape) - 1)
    out = [1] * len(shape)
    out[axis] = shape[axis]
    return out, axis


def _raw_sample(rng, shape, layout, mean, std):
    """A sample whose preprocessed form is about standard normal: mean + std * N(0, 1) per channel."""
    x = rng.standard_normal(shape).astype(np.float32)
    cshape, axis = _channel_shape(shape, layout)
    if std:
        x = x * np.broadcast_to(np.asarray(std, np.float32).reshape(-1), (shape[axis],)).reshape(cshape)
    if mean:
        x = x + np.broadcast_to(np.asarray(mean, np.float32).reshape(-1), (shape[axis],)).reshape(cshape)
    return x


def calibration_set(tmp_path, ir, n, seed, outliers=False, mean=None, std=None, layout="nchw", held=8,
                    **settings):
    """Writes n calibration samples (one .npy per model input) and their list file under tmp_path.

    Returns (param, held_out): `param` holds `inputs_meta` (`dataset`, the list file, and `attrs`
    from `make_attrs` with this `mean`, `std` and `layout`) and the quantizer settings
    (DEFAULT_SETTINGS updated with `settings`); `held_out` maps each model input to `held` further
    samples, preprocessed on the float path and stacked along the batch axis.  With `outliers`
    every calibration sample holds one value far out (40 standard deviations) per input.
    """
    from vexa.api.vexa_base import make_attrs
    from vexa.api.vexa_utils import preprocess_input
    rng = np.random.default_rng(seed)
    attrs = make_attrs(ir)
    for name in ir.inputs:
        attrs[name].update(mean=list(mean or []), std=list(std or []), layout=layout)
    folder = os.path.join(str(tmp_path), "calib_%d" % seed)
    os.makedirs(folder, exist_ok=True)
    lines = []
    for k in range(n):
        files = [None] * len(ir.inputs)
        for name in ir.inputs:
            a = attrs[name]
            x = _raw_sample(rng, a["shape"], layout, a["mean"], a["std"])
            if outliers:
                flat = x.reshape(-1)
                at = rng.integers(flat.size)
                scale = float(np.mean(a["std"])) if a["std"] else 1.0
                flat[at] += (40.0 if rng.random() < 0.5 else -40.0) * scale
            files[a["idx"]] = "s%d_%d.npy" % (k, a["idx"])
            np.save(os.path.join(folder, files[a["idx"]]), x)
        lines.append(" ".join(files))
    dataset = os.path.join(folder, "dataset.txt")
    with open(dataset, "w") as f:
        f.write("\n".join(lines) + "\n")
    held_out = {}
    for name in ir.inputs:
        a = attrs[name]
        held_out[name] = np.concatenate([
            preprocess_input(_raw_sample(rng, a["shape"], layout, a["mean"], a["std"]), layout, a["mean"], a["std"],
                             a["dtype"]) for _ in range(held)])
    param = dict(DEFAULT_SETTINGS, **settings)
    param["inputs_meta"] = {"dataset": dataset, "attrs": attrs}
    return param, held_out


def simulate(ir, quant_tab, feeds):
    """Graph output -> its quantization-simulated value for `feeds` (float model inputs).

    The graph runs layer by layer in the fused layering of the table; model inputs go through
    `preprocess_input`'s quantized path (int8/uint8 inputs then back through `dequant_tensor`),
    weights and biases through `fake_tensor` with their node, and each session runs with the table.
    """
    from vexa.api.quant_utils import dequant_tensor, fake_tensor
    from vexa.api.session import Session
    from vexa.api.vexa_utils import preprocess_input
    acts = {}
    for name, x in feeds.items():
        entry = quant_tab.get(name)
        dtype = np.dtype(ir.get_dtype(name)).name
        q = preprocess_input(x, "nchw", None, None, dtype, entry)
        acts[name] = dequant_tensor(q, entry, "float32", dtype) if entry and dtype in ("int8", "uint8") else q
    layers = ir.create_ir_layers(fuse_op=True, quant_tab=quant_tab)[0]
    for layer in layers:
        sess = Session(ir, layer)
        feed = {i.name: acts[i.name] for i in sess.get_inputs()}
        for record in layer.graph.initializer:
            entry = quant_tab.get(record.name)
            if entry:
                node = next(n for n in layer.graph.node if record.name in n.input)
                feed[record.name] = fake_tensor(ir.get_array(record), entry, node, ir)
        for o, arr in zip(sess.get_outputs(), sess.run(feed, None, quant_tab)):
            acts[o.name] = arr
    return {o: acts[o] for o in ir.outputs}


def random_cnn(rng, transposed=False, optional_bias=False):
    """A small random CNN as a graph object: Conv blocks (with Relu, Clip or nothing), Add branches,
    pooling, a Gemm head; input "x" [1, C, S, S], output "out".  With `transposed` some blocks are
    ConvTranspose; with `optional_bias` some blocks and the head have no bias."""
    c, size = int(rng.integers(1, 4)), int(rng.integers(4, 9))
    shape = [1, c, size, size]
    nodes, consts = [], {"lo": np.float32(0), "hi": np.float32(6)}

    def biased(ins, name, n):
        if not optional_bias or rng.random() < 0.7:
            consts[name] = rng.standard_normal(n).astype(np.float32) * 0.1
            ins.append(name)
        return ins

    def conv(src, c_in, c_out):
        k = len(nodes)
        kern = int(rng.choice([1, 3]))
        op = "ConvTranspose" if transposed and rng.random() < 0.4 else "Conv"
        w_shape = (c_in, c_out, kern, kern) if op == "ConvTranspose" else (c_out, c_in, kern, kern)
        consts["w%d" % k] = (rng.standard_normal(w_shape) * 0.4).astype(np.float32)
        out = "c%d" % k
        nodes.append((op, biased([src, "w%d" % k], "b%d" % k, c_out), [out], {"pads": [kern // 2] * 4}))
        act = rng.choice(["Relu", "Clip", "none"])
        if act == "Relu":
            nodes.append(("Relu", [out], [out + "r"]))
            out += "r"
        elif act == "Clip":
            nodes.append(("Clip", [out, "lo", "hi"], [out + "c"]))
            out += "c"
        return out
    width = int(rng.integers(2, 6))
    h = conv("x", c, width)
    for _ in range(int(rng.integers(0, 3))):
        h2 = conv(h, width, width)
        if rng.random() < 0.5:
            nodes.append(("Add", [h, h2], ["add%d" % len(nodes)]))
            h2 = nodes[-1][2][0]
        h = h2
    if rng.random() < 0.5:
        nodes.append(("MaxPool", [h], ["pool"], {"kernel_shape": [2, 2], "strides": [2, 2]}))
        h, size = "pool", size // 2
    nodes.append(("Flatten", [h], ["flat"]))
    n_out = int(rng.integers(2, 5))
    consts["gw"] = rng.standard_normal((n_out, width * size * size)).astype(np.float32) * 0.2
    if not optional_bias or rng.random() < 0.7:
        consts["gb"] = rng.standard_normal(n_out).astype(np.float32)
    nodes.append(("Gemm", ["flat", "gw"] + (["gb"] if "gb" in consts else []), ["out"], {"transB": 1}))
    from conftest import make_ir
    return make_ir({"x": shape}, nodes, ["out"], consts=consts)


class RecordingBar:
    """Stands in for tqdm's progress bar: yields the items and keeps its descriptions (`texts`: the one
    it was made with, then every `set_description`); `RecordingBar.made` lists the bars made."""
    made = []

    def __init__(self, iterable, desc=None, ncols=None, **kwargs):
        self.items, self.ncols, self.texts = list(iterable), ncols, [desc]
        RecordingBar.made.append(self)

    @property
    def desc(self):
        return self.texts[0]

    def __iter__(self):
        return iter(self.items)

    def set_description(self, text):
        self.texts.append(text)


def record_bars(monkeypatch):
    """Puts `RecordingBar` in the place of `tqdm.tqdm` for the test; the class, its list emptied."""
    import tqdm
    RecordingBar.made = []
    monkeypatch.setattr(tqdm, "tqdm", RecordingBar)
    return RecordingBar
