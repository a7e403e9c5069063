"""The rule driver: matching, tiers, disable_rules, the fixed point and its bound, answers applied."""
import copy
import types

import numpy as np
import pytest
from onnx import helper

from conftest import (apply_and_compare, apply_answer, assert_refused, assert_same_function, drive,
                      evaluate, make_ir, make_model, random_feeds)
from vexa.api.driver import match_entry, run_rules
from vexa.api.ir_graph import GraphIR


def rule_module(name, **tables):
    """A rule module object `vexa.api.rules.<name>` holding the given tables."""
    m = types.ModuleType("vexa.api.rules." + name)
    for tier, table in tables.items():
        setattr(m, "%s_%s" % (tier, name), table)
    return m


def retype(new_type):
    """A rule replacing its single matched node by a copy of another type."""
    def proc(ir, nodes, quant_tab={}):
        n = copy.deepcopy(nodes[0])
        n.op_type = new_type
        return [nodes[0]], [n]
    return proc


def recorder(calls):
    def proc(ir, nodes, quant_tab={}):
        calls.append([n.name for n in nodes])
        return [], []
    return proc


def names(ir):
    return [n.op_type for n in ir.node]


# ---- matching ----------------------------------------------------------------------------
def test_chain_intermediates_have_one_reader_and_are_not_outputs():
    ir = make_ir({"x": [2, 3]},
                 [("Relu", ["x"], ["a"], {}, "ok_relu"), ("Neg", ["a"], ["y1"], {}, "ok_neg"),
                  ("Relu", ["x"], ["b"], {}, "shared_relu"), ("Neg", ["b"], ["y2"], {}, "shared_neg"),
                  ("Sigmoid", ["b"], ["y3"], {}, "other"),
                  ("Relu", ["x"], ["c"], {}, "out_relu"), ("Neg", ["c"], ["y4"], {}, "out_neg")],
                 ["y1", "y2", "y3", "y4", "c"])
    calls = []
    drive(ir, [rule_module("toy", fuse={"relu_neg": {"ops": ["Relu", "Neg"], "proc": recorder(calls)}})])
    assert calls == [["ok_relu", "ok_neg"]]


def test_subgraph_patterns_follow_n_pre_nodes():
    consts = {"h": np.float32(0.5)}
    # y = (x * 0.5) * sigmoid(x): the Sigmoid shares x with the first Mul instead of reading it
    nodes = [("Mul", ["x", "h"], ["m"], {}, "half"), ("Sigmoid", ["x"], ["s"], {}, "sig"),
             ("Mul", ["m", "s"], ["y"], {}, "prod")]
    entry = {"ops": ["Mul", "Sigmoid", "Mul"], "n_pre_nodes": [1, 1, 2], "proc": None}
    ir = make_ir({"x": [4]}, nodes, ["y"], consts)
    assert [n.name for n in match_entry(ir, entry, ir.node[0])] == ["half", "sig", "prod"]
    # a count that does not fit, an intermediate read outside the pattern, an intermediate output
    assert match_entry(ir, dict(entry, n_pre_nodes=[1, 1, 1]), ir.node[0]) is None
    leak = make_ir({"x": [4]}, nodes + [("Relu", ["s"], ["z"], {}, "leak")], ["y", "z"], consts)
    assert match_entry(leak, entry, leak.node[0]) is None
    out = make_ir({"x": [4]}, nodes, ["y", "m"], consts)
    assert match_entry(out, entry, out.node[0]) is None
    # a Mul of a tensor by itself counts one tensor
    sq = make_ir({"x": [4]}, [("Mul", ["x", "x"], ["q"], {}, "sq"), ("Mul", ["q", "x"], ["y"], {}, "cube")], ["y"])
    e2 = {"ops": ["Mul", "Mul"], "n_pre_nodes": [1, 2], "proc": None}
    assert [n.name for n in match_entry(sq, e2, sq.node[0])] == ["sq", "cube"]


# ---- tiers, keys and disable_rules -----------------------------------------------------------
TIERED = dict(
    fuse={"sign_to_ceil": {"ops": ["Sign"], "proc": retype("Ceil")}},
    cvt={"abs_to_sign": {"ops": ["Abs"], "proc": retype("Sign")}},
    hw={"abs_to_floor": {"ops": ["Abs"], "proc": retype("Floor")}},
)


@pytest.mark.parametrize("kw, final, fired", [
    # a lower tier runs only once the tiers above have nothing left to do
    ({}, "Ceil", ["abs_to_sign", "sign_to_ceil"]),
    ({"disable_rules": ["abs_to_sign"]}, "Floor", ["abs_to_floor"]),
    ({"keys": ["abs_to_sign"]}, "Sign", ["abs_to_sign"]),
    ({"tiers": ("fuse", "hw")}, "Floor", ["abs_to_floor"]),
])
def test_tiers_keys_and_disabled_rules(kw, final, fired):
    ir = make_ir({"x": [3]}, [("Abs", ["x"], ["y"])], ["y"])
    report = drive(ir, [rule_module("toy", **TIERED)], **kw)
    assert names(ir) == [final]
    assert list(report.fired) == fired and not report.bound_reached
    assert [e[0] for e in report.events] == list(range(1, len(fired) + 1))


def test_nodes_entered_in_op_convert_stop_are_left_alone():
    ir = make_ir({"x": [3]}, [("Abs", ["x"], ["a"], {}, "kept"), ("Abs", ["a"], ["y"], {}, "free")], ["y"])
    assert ir.op_convert_stop == [] and make_ir({"x": [3]}, [], ["x"]).op_convert_stop is not ir.op_convert_stop
    ir.op_convert_stop.append("kept")
    calls = []
    drive(ir, [rule_module("toy", cvt={"one": {"ops": ["Abs"], "proc": recorder(calls)},
                                       "two": {"ops": ["Abs", "Abs"], "proc": recorder(calls)}})])
    assert calls == [["free"]]


def test_no_match_holding_a_call_of_a_local_function_is_handed_over():
    # torch names a function after its module's class: a "Neg" or "Sigmoid" of domain m is a call, at
    # any place of a chain or a subgraph; the standard nodes of the same forms are matched
    nodes = [("Neg", ["x"], ["n0"], {}, "call_first"), ("Relu", ["n0"], ["y0"], {}, "after_call"),
             ("Relu", ["x"], ["r1"], {}, "before_call"), ("Neg", ["r1"], ["y1"], {}, "call_second"),
             ("Relu", ["x"], ["r2"], {}, "ok_relu"), ("Neg", ["r2"], ["y2"], {}, "ok_neg"),
             ("Mul", ["x", "h"], ["m3"], {}, "half"), ("Sigmoid", ["x"], ["s3"], {}, "call_sig"),
             ("Mul", ["m3", "s3"], ["y3"], {}, "prod"),
             ("Mul", ["x", "h"], ["m4"], {}, "ok_half"), ("Sigmoid", ["x"], ["s4"], {}, "ok_sig"),
             ("Mul", ["m4", "s4"], ["y4"], {}, "ok_prod")]
    model = make_model({"x": [4]}, nodes, ["y%d" % k for k in range(5)], {"h": np.float32(0.5)})
    for n in model.graph.node:
        if n.name.startswith("call_"):
            n.domain = "m"
    model.opset_import.append(helper.make_opsetid("m", 1))
    std = [helper.make_opsetid("", 13)]
    model.functions.extend([
        helper.make_function("m", "Neg", ["a"], ["b"], [helper.make_node("Neg", ["a"], ["t"]),
                                                        helper.make_node("Relu", ["t"], ["b"])], std),
        helper.make_function("m", "Sigmoid", ["a"], ["b"], [helper.make_node("Tanh", ["a"], ["b"])], std)])
    ir = GraphIR(model)
    calls = []
    drive(ir, [rule_module("toy", fuse={
        "neg_relu": {"ops": ["Neg", "Relu"], "proc": recorder(calls)},
        "relu_neg": {"ops": ["Relu", "Neg"], "proc": recorder(calls)},
        "neg": {"ops": ["Neg"], "proc": recorder(calls)},
        "half_swish": {"ops": ["Mul", "Sigmoid", "Mul"], "n_pre_nodes": [1, 1, 2], "proc": recorder(calls)}})])
    assert calls == [["ok_relu", "ok_neg"], ["ok_neg"], ["ok_half", "ok_sig", "ok_prod"]]


def test_fixed_point_and_function_kept():
    # Neg(Neg(t)) -> Identity(t), until no pair is left
    def cancel(ir, nodes, quant_tab={}):
        a, b = nodes
        return nodes, [helper.make_node("Identity", [a.input[0]], list(b.output), name=b.name + "_id")]
    ir = make_ir({"x": [2, 5]}, [("Neg", ["x"], ["n1"]), ("Neg", ["n1"], ["n2"]), ("Neg", ["n2"], ["n3"]),
                                 ("Neg", ["n3"], ["n4"]), ("Neg", ["n4"], ["y"])], ["y"])
    before = copy.deepcopy(ir)
    report = drive(ir, [rule_module("toy", fuse={"cancel_neg": {"ops": ["Neg", "Neg"], "proc": cancel}})])
    assert report.fired == {"cancel_neg": 2} and report.rounds == 2 and not report.bound_reached
    assert sorted(names(ir)) == ["Identity", "Identity", "Neg"]
    assert_same_function(before, ir)


def grow(ir, nodes, quant_tab={}):
    """Keeps the Abs and puts one Identity more behind it: the graph never comes back."""
    a = copy.deepcopy(nodes[0])
    mid = ir.fresh_name(a.output[0], "_g")
    out = a.output[0]
    a.output[0] = mid
    return nodes, [a, helper.make_node("Identity", [mid], [out], name=ir.fresh_name(a.name, "_id"))]


@pytest.mark.parametrize("max_rounds, keys", [(5, ["neg_to_relu", "grow"]), (15, ["grow"])])
def test_bound_is_reported(log_records, max_rounds, keys):
    ir = make_ir({"x": [3]}, [("Neg", ["x"], ["n"]), ("Abs", ["n"], ["y"])], ["y"])
    mod = rule_module("toy", cvt={"neg_to_relu": {"ops": ["Neg"], "proc": retype("Relu")},
                                  "grow": {"ops": ["Abs"], "proc": grow}})
    report = run_rules(ir, [mod], max_rounds=max_rounds)
    assert report.bound_reached and report.rounds == max_rounds and not report.fixed_point
    assert report.repeated is None and names(ir).count("Identity") == max_rounds
    # the keys of the last ten rounds: the one that fired in the first round only is left out at 15
    assert report.loop_keys == keys
    assert "stopped at the bound" in str(report)
    assert report.warning.endswith("keys of the last %d rounds: %s" % (min(max_rounds, 10), ", ".join(keys)))
    assert [r for r in log_records if r[0] == "w"] == [("w", report.warning)]


@pytest.mark.parametrize("tables, rounds, repeated, keys", [
    # Abs -> Sign -> Abs within one round: back to the start
    ({"cvt": {"abs_to_sign": {"ops": ["Abs"], "proc": retype("Sign")},
              "sign_to_abs": {"ops": ["Sign"], "proc": retype("Abs")}}}, 1, 0, ["abs_to_sign", "sign_to_abs"]),
    # Neg -> Sign (round 1), Abs (round 2), Sign (round 3): the end of round 1 again
    ({"fuse": {"neg_to_abs": {"ops": ["Neg"], "proc": retype("Abs")},
               "abs_to_sign": {"ops": ["Abs"], "proc": retype("Sign")}},
      "cvt": {"sign_to_abs": {"ops": ["Sign"], "proc": retype("Abs")}}}, 3, 1, ["sign_to_abs", "abs_to_sign"]),
])
def test_a_graph_that_comes_back_stops_the_driver(log_records, tables, rounds, repeated, keys):
    first = "Neg" if "neg_to_abs" in tables.get("fuse", {}) else "Abs"
    ir = make_ir({"x": [3]}, [(first, ["x"], ["y"])], ["y"])
    report = run_rules(ir, [rule_module("toy", **tables)], max_rounds=50)
    assert (report.rounds, report.repeated, report.loop_keys) == (rounds, repeated, keys)
    assert not report.bound_reached and not report.fixed_point
    assert report.warning.endswith("keys fired since: " + ", ".join(keys)) and "stopped: the graph repeats" in str(report)
    assert [r for r in log_records if r[0] == "w"] == [("w", report.warning)]


def rename_const(*scales):
    """Mul(x, c) -> Mul(x, c2), c2 = c * scale under a fresh name, in a node of a fresh name; the
    scales are taken in turn, one per call."""
    calls = []

    def proc(ir, nodes, quant_tab={}):
        scale = scales[len(calls) % len(scales)]
        calls.append(scale)
        m = copy.deepcopy(nodes[0])
        c = ir.fresh_name(m.input[1], "_r")
        ir.set_const(c, ir.get_const(m.input[1]) * np.float32(scale))
        m.input[1] = c
        m.name = ir.fresh_name(m.name, "_r")
        return nodes, [m]
    return proc


def test_a_constant_given_another_shape_is_a_change():
    # a 0-d constant made [1] (the element-wise rules do this): not the graph of the start
    def lift(ir, nodes, quant_tab={}):
        c = nodes[0].input[1]
        if ir.get_const(c).ndim:
            return [], []
        ir.set_shape(c, [1])
        return nodes, [copy.deepcopy(nodes[0])]
    ir = make_ir({"x": [3]}, [("Mul", ["x", "c"], ["y"])], ["y"], {"c": np.array(2.0, np.float32)})
    report = run_rules(ir, [rule_module("toy", fuse={"lift": {"ops": ["Mul"], "proc": lift}})])
    assert report.fixed_point and report.rounds == 2 and ir.get_const("c").shape == (1,)


def _in_place(edit):
    """A rule on a Transpose that edits the graph in place through `edit(ir, node)` and answers ([], [])."""
    def proc(ir, nodes, quant_tab={}):
        edit(ir, nodes[0])
        return [], []
    return proc


def _once(ir, node, change):
    # the edit is made on the first call only: the perm is still the matched one
    if ir.get_attr(node, "perm") == [1, 0]:
        change(ir, node)


def _and_back(kind, value, key="t"):
    """Writes `value` through `set_<kind>`, then in the same call what `get_<kind>` gave before."""
    def edit(ir, node):
        where = (node, key) if kind == "attr" else (key,)
        old = getattr(ir, "get_" + kind)(*where)
        getattr(ir, "set_" + kind)(*where, value)
        getattr(ir, "set_" + kind)(*where, old)
    return edit


def _read_new(ir, node):
    (reader,) = [r for r in ir.next_nodes(node.output[0]) if r.op_type == "Mul"]
    if reader.input[1] == "c":
        name = ir.fresh_name("c", "_2")
        ir.set_const(name, np.full((3, 2), 2, np.float32))
        reader.input[1] = name


IN_PLACE = {
    # changes: an application, and the round after it changes nothing
    "a new value of a read constant": (lambda ir, n: ir.set_const("c", np.full((3, 2), 2, np.float32)), 1),
    "a recorded shape": (lambda ir, n: ir.set_shape("t", [3, 2, 1]), 1),
    "an element type": (lambda ir, n: ir.set_dtype("t", np.float16) if ir.get_dtype("t") != np.float16 else None, 1),
    "an element type given with the same shape": (
        lambda ir, n: ir.set_shape("t", [3, 2], np.float16) if ir.get_dtype("t") != np.float16 else None, 1),
    "an attribute": (lambda ir, n: _once(ir, n, lambda ir, n: ir.set_attr(n, "perm", [0, 1])), 1),
    "a constant under a new name that a reader it got now reads": (lambda ir, n: _read_new(ir, n), 1),
    # nothing changed in fact: no application, or the driver would go on to its bound
    "an equal value as a new array (NaN where NaN is)": (lambda ir, n: ir.set_const("c", ir.get_const("c").copy()), 0),
    "the recorded shape again": (lambda ir, n: ir.set_shape("t", ir.get_shape("t")), 0),
    "the attribute's own value": (lambda ir, n: ir.set_attr(n, "perm", [1, 0]), 0),
    "a constant that nothing reads": (lambda ir, n: ir.set_const(ir.fresh_name("spare"), np.ones(2)), 0),
    "a value and the old one back": (_and_back("const", np.zeros((3, 2), np.float32), "c"), 0),
    "a shape and the old one back": (_and_back("shape", [3, 2, 1]), 0),
    "a computed value's shape and the old one back": (_and_back("shape", [1, 2], "st"), 0),
    "an element type and the old one back": (_and_back("dtype", np.float16), 0),
    "an attribute and the old one back": (_and_back("attr", [0, 1], "perm"), 0),
}


@pytest.mark.parametrize("case", list(IN_PLACE))
def test_an_answer_that_changed_the_graph_in_place_is_an_application(case):
    """Whatever form the answer takes: ([], []) after a change of a constant, a recorded shape or
    element type, or an attribute counts as an application and keeps the rounds going; a call that
    stored what was there already, or wrote a value and then the old one back, does not, and leaves
    the nodes, the fixed shapes and the values computed from what it wrote (a Shape of the tensor)
    as they were."""
    edit, applications = IN_PLACE[case]
    calls = []
    mod = rule_module("toy", fuse={"edit": {"ops": ["Transpose"], "proc": _in_place(edit)}},
                      cvt={"count": {"ops": ["Mul"], "proc": recorder(calls)}})
    c = np.ones((3, 2), np.float32)
    c[1, 0] = np.nan
    ir = make_ir({"x": [2, 3]}, [("Transpose", ["x"], ["t"], {"perm": [1, 0]}), ("Mul", ["t", "c"], ["y"]),
                                 ("Shape", ["t"], ["st"])], ["y", "st"], {"c": c})

    def state():
        return ([n.SerializeToString() for n in ir.node], set(ir._fixed),
                {k: np.asarray(v).tolist() for k, v in ir.shape_values.items()})
    start = state()
    report = run_rules(ir, [mod], max_rounds=5)
    assert report.fired == ({"edit": applications} if applications else {})
    assert report.fixed_point and report.rounds == 1 + applications
    if not applications:
        assert state() == start
    # the lower tier runs once the upper one has nothing left: after the in-place round, not in it
    assert len(calls) == 1
    fresh = copy.deepcopy(ir)
    fresh.rebuild()
    for t in {i for n in ir.node for i in n.input}:
        assert [n.name for n in ir.next_nodes(t)] == [n.name for n in fresh.next_nodes(t)]


def test_values_computed_from_a_constant_changed_in_place_are_computed_again():
    def bump(ir, nodes, quant_tab={}):
        if ir.get_const("k").tolist() == [0, 0]:
            ir.set_const("k", np.array([1, 2], np.int64))
        return [], []
    ir = make_ir({"x": [2, 3]}, [("Shape", ["x"], ["s"]), ("Add", ["s", "k"], ["a"])], ["a"],
                 {"k": np.zeros(2, np.int64)})
    assert ir.shape_values["a"].tolist() == [2, 3]
    report = run_rules(ir, [rule_module("toy", fuse={"bump": {"ops": ["Add"], "proc": bump}})])
    assert report.fired == {"bump": 1} and report.fixed_point
    assert ir.shape_values["a"].tolist() == [3, 5]


def test_a_reshape_target_rewritten_in_place_is_an_application():
    """A Reshape to fewer than four dimensions read by an Add against a 4-D input gets a 4-D target
    in place (an answer ([], [])): counted, and the rounds go on from the graph it made."""
    import vexa.api.rules.dims as dims
    ir = make_ir({"a": [2, 3, 4], "b": [1, 2, 12, 1]},
                 [("Relu", ["a"], ["r"]), ("Reshape", ["r", "s"], ["t"]), ("Add", ["t", "b"], ["y"])], ["y"],
                 {"s": np.array([2, 12, 1], np.int64)})
    original = copy.deepcopy(ir)
    key = "unsqueeze_to_4d_reshape_with_elementwise_op"
    report = drive(ir, [dims], keys=[key])
    assert report.fired == {key: 1} and report.fixed_point and ir.get_shape("t") == [1, 2, 12, 1]
    assert_same_function(original, ir)


@pytest.mark.parametrize("size", [3, 4096])     # a small constant and a weight of 16 KB
@pytest.mark.parametrize("scales, repeated", [
    ((1.0,), 0),            # a new array of the same values: the start again after round 1
    ((2.0, 0.5), 0),        # 2c, then c again (a new array): the start again after round 2
    ((2.0,), None),         # 2c, 4c, ...: never the same
    ((2.0, 2.0, 0.25), 0),  # 2c, 4c, c
])
def test_the_net_ignores_names_and_reads_constant_values(size, scales, repeated):
    ir = make_ir({"x": [size]}, [("Mul", ["x", "c"], ["y"], {}, "mul")], ["y"],
                 {"c": np.linspace(1, 2, size, dtype=np.float32)})
    mod = rule_module("toy", fuse={"rename": {"ops": ["Mul"], "proc": rename_const(*scales)}})
    report = run_rules(ir, [mod], max_rounds=6)
    if repeated is not None:
        assert report.repeated == repeated and report.rounds == len(scales) and report.loop_keys == ["rename"]
    else:
        assert report.repeated is None and report.bound_reached


def test_the_net_knows_a_weight_that_comes_back_as_the_same_array():
    # two weights of 16 KB swapped in turn, each the very array it was: the start again after round 2
    w = [np.full(4096, 1.5, np.float32), np.full(4096, 2.5, np.float32)]

    def swap(ir, nodes, quant_tab={}):
        m = copy.deepcopy(nodes[0])
        now = ir.get_const(m.input[1])
        c = ir.fresh_name(m.input[1], "_s")
        ir.set_const(c, w[1] if now is w[0] else w[0])
        m.input[1] = c
        return nodes, [m]
    ir = make_ir({"x": [4096]}, [("Mul", ["x", "c"], ["y"], {}, "mul")], ["y"], {"c": w[0]})
    ir.set_const("c", w[0])
    report = run_rules(ir, [rule_module("toy", fuse={"swap": {"ops": ["Mul"], "proc": swap}})], max_rounds=6)
    assert report.repeated == 0 and report.rounds == 2


def test_a_node_marked_to_move_up_starts_another_round():
    # the second table acts only on marked nodes; it comes first, so it runs before the mark is made
    def mark(ir, nodes, quant_tab={}):
        ir.set_swap_up(nodes[0].name)
        return [], []

    def act(ir, nodes, quant_tab={}):
        return retype("Sign")(ir, nodes) if nodes[0].name in ir.node_swap_up else ([], [])
    ir = make_ir({"x": [3]}, [("Abs", ["x"], ["y"], {}, "a")], ["y"])
    report = run_rules(ir, [rule_module("second", fuse={"act": {"ops": ["Abs"], "proc": act}}),
                            rule_module("first", fuse={"mark": {"ops": ["Abs"], "proc": mark}})])
    assert report.fired == {"act": 1} and names(ir) == ["Sign"] and not report.bound_reached


def test_module_given_by_path():
    from vexa.api.wendrel import to_tensor_type  # noqa: F401  (any importable module without tables)
    ir = make_ir({"x": [3]}, [("Abs", ["x"], ["y"])], ["y"])
    report = drive(ir, ["vexa.api.wendrel"])
    assert report.total == 0 and report.rounds == 1


# ---- applying answers ---------------------------------------------------------------------------
def around(ir, nodes, quant_tab={}):
    """Keeps the node and wraps it in Reshapes to [N, C, 1, W] and back, as the rank-raising rules do."""
    from vexa.api.rules.utils import Graph
    n = nodes[0]
    g = Graph(ir)
    shape = ir.get_shape(n.input[0])
    if len(shape) != 3:
        return [], []
    up = g.op("Reshape", n.input[0], [shape[0], shape[1], 1, shape[2]])
    n.input[0] = up
    mid = g.op("Reshape", None, list(shape), outputs=list(n.output))
    n.output[0] = mid
    return [], g.nodes


def test_kept_node_wrapped_in_place():
    ir = make_ir({"x": [1, 4, 6]}, [("Sigmoid", ["x"], ["s"], {}, "pre"), ("Relu", ["s"], ["r"], {}, "relu"),
                                    ("Neg", ["r"], ["y"], {}, "post")], ["y"])
    answer = apply_and_compare(ir, around, [ir.node[1]])
    order = [n.name for n in ir.node]
    assert order.index("pre") < order.index(answer[1][0].name) < order.index("relu") \
        < order.index(answer[1][1].name) < order.index("post")
    assert ir.get_shape(ir.node[order.index("relu")].output[0]) == [1, 4, 1, 6]


def test_bad_answers_are_rejected():
    ir = make_ir({"x": [3]}, [("Abs", ["x"], ["y"])], ["y"])
    stranger = helper.make_node("Abs", ["x"], ["y"], name="stranger")
    with pytest.raises(ValueError, match="not in the graph"):
        apply_answer(ir, ([stranger], []))
    with pytest.raises(TypeError):
        apply_answer(ir, [ir.node[0]])
    assert not apply_answer(ir, ([], []))


# ---- the fixtures catch what they are meant to catch ---------------------------------------------
def test_wrong_rewrite_and_dirty_refusal_are_caught():
    ir = make_ir({"x": [2, 3]}, [("Mul", ["x", "w"], ["y"])], ["y"], {"w": np.full((2, 3), 2, np.float32)})
    wrong = copy.deepcopy(ir)
    with pytest.raises(AssertionError, match="output y"):
        apply_and_compare(wrong, retype("Add"), [wrong.node[0]])

    def dirty(ir, nodes, quant_tab={}):
        ir.set_const("w", ir.get_const("w") * 2)
        return [], []
    with pytest.raises(AssertionError, match="consts"):
        assert_refused(ir, dirty, [ir.node[0]])
    assert_refused(ir, recorder([]), [ir.node[0]])


def test_random_feeds_respect_index_readers():
    ir = make_ir({"x": [5, 3], "i": ([4, 2], np.int64), "m": ([5, 3], np.bool_)},
                 [("Gather", ["x", "i"], ["g"], {"axis": 1}), ("Where", ["m", "x", "x"], ["w"])], ["g", "w"])
    f = random_feeds(ir, seed=3)
    assert f["i"].dtype == np.int64 and f["i"].min() >= 0 and f["i"].max() < 3
    assert f["m"].dtype == np.bool_ and f["x"].dtype == np.float32
    assert evaluate(ir, f)["g"].shape == (5, 4, 2)


def abs_as_max(ir, nodes, quant_tab={}):
    """|x| = Max(x, -x)."""
    from vexa.api.rules.utils import Graph
    a = nodes[0]
    g = Graph(ir)
    g.op("Max", a.input[0], g.op("Neg", a.input[0]), outputs=list(a.output))
    return nodes, g.nodes


def test_maps_after_a_run_equal_a_fresh_rebuild():
    """The driver refreshes only what an answer touched; the result must be what a full rebuild gives."""
    def cancel(ir, nodes, quant_tab={}):
        a, b = nodes
        return nodes, [helper.make_node("Identity", [a.input[0]], list(b.output), name=b.name + "_id")]
    mod = rule_module("toy", fuse={"cancel_neg": {"ops": ["Neg", "Neg"], "proc": cancel}},
                      cvt={"wrap_relu": {"ops": ["Relu"], "proc": around},
                           "abs_to_max": {"ops": ["Abs"], "proc": abs_as_max}})
    nodes, prev = [], "x"
    for k in range(12):
        kind = ("Neg", "Neg", "Relu", "Abs")[k % 4]
        nodes.append((kind, [prev], ["t%d" % k], {}, "n%d" % k))
        if k % 3 == 2:
            nodes.append(("Sigmoid", ["t%d" % k], ["side%d" % k], {}, "s%d" % k))
        prev = "t%d" % k
    ir = make_ir({"x": [1, 3, 5]}, nodes, [prev] + ["side%d" % k for k in range(2, 12, 3)])
    before = copy.deepcopy(ir)
    report = drive(ir, [mod])
    assert report.total > 6 and not report.bound_reached
    fresh = copy.deepcopy(ir)
    fresh.rebuild()
    for t in fresh.tensor_names():
        assert [n.name for n in ir.next_nodes(t)] == [n.name for n in fresh.next_nodes(t)], t
        assert [n.name for n in ir.pre_nodes(t)] == [n.name for n in fresh.pre_nodes(t)], t
        assert ir.get_shape(t) == fresh.get_shape(t), t
    seen = set(ir.inputs) | set(ir.consts)
    for n in ir.node:
        assert all(i in seen for i in n.input if i), n.name
        seen.update(n.output)
    assert_same_function(before, ir)


def test_edits_of_neighbours_are_seen_whether_or_not_the_rule_asked_the_graph():
    """A rule that rewires a kept neighbour in place: the one it found through the graph's
    queries is picked up with its answer; one it took from the node list directly is picked
    up at the end of the round.  Either way the maps match a fresh rebuild."""
    def bypass_through_query(ir, nodes, quant_tab={}):
        # x -> Neg -> Sigmoid: the Sigmoid reads x directly, the Neg goes
        (reader,) = ir.next_nodes(nodes[0].output[0])
        reader.input[0] = nodes[0].input[0]
        return [nodes[0]], []

    def bypass_behind_the_back(ir, nodes, quant_tab={}):
        reader = next((n for n in ir.node if nodes[0].output[0] in n.input), None)
        if reader is not None:
            reader.input[0] = nodes[0].input[0]
        return [], []   # an in-place edit answers like a refusal; the Abs stays, unread

    mod = rule_module("toy", cvt={"drop_neg": {"ops": ["Neg"], "proc": bypass_through_query},
                                  "skip_abs": {"ops": ["Abs"], "proc": bypass_behind_the_back}})
    ir = make_ir({"x": [2, 3]}, [("Neg", ["x"], ["a"], {}, "neg"), ("Sigmoid", ["a"], ["b"], {}, "sig"),
                                 ("Abs", ["b"], ["c"], {}, "abs"), ("Tanh", ["c"], ["y"], {}, "tanh")], ["y"])
    report = drive(ir, [mod], keys=["drop_neg", "skip_abs"])
    assert report.fired == {"drop_neg": 1}
    tanh = ir.node[-1]
    assert list(tanh.input) == ["b"] and ir.next_nodes("b")[-1] is tanh
    assert ir.next_nodes("x")[0].op_type == "Sigmoid"
    fresh = copy.deepcopy(ir)
    fresh.rebuild()
    for name in ("x", "a", "b", "c"):
        assert [n.name for n in ir.next_nodes(name)] == [n.name for n in fresh.next_nodes(name)]


def test_answers_out_of_order_are_repaired_where_they_land():
    """Added nodes handed over readers first: the driver sorts the stretch they span, and the
    order, the order keys, the maps and the function stay right."""
    def abs_as_relus(ir, nodes, quant_tab={}):
        from vexa.api.rules.utils import Graph
        a = nodes[0]
        g = Graph(ir)
        neg = g.op("Neg", a.input[0])
        r1 = g.op("Relu", neg)
        r0 = g.op("Relu", a.input[0])
        g.op("Add", r0, r1, outputs=list(a.output))
        return nodes, g.nodes[::-1]
    mod = rule_module("toy", cvt={"abs_as_relus": {"ops": ["Abs"], "proc": abs_as_relus}})
    nodes = []
    for k in range(8):
        nodes.append(("Abs", ["x" if k == 0 else "t%d" % (k - 1)], ["t%d" % k], {}, "abs%d" % k))
    ir = make_ir({"x": [2, 5]}, nodes, ["t7"])
    before = copy.deepcopy(ir)
    report = drive(ir, [mod])
    assert report.fired == {"abs_as_relus": 8}
    seen = set(ir.inputs) | set(ir.consts)
    for n in ir.node:
        assert all(i in seen for i in n.input if i), n.name
        seen.update(n.output)
    keys = [ir.node_key(n) for n in ir.node]
    assert keys == sorted(set(keys))
    fresh = copy.deepcopy(ir)
    fresh.rebuild()
    for t in fresh.tensor_names():
        assert [n.name for n in ir.next_nodes(t)] == [n.name for n in fresh.next_nodes(t)], t
        assert ir.get_shape(t) == fresh.get_shape(t) == [2, 5], t
    assert_same_function(before, ir)


def test_a_new_reshape_learns_its_shape_from_the_shape_arithmetic_upstream():
    def detour(ir, nodes, quant_tab={}):
        rs = nodes[0]
        mid = ir.fresh_name(rs.output[0], "_rs")
        return nodes, [helper.make_node("Reshape", list(rs.input), [mid], name=rs.name + "_b"),
                       helper.make_node("Identity", [mid], list(rs.output), name=rs.name + "_id")]
    mod = rule_module("toy", cvt={"detour": {"ops": ["Reshape"], "proc": detour}})
    ir = make_ir({"x": [2, 3, 4], "z": [4, 6]},
                 [("Shape", ["z"], ["s"]), ("Relu", ["x"], ["r"]), ("Reshape", ["r", "s"], ["y"], {}, "rs")], ["y"])
    assert drive(ir, [mod], max_rounds=1).fired == {"detour": 1}
    assert ir.get_shape("y_rs") == [4, 6]
