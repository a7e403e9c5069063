"""The host's inference session: runs one layer of a graph object with the evaluator.

    layers, can_frees, next_ids = ir.create_ir_layers()
    sess = Session(ir, layers[0])
    outs = sess.run({i.name: arr for i in sess.get_inputs()})

The layers come from `vexa.api.layering` (whose names are importable from
here too).  A session takes the layer's constants from the graph object when
it is built and computes with them whatever the graph's constants become
later.
"""
import numpy as np

from vexa.api.evaluator import run as _run
from vexa.api.ir_graph import DEFAULT_SETTINGS, GraphIR
from vexa.api.layering import create_ir_layers, fused_output, release_lists  # noqa: F401 (importable from here)


class TensorInfo:
    """A layer input or output: `name`, `shape` (list of ints or None) and `type` (numpy dtype name)."""

    def __init__(self, name, shape, dtype):
        self.name = name
        self.shape = shape
        self.type = None if dtype is None else np.dtype(dtype).name

    def __repr__(self):
        return "TensorInfo(%r, %r, %r)" % (self.name, self.shape, self.type)


def _inter_item(name, arr, table):
    entry = table.get(name) if table else None
    if entry:
        return {"tensor": arr, "dtype": entry.get("dtype"), "qtype": entry.get("qtype")}
    return {"tensor": arr, "dtype": np.asarray(arr).dtype.name, "qtype": None}


class Session:
    """Runs one layer model (from `create_ir_layers`) of the graph object `ir`.

    The layer's constants are taken from `ir` when the session is built (the
    stored arrays themselves; the layer's own record where the graph holds no
    constant of that name).  `forbit_release` is accepted for the host's
    callers; the evaluator keeps nothing between runs that a release would free.
    """

    def __init__(self, ir, layer, forbit_release=False):
        self.ir = ir
        self.layer = layer
        self.forbit_release = forbit_release
        settings = {k: getattr(ir, k) for k in DEFAULT_SETTINGS if hasattr(ir, k)}
        self._graph = GraphIR(layer, **settings)
        self._graph.opset = ir.opset
        self._graph.op_rt_cache = ir.op_rt_cache
        for record in layer.graph.initializer:
            held = ir.consts.get(record.name)
            if held is not None:
                self._graph.set_const(record.name, held)
        self._inputs = [TensorInfo(vi.name, self._graph.get_shape(vi.name), self._graph.get_dtype(vi.name))
                        for vi in layer.graph.input if vi.name not in self._graph.consts]
        self._outputs = [TensorInfo(vi.name, self._graph.get_shape(vi.name), self._graph.get_dtype(vi.name))
                         for vi in layer.graph.output]

    def get_inputs(self):
        return list(self._inputs)

    def get_outputs(self):
        return list(self._outputs)

    def run(self, feed, inters=None, table=None):
        """The layer's outputs, in `get_outputs()` order.

        A feed entry naming one of the layer's constants replaces it for this
        run; other names that are no layer input are ignored.  With `inters` a
        dict, every tensor the layer computes besides its outputs is added to it
        as {"tensor", "dtype", "qtype"}.  With a non-empty `table`, every tensor
        the layer computes that has an entry is fake-quantized with it as it is
        produced; constants are never quantized here.
        """
        g = self._graph
        known = {i.name for i in self._inputs} | set(g.consts)
        feeds = {k: np.asarray(v) for k, v in feed.items() if k in known}
        table = table or None
        out_names = [o.name for o in self._outputs]
        computed = {} if inters is not None else None
        on_value = None
        if table is not None or computed is not None:
            from vexa.api.quant_utils import fake_tensor

            def on_value(name, arr):
                if table is not None and table.get(name):
                    arr = fake_tensor(arr, table[name])
                if computed is not None:
                    computed[name] = arr
                return arr
        recorded = {} if inters is not None else None
        outs = _run(g, feeds, outputs=out_names, quant_tab=table or {}, inters=recorded, on_value=on_value)
        if inters is not None:
            for name, arr in list(computed.items()) + list(recorded.items()):
                if name not in outs:
                    inters[name] = _inter_item(name, arr, table)
        return [outs[o] for o in out_names]
