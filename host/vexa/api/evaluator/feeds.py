"""Random inputs for a graph object, and the comparison of two evaluations."""
import numpy as np


def _index_bound(ir, name):
    """An exclusive upper bound for integer values of `name` that every reader accepts as an index."""
    bound = 4
    for c in ir.next_nodes(name):
        for pos, i in enumerate(c.input):
            if i != name or pos == 0:
                continue
            data = ir.get_shape(c.input[0]) or []
            if c.op_type in ("Gather", "GatherElements", "ScatterElements") and pos == 1 and data:
                axis = ir.get_attr(c, "axis", 0)
                if -len(data) <= axis < len(data):
                    bound = min(bound, data[axis])
            elif c.op_type in ("GatherND", "ScatterND") and pos == 1 and data:
                k = (ir.get_shape(name) or [1])[-1]
                b = ir.get_attr(c, "batch_dims", 0)
                dims = data[b:b + k]
                if dims:
                    bound = min(bound, min(dims))
    return max(bound, 1)


def random_feeds(ir, seed=0):
    """Random arrays for the graph inputs: floats standard normal, integers small valid indices, bools fair."""
    rng = np.random.default_rng(seed)
    feeds = {}
    for name in ir.inputs:
        shape = ir.get_shape(name)
        if shape is None:
            raise ValueError("graph input %s has no recorded shape" % name)
        dtype = np.dtype(ir.get_dtype(name) or np.float32)
        if dtype.kind == "f":
            feeds[name] = rng.standard_normal(shape).astype(dtype)
        elif dtype.kind == "b":
            feeds[name] = rng.random(shape) < 0.5
        elif dtype.kind in "iu":
            feeds[name] = rng.integers(0, _index_bound(ir, name), size=shape).astype(dtype)
        else:
            raise ValueError("graph input %s has element type %s" % (name, dtype))
    return feeds


def cosine(a, b):
    a = np.asarray(a, np.float64).reshape(-1)
    b = np.asarray(b, np.float64).reshape(-1)
    na, nb = np.linalg.norm(a), np.linalg.norm(b)
    if na == 0 and nb == 0:
        return 1.0
    if na == 0 or nb == 0:
        return 0.0
    return float(np.dot(a, b) / (na * nb))


def max_abs_diff(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.size == 0:
        return 0.0
    return float(np.max(np.abs(a.astype(np.float64) - b.astype(np.float64))))
