"""Window partition and gather fusions of the dims module: Reshape-Transpose-Reshape
chains to Plinsk, Gathers folded into Plinsk, Reshape-Slice-Reshape to one Gather."""
import numpy as np
import pytest

import vexa.api.rules.dims as dims
from conftest import apply_and_compare, assert_refused, assert_same_function, drive, make_ir

I64 = np.int64


def chain_ir(x_shape, shape1, perm, shape2, mid_op="Transpose", **kw):
    """x -> Reshape(shape1) -> Transpose(perm) -> Reshape(shape2) -> y."""
    tp_attrs = {} if perm is None else {"perm": perm}
    return make_ir({"x": x_shape},
                   [("Reshape", ["x", "s1"], ["a"], {}, "rs1"),
                    (mid_op, ["a"], ["b"], tp_attrs, "tp"),
                    ("Reshape", ["b", "s2"], ["y"], {}, "rs2")],
                   ["y"], consts={"s1": np.array(shape1, I64), "s2": np.array(shape2, I64)}, **kw)


def assert_chain_refused(rule, x_shape, shape1, perm, shape2, tweak=None):
    ir = chain_ir(x_shape, shape1, perm, shape2)
    if tweak:
        tweak(ir)
    assert_refused(ir, rule, list(ir.node))


def op_types(nodes):
    return [n.op_type for n in nodes]


def attrs(ir, node):
    return {a.name: ir.get_attr(node, a.name) for a in node.attribute}


# ---- five-dimensional window partition -----------------------------------------------
# B = 1, C = 96, a 56 x 56 map in 8 x 8 windows of 7 x 7.

WINDOW_CHAINS = {
    "partition_channel_last": ([1, 56, 56, 96], [1, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [64, 49, 96],
                               "partition", 4),
    "partition_channel_first": ([1, 96, 56, 56], [1, 96, 8, 7, 8, 7], [0, 1, 2, 4, 3, 5], [1, 96, 64, 49],
                                "partition", 2),
    "reverse_channel_last": ([64, 49, 96], [1, 8, 8, 7, 7, 96], [0, 1, 3, 2, 4, 5], [1, 56, 56, 96],
                             "reverse", 4),
    "number_first_channel_last": ([1, 56, 56, 96], [1, 7, 8, 7, 8, 96], [0, 2, 4, 1, 3, 5], [64, 49, 96],
                                  "partition_num_first", 4),
}


@pytest.mark.parametrize("name", list(WINDOW_CHAINS))
def test_window_chain_becomes_plinsk(name):
    x_shape, shape1, perm, shape2, mode, n_new = WINDOW_CHAINS[name]
    ir = chain_ir(x_shape, shape1, perm, shape2)
    rs1, tp, rs2 = ir.node
    rm, add = apply_and_compare(ir, dims._p_fuse_reshape_tp_reshape_to_Plinsk, [rs1, tp, rs2])
    assert rm == [rs1, tp]
    assert len(add) == n_new
    plinsk = add[1 if n_new == 2 else 2]
    assert plinsk.op_type == "Plinsk" and plinsk.name == "tp_2win"
    assert attrs(ir, plinsk) == {"mode": mode, "window_sizes": [7, 7], "num_windows": [8, 8]}
    assert [a.name for a in plinsk.attribute] == ["mode", "window_sizes", "num_windows"]
    if n_new == 4:
        assert [ir.get_attr(n, "perm") for n in (add[1], add[3])] == [[0, 3, 1, 2], [0, 2, 3, 1]]
    # the kept second Reshape reads the last new node and still writes y
    assert rs2 in ir.node and rs2.input[0] == add[-1].output[0] and list(rs2.output) == ["y"]


@pytest.mark.parametrize("x_shape, shape1, perm, shape2, new_shape", [
    # the window block at axis 0, channel-last: nothing in front of it
    ([8, 8, 3], [2, 4, 2, 4, 3], [0, 2, 1, 3, 4], [4, 16, 3], [1, 8, 8, 3]),
    # the block at axis 1, channel-first: batch 1, the channel is axis 0
    ([3, 8, 8], [3, 2, 4, 2, 4], [0, 1, 3, 2, 4], [3, 4, 16], [1, 3, 8, 8]),
    # batch and channel in front of the block
    ([2, 3, 8, 8], [2, 3, 4, 2, 4, 2], [0, 1, 2, 4, 3, 5], [2, 3, 16, 4], [2, 3, 8, 8]),
    # the kept Reshape copies the batch, which the four-axis tensor keeps
    ([1, 56, 56, 96], [1, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [0, -1, 96], [1, 56, 56, 96]),
])
def test_window_block_at_the_edges(x_shape, shape1, perm, shape2, new_shape):
    ir = chain_ir(x_shape, shape1, perm, shape2)
    rm, add = apply_and_compare(ir, dims._p_fuse_reshape_tp_reshape_to_Plinsk, list(ir.node))
    assert ir.get_const(add[0].input[1]).tolist() == new_shape


def test_window_node_name_in_use_gets_a_fresh_one():
    ir = make_ir({"x": [1, 96, 56, 56]},
                 [("Reshape", ["x", "s1"], ["a"]), ("Transpose", ["a"], ["b"], {"perm": [0, 1, 2, 4, 3, 5]}, "tp"),
                  ("Reshape", ["b", "s2"], ["y"]), ("Identity", ["x"], ["z"], {}, "tp_2win")], ["y", "z"],
                 consts={"s1": np.array([1, 96, 8, 7, 8, 7], I64), "s2": np.array([1, 96, 64, 49], I64)})
    rm, add = apply_and_compare(ir, dims._p_fuse_reshape_tp_reshape_to_Plinsk, list(ir.node)[:3])
    names = [n.name for n in ir.node]
    assert add[1].op_type == "Plinsk" and add[1].name.startswith("tp_2win") and len(set(names)) == len(names)


def test_window_fusion_runs_first_in_fuse_dims():
    x_shape, shape1, perm, shape2, _, _ = WINDOW_CHAINS["partition_channel_last"]
    ir = chain_ir(x_shape, shape1, perm, shape2)
    before = chain_ir(x_shape, shape1, perm, shape2)
    assert list(dims.fuse_dims)[0] == "fuse_reshape_tp_reshape_to_Plinsk"
    report = drive(ir, [dims], tiers=("fuse",), keys=["fuse_reshape_tp_reshape_to_Plinsk"])
    assert dict(report.fired) == {"fuse_reshape_tp_reshape_to_Plinsk": 1}
    assert_same_function(before, ir)


def _drop_shape(name):
    return lambda ir: ir.shapes.pop(name)


@pytest.mark.parametrize("x_shape, shape1, perm, shape2, tweak", [
    # a Transpose over four axes
    ([1, 16, 16, 8], [1, 4, 4, 128], [0, 2, 1, 3], [16, 128], None),
    # windows of 7 x 8: neither AABB nor ABAB
    ([1, 56, 64, 96], [1, 8, 7, 8, 8, 96], [0, 1, 3, 2, 4, 5], [64, 56, 96], None),
    # a batch of 8 with 8 x 8 windows: the run starts at the batch and the counts differ
    ([8, 56, 56, 96], [8, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [512, 49, 96], None),
    # the Transpose also swaps the batch and the channel: the window operator would lose that
    ([2, 3, 8, 8], [2, 3, 2, 4, 2, 4], [1, 0, 2, 4, 3, 5], [3, 2, 4, 16], None),
    # the run found starts at axis 0, before the window block at axis 2
    ([2, 3, 2, 3, 2, 3], [2, 3, 2, 3, 2, 3], [0, 1, 2, 4, 3, 5], [216], None),
    # a Transpose without perm
    ([1, 56, 56, 96], [1, 8, 7, 8, 7, 96], None, [-1], None),
    # the kept Reshape copies the window row count (8), which becomes 64 in the four-axis tensor
    ([1, 56, 56, 96], [1, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [0, 0, -1], None),
    # shapes the graph does not know
    ([1, 56, 56, 96], [1, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [64, 49, 96], _drop_shape("b")),
    ([1, 56, 56, 96], [1, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [64, 49, 96], _drop_shape("a")),
    ([1, 56, 56, 96], [1, 8, 7, 8, 7, 96], [0, 1, 3, 2, 4, 5], [64, 49, 96], _drop_shape("x")),
])
def test_window_chain_refusals(x_shape, shape1, perm, shape2, tweak):
    assert_chain_refused(dims._p_fuse_reshape_tp_reshape_to_Plinsk, x_shape, shape1, perm, shape2, tweak)


def test_window_chain_into_a_reshape_of_run_time_target_is_refused():
    ir = make_ir({"x": [1, 56, 56, 96], "s2": ([3], np.int64)},
                 [("Reshape", ["x", "s1"], ["a"]), ("Transpose", ["a"], ["b"], {"perm": [0, 1, 3, 2, 4, 5]}),
                  ("Reshape", ["b", "s2"], ["y"])], ["y"], consts={"s1": np.array([1, 8, 7, 8, 7, 96], I64)})
    assert_refused(ir, dims._p_fuse_reshape_tp_reshape_to_Plinsk, list(ir.node))


def test_window_run_overshooting_the_last_axis_is_refused():
    # windows [2, 3, 2, 3] at axis 1, but the search starts at the batch of 2 and runs past the end
    assert_chain_refused(dims._p_fuse_reshape_tp_reshape_to_Plinsk, [2, 6, 6], [2, 2, 3, 2, 3], [0, 1, 3, 2, 4],
                         [2, 36])


# ---- flattened windows (four-dimensional chain ends) ----------------------------------

PLINSK2_CHAINS = {
    # [1, 5, 6, 8] in windows of 3 x 2: 2 x 4 windows
    "partition_unit_h": ([1, 5, 6, 8], [5, 2, 3, 4, 2], [1, 3, 0, 2, 4], [8, 5, 1, 6], "partition", [2, 1, 0, 3]),
    "partition_unit_w": ([1, 5, 6, 8], [5, 2, 3, 4, 2], [1, 3, 0, 2, 4], [8, 5, 6, 1], "partition", [2, 1, 3, 0]),
    "reverse_unit_w": ([8, 5, 6, 1], [2, 4, 5, 3, 2], [2, 0, 3, 1, 4], [1, 5, 6, 8], "reverse", [3, 1, 0, 2]),
    "reverse_unit_h": ([8, 5, 1, 6], [2, 4, 5, 3, 2], [2, 0, 3, 1, 4], [1, 5, 6, 8], "reverse", [2, 1, 0, 3]),
    "number_first_unit_h": ([1, 5, 6, 8], [5, 3, 2, 2, 4], [2, 4, 1, 3, 0], [8, 6, 1, 5], "partition_num_first",
                            [2, 3, 0, 1]),
    "number_first_unit_w": ([1, 5, 6, 8], [5, 3, 2, 2, 4], [2, 4, 1, 3, 0], [8, 6, 5, 1], "partition_num_first",
                            [2, 3, 1, 0]),
    # windows of one element
    "partition_single_pixels": ([1, 5, 2, 4], [5, 2, 1, 4, 1], [1, 3, 0, 2, 4], [8, 5, 1, 1], "partition",
                                [2, 1, 0, 3]),
}


@pytest.mark.parametrize("name", list(PLINSK2_CHAINS))
def test_flattened_window_chain(name):
    x_shape, shape1, perm, shape2, mode, new_perm = PLINSK2_CHAINS[name]
    ir = chain_ir(x_shape, shape1, perm, shape2)
    nodes = list(ir.node)
    rm, add = apply_and_compare(ir, dims._p_fuse_reshape_tp_reshape_to_Plinsk2, nodes)
    assert rm is nodes
    plinsk, tp = (add[1], add[0]) if mode == "reverse" else (add[0], add[1])
    assert op_types(add) == (["Transpose", "Plinsk"] if mode == "reverse" else ["Plinsk", "Transpose"])
    assert [a.name for a in plinsk.attribute] == ["window_sizes", "num_windows", "mode"]
    assert ir.get_attr(plinsk, "mode") == mode and ir.get_attr(tp, "perm") == new_perm
    if name != "partition_single_pixels":
        assert ir.get_attr(plinsk, "window_sizes") == [3, 2] and ir.get_attr(plinsk, "num_windows") == [2, 4]
    assert list(add[-1].output) == ["y"]


@pytest.mark.parametrize("x_shape, shape1, perm, shape2, tweak", [
    ([1, 5, 6, 8], [5, 6, 8], [1, 0, 2], [8, 5, 6, 1], None),                       # ranks other than 4, 5, 5, 4
    ([2, 5, 6, 8], [10, 2, 3, 4, 2], [1, 3, 0, 2, 4], [16, 5, 1, 6], None),         # a batch of 2
    ([1, 5, 6, 8], [5, 2, 3, 4, 2], [1, 3, 0, 2, 4], [8, 5, 3, 2], None),           # no unit axis
    ([1, 5, 6, 8], [5, 2, 3, 4, 2], None, [8, 5, 1, 6], None),                      # no perm
    # window index first: the chain ends in [8, 5, 1, 6], not a layout the rewrite makes
    ([1, 5, 6, 8], [5, 3, 2, 2, 4], [2, 4, 1, 3, 0], [8, 5, 1, 6], None),
    ([1, 5, 6, 8], [5, 2, 3, 4, 2], [1, 3, 0, 2, 4], [8, 5, 1, 6], _drop_shape("y")),
    # a record whose window sizes multiply past int64
    ([1, 5, 6, 8], [5, 2, 3, 4, 2], [1, 3, 0, 2, 4], [8, 5, 1, 6],
     lambda ir: ir.shapes.__setitem__("a", [5, 2 ** 40, 2 ** 40, 4, 2])),
])
def test_flattened_window_refusals(x_shape, shape1, perm, shape2, tweak):
    assert_chain_refused(dims._p_fuse_reshape_tp_reshape_to_Plinsk2, x_shape, shape1, perm, shape2, tweak)


def test_flattened_window_wants_three_nodes():
    ir = chain_ir(*PLINSK2_CHAINS["partition_unit_h"][:4])
    with pytest.raises(ValueError):
        dims._p_fuse_reshape_tp_reshape_to_Plinsk2(ir, list(ir.node)[:2])


# ---- patch embedding ----------------------------------------------------------------------

@pytest.mark.parametrize("x_shape, shape1, shape2, num_windows", [
    ([1, 3, 224, 224], [42, 16, 14, 16], [1, 768, 14, 14], [14, 14]),
    ([1, 3, 224, 320], [42, 16, 20, 16], [1, 768, 14, 20], [14, 20]),
    ([1, 3, 224, 224], [42, 16, 14, 16], [1, 768, 196, 1], [14, 14]),
])
def test_patch_embedding(x_shape, shape1, shape2, num_windows):
    ir = chain_ir(x_shape, shape1, [1, 3, 0, 2], shape2)
    nodes = list(ir.node)
    rm, add = apply_and_compare(ir, dims._p_fuse_reshape_tp_reshape_to_Plinsk3, nodes)
    assert rm is nodes and op_types(add) == ["Plinsk", "Transpose", "Reshape"]
    assert attrs(ir, add[0]) == {"window_sizes": [16, 16], "num_windows": num_windows, "mode": "partition"}
    assert ir.get_attr(add[1], "perm") == [0, 3, 1, 2]
    assert ir.get_const(add[2].input[1]).tolist() == shape2 and list(add[2].output) == ["y"]


def test_patch_embedding_output_may_be_a_graph_output_but_not_the_middle():
    for mid, refused in (("a", True), ("b", True), (None, False)):
        ir = chain_ir([1, 3, 32, 32], [6, 16, 2, 16], [1, 3, 0, 2], [1, 768, 2, 2])
        if mid:
            ir.outputs.append(mid)
        if refused:
            assert_refused(ir, dims._p_fuse_reshape_tp_reshape_to_Plinsk3, list(ir.node))
        else:
            apply_and_compare(ir, dims._p_fuse_reshape_tp_reshape_to_Plinsk3, list(ir.node))


@pytest.mark.parametrize("x_shape, shape1, perm, shape2, tweak", [
    ([1, 3, 32, 32], [6, 16, 2, 16], [0, 2, 3, 1], [1, 768, 2, 2], None),       # another perm
    ([1, 3, 32, 32], [6, 16, 2, 16], None, [1, 768, 2, 2], None),               # no perm
    ([2, 3, 32, 32], [12, 16, 2, 16], [1, 3, 0, 2], [2, 768, 2, 2], None),      # a batch of 2
    ([1, 3, 32, 32], [8, 12, 2, 16], [1, 3, 0, 2], [1, 576, 4, 2], None),       # 8 rows of 3 channels
    ([1, 3, 224, 224], [42, 16, 14, 16], [1, 3, 0, 2], [1, 256, 42, 14], None),  # channel not C*wh*ww
    ([1, 3, 32, 32], [6, 16, 2, 16], [1, 3, 0, 2], [1, 768, 2, 2], _drop_shape("b")),
])
def test_patch_embedding_refusals(x_shape, shape1, perm, shape2, tweak):
    assert_chain_refused(dims._p_fuse_reshape_tp_reshape_to_Plinsk3, x_shape, shape1, perm, shape2, tweak)


def test_patch_embedding_with_an_inconsistent_transpose_record():
    assert_chain_refused(dims._p_fuse_reshape_tp_reshape_to_Plinsk3, [1, 3, 32, 32], [6, 16, 2, 16], [1, 3, 0, 2],
                         [1, 768, 2, 2], lambda ir: ir.shapes.__setitem__("b", [16, 16, 2, 6]))


# ---- Gather-Gather-Plinsk ----------------------------------------------------------------
# num_windows [4, 3], window_sizes [2, 5]: H = 8, W = 15.

H_IDX = [0, 4, 1, 5, 2, 6, 3, 7]
W_IDX = [0, 3, 6, 9, 12, 1, 4, 7, 10, 13, 2, 5, 8, 11, 14]


def gather_plinsk_ir(axes=(2, 3), idx=(H_IDX, W_IDX), mode="partition", num_windows=(4, 3),
                     window_sizes=(2, 5), x_shape=(1, 16, 8, 15)):
    plinsk_attrs = {"num_windows": list(num_windows), "window_sizes": list(window_sizes)}
    if mode is not None:
        plinsk_attrs["mode"] = mode
    consts = {"i1": np.array(idx[0], I64), "i2": np.array(idx[1], I64)}
    return make_ir({"x": list(x_shape)},
                   [("Gather", ["x", "i1"], ["g1"], {"axis": axes[0]}, "gather1"),
                    ("Gather", ["g1", "i2"], ["g2"], {"axis": axes[1]}, "gather2"),
                    ("Plinsk", ["g2"], ["y"], plinsk_attrs, "win")], ["y"], consts=consts)


@pytest.mark.parametrize("case", [
    dict(),                                                           # height first
    dict(axes=(3, 2), idx=(W_IDX, H_IDX)),                            # width first
    dict(mode="partition_num_first",
         idx=([0, 2, 4, 6, 1, 3, 5, 7], [0, 5, 10, 1, 6, 11, 2, 7, 12, 3, 8, 13, 4, 9, 14])),
    dict(window_sizes=(1, 1), num_windows=(8, 15), idx=(list(range(8)), list(range(15)))),
])
def test_gathers_fold_into_the_other_mode(case):
    ir = gather_plinsk_ir(**case)
    nodes = list(ir.node)
    mode = case.get("mode", "partition")
    rm, add = apply_and_compare(ir, dims._p_fuse_gather_gather_plinsk, nodes)
    assert rm is nodes and op_types(add) == ["Plinsk"]
    new = add[0]
    assert list(new.input) == ["x"] and list(new.output) == ["y"]
    assert attrs(ir, new) == {"window_sizes": list(case.get("window_sizes", (2, 5))),
                              "num_windows": list(case.get("num_windows", (4, 3))),
                              "mode": "partition_num_first" if mode == "partition" else "partition"}


def _drop_attr(node_name, key):
    def tweak(ir):
        node = next(n for n in ir.node if n.name == node_name)
        for k, a in enumerate(node.attribute):
            if a.name == key:
                del node.attribute[k]
    return tweak


def _set_attr(node_name, key, value):
    return lambda ir: ir.set_attr(next(n for n in ir.node if n.name == node_name), key, value)


@pytest.mark.parametrize("case, tweak", [
    (dict(mode="partition_num_first"), None),                 # partition indices under the other mode
    (dict(mode="reverse", x_shape=(1, 16, 12, 10), num_windows=(4, 3), window_sizes=(3, 5)), None),
    (dict(axes=(2, 2), idx=(H_IDX, H_IDX)), None),            # both on the height
    (dict(axes=(-2, 3)), None),
    (dict(axes=(2, -1)), None),
    (dict(idx=([H_IDX], W_IDX)), None),                       # indices of shape [1, 8]
    (dict(), _drop_attr("win", "mode")),
    (dict(), _drop_attr("win", "num_windows")),
    (dict(), _set_attr("win", "window_sizes", [2])),
    (dict(), _set_attr("win", "num_windows", [2 ** 31, 2 ** 31])),   # counts no index list can hold
    (dict(), _drop_attr("gather1", "axis")),
    (dict(), _drop_shape("g1")),
    (dict(), lambda ir: ir.shapes.__setitem__("g2", [1, 16, 8])),   # shorter than the axis
    (dict(), lambda ir: ir.shapes.__setitem__("g1", [1, 16, 7, 15])),  # the Gather changes its axis size
])
def test_gather_plinsk_refusals(case, tweak):
    ir = gather_plinsk_ir(**case)
    if tweak:
        tweak(ir)
    assert_refused(ir, dims._p_fuse_gather_gather_plinsk, list(ir.node))


def test_gather_plinsk_needs_constant_indices():
    ir = make_ir({"x": [1, 16, 8, 15], "i1": ([8], np.int64)},
                 [("Gather", ["x", "i1"], ["g1"], {"axis": 2}),
                  ("Gather", ["g1", "i2"], ["g2"], {"axis": 3}),
                  ("Plinsk", ["g2"], ["y"], {"num_windows": [4, 3], "window_sizes": [2, 5], "mode": "partition"})],
                 ["y"], consts={"i2": np.array(W_IDX, I64)})
    assert_refused(ir, dims._p_fuse_gather_gather_plinsk, list(ir.node))


# ---- Reshape-Slice-Reshape to Gather -----------------------------------------------------

def slice_ir(x_shape, shape1, starts, ends, axes, steps, shape2, const=True):
    consts = {"s1": np.array(shape1, I64), "s2": np.array(shape2, I64)}
    inputs = {"x": x_shape}
    names = []
    for name, v in (("st", starts), ("en", ends), ("ax", axes), ("sp", steps)):
        if v is None:
            names.append("")
        elif const or name != "st":
            consts[name] = np.array(v, I64)
            names.append(name)
        else:
            inputs[name] = ([len(v)], np.int64)
            names.append(name)
    while names and not names[-1]:
        names.pop()
    return make_ir(inputs, [("Reshape", ["x", "s1"], ["a"]), ("Slice", ["a"] + names, ["b"]),
                            ("Reshape", ["b", "s2"], ["y"])], ["y"], consts=consts)


@pytest.mark.parametrize("args, axis, indices", [
    # [2, 12, 5] -> [2, 3, 4, 5], positions 1:3 of the axis of 4, back to [2, 6, 5]
    (([2, 12, 5], [2, 3, 4, 5], [1], [3], [2], [1], [2, 6, 5]), 1, [1, 2, 5, 6, 9, 10]),
    # steps and negative bounds: [8, 5] -> [2, 4, 5], -3:4:2 -> [4, 5]
    (([8, 5], [2, 4, 5], [-3], [4], [1], [2], [4, 5]), 0, [1, 3, 5, 7]),
    # no steps input: steps of 1; a negative axis
    (([2, 12, 5], [2, 3, 4, 5], [1], [3], [-2], None, [2, 6, 5]), 1, [1, 2, 5, 6, 9, 10]),
    # both unfolded axes cut, one backwards
    (([2, 12, 5], [2, 3, 4, 5], [2, 0], [-4, 4], [1, 2], [-1, 2], [2, 6, 5]), 1, [8, 10, 4, 6, 0, 2]),
    # size-1 input axes beside the one that unfolds; an axis outside the block sliced whole
    (([1, 12, 5], [3, 1, 4, 5], [0, 0], [2, 9], [0, 3], [1, 1], [1, 8, 5]), 1, [0, 1, 2, 3, 4, 5, 6, 7]),
])
def test_reshape_slice_reshape_to_gather(args, axis, indices):
    ir = slice_ir(*args)
    nodes = list(ir.node)
    rm, add = apply_and_compare(ir, dims._p_fuse_reshape_slice_reshape_to_gather, nodes)
    assert rm is nodes and op_types(add) == ["Gather"]
    assert list(add[0].input)[0] == "x" and list(add[0].output) == ["y"]
    assert ir.get_attr(add[0], "axis") == axis
    idx = ir.get_const(add[0].input[1])
    assert idx.dtype == np.int64 and idx.tolist() == indices


def _record(name, shape):
    return lambda ir: ir.shapes.__setitem__(name, shape)


@pytest.mark.parametrize("args, tweak", [
    (([2, 12, 5], [2, 12, 5], [0], [12], [1], [1], [2, 12, 5]), None),          # no axis differs
    (([2, 12, 6], [2, 3, 4, 6], [1], [3], [2], [1], [2, 6, 3]), None),          # two axes differ
    (([2, 6, 5], [3, 4, 5], [1], [3], [1], [1], [2, 3, 5]), None),             # the block holds two input axes
    (([2, 12, 5], [2, 3, 4, 5], [1], [3], None, [1], [2, 6, 5]), None),        # no axes input
    # the batch is reversed outside the block: the Gather would lose that
    (([2, 12, 5], [2, 3, 4, 5], [1, -1], [3, -10], [2, 0], [1, -1], [2, 6, 5]), None),
    # the chain's output has another rank than its input
    (([2, 12, 5], [2, 3, 4, 5], [1], [3], [2], [1], [2, 6, 5, 1]), None),
    # a record of the chain's output that does not match the positions the Slice keeps
    (([2, 12, 5], [2, 3, 4, 5], [1], [3], [2], [1], [2, 6, 5]),
     lambda ir: (_record("b", [2, 3, 1, 5])(ir), _record("y", [2, 3, 5])(ir))),
    (([2, 12, 5], [2, 3, 4, 5], [1], [3], [2], [1], [2, 6, 5]), _drop_shape("a")),
])
def test_reshape_slice_reshape_refusals(args, tweak):
    ir = slice_ir(*args)
    if tweak:
        tweak(ir)
    assert_refused(ir, dims._p_fuse_reshape_slice_reshape_to_gather, list(ir.node))


def test_reshape_slice_reshape_needs_constant_bounds():
    ir = slice_ir([2, 12, 5], [2, 3, 4, 5], [1], [3], [2], [1], [2, 6, 5], const=False)
    assert_refused(ir, dims._p_fuse_reshape_slice_reshape_to_gather, list(ir.node))


# ---- the table entries, run by the driver ------------------------------------------------

@pytest.mark.parametrize("key, tier, build", [
    ("fuse_gather_gather_plinsk", "fuse", lambda: gather_plinsk_ir()),
    ("fuse_reshape_slice_reshape_to_gather", "fuse",
     lambda: slice_ir([2, 12, 5], [2, 3, 4, 5], [1], [3], [2], [1], [2, 6, 5])),
    ("fuse_rs_tp_rs_to_plinsk2", "cvt", lambda: chain_ir(*PLINSK2_CHAINS["reverse_unit_w"][:4])),
    ("fuse_rs_tp_rs_to_plinsk3", "cvt", lambda: chain_ir([1, 3, 32, 32], [6, 16, 2, 16], [1, 3, 0, 2],
                                                         [1, 768, 2, 2])),
])
def test_window_entries_fire_through_the_driver(key, tier, build):
    ir, before = build(), build()
    report = drive(ir, [dims], tiers=(tier,), keys=[key])
    assert dict(report.fired) == {key: 1}
    assert_same_function(before, ir)


# ---- independent blocks of a Reshape (host helper) ---------------------------------------

@pytest.mark.parametrize("a, b, blocks", [
    ([2, 12, 5], [2, 3, 4, 5], [([0], [0]), ([1], [1, 2]), ([2], [3])]),
    ([2, 3, 2, 5], [2, 6, 5], [([0], [0]), ([1, 2], [1]), ([3], [2])]),
    ([1, 64, 8, 8], [1, 4, 16, 8, 8], [([0], [0]), ([1], [1, 2]), ([2], [3]), ([3], [4])]),
    ([1, 64, 7, 7], [64, 49], [([0, 1], [0]), ([2, 3], [1])]),       # a size-1 axis joins the next block
    ([1, 12, 5], [3, 1, 4, 5], [([0, 1], [0, 1, 2]), ([2], [3])]),
    ([6, 1], [2, 3], [([0, 1], [0, 1])]),                          # trailing size-1 axes join the last
    ([2, 3], [7], []),                                              # element counts differ
    ([1 << 20, 1 << 21], [1 << 41], [([0, 1], [0])]),               # counts past 32 bits
])
def test_independent_blocks_of_a_reshape(a, b, blocks):
    from vexa.api.vexa_utils import seperate_independent_part_for_reshape
    assert seperate_independent_part_for_reshape(a, b) == blocks
