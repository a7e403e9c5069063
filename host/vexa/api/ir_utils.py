"""Graph helpers of the host that the rule modules import."""
import numpy as np
from onnx import helper

from vexa.api.ir_graph import REDUCE_OPS


def node_name_join(ir, name, suffix):
    """A new node or tensor name made of `name` and `suffix`, unused in the graph."""
    return ir.fresh_name(str(name), str(suffix))


def get_reduce_axes(ir, node):
    """The axes a reduction reduces, as a list of ints, wherever the node keeps them.

    None when the axes are an input that is not a constant.  An absent axes
    attribute or input means every axis, given as the full list when the
    input rank is known.
    """
    if len(node.input) > 1 and node.input[1]:
        c = ir.get_const(node.input[1])
        if c is None:
            return None
        return [int(v) for v in np.asarray(c).reshape(-1)]
    axes = ir.get_attr(node, "axes")
    if axes is not None:
        return list(axes)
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
