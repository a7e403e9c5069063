"""Rank raising: operators on one to three dimensions brought to four between Reshapes."""
import copy

import numpy as np
import pytest

import vexa.api.rules.dims as dims
from conftest import apply_and_compare, assert_refused, assert_same_function, drive, evaluate, make_ir, random_feeds

RAISE = dims._p_unsqueeze_to_4d
I64 = np.int64


def node(ir, name):
    return next(n for n in ir.node if n.name == name)


def targets(ir, added):
    """The shape constants of the Reshapes a rule added, in order."""
    return [ir.get_const(n.input[1]).tolist() for n in added]


def unary(op, shape, attrs=None, opset=13, **settings):
    return make_ir({"x": shape}, [(op, ["x"], ["y"], attrs or {}, "op")], ["y"], opset=opset, **settings)


# ---- the working rank and the placement mode ------------------------------------

def matmul(a, b, b_const=True):
    consts = {"w": np.ones(b, np.float32)} if b_const else {}
    ins = {"x": a} if b_const else {"x": a, "w": b}
    return make_ir(ins, [("MatMul", ["x", "w"], ["y"], {}, "op")], ["y"], consts=consts)


def layernorm(ns):
    return make_ir({"x": [2, 5, 8]}, [("exLayerNorm", ["x"], ["y"], {"normalized_shape": ns}, "op")], ["y"])


def gather(idx_shape):
    idx = np.zeros(idx_shape, I64)
    return make_ir({"x": [10, 20]}, [("Gather", ["x", "i"], ["y"], {"axis": 1}, "op")], ["y"], consts={"i": idx})


# The first Reshape (in front of the data input) shows the mode's layout; None: refused.
MODES = [
    ("relu b>=4", lambda: unary("Relu", [1, 64, 100]), [1, 64, 1, 100]),
    ("a widest", lambda: unary("Relu", [100, 2, 3]), [1, 100, 2, 3]),
    ("b is 1", lambda: unary("Relu", [2, 1, 3]), [2, 3, 1, 1]),
    ("b is 1, a is 1", lambda: unary("Relu", [1, 1, 5]), [1, 5, 1, 1]),
    ("b>=a", lambda: unary("Relu", [2, 3, 5]), [2, 3, 1, 5]),
    ("b<a", lambda: unary("Relu", [3, 2, 5]), [1, 3, 2, 5]),
    ("equal", lambda: unary("Relu", [3, 3, 3]), [3, 3, 1, 3]),
    ("dynamic shapes", lambda: unary("Relu", [100, 2, 3], dynamic_shapes=True), [100, 2, 1, 3]),
    ("2-D default 1A1B", lambda: unary("Sigmoid", [2, 5]), [1, 2, 1, 5]),
    ("2-D AB11 setting", lambda: unary("Sigmoid", [2, 5], unsqueeze_2d_mode="AB11"), [2, 5, 1, 1]),
    ("2-D 11AB setting", lambda: unary("Sigmoid", [2, 5], unsqueeze_2d_mode="11AB"), [1, 1, 2, 5]),
    ("1-D", lambda: unary("Relu", [7]), [1, 7, 1, 1]),
    ("max pool by extents", lambda: unary("GlobalMaxPool", [4, 2, 30]), None),   # "1ABC" would pool the channel
    ("max pool b>=4", lambda: unary("GlobalMaxPool", [1, 4, 30]), [1, 4, 1, 30]),
    ("avg pool channel first", lambda: unary("GlobalAveragePool", [4, 2, 30]), [4, 2, 1, 30]),
    ("norm 2-D", lambda: make_ir({"x": [4, 8]}, [("BatchNormalization", ["x", "s", "s", "s", "s"], ["y"], {}, "op")],
                                 ["y"], consts={"s": np.ones(8, np.float32)}), [4, 8, 1, 1]),
    ("matmul 2-D", lambda: matmul([2, 64], [64, 10]), [1, 1, 2, 64]),
    ("matmul 3-D", lambda: matmul([4, 2, 64], [64, 10]), [1, 4, 2, 64]),
    ("layernorm last", lambda: layernorm([8]), [10, 8, 1, 1]),
    ("layernorm two", lambda: layernorm([5, 8]), [2, 40, 1, 1]),
    ("layernorm all", lambda: layernorm([2, 5, 8]), [1, 80, 1, 1]),
    ("add by output", lambda: make_ir({"x": [16, 32], "z": [8, 16, 32]}, [("Add", ["x", "z"], ["y"], {}, "op")],
                                      ["y"]), [16, 1, 32]),
    ("reduce by input", lambda: make_ir({"x": [4, 6, 8]}, [("ReduceMean", ["x"], ["y"], {"axes": [1], "keepdims": 0},
                                                            "op")], ["y"]), [4, 6, 1, 8]),
    ("gather 1-D indices", lambda: gather([5]), [1, 10, 1, 20]),
    ("gather 0-D indices", lambda: gather([]), None),
    ("gather 2-D indices", lambda: gather([2, 3]), None),
    ("concat of ranks 3 and 2", lambda: make_ir({"a": [2, 3, 4], "b": [3, 4]},
                                                [("Concat", ["a", "b"], ["y"], {"axis": 0}, "op")], ["y"]), None),
    ("matmul 1-D", lambda: matmul([64], [64, 10]), None),
    ("scatternd 2-D", lambda: make_ir({"x": [4, 5], "u": [2, 5]}, [("ScatterND", ["x", "i", "u"], ["y"], {}, "op")],
                                      ["y"], consts={"i": np.array([[0], [2]], I64)}), None),
    ("4-D output", lambda: unary("Relu", [1, 2, 3, 4]), None),
    ("graph input", lambda: unary("exDataConvert", [1, 8, 4]), None),
    ("2-D under a 3-D mode", lambda: unary("Relu", [2, 5], unsqueeze_2d_mode="AB1C"), None),
    ("2-D under a 1-D mode", lambda: unary("Relu", [2, 5], unsqueeze_2d_mode="1A11"), None),
]


@pytest.mark.parametrize("build,expected", [c[1:] for c in MODES], ids=[c[0] for c in MODES])
def test_mode_choice(build, expected):
    ir = build()
    op = node(ir, "op")
    if expected is None:
        assert_refused(ir, RAISE, [op])
        return
    rm, add = RAISE(ir, [op])
    assert rm == [] and add[0].op_type == "Reshape" and add[0].input[0] == "x"
    assert targets(ir, add)[0] == expected


def test_mode_of_the_shape_choice_needs_three_extents():
    # A Pow on a constant 1-D base reads that base's shape for the choice.
    ir = make_ir({"e": [2, 3, 4]}, [("Pow", ["b", "e"], ["y"], {}, "op")], ["y"],
                 consts={"b": np.full([4], 2.0, np.float32)})
    assert_refused(ir, RAISE, [node(ir, "op")])


# ---- the rewrite computes what the operator computed -----------------------------

def conv1d(**attrs):
    a = dict(kernel_shape=[3], strides=[1], dilations=[1], pads=[1, 1])
    a.update(attrs)
    rng = np.random.default_rng(1)
    return make_ir({"x": [1, 16, 100]}, [("Conv", ["x", "w", "b"], ["y"], a, "op")], ["y"],
                   consts={"w": rng.standard_normal([32, 16, 3]).astype(np.float32),
                           "b": rng.standard_normal([32]).astype(np.float32)})


def one(op, inputs, attrs=None, consts=None, n_out=1, opset=13, **settings):
    """One operator `op`; inputs named "-", "--", ... stand for omitted optional inputs."""
    consts = consts or {}
    names = ["" if n.startswith("-") else n for n in inputs]
    graph_in = {n: s for n, s in inputs.items() if not n.startswith("-") and n not in consts}
    outs = ["y"] if n_out == 1 else ["y%d" % k for k in range(n_out)]
    return make_ir(graph_in, [(op, names, outs, attrs or {}, "op")], outs, consts=consts, opset=opset, **settings)


def scatter(idx_shape, upd_shape, const_updates=False):
    """ScatterND into [2, 3, 4] at distinct index tuples of depth idx_shape[-1]."""
    dims_ = [2, 3, 4][:idx_shape[-1]]
    flat = np.random.default_rng(2).permutation(int(np.prod(dims_)))[:int(np.prod(idx_shape[:-1]))]
    pos = np.stack(np.unravel_index(flat, dims_), -1).reshape(idx_shape).astype(I64)
    consts = {"i": pos}
    if const_updates:
        consts["u"] = np.random.default_rng(3).standard_normal(upd_shape).astype(np.float32)
    return one("ScatterND", {"x": [2, 3, 4], "i": idx_shape, "u": upd_shape}, consts=consts)


def norm3(ns):
    rng = np.random.default_rng(8)
    w, b = (rng.standard_normal(ns).astype(np.float32) for _ in range(2))
    return one("exLayerNorm", {"x": [2, 5, 8], "w": ns, "b": ns}, dict(normalized_shape=ns), consts={"w": w, "b": b})


F = np.float32
CASES = {
    "relu": lambda: unary("Relu", [1, 64, 100]),
    "relu 1-D": lambda: unary("Relu", [7]),
    "sigmoid 2-D": lambda: unary("Sigmoid", [3, 5]),
    "conv1d pads": lambda: conv1d(),
    "conv1d strided dilated": lambda: conv1d(strides=[2], dilations=[2], pads=[2, 0]),
    "conv1d no kernel attr": lambda: conv1d(kernel_shape=None, strides=None, dilations=None),
    "deconv": lambda: one("ConvTranspose", {"x": [1, 4, 9], "w": [4, 2, 3]}, dict(strides=[2], output_padding=[1],
                          pads=[1, 1]), consts={"w": np.random.default_rng(3).standard_normal([4, 2, 3]).astype(F)}),
    "maxpool": lambda: unary("MaxPool", [1, 8, 20], dict(kernel_shape=[3], strides=[2], pads=[1, 1])),
    "avgpool": lambda: unary("AveragePool", [1, 8, 20], dict(kernel_shape=[2])),
    "global avgpool": lambda: unary("GlobalAveragePool", [1, 8, 20]),
    "reducesum keepdims 0": lambda: one("ReduceSum", {"x": [4, 6, 8], "a": [1]}, dict(keepdims=0),
                                        consts={"a": np.array([1], I64)}),
    "reducemean all": lambda: unary("ReduceMean", [4, 6, 8], dict(keepdims=0)),
    "reducemax last": lambda: unary("ReduceMax", [2, 1, 6], dict(axes=[-1])),
    "reducesum without axes passing through": lambda: unary("ReduceSum", [3, 5, 6], dict(noop_with_empty_axes=1)),
    "argmax keepdims 0": lambda: unary("ArgMax", [2, 6, 8], dict(axis=2, keepdims=0)),
    "transpose": lambda: unary("Transpose", [2, 6, 5], dict(perm=[0, 2, 1])),
    "transpose 1ABC": lambda: unary("Transpose", [100, 2, 3], dict(perm=[2, 0, 1])),
    "transpose AC1B": lambda: unary("Transpose", [4, 1, 6], dict(perm=[2, 0, 1])),
    "transpose 2-D": lambda: unary("Transpose", [3, 5], dict(perm=[1, 0])),
    "slice with axes": lambda: one("Slice", {"x": [2, 6, 8], "s": [1], "e": [1], "a": [1]},
                                   consts={"s": np.array([1], I64), "e": np.array([5], I64), "a": np.array([2], I64)}),
    "slice int32": lambda: one("Slice", {"x": [2, 6, 8], "s": [1], "e": [1], "a": [1]},
                               consts={"s": np.array([1], np.int32), "e": np.array([5], np.int32),
                                       "a": np.array([-1], np.int32)}),
    "slice negative axes": lambda: one("Slice", {"x": [2, 6, 8], "s": [2], "e": [2], "a": [2]},
                                       consts={"s": np.array([0, 1], I64), "e": np.array([1, 5], I64),
                                               "a": np.array([-3, -1], I64)}),
    "resize scales": lambda: one("Resize", {"x": [1, 4, 8], "-": None, "sc": [3]}, dict(mode="nearest"),
                                 consts={"sc": np.array([1, 1, 2], F)}),
    "resize sizes": lambda: one("Resize", {"x": [1, 4, 8], "-": None, "--": None, "sz": [3]}, dict(mode="linear"),
                                consts={"sz": np.array([1, 4, 13], I64)}),
    "scatternd elements": lambda: scatter([1, 2, 5, 3], [1, 2, 5]),
    "scatternd slices": lambda: scatter([1, 2, 2], [1, 2, 4]),
    "scatternd rows": lambda: scatter([2, 1], [2, 3, 4]),
    "scatternd pairs, constant updates": lambda: scatter([2, 2], [2, 4], const_updates=True),
    "scatternd one row, constant update": lambda: scatter([1], [3, 4], const_updates=True),
    "batchnorm": lambda: one("BatchNormalization", {"x": [2, 8, 10], "s": [8], "b": [8], "m": [8], "v": [8]},
                             consts={k: np.random.default_rng(4).random(8).astype(F) + 0.5 for k in "sbmv"}),
    "batchnorm 2-D": lambda: one("BatchNormalization", {"x": [4, 8], "s": [8], "b": [8], "m": [8], "v": [8]},
                                 consts={k: np.random.default_rng(5).random(8).astype(F) + 0.5 for k in "sbmv"}),
    "instancenorm": lambda: one("InstanceNormalization", {"x": [1, 8, 20], "s": [8], "b": [8]},
                                consts={"s": np.ones(8, F), "b": np.zeros(8, F)}),
    "matmul 3-D const": lambda: one("MatMul", {"x": [4, 2, 64], "w": [64, 10]},
                                    consts={"w": np.random.default_rng(6).standard_normal([64, 10]).astype(F)}),
    "matmul 3-D inputs": lambda: one("MatMul", {"x": [3, 2, 4], "w": [3, 4, 5]}),
    "matmul 2-D": lambda: one("MatMul", {"x": [2, 64], "w": [64, 10]}),
    "split": lambda: one("Split", {"x": [2, 6, 8], "sp": [2]}, dict(axis=1), consts={"sp": np.array([2, 4], I64)},
                         n_out=2),
    "concat": lambda: one("Concat", {"a": [2, 3, 8], "b": [2, 5, 8]}, dict(axis=1)),
    "add broadcast": lambda: one("Add", {"x": [8, 16, 32], "z": [32]}),
    "mul const": lambda: one("Mul", {"x": [8, 16, 32], "c": [16, 1]},
                             consts={"c": np.arange(16, dtype=F).reshape(16, 1)}),
    "add scalar 1-D": lambda: one("Add", {"x": [7], "c": []}, consts={"c": np.array(2.0, F)}),
    "clip 1-D": lambda: one("Clip", {"x": [7], "lo": [], "hi": []},
                            consts={"lo": np.array(-0.5, F), "hi": np.array(0.5, F)}),
    "where": lambda: one("Where", {"c": ([2, 6, 8], np.bool_), "x": [2, 6, 8], "z": [8]},
                         consts={"z": np.arange(8, dtype=F)}),
    "pad": lambda: one("Pad", {"x": [2, 6, 8], "p": [6]}, consts={"p": np.array([0, 1, 2, 0, 0, 3], I64)}),
    "expand": lambda: one("Expand", {"x": [2, 1, 8], "s": [3]}, consts={"s": np.array([2, 6, 8], I64)}),
    "expand short shape": lambda: one("Expand", {"x": [2, 1, 8], "s": [2]}, consts={"s": np.array([6, 1], I64)}),
    "gather": lambda: one("Gather", {"x": [10, 20], "i": [5]}, dict(axis=1),
                          consts={"i": np.array([0, 19, 3, -1, 7], I64)}),
    "gatherelements": lambda: one("GatherElements", {"x": [3, 5, 4], "i": ([3, 5, 2], I64)}, dict(axis=2)),
    "topk": lambda: one("TopK", {"x": [2, 6, 8], "k": [1]}, dict(axis=1), consts={"k": np.array([3], I64)}, n_out=2),
    "softmax": lambda: unary("Softmax", [2, 6, 8], dict(axis=1)),
    "logsoftmax": lambda: unary("LogSoftmax", [2, 6, 8], dict(axis=-1)),
    "lpnorm": lambda: unary("LpNormalization", [2, 6, 8], dict(axis=1)),
    "clip 1-D bound inputs": lambda: one("Clip", {"x": [7], "lo": [], "hi": []}),
    "exsoftmax13": lambda: unary("exSoftmax13", [2, 6, 8], dict(axis=1)),
    "exgelu 2-D": lambda: unary("exGelu", [3, 5]),
    "layernorm last": lambda: norm3([8]),
    "layernorm two": lambda: norm3([5, 8]),
    "layernorm all": lambda: norm3([2, 5, 8]),
    "layernorm 2-D": lambda: one("exLayerNorm", {"x": [3, 5], "w": [5]}, dict(normalized_shape=[5]),
                                 consts={"w": np.arange(5, dtype=F)}, unsqueeze_2d_mode="AB11"),
    "pad AC1B": lambda: one("Pad", {"x": [2, 1, 5], "p": [6]}, consts={"p": np.array([1, 0, 2, 0, 0, 1], I64)}),
    "reducemax AC1B keepdims 0": lambda: unary("ReduceMax", [2, 1, 5], dict(axes=[2], keepdims=0)),
    "unknown 2-D mode": lambda: unary("Transpose", [3, 5], dict(perm=[1, 0]), unsqueeze_2d_mode="XYZ"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_raised_operator_computes_the_same(name):
    ir = CASES[name]()
    op = node(ir, "op")
    old_outputs = list(op.output)
    rm, add = apply_and_compare(ir, RAISE, [op])
    assert rm == [] and all(n.op_type == "Reshape" for n in add)
    # the operator stays, and the Reshapes behind it write its old outputs
    assert node(ir, "op") is op
    assert [n.output[0] for n in add if n.output[0] in old_outputs] == old_outputs


def test_conv1d_attributes_weight_bias_and_recorded_shapes():
    ir = conv1d()
    op = node(ir, "op")
    rm, add = RAISE(ir, [op])
    assert rm == [] and targets(ir, add) == [[1, 16, 1, 100], [1, 32, 100]]
    assert [ir.get_attr(op, k) for k in ("kernel_shape", "strides", "dilations", "pads")] == \
        [[1, 3], [1, 1], [1, 1], [0, 1, 0, 1]]
    assert list(op.input) == [add[0].output[0], "w", "b"]
    assert ir.get_shape("w") == [32, 16, 1, 3] and ir.get_shape("b") == [32]
    assert add[1].output[0] == "y" and op.output[0] == add[1].input[0]
    assert ir.get_shape(op.output[0]) == [1, 32, 1, 100] and ir.get_dtype(op.output[0]) == np.float32


@pytest.mark.parametrize("shape,axis,raised", [([2, 1, 6], 2, True), ([2, 1, 6], 1, False), ([2, 6, 8], 1, True),
                                                ([100, 2, 3], 2, True), ([3, 5], 1, True)])
def test_softmax_before_opset_13_keeps_its_rows(shape, axis, raised):
    # The older softmax coerces its input to 2-D at the axis; "AC1B" ([2, 1, 6])
    # would move the axis of extent 1 behind the channel and change the rows.
    ir = unary("Softmax", shape, dict(axis=axis), opset=11)
    if raised:
        apply_and_compare(ir, RAISE, [node(ir, "op")])
    else:
        assert_refused(ir, RAISE, [node(ir, "op")])


def test_clip_bounds_stay_scalars():
    ir = CASES["clip 1-D bound inputs"]()
    op = node(ir, "op")
    RAISE(ir, [op])
    assert list(op.input[1:]) == ["lo", "hi"]


def test_a_chain_raised_by_the_driver_computes_the_same_in_four_dimensions():
    rng = np.random.default_rng(9)
    ir = make_ir({"x": [1, 8, 40]}, [
        ("Conv", ["x", "w"], ["c"], {"kernel_shape": [3], "pads": [1, 1]}),
        ("Relu", ["c"], ["r"]),
        ("MaxPool", ["r"], ["p"], {"kernel_shape": [2], "strides": [2]}),
        ("Transpose", ["p"], ["t"], {"perm": [0, 2, 1]}),
        ("Softmax", ["t"], ["s"], {"axis": -1}),
        ("ReduceMean", ["s"], ["y"], {"axes": [1], "keepdims": 0}),
    ], ["y"], consts={"w": rng.standard_normal([16, 8, 3]).astype(F)})
    before = copy.deepcopy(ir)
    keys = [k for k in dims.cvt_dims if k.startswith("unsqueeze_to_4d_")]
    report = drive(ir, ["vexa.api.rules.dims"], tiers=("cvt",), keys=keys)
    assert not report.bound_reached
    assert_same_function(before, ir)
    for n in ir.node:
        if n.op_type != "Reshape":
            assert len(ir.get_shape(n.input[0])) == 4, n.op_type


def test_reduce_sum_keeps_its_dimensions_and_restores_the_output():
    ir = CASES["reducesum keepdims 0"]()
    op = node(ir, "op")
    rm, add = RAISE(ir, [op])
    assert ir.get_attr(op, "keepdims") == 1 and op.input[1] == "a" and ir.get_const("a").tolist() == [1]
    assert targets(ir, add) == [[4, 6, 1, 8], [4, 8]]
    assert ir.get_shape(op.output[0]) is None     # rank 2 is not the working rank


@pytest.mark.parametrize("name,attr,value,const,new", [
    ("transpose", "perm", [0, 3, 2, 1], None, None),
    ("slice with axes", None, None, "a", [3]),
    ("slice negative axes", None, None, "a", [0, 3]),
    ("slice int32", None, None, "a", [3]),
    ("pad", None, None, "p", [0, 1, 0, 2, 0, 0, 0, 3]),
    ("expand", None, None, "s", [2, 6, 1, 8]),
    ("resize scales", None, None, "sc", [1, 1, 1, 2]),
    ("argmax keepdims 0", "axis", 3, None, None),
    ("softmax", "axis", 1, None, None),
])
def test_mapped_attributes_and_constants(name, attr, value, const, new):
    ir = CASES[name]()
    op = node(ir, "op")
    dtype = ir.get_const(const).dtype if const else None
    RAISE(ir, [op])
    if attr:
        assert ir.get_attr(op, attr) == value
    if const:   # rewritten in place, in the element type the operator takes
        assert const in op.input and ir.get_const(const).tolist() == new and ir.get_const(const).dtype == dtype


def test_scatter_indices_get_a_zero_coordinate_for_the_inserted_dimension():
    ir = CASES["scatternd elements"]()
    old = ir.get_const("i").copy()
    RAISE(ir, [node(ir, "op")])
    new = ir.get_const("i")
    assert new.shape == (1, 2, 1, 5, 4)
    assert (new[:, :, 0, :, 2] == 0).all() and (new[:, :, 0][..., [0, 1, 3]] == old).all()


def test_a_tensor_read_twice_gets_one_reshape():
    ir = make_ir({"x": [2, 6, 8]}, [("Mul", ["x", "x"], ["y"], {}, "op")], ["y"])
    op = node(ir, "op")
    rm, add = apply_and_compare(ir, RAISE, [op])
    assert len(add) == 2 and op.input[0] == op.input[1] == add[0].output[0]


def test_batchnorm_with_statistics_outputs_is_refused():
    ir = make_ir({"x": [2, 8, 10]}, [("BatchNormalization", ["x", "s", "s", "s", "s"], ["y", "rm", "rv"],
                                      {"training_mode": 1}, "op")], ["y"], consts={"s": np.ones(8, F)})
    ir.shapes.update(rm=[8], rv=[8])
    assert_refused(ir, RAISE, [node(ir, "op")])


def test_an_invalid_output_without_readers_keeps_its_name():
    ir = make_ir({"x": [2, 6, 8]}, [("Relu", ["x"], ["y"]), ("ArgMax", ["x"], ["a"], {"axis": 1}, "op")], ["y"])
    del ir.shapes["a"]
    op = node(ir, "op")
    rm, add = RAISE(ir, [op])
    assert list(op.output) == ["a"] and [n.input[0] for n in add] == ["x"]


def test_unknown_mode_is_reported_and_changes_nothing_that_matters(log_records):
    ir = CASES["unknown 2-D mode"]()
    apply_and_compare(ir, RAISE, [node(ir, "op")])
    msgs = [m for lvl, m in log_records if lvl == "e"]
    assert "Not support mode = XYZ in 'op attr::perm'!" in msgs
    assert "Not support mode = XYZ in 'x'!" in msgs


# ---- refusals, with the graph untouched -----------------------------------------

def with_shape(ir, **shapes):
    ir.shapes.update(shapes)
    return ir


REFUSALS = [
    # (a non-constant operand of another rank is refused earlier, without a message)
    ("slice axes not constant", lambda: with_shape(one("Slice", {"x": [8], "s": [1], "e": [1], "a": ([1], I64)},
                                                       consts={"s": np.array([1], I64), "e": np.array([5], I64)}),
                                                   y=[4]),
     "Only support constant 'axes' in Slice 'op'!"),
    ("pad pads not constant", lambda: with_shape(one("Pad", {"x": [8], "p": ([2], I64)}), y=[11]),
     "Only support constant 'pads' in Pad 'op'!"),
    ("expand shape not constant", lambda: with_shape(one("Expand", {"x": [1], "s": ([1], I64)}), y=[6]),
     "Only support constant 'shape' in Expand 'op'!"),
    ("layernorm of four", lambda: layernorm([1, 2, 5, 8]), "Not support n_norm_shape = 4 in 'op'!"),
    ("resize crop box", lambda: one("Resize", {"x": [1, 4, 8], "r": [6], "sc": [3]},
                                    dict(coordinate_transformation_mode="tf_crop_and_resize"),
                                    consts={"r": np.array([0, 0, 0, 1, 1, 1], F), "sc": np.array([1, 1, 2], F)}),
     "Not support 'roi' in Resize 'op' !"),
    ("scatter indices of rank 5", lambda: one("ScatterND", {"x": [2, 3, 4], "i": [1, 1, 1, 1, 3], "u": [1, 1, 1, 1]},
                                              consts={"i": np.zeros([1, 1, 1, 1, 3], I64), "u": np.ones([1, 1, 1, 1], F)}),
     "Not support len(indices.shape) > 4! in ScatterND(op)!"),
    ("scatter indices not constant", lambda: one("ScatterND", {"x": [2, 3, 4], "i": ([1, 2, 2], I64),
                                                               "u": [1, 2, 4]}), None),
    ("scatter triples of 2-D indices", lambda: scatter([2, 3], [2], const_updates=True), None),
    ("scatter on one dimension", lambda: one("ScatterND", {"x": [6], "i": [2, 1], "u": [2]},
                                             consts={"i": np.array([[1], [4]], I64)}), None),
    ("transpose without perm", lambda: unary("Transpose", [2, 6, 5]), None),
    ("axis out of range", lambda: with_shape(unary("Softmax", [2, 6, 8], dict(axis=3)), y=[2, 6, 8]), None),
    ("concat without axis", lambda: with_shape(one("Concat", {"a": [2, 3, 8], "b": [2, 5, 8]}), y=[2, 8, 8]), None),
    ("slice without axes", lambda: one("Slice", {"x": [2, 6, 8], "s": [3], "e": [3]},
                                       consts={"s": np.array([0, 0, 1], I64), "e": np.array([2, 6, 5], I64)}), None),
    ("slice axes out of range", lambda: with_shape(one("Slice", {"x": [2, 6, 8], "s": [1], "e": [1], "a": [1]},
                                                       consts={"s": np.array([1], I64), "e": np.array([5], I64),
                                                               "a": np.array([3], I64)}), y=[2, 6, 4]), None),
    ("pad with axes", lambda: with_shape(one("Pad", {"x": [2, 6, 8], "p": [2], "-": None, "a": [1]}, opset=18,
                                             consts={"p": np.array([1, 1], I64), "a": np.array([2], I64)}),
                                         y=[2, 6, 10]), None),
    ("pad pads of another rank", lambda: with_shape(one("Pad", {"x": [2, 6, 8], "p": [4]},
                                                        consts={"p": np.array([0, 1, 0, 1], I64)}), y=[2, 7, 9]),
     None),
    ("resize of two inputs", lambda: one("Resize", {"x": [1, 4, 8], "sc": [3]}, opset=10,
                                         consts={"sc": np.array([1, 1, 2], F)}), None),
    ("resize sizes keeping the aspect ratio", lambda: one("Resize", {"x": [2, 4, 8], "-": None, "--": None, "sz": [3]},
                                                         dict(keep_aspect_ratio_policy="not_larger"), opset=18,
                                                         consts={"sz": np.array([4, 8, 16], I64)}), None),
    ("resize scales not constant", lambda: with_shape(one("Resize", {"x": [8], "-": None, "sc": [1]}), y=[16]),
     None),
    ("deconv output shape", lambda: one("ConvTranspose", {"x": [1, 4, 9], "w": [4, 2, 3]}, dict(output_shape=[19],
                                        strides=[2]), consts={"w": np.ones([4, 2, 3], F)}), None),
    # "AC1B" puts [A, B, C] as [A, C, 1, B], which a Reshape only agrees with while B or C is 1
    ("AC1B padded middle", lambda: one("Pad", {"x": [2, 1, 5], "p": [6]},
                                       consts={"p": np.array([0, 1, 0, 0, 1, 0], I64)}), None),
    ("AC1B other operand", lambda: one("Pow", {"x": [2, 1, 5], "z": [2, 3, 5]}), None),
    # an unknown mode keeps the rank, where -1 adjusted for three dimensions is out of range
    ("unknown mode, negative axis", lambda: unary("Softmax", [3, 5], dict(axis=-1), unsqueeze_2d_mode="XYZ"),
     "Not support mode = XYZ in 'op attr::axis'!"),
    ("layernorm 11AB", lambda: one("exLayerNorm", {"x": [3, 5]}, dict(normalized_shape=[5]),
                                   unsqueeze_2d_mode="11AB"), None),
    ("pool without kernel", lambda: with_shape(unary("MaxPool", [1, 8, 20], dict(strides=[2])), y=[1, 8, 10]), None),
]


@pytest.mark.parametrize("build,message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_leave_the_graph_untouched(build, message, log_records):
    ir = build()
    assert_refused(ir, RAISE, [node(ir, "op")])
    errors = [m for lvl, m in log_records if lvl == "e"]
    assert errors == ([message] if message else [])


def test_an_input_without_a_shape_is_refused():
    ir = one("Add", {"x": [2, 6, 8], "z": [8]})
    del ir.shapes["z"]
    assert_refused(ir, RAISE, [node(ir, "op")])


def test_an_output_without_a_shape_but_with_readers_is_refused():
    ir = make_ir({"x": [4, 6, 8]}, [("ReduceMax", ["x"], ["r"], {"axes": [1]}, "op"), ("Relu", ["r"], ["y"])], ["y"])
    del ir.shapes["r"]
    assert_refused(ir, RAISE, [node(ir, "op")])


def test_binding_takes_any_table_and_rejects_bad_calls():
    ir = unary("Relu", [1, 64, 100])
    op = node(ir, "op")
    rm, add = RAISE(ir=ir, nodes=[op], quant_tab=None)
    assert rm == [] and len(add) == 2
    for call in (lambda: RAISE(ir), lambda: RAISE(nodes=[op]), lambda: RAISE(ir, [op], {}, None),
                 lambda: RAISE(ir, [op], quant_tab={}, ir=ir)):
        with pytest.raises(TypeError, match="_p_unsqueeze_to_4d"):
            call()


# ---- shared constants go under a fresh name -------------------------------------

def test_shared_weight_slice_axes_and_operands_stay_intact():
    rng = np.random.default_rng(7)
    w = rng.standard_normal([8, 4, 3]).astype(F)
    ir = make_ir({"x": [1, 4, 20]}, [
        ("Conv", ["x", "w"], ["c1"], {"kernel_shape": [3]}, "op"),
        ("Conv", ["x", "w"], ["c2"], {"kernel_shape": [3]}, "other"),
        ("Slice", ["c1", "s", "e", "a"], ["s1"], {}, "slice"),
        ("Slice", ["c2", "s", "e", "a"], ["s2"], {}, "slice2"),
        ("Mul", ["s1", "k"], ["m1"], {}, "mul"),
        ("Mul", ["s2", "k"], ["m2"], {}, "mul2"),
    ], ["m1", "m2"], consts={"w": w, "s": np.array([1], I64), "e": np.array([9], I64), "a": np.array([2], I64),
                             "k": rng.standard_normal([8, 1]).astype(F)})
    for name in ("op", "slice", "mul"):
        op = node(ir, name)
        old = list(op.input)
        apply_and_compare(ir, RAISE, [op])
        assert op.input[1:] != old[1:]
    assert ir.get_shape("w") == [8, 4, 3] and ir.get_const("a").tolist() == [2] and ir.get_shape("k") == [8, 1]
    assert list(node(ir, "other").input) == ["x", "w"]


# ---- Expand input alignment -------------------------------------------------------

ALIGN = dims._p_input_output_align_nd_expand


@pytest.mark.parametrize("data,out,target", [
    ([3], [2, 3], [1, 3]), ([4, 1, 5], [2, 4, 3, 5], [1, 4, 1, 5]), ([], [2, 3], [1, 1]),
    ([7], [2, 1, 1, 3, 7], [1, 1, 1, 1, 7]), ([1, 3], [2, 3], None), ([2, 1, 3], [2, 3], None),
])
def test_expand_input_aligned_to_the_output_rank(data, out, target):
    ir = make_ir({"x": data}, [("Expand", ["x", "s"], ["y"], {}, "op")], ["y"], consts={"s": np.array(out, I64)})
    op = node(ir, "op")
    if target is None:
        if len(data) > len(out):
            ir.shapes["y"] = out     # a recorded output of lower rank than the data
        assert_refused(ir, ALIGN, [op])
        return
    rm, add = apply_and_compare(ir, ALIGN, [op])
    assert rm == [] and targets(ir, add) == [target] and op.input[0] == add[0].output[0] and op.input[1] == "s"


def test_expand_alignment_needs_both_shapes():
    ir = make_ir({"x": [3]}, [("Expand", ["x", "s"], ["y"], {}, "op")], ["y"], consts={"s": np.array([2, 3], I64)})
    del ir.shapes["y"]
    assert_refused(ir, ALIGN, [node(ir, "op")])


# ---- a Reshape raised for its element-wise readers --------------------------------

RS = dims._p_unsqueeze_to_4d_reshape_with_elementwise_op


def reshape_ir(readers, other=(1, 1, 2, 3), target=(2, 3), **kw):
    nodes = [("Reshape", ["x", "t"], ["r"], {}, "rs")]
    outs = []
    for k, op in enumerate(readers):
        ins = ["r", "r"] if op == "self" else ["r", "z"]
        nodes.append(("Mul" if op == "self" else op, ins, ["o%d" % k], {}, "c%d" % k))
        outs.append("o%d" % k)
    consts = {"t": np.array(target, I64)}
    consts.update(kw.pop("consts", {}))
    return make_ir({"x": [6], "z": list(other)}, nodes, outs + kw.pop("extra_out", []), consts=consts)


@pytest.mark.parametrize("readers", [["Add"], ["Add", "Mul"], ["Sub", "Div"]])
def test_reshape_raised_for_elementwise_readers(readers):
    ir = reshape_ir(readers)
    feeds = random_feeds(ir)
    before = evaluate(ir, feeds)
    assert RS(ir, [node(ir, "rs")]) == ([], [])
    assert ir.get_const("t").tolist() == [1, 1, 2, 3] and ir.get_shape("r") == [1, 1, 2, 3]
    after = evaluate(ir, feeds)
    for k in before:
        np.testing.assert_allclose(after[k], before[k], rtol=1e-6)
    assert_refused(ir, RS, [node(ir, "rs")])      # already four-dimensional


@pytest.mark.parametrize("build", [
    lambda: reshape_ir(["Add", "Relu"]), lambda: reshape_ir(["PRelu"]), lambda: reshape_ir(["Where"]),
    lambda: reshape_ir(["Equal"]), lambda: reshape_ir(["self"]), lambda: reshape_ir(["Add"], other=(1, 2, 3)),
    lambda: reshape_ir(["Add"], other=(1, 1, 1, 2, 3), target=(1, 1, 2, 3)), lambda: reshape_ir([]),
    lambda: reshape_ir(["Add"], other=(1, 1, 1, 1), target=(), consts={}),
    lambda: reshape_ir(["Add"], extra_out=["r"]),
], ids=["relu", "prelu", "where", "equal", "self", "3-D other", "4-D output", "no readers", "0-D output",
        "graph output"])
def test_reshape_for_elementwise_refusals(build):
    ir = build()
    assert_refused(ir, RS, [node(ir, "rs")])


def test_reshape_target_not_constant_or_shared():
    ir = make_ir({"x": [6], "z": [1, 1, 2, 3], "t": ([2], I64)}, [("Reshape", ["x", "t"], ["r"], {}, "rs"),
                                                                   ("Add", ["r", "z"], ["o"], {}, "c")], ["o"])
    ir.shapes["r"] = [2, 3]
    assert_refused(ir, RS, [node(ir, "rs")])
    ir = make_ir({"x": [6], "w": [3, 2], "z": [1, 1, 2, 3]}, [
        ("Reshape", ["x", "t"], ["r"], {}, "rs"), ("Add", ["r", "z"], ["o"], {}, "c"),
        ("Reshape", ["w", "t"], ["o2"], {}, "rs2")], ["o", "o2"], consts={"t": np.array([2, 3], I64)})
    RS(ir, [node(ir, "rs")])
    rs = node(ir, "rs")
    assert rs.input[1] != "t" and ir.get_const(rs.input[1]).tolist() == [1, 1, 2, 3]
    assert ir.get_const("t").tolist() == [2, 3]


# ---- element-wise input alignment ---------------------------------------------------

A4 = dims._p_input_align_4D


def test_constant_input_reshaped_and_the_operator_re_added():
    ir = make_ir({"x": [1, 8, 4, 4]}, [("Mul", ["x", "c"], ["y"], {}, "op")], ["y"],
                 consts={"c": np.arange(8, dtype=F).reshape(8, 1, 1)})
    op = node(ir, "op")
    rm, add = apply_and_compare(ir, A4, [op])
    assert rm == [op] and len(add) == 1 and add[0] is not op and list(add[0].input) == ["x", "c"]
    assert ir.get_const("c").shape == (1, 8, 1, 1)


@pytest.mark.parametrize("op,inputs,pos,target", [
    ("Add", {"x": [1, 8, 4, 4], "z": [4]}, 1, [1, 1, 1, 4]),
    ("Where", {"c": ([4], np.bool_), "x": [1], "z": [1, 2, 3, 4]}, 0, [1, 1, 1, 4]),
    ("PRelu", {"x": [1, 8, 4, 4], "z": [8, 1, 1]}, 1, [1, 8, 1, 1]),
])
def test_non_constant_input_reads_a_reshape(op, inputs, pos, target):
    ir = make_ir(inputs, [(op, list(inputs), ["y"], {}, "op")], ["y"])
    n = node(ir, "op")
    rm, add = apply_and_compare(ir, A4, [n])
    assert rm == [] and targets(ir, add) == [target] and n.input[pos] == add[0].output[0]


def test_zero_dimensional_constant_becomes_four_dimensional():
    ir = make_ir({"x": [1, 2, 3, 4]}, [("Add", ["x", "c"], ["y"], {}, "op")], ["y"], consts={"c": np.array(1.5, F)})
    apply_and_compare(ir, A4, [node(ir, "op")])
    assert ir.get_const("c").shape == (1, 1, 1, 1)


def test_shared_constant_input_goes_under_a_fresh_name():
    ir = make_ir({"x": [1, 8, 4, 4], "v": [8, 1, 1]}, [("Mul", ["x", "c"], ["y"], {}, "op"),
                                                     ("Add", ["v", "c"], ["y2"], {}, "other")], ["y", "y2"],
                 consts={"c": np.arange(8, dtype=F).reshape(8, 1, 1)})
    rm, add = apply_and_compare(ir, A4, [node(ir, "op")])
    assert add[0].input[1] != "c" and ir.get_const(add[0].input[1]).shape == (1, 8, 1, 1)
    assert ir.get_const("c").shape == (8, 1, 1)


def where4(cond, x, z):
    return make_ir({"c": (cond, np.bool_), "x": x, "z": z}, [("Where", ["c", "x", "z"], ["y"], {}, "op")], ["y"])


@pytest.mark.parametrize("build", [
    lambda: where4([1, 2, 3, 4], [1, 2, 3, 4], [4]),
    lambda: make_ir({"x": [8, 4, 4], "z": [4]}, [("Add", ["x", "z"], ["y"], {}, "op")], ["y"]),
    lambda: make_ir({"x": [1, 8, 4, 4], "z": [1, 8, 4, 4]}, [("Add", ["x", "z"], ["y"], {}, "op")], ["y"]),
], ids=["where third input", "3-D output", "both 4-D"])
def test_input_alignment_refusals(build):
    ir = build()
    assert_refused(ir, A4, [node(ir, "op")])


@pytest.mark.parametrize("recorded", [None, [8, 1], [4, 1, 1]], ids=["no shape", "ndim differs", "count differs"])
def test_input_alignment_refuses_unknown_or_mismatched_inputs(recorded):
    ir = make_ir({"x": [1, 8, 4, 4], "z": [4]}, [("Add", ["z", "x"], ["y"], {}, "op")], ["y"],
                 consts={"c": np.zeros([8, 1, 1], F)})
    if recorded is None:
        del ir.shapes["z"]          # the first input has no shape, the second would qualify
    else:
        node(ir, "op").input[0] = "c"
        ir.rebuild()
        ir.shapes["c"] = recorded
    assert_refused(ir, A4, [node(ir, "op")])
