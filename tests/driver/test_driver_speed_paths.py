"""The driver's shortcuts change nothing it does: chain entries visit only the nodes whose single
reader has the entry's second type (also one that an answer of the same entry gives such a reader),
and a refusal of a rule written in C++ is skipped only while everything it read is unchanged."""
import copy

import numpy as np
import pytest
from onnx import helper

import vexa.api.rules.dims as dims
from conftest import make_ir
from vexa.api.driver import run_rules
from vexa.api.ir_graph import GraphIR
from test_rule_driver import recorder, rule_module

@pytest.fixture(autouse=True)
def remember_from_the_first_round(monkeypatch):
    import vexa.api.driver as driver
    monkeypatch.setattr(driver, "_MEMO_FROM_ROUND", 1)


# a rule in C++ that refuses a Relu on four dimensions (it reads the Relu's tensors' shapes)
RELU_4D = dims.cvt_dims["unsqueeze_to_4d_relu"]["proc"]


def test_an_answer_that_gives_a_later_node_its_reader_is_followed_in_the_same_entry():
    # r1 -> n1 matches; its answer turns the Sigmoid behind r2 into a Neg, so r2 -> Neg matches too,
    # in the same sweep of the entry, as it did when every Relu was tried
    calls = []

    def proc(ir, nodes, quant_tab={}):
        calls.append([n.name for n in nodes])
        if nodes[0].name == "r1":
            sig = ir.next_nodes("b")[0]
            neg = copy.deepcopy(sig)
            neg.op_type, neg.name = "Neg", "n2"
            return [nodes[1], sig], [helper.make_node("Identity", [nodes[0].output[0]], list(nodes[1].output),
                                                       name="id1"), neg]
        return [], []
    ir = make_ir({"x": [2, 3]}, [("Relu", ["x"], ["a"], {}, "r1"), ("Relu", ["x"], ["b"], {}, "r2"),
                                 ("Neg", ["a"], ["y1"], {}, "n1"), ("Sigmoid", ["b"], ["y2"], {}, "s2")],
                 ["y1", "y2"])
    report = run_rules(ir, [rule_module("toy", fuse={"relu_neg": {"ops": ["Relu", "Neg"], "proc": proc}})])
    assert calls[:2] == [["r1", "n1"], ["r2", "n2"]]
    assert report.events == [(1, "fuse", "relu_neg", ["r1", "n1"])]


def test_chain_entries_pass_over_nodes_of_other_readers():
    calls = []
    ir = make_ir({"x": [2, 3]}, [("Relu", ["x"], ["a"], {}, "r1"), ("Tanh", ["a"], ["y1"], {}, "t1"),
                                 ("Relu", ["x"], ["b"], {}, "r2"), ("Neg", ["b"], ["y2"], {}, "n2"),
                                 ("Relu", ["x"], ["c"], {}, "r3"), ("Neg", ["c"], ["y3"], {}, "n3"),
                                 ("Neg", ["c"], ["y4"], {}, "n4")],
                 ["y1", "y2", "y3", "y4"])
    run_rules(ir, [rule_module("toy", fuse={"relu_neg": {"ops": ["Relu", "Neg"], "proc": recorder(calls)}})])
    assert calls == [["r2", "n2"]]


class CountingIR(GraphIR):
    """Counts the shape queries of one tensor: how often the rule under test ran."""

    def __init__(self, *args, watched="y", **kwargs):
        self.count, self.watched = 0, watched
        super().__init__(*args, **kwargs)

    def get_shape(self, name):
        if name == self.watched:
            self.count += 1
        return super().get_shape(name)


def graph_with_steps(steps=3):
    """A four-dimensional Relu (refused by RELU_4D) and a run of Abs nodes that a Python rule turns
    into Neg one per round, last first: a conversion of steps + 1 rounds."""
    nodes = [("Relu", ["x"], ["y"], {}, "r")]
    prev = "z"
    for k in range(steps):
        nodes.append(("Abs", [prev], ["a%d" % k], {}, "a%d" % k))
        prev = "a%d" % k
    ir = make_ir({"x": [1, 2, 3, 4], "z": [3]}, nodes, ["y", prev])
    return CountingIR(ir.to_model())


def stepper(steps, then=None):
    queue = ["a%d" % k for k in reversed(range(steps))]

    def proc(ir, nodes, quant_tab={}):
        if not queue or nodes[0].name != queue[0]:
            return [], []
        queue.pop(0)
        if then is not None:
            then(ir)
        n = copy.deepcopy(nodes[0])
        n.op_type = "Neg"
        return [nodes[0]], [n]
    return proc


def run_with(ir, then=None, steps=3, tables=None):
    mod = rule_module("toy", fuse={"relu_4d": {"ops": ["Relu"], "proc": RELU_4D}},
                      cvt={"step": {"ops": ["Abs"], "proc": stepper(steps, then)}})
    return run_rules(ir, [mod])


def test_a_refusal_is_skipped_while_what_it_read_holds():
    ir = graph_with_steps()
    report = run_with(ir)
    assert report.rounds == 4 and report.fired == {"step": 3}
    assert ir.count == 1


def set_shape_of_y(ir):
    ir.set_shape("y", [1, 2, 3, 4] if ir.count % 2 else [1, 2, 12])


def new_reader_of_x(ir):
    ir.node.append(helper.make_node("Relu", ["x"], ["w%d" % len(ir.node)]))
    ir.rebuild()


def test_a_refusal_is_forgotten_when_what_it_read_changes():
    for then, calls in [
        (lambda ir: ir.set_shape("y", [1, 2, 3, 4]), 1),       # the same shape again: nothing changed
        (lambda ir: ir.set_swap_up("m%d" % len(ir.node_swap_up)), 4),       # the swap list grew
        (lambda ir: ir.ban_swap_up("m%d" % len(ir.node_ban_swap_up)), 4),
        (lambda ir: ir.op_convert_stop.append("m%d" % len(ir.op_convert_stop)), 4),
        (lambda ir: setattr(ir, "opt_level", ir.opt_level - 1), 4),   # a setting changed
        (lambda ir: setattr(ir, "npu_target", ir.npu_target + "x"), 4),
    ]:
        ir = graph_with_steps()
        run_with(ir, then)
        assert ir.count == calls


def test_a_refusal_is_forgotten_when_its_nodes_or_the_shapes_it_read_change():
    # the rule reads the Relu and its output's shape: a change of either brings it back; a new
    # reader of that output, which it did not ask for, does not
    def other_shape(ir):
        ir.shapes["y"] = [1, 2, 3, 4 + ir.count]

    def attribute(ir):
        r = next(n for n in ir.node if n.name == "r")
        ir.set_attr(r, "marker", ir.count)

    def reader(ir):
        z = next(n for n in ir.node if n.name.startswith("a"))
        z.input.append("y")

    for then, again in ((other_shape, True), (attribute, True), (reader, False)):
        ir = graph_with_steps()
        run_with(ir, then)
        assert (ir.count > 1) == again, then.__name__


def test_python_rules_and_quantization_tables_are_always_called():
    ir = graph_with_steps()
    calls = []
    mod = rule_module("toy", fuse={"relu": {"ops": ["Relu"], "proc": recorder(calls)}},
                      cvt={"step": {"ops": ["Abs"], "proc": stepper(3)}})
    run_rules(ir, [mod])
    assert calls == [["r"]] * 4
    ir = graph_with_steps()
    mod = rule_module("toy", fuse={"relu_4d": {"ops": ["Relu"], "proc": RELU_4D}},
                      cvt={"step": {"ops": ["Abs"], "proc": stepper(3)}})
    run_rules(ir, [mod], quant_tab={})
    assert ir.count == 4


def converted(model, monkeypatch, **patches):
    import vexa.api.driver as driver
    from vexa.tools.convert import present_rule_modules
    with monkeypatch.context() as m:
        for name, value in patches.items():
            m.setattr(driver, name, value)
        ir = GraphIR(model)
        report = run_rules(ir, present_rule_modules())
    return [n.SerializeToString() for n in ir.node], report.events


def test_every_module_converts_the_same_with_refusals_remembered_or_not(monkeypatch):
    # the sample transformer block with every rule module: nothing remembered, few refusals kept
    # (the older half forgotten again and again), as many as it takes
    import os
    model = os.path.join(os.path.dirname(__file__), "..", "..", "models", "transformer_block.onnx")
    plain = converted(model, monkeypatch, _remember=lambda *args: None)
    assert converted(model, monkeypatch, _memo_budget=lambda ir: 8) == plain
    assert converted(model, monkeypatch) == plain


@pytest.mark.parametrize("back, repeated", [
    (lambda w: w.copy(), True),                     # the same values again: the form at the start
    (lambda w: w.reshape(4, 512).copy().reshape(64, 32), True),
    (lambda w: np.where(np.arange(w.size).reshape(w.shape) == 777, w + 1, w).astype(w.dtype), False),
    (lambda w: w.astype(np.float64).astype(np.float32).T.copy().T, True),      # not C-ordered
])
def test_repeat_check_sees_a_weight_that_left_as_bytes_of_another(back, repeated):
    # a large weight leaves the graph while an array of the same bytes under another shape comes
    # in (as a rule copies a weight into a new layout), then that one leaves for `back(w)`: the
    # last form is the first one again exactly when `back(w)` holds the weight's values
    from vexa.api.driver import _RoundStates
    w = np.random.default_rng(0).standard_normal((64, 32)).astype(np.float32)
    ir = make_ir({"x": [1, 64]}, [("MatMul", ["x", "w"], ["y"])], ["y"], consts={"w": w})
    states = _RoundStates(None)
    assert states.see(ir, 0) is None
    ir.consts["w"] = ir.consts["w"].reshape(2048).copy().reshape(8, 256)
    assert states.see(ir, 1) is None
    ir.consts["w"] = back(w)
    assert states.see(ir, 2) == (0 if repeated else None)
