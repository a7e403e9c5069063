"""The node builder and the small rule helpers of the host."""
import copy

import numpy as np
from onnx import helper

from vexa.api.ir_graph import make_attr
from vexa.api.ir_utils import node_name_join, reshape_is_bypass  # noqa: F401


def oper_name_join(ir, name, suffix):
    """A new tensor or node name made of `name` and `suffix`, unused in the graph."""
    return ir.fresh_name(str(name), str(suffix))


def copy_par(quant_tab, new_name, name):
    """Give tensor `new_name` the quantization entry of tensor `name`, when it has one."""
    if quant_tab is not None and name in quant_tab:
        quant_tab[new_name] = copy.deepcopy(quant_tab[name])


def clean_min_max(quant_tab, name):
    """Forget the recorded range of a tensor whose constant a rule changed."""
    if quant_tab is not None and name in quant_tab:
        for k in ("min", "max", "scale", "zero_point"):
            quant_tab[name].pop(k, None)


def calc_map_fuse(out_shape, in_shape):
    """For a Reshape that only merges runs of consecutive input dimensions: a list,
    indexed by output dimension, of the input dimensions merged into it, in order.

    Every input dimension is listed once; a size-1 input dimension joins the
    following list and trailing ones the last; a size-1 output dimension may get
    []. None when the Reshape splits a dimension.
    """
    a = [int(v) for v in in_shape]
    b = [int(v) for v in out_shape]
    res = []
    i = 0
    for d in b:
        cur = []
        if d != 1:
            p = 1
            while not (cur and p == d):
                if i >= len(a) or (d > 0 and p > d) or (p == 0 and d != 0):
                    return None
                p *= a[i]
                cur.append(i)
                i += 1
        res.append(cur)
    rest = list(range(i, len(a)))
    if any(a[k] != 1 for k in rest):
        return None
    if rest:
        if not res:
            return None
        res[-1].extend(rest)
    return res


class Graph:
    """Builds nodes for one rule call.

    `op(op_type, *inputs, outputs=None, name=None, outputs_ref=None, **attrs)`:
    - inputs are tensor names, plain values (lists, numpy arrays) that become
      new constants, or None: a fresh tensor that `op` names and returns, for
      the caller to set as the output of a node it keeps;
    - `outputs` is a name, a list of names (a None entry gets a fresh name)
      or a count of fresh outputs; absent, one fresh output;
    - `outputs_ref` is only a naming hint: the fresh output name is derived
      from its first entry;
    - attributes: tuples become lists.
    Returns the open input's name when there is one; else, for a count, the
    list of the new output names in order, and otherwise the first output's
    name.
    """

    def __init__(self, ir):
        self.ir = ir
        self.nodes = []

    def _const(self, value, base):
        arr = np.asarray(value)
        if arr.dtype == np.float64 and not isinstance(value, np.ndarray):
            arr = arr.astype(np.float32)
        if arr.dtype.kind in "iu" and not isinstance(value, np.ndarray):
            arr = arr.astype(np.int64)
        name = node_name_join(self.ir, base, "_const")
        self.ir.set_const(name, arr)
        return name

    def op(self, op_type, *inputs, outputs=None, name=None, outputs_ref=None, **attrs):
        ir = self.ir
        if name is None:
            name = node_name_join(ir, op_type, "")
        ins = []
        open_name = None
        for v in inputs:
            if v is None:
                open_name = node_name_join(ir, name, "_in")
                ins.append(open_name)
            elif isinstance(v, str):
                ins.append(v)
            else:
                ins.append(self._const(v, name))
        if isinstance(outputs_ref, str):
            outputs_ref = [outputs_ref]
        if outputs is None:
            base = outputs_ref[0] if outputs_ref else name
            outs = [node_name_join(ir, base, "_out" if not outputs_ref else "")]
        elif isinstance(outputs, str):
            outs = [outputs]
        elif isinstance(outputs, int):
            outs = [node_name_join(ir, name, "_out%d" % k) for k in range(outputs)]
        else:
            given = {str(o) for o in outputs if o is not None}

            def fresh(k):
                out = node_name_join(ir, name, "_out%d" % k)
                while out in given:
                    out = node_name_join(ir, name, "_out%d" % k)
                return out
            outs = [fresh(k) if o is None else str(o) for k, o in enumerate(outputs)]
        node = helper.make_node(op_type, ins, outs, name=name)
        for k, v in attrs.items():
            if v is None:
                continue
            node.attribute.append(make_attr(k, v))
        self.nodes.append(node)
        if open_name is not None:
            return open_name
        if isinstance(outputs, int):
            return list(outs)
        return outs[0] if outs else None
