"""Shape, permutation and constant-layout helpers of the swap and product rules."""
import itertools

import numpy as np

from vexa.api.ir_graph import rule_op_type

from ._reshape import seperate_independent_part_for_reshape


def calc_shape_map(in_shape, out_shape, ignore_one=False):
    """The independent blocks of a Reshape (see seperate_independent_part_for_reshape).

    With `ignore_one`, axes of extent 1 belong to no block: the blocks are found
    on the shapes without their 1s and the axis numbers mapped back.
    """
    if not ignore_one:
        return seperate_independent_part_for_reshape(in_shape, out_shape)
    a = [int(v) for v in in_shape]
    b = [int(v) for v in out_shape]
    ia = [k for k, v in enumerate(a) if v != 1]
    ib = [k for k, v in enumerate(b) if v != 1]
    blocks = seperate_independent_part_for_reshape([a[k] for k in ia], [b[k] for k in ib])
    return [([ia[k] for k in src], [ib[k] for k in dst]) for src, dst in blocks]


def squeeze_same(a, b):
    """The two shapes hold the same sizes other than 1, in the same order."""
    return [d for d in a if d != 1] == [d for d in b if d != 1]


def get_equivalent_perm_for_reshape(in_shape, out_shape):
    """The permutation whose Transpose moves the data as the Reshape does, or None.

    For shapes of equal rank that differ only in where their 1s stand: the k-th
    non-1 axis of `in_shape` goes to the position of the k-th non-1 axis of
    `out_shape`, and the size-1 axes of `in_shape` fill the other positions in
    increasing order.
    """
    a, b = list(in_shape), list(out_shape)
    if len(a) != len(b) or not squeeze_same(a, b):
        return None
    src = [k for k, d in enumerate(a) if d != 1]
    ones = [k for k, d in enumerate(a) if d == 1]
    dst = [k for k, d in enumerate(b) if d != 1]
    perm = [None] * len(b)
    for s, d in zip(src, dst):
        perm[d] = s
    it = iter(ones)
    for k in range(len(perm)):
        if perm[k] is None:
            perm[k] = next(it)
    return perm


def get_equivalent_perm_for_tp(perm, in_shape=None, out_shape=None):
    """Every permutation that gives the same result shape as `perm` and keeps the
    non-1 axes in the same order: they differ only in which size-1 input axes
    fill which size-1 output positions.  Exactly one shape is given; `out_shape`
    is the Transpose's result.
    """
    perm = [int(p) for p in perm]
    if in_shape is not None:
        in_shape = list(in_shape)
    else:
        out_shape = list(out_shape)
        in_shape = [0] * len(perm)
        for k, p in enumerate(perm):
            in_shape[p] = out_shape[k]
    ones_in = [p for p in perm if in_shape[p] == 1]
    slots = [k for k, p in enumerate(perm) if in_shape[p] == 1]
    result = []
    for order in itertools.permutations(ones_in):
        q = list(perm)
        for k, p in zip(slots, order):
            q[k] = p
        if q not in result:
            result.append(q)
    return result


def const_shape_fillup(array, n):
    """The same values with leading 1s added up to exactly `n` dimensions."""
    a = np.asarray(array)
    if a.ndim > n:
        raise ValueError("const_shape_fillup: %d dimensions do not fit in %d" % (a.ndim, n))
    return a.reshape((1,) * (n - a.ndim) + a.shape)


def get_elemwise_const(ir, node):
    """(c_name, c_idx, v_name, v_idx) for a two-input node with a constant input.

    The first constant input and its position, then the other input and its
    position; with both constant, input 0 is the constant.  (None, None, None,
    None) when neither is constant or the node has not exactly two inputs.
    """
    if len(node.input) != 2:
        return None, None, None, None
    for c in (0, 1):
        if node.input[c] in ir.consts:
            v = 1 - c
            return node.input[c], c, node.input[v], v
    return None, None, None, None


def elemwise_const_map(const, map_im, i_shape, m_shape):
    """The constant that broadcasts against `m_shape`, re-laid for `i_shape`.

    Broadcasting the result against `i_shape` gives the same elements in the
    same order as broadcasting `const` against `m_shape`.  `map_im` holds the
    blocks (i axes, m axes) as calc_shape_map gives them.  None when the
    constant would keep its own shape.
    """
    c = np.asarray(const)
    m_shape = [int(v) for v in m_shape]
    i_shape = [int(v) for v in i_shape]
    if c.ndim == 0:
        return None
    if c.ndim > len(m_shape):
        return None
    c = c.reshape((1,) * (len(m_shape) - c.ndim) + c.shape)
    new_shape = [1] * len(i_shape)
    full = [1] * len(m_shape)
    for i_axes, m_axes in map_im:
        ext = [c.shape[k] for k in m_axes]
        if all(e == 1 for e in ext):
            continue
        for k in m_axes:
            full[k] = m_shape[k]
        for k in i_axes:
            new_shape[k] = i_shape[k]
    # within a block a partial broadcast is first made full
    c = np.broadcast_to(c, full)
    if int(np.prod(new_shape, dtype=np.int64)) != c.size:
        return None
    out = np.ascontiguousarray(c).reshape(new_shape)
    if list(out.shape) == list(np.asarray(const).shape):
        return None
    return out


def reshape_unchanged_on_axis(in_shape, out_shape, axis):
    """(True, j) for the first output axis j carrying input axis `axis` intact
    (same extent, same element count before it); else (False, None)."""
    a = [int(v) for v in in_shape]
    b = [int(v) for v in out_shape]
    if not a:
        return False, None
    if axis < 0:
        axis += len(a)
    if not 0 <= axis < len(a):
        return False, None
    before = int(np.prod(a[:axis], dtype=np.int64))
    for j, d in enumerate(b):
        if d == a[axis] and int(np.prod(b[:j], dtype=np.int64)) == before:
            return True, j
    return False, None


def get_op_type_around_node(ir, node):
    """Operator type -> number of distinct nodes producing the node's inputs or
    reading its outputs (the node itself never counts)."""
    seen = {}
    for n in ir.pre_nodes(node):
        seen[id(n)] = n
    for n in ir.next_nodes(node):
        seen[id(n)] = n
    seen.pop(id(node), None)
    counts = {}
    for n in seen.values():
        t = rule_op_type(n)
        counts[t] = counts.get(t, 0) + 1
    return counts


def gen_gather_for_rs_tp_rs(sizes, inner_shape, perm, extra):
    """(None, order, None): the channel order got by viewing the channel
    (`sizes[0]`) as `inner_shape`, transposing it by `perm` and reading it out
    row-major; `order` is None when `inner_shape` does not fill the channel or
    `perm` is not a permutation of its length."""
    try:
        c = int(sizes[0])
        inner = [int(v) for v in inner_shape]
        p = [int(v) for v in perm]
    except (TypeError, ValueError, IndexError):
        return None, None, None
    if int(np.prod(inner, dtype=np.int64)) != c or sorted(p) != list(range(len(inner))):
        return None, None, None
    order = np.arange(c, dtype=np.int64).reshape(inner).transpose(p).reshape(-1)
    return None, [int(v) for v in order], None
