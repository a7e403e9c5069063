"""Independent blocks of a Reshape."""
import numpy as np

_I64 = 1 << 63


def _prod_int64(vals):
    """np.prod(vals, dtype=np.int64) as a Python int (wrapping as int64 does) for a short list of
    Python ints, without numpy's per-call cost; np.prod itself for a value outside int64."""
    p = 1
    for v in vals:
        if not -_I64 <= v < _I64:
            return int(np.prod(vals, dtype=np.int64))
        p *= v
    return (p + _I64) % (2 * _I64) - _I64


def seperate_independent_part_for_reshape(shape_in, shape_out):
    """The independent blocks of a Reshape from `shape_in` to `shape_out`.

    A list of pairs (axes of `shape_in`, axes of `shape_out`), in axis order:
    each side of a pair is a run of consecutive ascending axes, both sides
    hold the same number of elements, and together the pairs cover every
    axis of both shapes once.  A block is closed as soon as its two products
    agree, so an axis of size 1 joins the block that follows it; size-1 axes
    at the end of a shape join the last block.  Shapes of different element
    counts, or of no axes, have no blocks (an empty list); a shape with an
    empty axis is one block.
    """
    a = [int(v) for v in shape_in]
    b = [int(v) for v in shape_out]
    if not a or not b or _prod_int64(a) != _prod_int64(b):
        return []
    if 0 in a or any(v < 0 for v in a + b):
        return [(list(range(len(a))), list(range(len(b))))]
    blocks = []
    i = j = 0
    while i < len(a) and j < len(b):
        src, dst = [i], [j]
        pa, pb = a[i], b[j]
        i, j = i + 1, j + 1
        while pa != pb:
            if pa < pb:
                src.append(i)
                pa *= a[i]
                i += 1
            else:
                dst.append(j)
                pb *= b[j]
                j += 1
        blocks.append((src, dst))
    blocks[-1][0].extend(range(i, len(a)))
    blocks[-1][1].extend(range(j, len(b)))
    return blocks
