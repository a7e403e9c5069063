"""Clamping chains merged into one Clip or Relu, and the PRelu forms."""
import numpy as np
import pytest

import vexa.api.rules.active as active
from active_support import convert, node_of, ops
from conftest import apply_and_compare, assert_refused, make_ir, random_feeds

F32 = np.float32


def chain(nodes, consts=None, shape=(2, 3, 4, 5), dtype=F32, outputs=("y",), extra=None, opset=13):
    """nodes as (op, inputs, output, name) on the graph input x; `extra` names a tensor read by a Neg too."""
    descs = [(op, list(ins), [out], {}, name) for op, ins, out, name in nodes]
    outs = list(outputs)
    if extra:
        descs.append(("Neg" if np.dtype(dtype).kind == "f" else "Abs", [extra], ["outside"], {}, "outside_reader"))
        outs.append("outside")
    consts = {k: np.asarray(v) for k, v in (consts or {}).items()}
    return make_ir({"x": (list(shape), dtype)}, descs, outs, consts=consts, opset=opset)


def matched(ir):
    return [n for n in ir.node if n.name != "outside_reader"]


def wide_feeds(ir, scale=8.0):
    feeds = random_feeds(ir)
    x = feeds["x"]
    rng = np.random.default_rng(5)
    if x.dtype.kind == "f":
        feeds["x"] = (rng.standard_normal(x.shape) * scale).astype(x.dtype)
    else:
        feeds["x"] = rng.integers(-40, 40, size=x.shape).astype(x.dtype)
    return feeds


# ---- Relu and Clip merging ---------------------------------------------------------------------

def clip_relu(lo=-1.0, hi=6.0, **kw):
    consts, ins = {}, ["x"]
    for name, v in (("lo", lo), ("hi", hi)):
        if v is None:
            ins.append("")
        elif isinstance(v, str):
            ins.append(v)
        else:
            consts[name] = np.asarray(v, F32)
            ins.append(name)
    while ins and ins[-1] == "":
        ins.pop()
    return chain([("Clip", ins, "c", "clip"), ("Relu", ["c"], "y", "relu")], consts, **kw)


@pytest.mark.parametrize("lo,hi,lo_after", [(-1.0, 6.0, 0.0), (0.0, 6.0, 0.0), (0.5, 6.0, 0.5), (-3.0, 0.0, 0.0),
                                            (-1.0, None, 0.0)])
def test_relu_after_clip_is_folded(lo, hi, lo_after):
    ir = clip_relu(lo, hi)
    report = convert(ir, ["fuse_relu_into_clip"], feeds=wide_feeds(ir))
    assert report.total == 1 and ops(ir) == ["Clip"]
    clip = ir.node[0]
    assert clip.name == "clip" and list(clip.output) == ["y"]
    bound = ir.get_const(clip.input[1])
    assert float(bound) == lo_after and bound.dtype == F32 and clip.input[1] == "lo"


def test_relu_after_clip_keeps_a_shared_lower_bound():
    ir = chain([("Clip", ["x", "lo", "hi"], "c", "clip"), ("Relu", ["c"], "y", "relu"),
                ("Clip", ["x", "lo", "hi"], "z", "other")], {"lo": F32(-1), "hi": F32(6)}, outputs=("y", "z"))
    rm, add = apply_and_compare(ir, active._p_fuse_relu_into_clip, list(ir.node)[:2], feeds=wide_feeds(ir))
    clip = next(n for n in ir.node if n.name == "clip")
    assert clip.input[1] != "lo" and float(ir.get_const("lo")) == -1.0


def test_relu_after_clip_refusals():
    for case in (dict(hi=-1.0), dict(lo=None), dict(lo=[-1.0, -2.0]), dict(hi=[6.0, 7.0]), dict(extra="c"),
                 dict(outputs=("y", "c"))):
        ir = clip_relu(**case)
        assert_refused(ir, active._p_fuse_relu_into_clip, matched(ir)[:2])
    # a computed lower bound
    ir = make_ir({"x": [2, 3], "m": []}, [("Clip", ["x", "m", "hi"], ["c"], {}, "clip"),
                                            ("Relu", ["c"], ["y"], {}, "relu")], ["y"], consts={"hi": F32(6)})
    assert_refused(ir, active._p_fuse_relu_into_clip, list(ir.node))


def test_two_relus_become_one():
    ir = chain([("Relu", ["x"], "r", "r1"), ("Relu", ["r"], "y", "r2")])
    convert(ir, ["fuse_two_relu"])
    assert ops(ir) == ["Relu"] and ir.node[0].name == "r1" and list(ir.node[0].output) == ["y"]
    ir = chain([("Relu", ["x"], "r", "r1"), ("Relu", ["r"], "y", "r2")], extra="r")
    assert_refused(ir, active._p_fuse_two_relu, matched(ir))


@pytest.mark.parametrize("first,second,lo,hi", [
    ((0, 6), (-1, 4), "a_lo", "b_hi"), ((0, 6), (0, 6), "b_lo", "b_hi"), ((-2, 3), (-1, 5), "b_lo", "a_hi"),
])
def test_two_clips_become_one(first, second, lo, hi):
    consts = {"a_lo": F32(first[0]), "a_hi": F32(first[1]), "b_lo": F32(second[0]), "b_hi": F32(second[1])}
    ir = chain([("Clip", ["x", "a_lo", "a_hi"], "c", "a"), ("Clip", ["c", "b_lo", "b_hi"], "y", "b")], consts)
    convert(ir, ["fuse_two_clip"], feeds=wide_feeds(ir))
    clip = node_of(ir, "Clip")
    assert clip.name == "b" and list(clip.input) == ["x", lo, hi] and list(clip.output) == ["y"]


@pytest.mark.parametrize("case", ["disjoint", "fanout", "bound_from_first", "two_inputs", "nan", "graph_output"])
def test_two_clip_refusals(case):
    consts = {"a_lo": F32(0), "a_hi": F32(1), "b_lo": F32(2), "b_hi": F32(3)}
    second_in = ["c", "b_lo", "b_hi"]
    first_in = ["x", "a_lo", "a_hi"]
    kw = {}
    if case != "disjoint":
        consts["b_lo"] = F32(0.5)
    if case == "fanout":
        kw["extra"] = "c"
    if case == "bound_from_first":
        second_in = ["x", "b_lo", "c"]
    if case == "two_inputs":
        first_in = ["x", "a_lo"]
    if case == "nan":
        consts["a_hi"] = F32(np.nan)
    if case == "graph_output":
        kw["outputs"] = ("y", "c")
    ir = chain([("Clip", first_in, "c", "a"), ("Clip", second_in, "y", "b")], consts, **kw)
    assert_refused(ir, active._p_fuse_two_clip, matched(ir))


# ---- Min, Max and Relu pairs to Clip ---------------------------------------------------------------

def min_relu(c=6.0, order="min_relu", const_first=False, dtype=F32, **kw):
    mins = ["c", "x"] if const_first else ["x", "c"]
    if order == "min_relu":
        nodes = [("Min", mins, "m", "min"), ("Relu", ["m"], "y", "relu")]
    else:
        nodes = [("Relu", ["x"], "r", "relu"), ("Min", [("c" if const_first else "r"), ("r" if const_first else "c")],
                                                      "y", "min")]
    return chain(nodes, {"c": np.asarray(c, dtype)}, dtype=dtype, **kw)


def min_max(a=6.0, b=0.0, order="min_max", dtype=F32, **kw):
    if order == "min_max":
        nodes = [("Min", ["x", "a"], "m", "min"), ("Max", ["m", "b"], "y", "max")]
    else:
        nodes = [("Max", ["x", "b"], "m", "max"), ("Min", ["m", "a"], "y", "min")]
    return chain(nodes, {"a": np.asarray(a, dtype), "b": np.asarray(b, dtype)}, dtype=dtype, **kw)


@pytest.mark.parametrize("order,key,out_from", [("min_relu", "replace_min_relu_by_clip", "relu"),
                                                ("relu_min", "replace_relu_min_by_clip", "min")])
@pytest.mark.parametrize("const_first", [False, True])
@pytest.mark.parametrize("dtype", [F32, np.float16])
def test_min_and_relu_become_clip(order, key, out_from, const_first, dtype):
    ir = min_relu(order=order, const_first=const_first, dtype=dtype)
    report = convert(ir, [key], feeds=wide_feeds(ir), atol=1e-3)
    assert report.fired == {key: 1}
    clip = node_of(ir, "Clip")
    assert clip.name == "relu" and list(clip.input)[0] == "x" and list(clip.output) == ["y"]
    lo, hi = ir.get_const(clip.input[1]), ir.get_const(clip.input[2])
    assert lo.tolist() == [0] and hi.tolist() == [6] and lo.dtype == hi.dtype == dtype


@pytest.mark.parametrize("case", [dict(c=0.0), dict(c=-2.0), dict(c=np.nan), dict(c=[6.0, 6.0]),
                                  dict(extra="m"), dict(outputs=("y", "m")),
                                  # a rank-5 constant makes the 4-D result 5-D
                                  dict(c=np.full((1,) * 5, 6.0))])
def test_min_and_relu_refusals(case):
    ir = min_relu(**case)
    assert_refused(ir, active._p_replace_min_relu_by_clip, matched(ir))


def test_min_and_relu_need_one_constant():
    ir = chain([("Min", ["x", "x"], "m", "min"), ("Relu", ["m"], "y", "relu")])
    assert_refused(ir, active._p_replace_min_relu_by_clip, list(ir.node))
    ir = chain([("Min", ["a", "b"], "m", "min"), ("Relu", ["m"], "y", "relu")], {"a": F32(1), "b": F32(2)},
               outputs=("y",))
    assert_refused(ir, active._p_replace_min_relu_by_clip, list(ir.node))


@pytest.mark.parametrize("order,key,last", [("min_max", "replace_min_max_by_clip", "max"),
                                            ("max_min", "replace_max_min_by_clip", "min")])
@pytest.mark.parametrize("dtype,a,b", [(F32, 6.0, 0.0), (F32, 3.0, 3.0), (np.float16, 2.5, -1.0),
                                       (np.int32, 6, 0), (np.int64, 9, -4)])
def test_min_and_max_become_clip(order, key, last, dtype, a, b):
    ir = min_max(a, b, order=order, dtype=dtype)
    report = convert(ir, [key], feeds=wide_feeds(ir), atol=1e-3)
    assert report.fired == {key: 1}
    clip = node_of(ir, "Clip")
    assert clip.name == "min_2clip" and list(clip.output) == ["y"] and clip.input[0] == "x"
    lo, hi = ir.get_const(clip.input[1]), ir.get_const(clip.input[2])
    assert (lo.shape, hi.shape) == ((), ()) and lo.dtype == hi.dtype == np.dtype(dtype)
    assert (lo.item(), hi.item()) == (b, a)


@pytest.mark.parametrize("case", [dict(a=0.0, b=6.0), dict(a=np.nan), dict(b=np.nan), dict(a=[6.0, 6.0]),
                                  dict(extra="m"), dict(order="max_min", extra="m"), dict(b=np.zeros((1,) * 5))])
def test_min_and_max_refusals(case):
    ir = min_max(**case)
    nodes = matched(ir)
    mn = next(n for n in nodes if n.op_type == "Min")
    mx = next(n for n in nodes if n.op_type == "Max")
    assert_refused(ir, active._p_replace_min_max_by_clip, [mn, mx])
    assert_refused(ir, active._p_replace_max_min_by_clip, [mx, mn])


def test_clip_helpers_take_their_arguments_by_name():
    ir = min_max(6.0, 0.0)
    mn, mx = ir.node
    rm, add = active.convert_min_max_to_clip(ir=ir, min=mn, max=mx)
    assert rm == [mn, mx] and [n.op_type for n in add] == ["Clip"]
    ir = min_relu(order="relu_min")
    relu, mn = ir.node
    rm, add = active.convert_min_relu_to_clip(ir=ir, min=mn, relu=relu)
    assert rm == [mn, relu] and list(add[0].output) == ["y"]
    # nodes that are not adjacent
    ir = chain([("Min", ["x", "a"], "m", "min"), ("Neg", ["m"], "n", "neg"), ("Max", ["n", "b"], "y", "max")],
               {"a": F32(6), "b": F32(0)})
    mn, _, mx = ir.node
    assert active.convert_min_max_to_clip(ir, mn, mx) == ([], [])


# ---- compare and Where to Clip ------------------------------------------------------------------------

def compare_where(op="Greater", a=6.0, w=None, dtype=F32, x_middle=False, shape=(2, 3, 4), const_shape=(),
                  extra=None, **kw):
    w = a if w is None else w
    consts = {"a": np.full(const_shape, a, dtype), "w": np.full(const_shape, w, dtype)}
    branches = ["x", "w"] if x_middle else ["w", "x"]
    nodes = [(op, ["x", "a"], "cond", "cmp"), ("Where", ["cond"] + branches, "y", "where")]
    return chain(nodes, consts, shape=shape, dtype=dtype, extra=extra, **kw)


@pytest.mark.parametrize("op,lo,hi", [("Greater", -65536, "a"), ("GreaterOrEqual", -65536, "a"),
                                      ("Less", "a", 65536), ("LessOrEqual", "a", 65536)])
@pytest.mark.parametrize("const_shape", [(), (1,), (1, 1, 1)])
def test_compare_and_where_become_clip(op, lo, hi, const_shape):
    ir = compare_where(op, a=6.0 if "Greater" in op else 0.0, const_shape=const_shape)
    rm, add = apply_and_compare(ir, active._p_fuse_logic_where_to_clip, list(ir.node), feeds=wide_feeds(ir))
    clip = node_of(ir, "Clip")
    assert clip.name == "cmp_2clip" and list(clip.output) == ["y"]
    for pos, want in ((1, lo), (2, hi)):
        if want == "a":
            assert clip.input[pos] == "a" and ir.get_shape("a") == []
        else:
            bound = ir.get_const(clip.input[pos])
            assert bound.shape == () and bound.item() == want and bound.dtype == F32


@pytest.mark.parametrize("key,op", [("fuse_greater_where_to_clip", "Greater"), ("fuse_less_where_to_clip", "Less")])
def test_compare_and_where_through_the_driver(key, op):
    ir = compare_where(op, a=2.0)
    report = convert(ir, [key], feeds=wide_feeds(ir))
    assert report.fired == {key: 1} and ops(ir) == ["Clip"]


@pytest.mark.parametrize("case", [dict(w=0.0), dict(x_middle=True), dict(extra="cond"), dict(const_shape=(4,)),
                                  dict(shape=(2, 3), const_shape=(1, 1, 1, 1)), dict(a=np.nan)])
def test_compare_and_where_refusals(case):
    ir = compare_where(**case)
    assert_refused(ir, active._p_fuse_logic_where_to_clip, matched(ir))


def test_compare_and_where_needs_constants():
    ir = make_ir({"x": [2, 3], "a": [], "w": []},
                 [("Greater", ["x", "a"], ["cond"], {}, "cmp"), ("Where", ["cond", "w", "x"], ["y"], {}, "where")],
                 ["y"])
    assert_refused(ir, active._p_fuse_logic_where_to_clip, list(ir.node))


@pytest.mark.parametrize("dtype,op,open_bound", [(np.int16, "Greater", -32768), (np.int8, "Less", 127),
                                                 (np.int32, "Greater", -65536), (np.uint8, "Greater", 0)])
def test_compare_and_where_open_bound_fits_narrow_integers(dtype, op, open_bound):
    ir = compare_where(op, a=5, dtype=dtype)
    rm, add = apply_and_compare(ir, active._p_fuse_logic_where_to_clip, list(ir.node), feeds=wide_feeds(ir))
    clip = node_of(ir, "Clip")
    bound = ir.get_const(clip.input[1 if op == "Greater" else 2])
    assert bound.item() == open_bound and bound.dtype == dtype


def test_compare_and_where_keeps_a_shared_constant():
    ir = chain([("Greater", ["x", "a"], "cond", "cmp"), ("Where", ["cond", "a", "x"], "y", "where"),
                ("Add", ["x", "a"], "z", "add")], {"a": np.full((1,), 6.0, F32)}, outputs=("y", "z"))
    rm, add = apply_and_compare(ir, active._p_fuse_logic_where_to_clip, list(ir.node)[:2], feeds=wide_feeds(ir))
    clip = node_of(ir, "Clip")
    assert clip.input[2] != "a" and ir.get_shape("a") == [1] and ir.get_shape(clip.input[2]) == []


# ---- PRelu forms ------------------------------------------------------------------------------------------

def tf_prelu(neg_slope, shape=(1, 3, 4, 4), minus_one=-1.0, dtype=F32, layout=None, extra=None):
    consts = {"m1": np.asarray(minus_one, dtype), "ns": np.asarray(neg_slope, dtype)}
    neg = ["x", "m1"] if layout == "x_first" else ["m1", "x"]
    scale = ["ns", "rn"] if layout == "slope_first" else ["rn", "ns"]
    add = ["s", "r"] if layout == "add_swapped" else ["r", "s"]
    nodes = [("Mul", neg, "nx", "neg"), ("Relu", ["nx"], "rn", "relu_neg"), ("Mul", scale, "s", "scale"),
             ("Relu", ["x"], "r", "relu"), ("Add", add, "y", "add_7")]
    return chain(nodes, consts, shape=shape, dtype=dtype, extra=extra)


@pytest.mark.parametrize("neg_slope,shape,dtype", [
    ([-0.1, -0.2, -0.3], (1, 2, 4, 3), F32), (np.full((3, 1, 1), -0.25), (1, 3, 4, 4), F32),
    (-0.2, (1, 3, 4, 4), np.float16), ([[[[-0.5]]]], (1, 3, 4, 4), F32),
])
def test_five_operator_prelu_becomes_prelu(neg_slope, shape, dtype):
    ir = tf_prelu(neg_slope, shape=shape, dtype=dtype)
    report = convert(ir, ["replace_tf_prelu"], atol=1e-3)
    assert report.total == 1 and ops(ir) == ["PRelu"]
    p = ir.node[0]
    assert p.name == "add_7_2prelu" and list(p.output) == ["y"] and p.input[0] == "x"
    slope = ir.get_const(p.input[1])
    want = -np.asarray(neg_slope, dtype)
    assert slope.dtype == dtype and slope.shape == want.shape and np.array_equal(slope, want)


@pytest.mark.parametrize("case", [dict(layout="x_first"), dict(layout="slope_first"), dict(layout="add_swapped"),
                                  dict(minus_one=[-1.0, -1.0, -1.0]), dict(minus_one=-0.5),
                                  # slopes that PRelu cannot broadcast to x
                                  dict(neg_slope=np.full((3, 1, 1, 1), -0.1)),
                                  dict(neg_slope=np.full((1, 1, 1, 1, 3), -0.1)),
                                  dict(minus_one=np.full((1,) * 5, -1.0)),
                                  dict(extra="nx"), dict(extra="rn"), dict(extra="s"), dict(extra="r")])
def test_five_operator_prelu_refusals(case):
    args = dict(neg_slope=[-0.1, -0.2, -0.3], shape=(1, 2, 4, 3))
    args.update(case)
    ir = tf_prelu(**args)
    assert_refused(ir, active._p_replace_tf_prelu, matched(ir))


def prelu_ir(slope, shape=(1, 3, 4, 5), dtype=F32, outputs=("z",), twice=False):
    reader = ("Add", ["y", "y"], ["z"], {}, "twice") if twice else ("Neg", ["y"], ["z"], {}, "neg")
    return make_ir({"x": (list(shape), dtype)}, [("PRelu", ["x", "slope"], ["y"], {}, "p"), reader], list(outputs),
                   consts={"slope": np.asarray(slope, dtype)})


@pytest.mark.parametrize("slope_shape", [(3, 4, 1), (3, 1, 5), (1, 4, 5), (3, 4, 5)])
@pytest.mark.parametrize("dtype", [F32, np.float16])
def test_per_element_prelu_is_written_out(slope_shape, dtype):
    slope = np.random.default_rng(2).uniform(0.05, 0.5, slope_shape)
    ir = prelu_ir(slope, dtype=dtype, twice=True)
    p = ir.node[0]
    rm, add = apply_and_compare(ir, active._p_split_per_element_prelu, [p], atol=1e-3)
    assert rm == [p] and [n.name for n in add] == ["p_relu_1", "p_mul_-1", "p_relu_2", "p_mul_-slope", "p_add"]
    minus_one = ir.get_const("p_mul_-1_const")
    assert minus_one.tolist() == [-1] and minus_one.dtype == dtype
    assert ir.get_const("p_mul_-slope_const").shape == (1,) + slope_shape
    twice = next(n for n in ir.node if n.name == "twice")
    assert list(twice.input) == ["p_add", "p_add"]


@pytest.mark.parametrize("case", [dict(slope=np.full((3, 1, 1), 0.1)), dict(slope=np.full((3,), 0.1)),
                                  dict(slope=np.full((4, 5), 0.1), shape=(1, 3, 4, 5)),
                                  dict(slope=np.full((3, 4, 5), 0.1), shape=(3, 4, 5)),
                                  dict(slope=np.full((3, 4, 5), 0.1), outputs=("z", "y"))])
def test_per_element_prelu_refusals(case):
    ir = prelu_ir(**case)
    assert_refused(ir, active._p_split_per_element_prelu, [ir.node[0]])


def test_single_valued_prelu_becomes_leakyrelu():
    ir = prelu_ir(np.full((1, 1, 1), 0.25))
    p = ir.node[0]
    rm, add = apply_and_compare(ir, active._p_convert_prelu_to_leakyrelu, [p])
    leaky = add[0]
    assert leaky.op_type == "LeakyRelu" and leaky.name == "" and list(leaky.output) == ["y"]
    assert ir.get_attr(leaky, "alpha") == 0.25
    ir = prelu_ir(np.full((2,), 0.25), shape=(1, 3, 4, 2))
    assert_refused(ir, active._p_convert_prelu_to_leakyrelu, [ir.node[0]])
