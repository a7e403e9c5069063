"""ScatterND of whole slices along one axis as Split and Concat."""
import numpy as np
import pytest

import vexa.api.rules.other as other
from conftest import apply_and_compare, assert_refused, make_ir

SCATTER = other._p_convert_scatterND_to_split_concat


def grid(lead, axis, at):
    """Index tuples of whole slices: tuple (i0, .., ik) holds i_j, and at[i_axis] along `axis`."""
    pos = np.stack(np.meshgrid(*[np.arange(d) for d in lead], indexing="ij"), axis=-1)
    pos[..., axis] = np.asarray(at)[pos[..., axis]]
    return pos.astype(np.int64)


def scatter_ir(data, updates, indices, reduction="none", opset=16, const_data=False, const_updates=False,
               computed_indices=False):
    ins, consts = {}, {}
    for name, shape, is_const in (("d", data, const_data), ("u", updates, const_updates)):
        if is_const:
            consts[name] = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
        else:
            ins[name] = list(shape)
    if computed_indices:
        ins["i"] = (list(indices.shape), np.int64)
    else:
        consts["i"] = indices
    attrs = {} if reduction is None else {"reduction": reduction}
    return make_ir(ins, [("ScatterND", ["d", "i", "u"], ["y"], attrs, "sn")], ["y"], consts=consts, opset=opset)


@pytest.mark.parametrize("data,updates,lead,axis,at,concat", [
    ([1, 4, 8, 8], [1, 1, 8, 8], [1, 1, 8, 8], 1, [2], ["d0", "d1", "u0", "d3"]),
    ([1, 4, 8, 8], [1, 2, 8, 8], [1, 2, 8, 8], 1, [1, 3], ["d0", "u0", "d2", "u1"]),
    ([1, 4, 3, 2], [1, 2, 3, 2], [1, 2], 1, [3, 3], ["d0", "d1", "d2", "u1"]),      # the later slice wins
    ([5, 3, 2], [2, 3, 2], [2], 0, [-1, 0], ["u1", "d1", "d2", "d3", "u0"]),        # a negative coordinate
    ([2, 3, 6], [2, 3, 2], [2, 3, 2], 2, [4, 1], ["d0", "u1", "d2", "d3", "u0", "d5"]),
])
@pytest.mark.parametrize("opset", [12, 13, 16])
def test_slices_written_by_scatternd_become_a_concat(data, updates, lead, axis, at, concat, opset):
    ir = scatter_ir(data, updates, grid(lead, axis, at), opset=opset)
    nodes = [ir.node[0]]
    tab = {"d": {"scale": [1.0]}}
    rm, add = apply_and_compare(ir, SCATTER, nodes, quant_tab=tab)
    assert rm is nodes and [n.op_type for n in add] == ["Split", "Split", "Concat"]
    split_d, split_u, cat = add
    assert split_d.input[0] == "d" and split_u.input[0] == "u"
    assert len(split_d.output) == data[axis] and len(split_u.output) == updates[axis]
    for split in (split_d, split_u):
        assert ir.get_attr(split, "axis") == axis
        sizes = ir.get_const(split.input[1]).tolist() if opset >= 13 else ir.get_attr(split, "split")
        assert sizes == [1] * len(split.output) and len(split.input) == (2 if opset >= 13 else 1)
    names = {**{"d%d" % k: o for k, o in enumerate(split_d.output)}, **{"u%d" % k: o for k, o in enumerate(split_u.output)}}
    assert list(cat.input) == [names[c] for c in concat] and list(cat.output) == ["y"]
    assert ir.get_attr(cat, "axis") == axis and tab == {"d": {"scale": [1.0]}}


def test_a_long_axis_warns_and_still_converts(log_records):
    ir = scatter_ir([1, 127, 2], [1, 1, 2], grid([1, 1], 1, [5]))
    apply_and_compare(ir, SCATTER, [ir.node[0]])
    assert log_records == []
    ir = scatter_ir([1, 128, 2], [1, 1, 2], grid([1, 1], 1, [5]))
    rm, add = apply_and_compare(ir, SCATTER, [ir.node[0]])
    assert len(add) == 3
    assert log_records == [("w", "Convert ScatterND to Split+Concat may generate too many tensors (128) for node sn,\n"
                                 "Set vexa.config(..., disable_rules=['convert_scatternd_to_split_concat']) to disable "
                                 "this rule if any issue occurs.")]


def scatter_refusals():
    ok = grid([1, 1, 8, 8], 1, [2])
    yield "reduction add", scatter_ir([1, 4, 8, 8], [1, 1, 8, 8], ok, reduction="add")
    yield "no reduction", scatter_ir([1, 4, 8, 8], [1, 1, 8, 8], ok, reduction=None)
    yield "computed indices", scatter_ir([1, 4, 8, 8], [1, 1, 8, 8], ok, computed_indices=True)
    yield "constant data", scatter_ir([1, 4, 8, 8], [1, 1, 8, 8], ok, const_data=True)
    yield "constant updates", scatter_ir([1, 4, 8, 8], [1, 1, 8, 8], ok, const_updates=True)
    yield "equal shapes", scatter_ir([1, 4, 8, 8], [1, 4, 8, 8], grid([1, 4, 8, 8], 1, [0, 1, 2, 3]))
    two = grid([1, 1, 8, 8], 1, [2])
    two[0, 0, 3, :, 1] = 1
    yield "two coordinates in a slice", scatter_ir([1, 4, 8, 8], [1, 1, 8, 8], two)
    permuted = grid([1, 1, 8, 8], 1, [2])
    permuted[0, 0, :, :, 2] = permuted[0, 0, :, :, 2][::-1]
    yield "permuted grid", scatter_ir([1, 4, 8, 8], [1, 1, 8, 8], permuted)
    yield "outside the data", scatter_ir([1, 4, 8, 8], [1, 1, 8, 8], grid([1, 1, 8, 8], 1, [4]))
    yield "two axes differ", scatter_ir([1, 4, 8, 8], [1, 1, 4, 8], grid([1, 1, 4, 8], 1, [2]))
    # one tuple of two coordinates writes the row d[2, 1, :]: updates of another rank
    yield "ranks differ", scatter_ir([4, 3, 2], [1, 2], np.array([[2, 1]], np.int64))
    ir = scatter_ir([1, 4, 8, 8], [1, 1, 8, 8], ok)
    del ir.shapes["u"]
    yield "unknown shape", ir


SCATTER_REFUSALS = list(scatter_refusals())


@pytest.mark.parametrize("ir", [c[1] for c in SCATTER_REFUSALS], ids=[c[0] for c in SCATTER_REFUSALS])
def test_scatter_refusals(ir):
    assert_refused(ir, SCATTER, [ir.node[0]], {"d": {"scale": [1.0]}})
