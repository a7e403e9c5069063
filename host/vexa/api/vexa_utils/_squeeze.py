"""Shape helpers of the rank-lowering rules: broadcast-aware dimension merging
and the element reordering that a Split or Concat needs when it works on a
merged dimension."""
import numpy as np

# Broadcast kinds of one position of two aligned shapes.
_EQUAL, _FIRST_TO_SECOND, _SECOND_TO_FIRST, _BOTH_ONE = "equal", "x->y", "y->x", "1"


def _kind(a, b):
    if a == 1 and b == 1:
        return _BOTH_ONE
    if a == b:
        return _EQUAL
    if a == 1:
        return _FIRST_TO_SECOND
    if b == 1:
        return _SECOND_TO_FIRST
    # The two do not broadcast: a position of its own that never merges.
    return None


def squeeze_broadcast_dims(x, y):
    """Shorten two aligned shapes by merging neighbouring positions that broadcast alike.

    Each maximal run of adjacent positions of one broadcast kind (equal, first
    broadcast to second, second broadcast to first) becomes one entry holding
    the product of that side's dimensions; a position where both are 1 fits
    any run.  Both results keep their side's element count and broadcast
    against each other as the inputs did.  Positions whose dimensions differ
    with neither being 1 stay separate.

    >>> squeeze_broadcast_dims([4, 1, 1, 5], [4, 3, 2, 5])
    ([4, 1, 5], [4, 6, 5])
    """
    x, y = [int(v) for v in x], [int(v) for v in y]
    if len(x) != len(y):
        raise ValueError("squeeze_broadcast_dims: shapes %s and %s differ in length" % (x, y))
    out_x, out_y = [], []
    run = None          # kind of the run that the last entries hold
    for a, b in zip(x, y):
        kind = _kind(a, b)
        if kind == _BOTH_ONE:
            continue
        if kind is not None and kind == run:
            out_x[-1] *= a
            out_y[-1] *= b
        else:
            out_x.append(a)
            out_y.append(b)
        run = kind
    if not out_x:
        return [1], [1]
    return out_x, out_y


def _row_major_blocks(sub_shape, local_axis, chunk_size):
    """Positions 0..prod(sub_shape)-1 laid out in `sub_shape`, cut along
    `local_axis` into pieces of `chunk_size`."""
    grid = np.arange(int(np.prod(sub_shape, dtype=np.int64)), dtype=np.int64).reshape(sub_shape)
    bounds = np.cumsum(chunk_size)[:-1]
    return np.split(grid, bounds, axis=local_axis)


def gen_gather_for_change_split_shape(refer_shape, new_shape, axis, new_axis, chunk_size, op_type="Split"):
    """The reordering that lets a Split or Concat along `axis` of `refer_shape`
    work along the merged dimension `new_axis` of `new_shape`.

    `new_shape` is `refer_shape` with the run of dimensions starting at
    `new_axis` merged into one; the run must contain `axis`.  Chunk k of the
    merged dimension holds piece k (of size chunk_size[k] along `axis`) in the
    row-major order of that piece.  The answer is (gather_axis, gather_index,
    gather_before): a Gather along `new_axis` of the four-dimensional tensor,
    after the Reshape to `new_shape` for a Split (the index maps each position
    of the split tensor to its source position) and before the Reshape back for
    a Concat (the index maps each output position to its place among the
    concatenated pieces).  When the run starts at `axis` the index is the
    identity.  (None, None, None) when the arguments do not describe such a
    merge.
    """
    nothing = (None, None, None)
    try:
        refer = [int(v) for v in refer_shape]
        new = [int(v) for v in new_shape]
        axis, new_axis = int(axis), int(new_axis)
        chunks = [int(c) for c in np.asarray(chunk_size).reshape(-1)]
    except (TypeError, ValueError):
        return nothing
    run = len(refer) - len(new) + 1
    if op_type not in ("Split", "Concat") or run < 1 or not chunks:
        return nothing
    if not 0 <= new_axis <= axis < new_axis + run <= len(refer):
        return nothing
    sub = refer[new_axis:new_axis + run]
    if (refer[:new_axis] != new[:new_axis] or refer[new_axis + run:] != new[new_axis + 1:]
            or int(np.prod(sub, dtype=np.int64)) != new[new_axis]):
        return nothing
    if any(c < 0 for c in chunks) or sum(chunks) != refer[axis]:
        return nothing
    local = axis - new_axis
    if op_type == "Split":
        # Piece k, read in its own row-major order, comes from these source positions.
        pieces = _row_major_blocks(sub, local, chunks)
        index = np.concatenate([p.reshape(-1) for p in pieces])
        return new_axis, index.tolist(), False
    # Concat: piece k lies in the merged dimension as a block of its own; the
    # output reads them back in the row-major order of the whole run.
    blocks, start = [], 0
    for c in chunks:
        piece = list(sub)
        piece[local] = c
        n = int(np.prod(piece, dtype=np.int64))
        blocks.append(start + np.arange(n, dtype=np.int64).reshape(piece))
        start += n
    index = np.concatenate(blocks, axis=local).reshape(-1)
    return new_axis, index.tolist(), True
