"""The host's base object: the input metadata of a graph and the target's runtime.

`make_attrs(ir)` gives the `attrs` of `inputs_meta` as the host builds them
from a graph: every graph input and output name mapped to an entry with
`is_output` (False for an input, True for an output) and `idx` (its position
among the inputs, or among the outputs, from 0); inputs also `shape` (the
recorded shape), `layout` ("nchw"), `rgb2bgr` (False), `mean` and `std`
(empty lists) and `dtype` (the element type's name).

`VEXABase(ir, attrs=None, args=None)` holds the graph, `inputs_meta`
(`{"attrs": attrs}`, `make_attrs(ir)` when no attrs are given) and `args`
(`dynamic_input` and `quantized_dtype`, both None unless given).  Its runtime
is None until `init_runtime(...)`, which records its keywords; `inference`
then runs the graph with the host's evaluator as the target's runtime would.
"""
import types

import numpy as np


def make_attrs(ir):
    attrs = {}
    for k, name in enumerate(ir.inputs):
        dtype = ir.get_dtype(name)
        attrs[name] = {"is_output": False, "idx": k, "shape": ir.get_shape(name), "layout": "nchw",
                       "rgb2bgr": False, "mean": [], "std": [],
                       "dtype": None if dtype is None else np.dtype(dtype).name}
    for k, name in enumerate(ir.outputs):
        attrs[name] = {"is_output": True, "idx": k}
    return attrs


class _Runtime:
    """The target's runtime in place: the graph evaluated with the host's evaluator."""

    def __init__(self, ir, options):
        self.ir = ir
        self.options = options

    def run(self, feeds):
        from vexa.api.evaluator import evaluate
        outs = evaluate(self.ir, feeds)
        return [outs[name] for name in self.ir.outputs]


class VEXABase:
    def __init__(self, ir, attrs=None, args=None):
        self.ir = ir
        self.inputs_meta = {"attrs": make_attrs(ir) if attrs is None else attrs}
        self.args = types.SimpleNamespace(dynamic_input=None, quantized_dtype=None)
        given = args if isinstance(args, dict) else vars(args) if args is not None else {}
        for k, v in given.items():
            setattr(self.args, k, v)
        self.vexa_runtime = None
        self.init_runtime_calls = []    # the keywords of every init_runtime call, in order

    def init_runtime(self, target=None, device_id=None, perf_debug=None, eval_mem=None,
                     async_mode=None, core_mask=0, fallback_prior_device="cpu"):
        options = dict(target=target, device_id=device_id, perf_debug=perf_debug, eval_mem=eval_mem,
                       async_mode=async_mode, core_mask=core_mask,
                       fallback_prior_device=fallback_prior_device)
        self.init_runtime_calls.append(options)
        self.vexa_runtime = _Runtime(self.ir, options)
        return 0

    def inference(self, input_list, data_format=None):
        """The graph outputs, in output order, for one array per graph input.

        As the target's runtime takes them: a four-dimensional array arrives
        channels-last and is reordered to channels-first; the data becomes
        float32 and, when four-dimensional, has the entry's `mean` subtracted
        and is divided by its `std` along axis 1 (empty lists: none); then it
        takes the graph input's element type.
        """
        if self.vexa_runtime is None:
            raise RuntimeError("inference: no runtime; call init_runtime first")
        names = list(self.ir.inputs)
        if input_list is None or len(input_list) != len(names):
            raise ValueError("inference: %d input arrays for %d graph inputs"
                             % (0 if input_list is None else len(input_list), len(names)))
        attrs = self.inputs_meta["attrs"]
        feeds = {}
        for name, array in zip(names, input_list):
            data = np.asarray(array)
            if data.ndim == 4:
                data = np.transpose(data, (0, 3, 1, 2))
            data = data.astype(np.float32)
            entry = attrs.get(name, {})
            for key, apply in (("mean", np.subtract), ("std", np.true_divide)):
                values = entry.get(key, [])
                if values is not None and len(values) > 0 and data.ndim == 4:
                    data = apply(data, np.array(values).reshape(1, -1, 1, 1))
            dtype = self.ir.get_dtype(name)
            feeds[name] = data.astype(dtype if dtype is not None else np.float32)
        return self.vexa_runtime.run(feeds)
