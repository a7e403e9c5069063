import numpy as np
import pytest

from conftest import evaluate, make_ir
from extop_util import infer, node_ir, shape_infer


def mask_ref(x, other, repeat):
    """out[r, i, j, l] = x[j, 0, i, l] < other, rows that are all true cleared."""
    d0, _, d2, d3 = x.shape
    out = np.empty((repeat, d2, d0, d3), bool)
    for r in range(repeat):
        for i in range(d2):
            for j in range(d0):
                out[r, i, j] = x[j, 0, i] < np.broadcast_to(other, out.shape)[r, i, j]
                if out[r, i, j].all():
                    out[r, i, j] = False
    return out


@pytest.mark.parametrize("shape,repeat,other", [
    ([2, 1, 3, 4], 8, 0.0),
    ([3, 1, 2, 5], 2, "per_position"),
    ([2, 1, 4, 1], 3, 0.5),  # rows of one entry: every true row is cleared
])
def test_mask_matches_the_rows_rule(rng, shape, repeat, other):
    x = rng.standard_normal(shape).astype(np.float32)
    if isinstance(other, str):
        other = rng.standard_normal((repeat, shape[2], shape[0], shape[3])).astype(np.float32) + 1
    ir, n = node_ir("Bristeq", {"x": shape, "t": [1]}, repeat=repeat)
    y = infer("Bristeq", ir, n, [x, other])
    assert y.dtype == np.bool_
    assert np.array_equal(y, mask_ref(x, other, repeat))
    if shape[3] == 1:
        assert not y.any()
    shapes, dtypes = shape_infer("Bristeq", ir, n, [shape, [1]], [np.float32, np.float32])
    assert shapes == [[repeat, shape[2], shape[0], shape[3]]] and dtypes == [np.dtype(bool)]


def test_full_rows_cleared_and_equal_entries_compare_false():
    x = np.array([[[[0.0, 0.0, 0.0, 0.0],     # all below: cleared
                    [0.0, 0.0, 0.0, 9.0],     # three true, one false: kept
                    [0.0, 0.0, 0.0, 1.0]]]],  # equal to the threshold: false, kept
                 np.float32)
    ir, n = node_ir("Bristeq", {"x": [1, 1, 3, 4], "t": [1]}, repeat=2)
    y = infer("Bristeq", ir, n, [x, np.float32(1.0)])
    assert y.shape == (2, 3, 1, 4)
    assert y[:, 0].tolist() == [[[False] * 4]] * 2
    assert y[:, 1].tolist() == [[[True, True, True, False]]] * 2
    assert y[:, 2].tolist() == [[[True, True, True, False]]] * 2


def test_missing_repeat():
    ir, n = node_ir("Bristeq", {"x": [2, 1, 3, 4], "t": [1]}, repeat=1)
    del n.attribute[:]
    assert shape_infer("Bristeq", ir, n, [[2, 1, 3, 4], [1]], [np.float32] * 2)[0] == [[None, 3, 2, 4]]
    with pytest.raises(TypeError):
        infer("Bristeq", ir, n, [np.zeros((2, 1, 3, 4), np.float32), 0.5])


def test_graph_with_bristeq_evaluates_end_to_end(rng):
    ir = make_ir({"x": [2, 1, 3, 4]}, [("Bristeq", ["x", "t"], ["y"], {"repeat": 5})], [("y", None, bool)],
                 consts={"t": np.array(0.2, np.float32)})
    assert ir.get_shape("y") == [5, 3, 2, 4] and ir.get_dtype("y") == np.bool_
    x = rng.standard_normal((2, 1, 3, 4)).astype(np.float32)
    assert np.array_equal(evaluate(ir, {"x": x})["y"], mask_ref(x, np.float32(0.2), 5))
