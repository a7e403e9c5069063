"""The attention-mask subgraph around NonZero, as an exporter writes it, replaced by one Bristeq node."""
import numpy as np
import pytest

import vexa.api.rules.other as other
from conftest import apply_and_compare, assert_refused, drive, make_ir

MASK = other._p_fuse_fcclip_nonzero
REPEAT, ROWS, WIDTH = 4, 6, 8
SET_ROWS = (1, 4)          # rows of the mask whose entries are all below the threshold


def mask_ir(transpose=True, perm=(1, 2, 0, 3), computed_target=False, data_from_other=False, expand_reader=False,
            out_shape=None, m0_shape=None, target=None):
    """m0 -> Expand -> [Transpose] -> Less -> (row search with NonZero, ScatterND clearing all-true rows) -> y."""
    if transpose:
        m0_shape, target = m0_shape or [1, 1, ROWS, WIDTH], target or [1, REPEAT, ROWS, WIDTH]
    else:       # the Transpose moved above the Expand by other rules
        m0_shape, target = m0_shape or [1, ROWS, 1, WIDTH], target or [REPEAT, ROWS, 1, WIDTH]
    expanded = list(np.broadcast_shapes(tuple(m0_shape), tuple(target)))
    mask_shape = [expanded[i] for i in perm] if transpose else expanded
    rows = int(np.prod(mask_shape[:-1]))
    k = rows // ROWS * len(SET_ROWS)
    ins = {"m0": m0_shape}
    consts = {"thr": np.float32(0.5), "axes": np.array([-1], np.int64), "width": np.int64(WIDTH),
              "flat": np.array([-1], np.int64), "row": np.array([1, -1], np.int64),
              "col": np.array([-1, 1], np.int64), "rows": np.array([rows, mask_shape[-1]], np.int64),
              "back": np.array(out_shape or mask_shape, np.int64), "upd": np.zeros([k, mask_shape[-1]], np.bool_)}
    if computed_target:
        ins["target"] = ([4], np.int64)
    else:
        consts["target"] = np.array(target, np.int64)
    nodes = [("Expand", ["m0", "target"], ["e"], {}, "expand")]
    masked = "e"
    if transpose:
        nodes.append(("Transpose", ["e"], ["tp"], {"perm": list(perm)}, "mask_tp"))
        masked = "tp"
    nodes.append(("Less", [masked, "thr"], ["lt"], {}, "less"))
    data_src = "lt"
    if data_from_other:
        nodes.append(("Identity", ["lt"], ["lt2"], {}, "other"))
        data_src = "lt2"
    nodes += [
        ("Cast", ["lt"], ["c"], {"to": 7}, "cast"),
        ("ReduceSum", ["c", "axes"], ["s"], {"keepdims": 0}, "sum"),
        ("Equal", ["s", "width"], ["eq"], {}, "equal"),
        ("Reshape", ["eq", "flat"], ["eqf"], {}, "rs1"),
        ("NonZero", ["eqf"], ["nz"], {}, "nonzero"),
        ("Reshape", ["nz", "row"], ["nz2"], {}, "rs2"),
        ("Transpose", ["nz2"], ["nzt"], {"perm": [1, 0]}, "tp2"),
        ("Reshape", ["nzt", "col"], ["idx"], {}, "rs3"),
        ("Reshape", [data_src, "rows"], ["dr"], {}, "data_rs"),
        ("ScatterND", ["dr", "idx", "upd"], ["sc"], {}, "scatter"),
        ("Reshape", ["sc", "back"], ["y"], {}, "last"),
    ]
    outs = ["y"]
    if expand_reader:
        nodes.append(("Not", ["e"], ["ne"], {}, "reader"))
        outs.append("ne")
    return make_ir(ins, nodes, outs, consts=consts)


def feeds(ir):
    rng = np.random.default_rng(2)
    shape = ir.get_shape("m0")
    m0 = rng.uniform(0, 1, shape).astype(np.float32)
    m0[..., 0] = 0.9                    # no row is all set ...
    rows = m0.reshape(ROWS, WIDTH)
    for r in SET_ROWS:                  # ... but these
        rows[r] = 0.1
    return {"m0": rows.reshape(shape)}


MATCHED = ["cast", "sum", "equal", "rs1", "nonzero", "rs2", "tp2", "rs3", "scatter", "last"]


def matched(ir):
    by_name = {n.name: n for n in ir.node}
    return [by_name[k] for k in MATCHED]


@pytest.mark.parametrize("transpose", [True, False])
def test_the_mask_subgraph_becomes_one_bristeq(transpose):
    ir = mask_ir(transpose)
    nodes = matched(ir)
    by_name = {n.name: n for n in ir.node}
    rm, add = apply_and_compare(ir, MASK, nodes, feeds=feeds(ir), quant_tab={})
    found = ["expand", "mask_tp", "less", "data_rs"] if transpose else ["expand", "less", "data_rs"]
    assert [n.name for n in rm] == MATCHED + found and all(n is by_name[n.name] for n in rm)
    assert [n.op_type for n in add] == (["Bristeq"] if transpose else ["Transpose", "Bristeq"])
    b = add[-1]
    assert b.name == "nonzero" and list(b.output) == ["y"] and b.input[1] == "thr"
    assert ir.get_attr(b, "repeat") == REPEAT
    if transpose:
        assert b.input[0] == "m0"
    else:
        assert ir.get_attr(add[0], "perm") == [0, 2, 1, 3] and add[0].input[0] == "m0" and b.input[0] == add[0].output[0]


def test_the_driver_matches_the_subgraph():
    ir = mask_ir()
    original = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.other"], keys=["fuse_fcclip_nonzero"])
    assert report.fired == {"fuse_fcclip_nonzero": 1} and [n.op_type for n in ir.node] == ["Bristeq"]
    from conftest import assert_same_function
    assert_same_function(original, ir, feeds(original))


# Bristeq repeats its input along axis 1 alone: an Expand that widens any other axis is not its form.
# (transpose, Expand input, Expand target, fires)
EXPANDS = [
    (True, [1, 1, ROWS, WIDTH], [1, REPEAT, ROWS, WIDTH], True),
    (False, [1, ROWS, 1, WIDTH], [REPEAT, ROWS, 1, WIDTH], True),
    (True, [1, 1, ROWS, WIDTH], [2, REPEAT, ROWS, WIDTH], False),     # axis 0 widened too
    (True, [1, REPEAT, 1, WIDTH], [1, REPEAT, ROWS, WIDTH], False),   # the rows widened, not the repeat axis
    (False, [1, ROWS, 1, WIDTH], [REPEAT, ROWS, 2, WIDTH], False),    # axis 2 widened too
    (False, [1, ROWS, 3, WIDTH], [REPEAT, ROWS, 3, WIDTH], False),    # axis 2 is not 1
    (True, [1, ROWS, WIDTH], [1, REPEAT, ROWS, WIDTH], False),        # three dimensions: no Bristeq form
]


@pytest.mark.parametrize("transpose,m0_shape,target,fires", EXPANDS)
def test_only_an_expand_of_the_repeat_axis_fires(transpose, m0_shape, target, fires):
    ir = mask_ir(transpose, m0_shape=m0_shape, target=target)
    if fires:
        rm, add = apply_and_compare(ir, MASK, matched(ir), feeds=feeds(ir), quant_tab={})
        assert add[-1].op_type == "Bristeq" and ir.get_attr(add[-1], "repeat") == REPEAT
    else:
        assert_refused(ir, MASK, matched(ir), {})


@pytest.mark.parametrize("case", [
    dict(perm=(0, 2, 1, 3)),
    dict(computed_target=True),
    dict(data_from_other=True),
    dict(expand_reader=True),                 # a node outside the pattern reads the Expand
    dict(out_shape=[REPEAT * ROWS, 1, WIDTH]),
])
def test_mask_refusals(case):
    ir = mask_ir(**case)
    assert_refused(ir, MASK, matched(ir), {})


def test_a_three_dimensional_mask_is_refused():
    ir = mask_ir()
    ir.shapes["tp"] = [REPEAT, ROWS, WIDTH]
    assert_refused(ir, MASK, matched(ir))
