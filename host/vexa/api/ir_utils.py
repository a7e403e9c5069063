"""Graph helpers of the host that the rule modules import."""
import numpy as np
from onnx import helper

from vexa.api.ir_graph import REDUCE_OPS, rule_op_type


def node_name_join(ir, name, suffix):
    """A new node or tensor name made of `name` and `suffix`, unused in the graph."""
    return ir.fresh_name(str(name), str(suffix))


def reshape_is_bypass(ir, in_shape, out_shape):
    """Whether the accelerator runs a Reshape between the two shapes without moving data.

    Each (N, C) plane must stay contiguous and in order: true when both shapes
    hold the same sizes other than 1 in the same order, or when both are 4-D
    with a0*a1 == b0*b1 and a2*a3 == b2*b3; false when either shape is unknown.
    """
    if in_shape is None or out_shape is None:
        return False
    a, b = [int(v) for v in in_shape], [int(v) for v in out_shape]
    if [d for d in a if d != 1] == [d for d in b if d != 1]:
        return True
    return len(a) == 4 and len(b) == 4 and a[0] * a[1] == b[0] * b[1] and a[2] * a[3] == b[2] * b[3]


def get_connected_node(ir, node, ops, skip_mode="", exclude_ops=None, skip_ops=None, swap=False):
    """Walk down from the node's first output to a reader of a type in `ops`.

    At each tensor the walk ends with nothing at a graph output or a tensor
    without exactly one reader.  The reader is then the answer when its type is
    in `ops`, ends the walk when it is in `exclude_ops`, and is passed through
    when it is in `skip_ops` (or, with skip_mode "swap", in the swap module's
    SWAP_OPS); any other type ends the walk.  (reader, reader.name) or
    (None, None).  `swap` is accepted and changes nothing.
    """
    exclude_ops = exclude_ops or ()
    skip_ops = skip_ops or ()
    swap_ops = ()
    if skip_mode == "swap":
        import importlib
        swap_ops = importlib.import_module("vexa.api.rules.swap").SWAP_OPS
    cur = node
    seen = set()
    while cur.output:
        t = cur.output[0]
        if t in ir.outputs:
            return None, None
        readers = ir.next_nodes(t)
        if len(readers) != 1:
            return None, None
        r = readers[0]
        if id(r) in seen:
            return None, None
        seen.add(id(r))
        t = rule_op_type(r)
        if t in ops:
            return r, r.name
        if t in exclude_ops:
            return None, None
        if t in skip_ops or t in swap_ops:
            cur = r
            continue
        return None, None
    return None, None


def get_reduce_axes(ir, node):
    """The axes of a reduction as the node stores them (negative values and order kept).

    From the axes input or the `axes` attribute; None when the axes input is
    not a constant.  With no axes (no attribute, no or empty-named axes input,
    or an axes constant of no elements): [] when noop_with_empty_axes is 1,
    otherwise every axis (None when the input rank is unknown).
    """
    axes = None
    if len(node.input) > 1 and node.input[1]:
        c = ir.get_const(node.input[1])
        if c is None:
            return None
        axes = [int(v) for v in np.asarray(c).reshape(-1)]
    else:
        attr = ir.get_attr(node, "axes")
        if attr is not None:
            axes = [int(v) for v in attr]
    if axes:
        return axes
    if ir.get_attr(node, "noop_with_empty_axes", 0) == 1:
        return []
    shape = ir.get_shape(node.input[0]) if node.input else None
    if shape is None:
        return None
    return list(range(len(shape)))


def _axes_as_input(ir, node):
    # ReduceSum takes its axes as an input from opset 13, the others from 18.
    if len(node.input) > 1 and node.input[1]:
        return True
    if node.op_type == "ReduceSum":
        return ir.opset >= 13
    return ir.opset >= 18


def set_reduce_axes(ir, node, axes):
    """Make `axes` the reduction's axes, in the form the node and the opset use."""
    axes = [int(a) for a in axes]
    if _axes_as_input(ir, node):
        name = node_name_join(ir, node.name or node.output[0], "_axes")
        ir.set_const(name, np.array(axes, dtype=np.int64))
        if len(node.input) > 1:
            node.input[1] = name
        else:
            node.input.append(name)
    else:
        ir.set_attr(node, "axes", axes)


def get_split_split(ir, node, ret_equal=False):
    """The sizes of a Split's pieces along its axis, one per output; None when unknown.

    Without explicit sizes the pieces are equal; `ret_equal` asks for them to
    be given even then (when the axis extent is known and divides evenly).
    """
    if len(node.input) > 1 and node.input[1]:
        c = ir.get_const(node.input[1])
        if c is None:
            return None
        return [int(v) for v in np.asarray(c).reshape(-1)]
    split = ir.get_attr(node, "split")
    if split is not None:
        return list(split)
    if not ret_equal:
        return None
    shape = ir.get_shape(node.input[0])
    if shape is None:
        return None
    axis = ir.get_attr(node, "axis", 0)
    if not -len(shape) <= axis < len(shape):
        return None
    n = len(node.output)
    dim = shape[axis]
    if n == 0 or dim % n:
        return None
    return [dim // n] * n


def set_split_split(ir, node, split):
    """Make `split` the Split's sizes, as an input from opset 13, else as an attribute."""
    split = [int(s) for s in split]
    if ir.opset >= 13:
        # explicit sizes and num_outputs exclude each other
        for k, a in enumerate(node.attribute):
            if a.name == "num_outputs":
                del node.attribute[k]
                break
        name = node_name_join(ir, node.name or node.output[0], "_split")
        ir.set_const(name, np.array(split, dtype=np.int64))
        if len(node.input) > 1:
            node.input[1] = name
        else:
            node.input.append(name)
    else:
        ir.set_attr(node, "split", split)


def make_node_reduce(ir, op_type, inp, out, axes, keepdims=1, name=None):
    """A reduction node in the form the graph's opset needs."""
    name = name or node_name_join(ir, out, "_reduce")
    probe = helper.make_node(op_type, [inp], [out], name=name)
    if _axes_as_input(ir, probe):
        an = node_name_join(ir, name, "_axes")
        ir.set_const(an, np.array(axes, dtype=np.int64))
        return helper.make_node(op_type, [inp, an], [out], name=name, keepdims=keepdims)
    return helper.make_node(op_type, [inp], [out], name=name, axes=list(axes), keepdims=keepdims)


__all__ = ["REDUCE_OPS", "node_name_join", "get_reduce_axes", "set_reduce_axes",
           "get_split_split", "set_split_split", "make_node_reduce"]
