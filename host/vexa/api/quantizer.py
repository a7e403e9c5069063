"""The host's quantizer: a plain min-max quantization table over the calibration samples.

    q = Quantizer(ir, settings)
    quant_tab = q.run(settings["inputs_meta"])

`settings` holds `qtype` ("sym" or "asym"), `dtype_a` and `dtype_w` (type
texts), `qmethod` ("channel", "group<n>" or a per-tensor method),
`qalgorithm`, `qnbins`, `inputs_meta` and `sparse_infer`.  Every sample of
the list file is loaded and preprocessed (float path) and the graph is
evaluated on it; the table gets

- an activation entry (`dtype_a`, per tensor) for every float model input and
  node output, except the output of a Conv, ConvTranspose, Gemm or MatMul that
  `create_ir_layers(fuse_op=True)` keeps inside a layer with its activation;
  its range is the smallest and largest value over all samples, widened to
  contain 0, and `ori_min`/`ori_max` equal it;
- a weight entry (`dtype_w`) for the float constant weight of every Conv,
  ConvTranspose, Gemm and MatMul: per output channel when `qmethod` is
  "channel" or begins with "group", per tensor otherwise, widened to contain 0;
- a bias entry for the bias of every Conv, ConvTranspose and Gemm, by `cal_bias`.

`skip_no_quant(ir, node, index)` tells the inputs that carry no quantized data.

Scales and zero points come from `cal_scale_zp`.  `qalgorithm` is not applied
(the range refinements run after this quantizer), and neither is a float16
fallback (`disable_fp16_hybrid` is accepted).
"""
import numpy as np

from vexa.api.quant_utils import cal_bias, cal_scale_zp, channels_first
from vexa.api.session import fused_output
from vexa.api.vexa_utils import get_input_img, get_input_paths, preprocess_input

_WEIGHTED = ("Conv", "ConvTranspose", "Gemm", "MatMul")

# Input positions that hold shapes, indices, positions or sizes rather than data.
_NON_DATA_INPUTS = {
    "Reshape": (1,), "Expand": (1,), "Tile": (1,), "Slice": (1, 2, 3, 4), "Pad": (1, 3),
    "Resize": (1, 2, 3), "Upsample": (1,), "Gather": (1,), "ConstantOfShape": (0,), "Range": (0, 1, 2),
}


def skip_no_quant(ir, node, index):
    """True when input `index` of the node carries no quantized data: an absent input, a tensor of a
    non-float element type, or a non-data input (the shape of Reshape, the repeats of Tile, the starts,
    ends, axes and steps of Slice, the pads and axes of Pad, the roi, scales and sizes of Resize, the
    indices of Gather, every input of ConstantOfShape and Range, ...)."""
    if index < 0 or index >= len(node.input) or not node.input[index]:
        return True
    dtype = ir.get_dtype(node.input[index])
    if dtype is not None and np.dtype(dtype).kind != "f":
        return True
    return index in _NON_DATA_INPUTS.get(node.op_type, ())
_BIASED = ("Conv", "ConvTranspose", "Gemm")


def _weight_name(ir, node):
    """The constant weight a weighted node reads: input 1, or input 0 when only that one is constant."""
    if node.op_type not in _WEIGHTED or len(node.input) < 2:
        return None
    for name in (node.input[1], node.input[0]):
        arr = ir.consts.get(name)
        if arr is not None and arr.dtype.kind == "f":
            return name
    return None


class _Range:
    """Running smallest and largest value of a tensor over the samples."""
    __slots__ = ("lo", "hi")

    def __init__(self):
        self.lo, self.hi = 0.0, 0.0          # the range always holds 0

    def add(self, arr):
        if arr.size:
            self.lo = min(self.lo, float(np.min(arr)))
            self.hi = max(self.hi, float(np.max(arr)))


class Quantizer:
    def __init__(self, ir, settings):
        self.ir = ir
        self.settings = settings
        self.quant_tab = {}

    def _entry(self, dtype, qmethod, mins, maxs):
        return {"dtype": dtype, "qtype": self.settings["qtype"], "qmethod": qmethod,
                "scale": [], "zero_point": [], "min": [float(v) for v in mins], "max": [float(v) for v in maxs]}

    def _activation_names(self):
        ir = self.ir
        names = [i for i in ir.inputs if ir.get_dtype(i) is not None and np.dtype(ir.get_dtype(i)).kind == "f"]
        for node in ir.node:
            if not fused_output(ir, node):
                names.extend(o for o in node.output if o)
        return list(dict.fromkeys(names))

    def _collect(self, inputs_meta, names):
        """Per tensor name the running range over every calibration sample (float tensors only)."""
        from vexa.api.evaluator import run
        ir = self.ir
        attrs = inputs_meta["attrs"]
        ranges = {}
        for files in get_input_paths(inputs_meta["dataset"]):
            feeds = {}
            for name in ir.inputs:
                a = attrs[name]
                img = get_input_img(files[a["idx"]], "nchw", a["shape"], a["layout"], a["rgb2bgr"])
                feeds[name] = preprocess_input(img, a["layout"], a["mean"], a["std"], a["dtype"])
            env = run(ir, feeds, keep_all=True)
            for name in names:
                arr = env.get(name)
                if arr is not None and arr.dtype.kind == "f":
                    ranges.setdefault(name, _Range()).add(arr)
        return ranges

    def _weight_entry(self, node, w):
        qmethod = self.settings["qmethod"]
        per_channel = qmethod == "channel" or str(qmethod).startswith("group")
        if per_channel and w.ndim > 1:
            rows = channels_first(w, node)[0]
            rows = rows.reshape(rows.shape[0], -1)
            mins, maxs = np.minimum(rows.min(axis=1), 0), np.maximum(rows.max(axis=1), 0)
        else:
            mins, maxs = [min(float(w.min()), 0.0)], [max(float(w.max()), 0.0)]
        return self._entry(self.settings["dtype_w"], qmethod, mins, maxs)

    def run(self, inputs_meta, disable_fp16_hybrid=False):
        ir = self.ir
        names = self._activation_names()
        ranges = self._collect(inputs_meta, names)
        tab = {}
        for name in names:
            r = ranges.get(name)
            if r is None:
                continue
            e = self._entry(self.settings["dtype_a"], "tensor", [r.lo], [r.hi])
            e["ori_min"], e["ori_max"] = list(e["min"]), list(e["max"])
            tab[name] = e
        for node in ir.node:
            w_name = _weight_name(ir, node)
            if w_name is None or w_name in tab:
                continue
            tab[w_name] = self._weight_entry(node, ir.consts[w_name])
        for entry in tab.values():
            cal_scale_zp(ir, entry)
        for node in ir.node:
            if node.op_type not in _BIASED or len(node.input) < 3 or not node.input[2]:
                continue
            bias = node.input[2]
            arr = ir.consts.get(bias)
            if arr is None or arr.dtype.kind != "f" or bias in tab:
                continue
            tab[bias] = {"dtype": "int32", "qtype": "sym", "qmethod": self.settings["qmethod"],
                         "scale": [], "zero_point": [], "min": [], "max": []}
            cal_bias(ir, node, tab)
            if not tab[bias]["scale"]:
                del tab[bias]                # no quantized weight and input to derive it from
        self.quant_tab = tab
        return tab
