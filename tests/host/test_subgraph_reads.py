"""Tensors that If branches and Loop bodies read from the graph around them: they count as read by
the node that holds the body, so loading, the clean-ups, a conversion and writing back keep them.

The evaluator runs no If or Loop, so a conversion is proven by what it keeps: the bodies stay byte
for byte, and every tensor the If or Loop reads (its inputs and what its bodies read) holds the
same values before and after, evaluated on the graph without the If or Loop nodes."""
import copy
import importlib

import numpy as np
import onnx
import pytest
from onnx import helper

from conftest import random_feeds
from subgraph_models import SUBGRAPH_MODELS, branch, if_reads_an_initializer, vi, with_branch_reads
from vexa.api.cleanup import run_cleanups
from vexa.api.evaluator import EvaluationError, evaluate
from vexa.api.evaluator.core import run
from vexa.api.ir_graph import GraphIR
from vexa.api.model_check import full_check
from vexa.tools.convert import convert, main

HOLDERS = ("If", "Loop")


def holders(ir):
    return [n for n in ir.node if n.op_type in HOLDERS]


def bodies(ir):
    """The holders' attributes, serialized, by node name."""
    return {n.name: [a.SerializeToString() for a in n.attribute] for n in holders(ir)}


def read_values(ir, feeds):
    """Every tensor a holder reads, and the graph outputs no holder writes, evaluated on the graph
    without its holders."""
    g = copy.deepcopy(ir)
    wanted = {}
    for h in holders(g):
        for t in g.node_reads(h):
            if t:
                wanted[t] = None
    written = {o for h in holders(g) for o in h.output}
    wanted.update(dict.fromkeys(o for o in g.outputs if o not in written))
    g.node[:] = [n for n in g.node if n.op_type not in HOLDERS]
    g.rebuild()
    return run(g, feeds, outputs=list(wanted))


def assert_kept(before, after, feeds, atol=1e-6, rtol=1e-5):
    assert bodies(after) == bodies(before)
    a, b = read_values(before, feeds), read_values(after, feeds)
    assert list(a) == list(b)
    for name in a:
        np.testing.assert_allclose(b[name], a[name], rtol=rtol, atol=atol, err_msg=name)
    model = after.to_model()
    full_check(model)
    return model


def assert_maps_current(ir):
    """The reader and producer maps, as the driver and the clean-ups left them, are those a full
    refresh makes."""
    def snapshot():
        return ({t: [id(n) for n in ns] for t, ns in ir._consumers.items()},
                {t: [id(n) for n in ns] for t, ns in ir._producers.items()})
    kept = snapshot()
    ir.refresh_maps()
    assert kept == snapshot()


# what each model must still hold after the clean-ups alone: (constants, node types left, counts)
CLEANUPS = {
    "if reads an initializer": ({"w"}, ["Relu", "If"], {}),
    # the load folded the Identity and the Constant; all three constants stay
    "if reads a constant behind an identity": ({"k", "k1", "k2"}, ["Add", "If"], {}),
    # the pair merges under a name the then branch does not use; s2 stays for the branch
    "if reads a reshape target": ({"s2", "r2_shape_1"}, ["Reshape", "Relu", "If"],
                                  {"reshape_pair": 1, "constant_dropped": 1}),
    # neither Identity goes: one's output, the other's input is read by a branch
    "if reads an identity output": (set(), ["Relu", "Identity", "Sigmoid", "Tanh", "Identity", "If"], {}),
    "if reads a transpose pair middle": (set(), ["Transpose", "Transpose", "Relu", "If"], {}),
    "loop reads a reshape target": ({"s2", "w", "n", "go", "r2_shape"}, ["Reshape", "Loop"],
                                    {"reshape_pair": 1, "constant_dropped": 1}),
}


@pytest.mark.parametrize("key", list(SUBGRAPH_MODELS))
def test_load_cleanups_and_writing_back_keep_what_bodies_read(key):
    model = SUBGRAPH_MODELS[key]()
    full_check(model)
    ir = GraphIR(model)
    feeds = random_feeds(ir)
    full_check(ir.to_model())                     # load, then write back alone
    before = copy.deepcopy(ir)
    counts = run_cleanups(ir)
    consts, left, want = CLEANUPS[key]
    assert {k: v for k, v in counts.counts.items() if v} == want
    assert [n.op_type for n in ir.node] == left
    assert consts <= set(ir.consts)
    assert_maps_current(ir)
    written = assert_kept(before, ir, feeds)
    assert consts <= {t.name for t in written.graph.initializer}
    full_check(GraphIR(written).to_model())       # and once more from what was written


@pytest.mark.parametrize("key", list(SUBGRAPH_MODELS))
def test_a_conversion_keeps_what_bodies_read(key):
    ir = GraphIR(SUBGRAPH_MODELS[key]())
    feeds = random_feeds(ir)
    before = copy.deepcopy(ir)
    _, report, result, _, _ = convert(ir, check=False)
    assert result is None and report.fixed_point
    assert_maps_current(ir)
    assert_kept(before, ir, feeds)


def test_the_tool_converts_and_writes_a_model_with_a_loop(tmp_path):
    path, out = tmp_path / "loop.onnx", tmp_path / "out.onnx"
    import onnx
    onnx.save(SUBGRAPH_MODELS["loop reads a reshape target"](), str(path))
    assert main([str(path), "--no-check", "-o", str(out)]) == 0
    written = onnx.load(str(out))
    full_check(written)
    assert {"s2", "w"} <= {t.name for t in written.graph.initializer}


def test_the_maps_count_what_a_body_reads_as_read_by_its_node():
    ir = GraphIR(SUBGRAPH_MODELS["loop reads a reshape target"]())
    loop, = holders(ir)
    names = lambda nodes: [n.name for n in nodes]   # noqa: E731
    assert names(ir.next_nodes("s2")) == ["rs2", "loop"]
    assert names(ir.next_nodes("w")) == ["loop"]       # read by the If inside the Loop's body
    assert names(ir.node_use_target_const("w")) == ["loop"]
    # the body's iteration number is called s1 too: the outer s1 is not read there
    assert names(ir.next_nodes("s1")) == ["rs1"]
    assert set(ir.outer_reads(loop)) == {"s2", "w"}
    assert names(ir.pre_nodes(loop)) == ["rs2"]
    # names handed out avoid those defined inside the bodies, at any depth
    for taken in ("v_out", "v1", "t", "inner_if", "cond_out"):
        assert ir.fresh_name(taken) != taken
    # the node leaves the maps with what its body read, as the driver refreshes them
    ir.remove_nodes([loop])
    ir.update_maps([(loop, loop.input[:], loop.output[:])], [])
    assert names(ir.next_nodes("s2")) == ["rs2"] and ir.next_nodes("w") == []
    assert_maps_current(ir)


def test_names_made_at_load_avoid_names_defined_in_a_branch():
    # an unnamed Relu would be called "Relu": the then branch has a tensor of that name
    nodes = [helper.make_node("Relu", ["x"], ["a"]),
             helper.make_node("If", ["c"], ["y"], name="if",
                              then_branch=branch("then", [helper.make_node("Neg", ["a"], ["Relu"])], "Relu", [2]),
                              else_branch=branch("else", [helper.make_node("Abs", ["a"], ["e"])], "e", [2]))]
    graph = helper.make_graph(nodes, "g", [vi("x", [2]), vi("c", [], 9)], [vi("y", [2])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    ir = GraphIR(model)
    assert ir.node[0].name not in ("", "Relu")
    full_check(ir.to_model())


def test_an_if_nobody_reads_goes_with_what_only_it_read():
    model = if_reads_an_initializer()
    model.graph.node.append(helper.make_node("Sigmoid", ["x"], ["z"], name="sig"))
    model.graph.output[0].CopyFrom(vi("z", [2, 3]))      # the If's output is no graph output any more
    ir = GraphIR(model)
    counts = run_cleanups(ir)
    assert {k: v for k, v in counts.counts.items() if v} == {"unread_node": 2, "constant_dropped": 1}
    assert [n.op_type for n in ir.node] == ["Sigmoid"] and "w" not in ir.consts
    full_check(ir.to_model())


@pytest.mark.parametrize("key, op", [("if reads an initializer", "If"), ("loop reads a reshape target", "Loop")])
def test_the_evaluator_names_the_control_flow_it_does_not_run(key, op):
    ir = GraphIR(SUBGRAPH_MODELS[key]())
    with pytest.raises(EvaluationError, match="operator type %s" % op):
        evaluate(ir, random_feeds(ir))


# Random graphs of the swap, dims and matmul modules' tests, with an If whose branches read a few of
# their tensors and constants: every rule module and the clean-ups run, and what the If reads stays.
RANDOM_SOURCES = {"swap": "swap_module.test_swap_random_graphs", "dims": "dims_module.test_dims_random_graphs",
                  "matmul": "matmul_module.test_matmul_random_graphs"}
RANDOM_CASES = 25


@pytest.mark.filterwarnings("ignore:overflow encountered", "ignore:invalid value encountered")
@pytest.mark.parametrize("seed", range(RANDOM_CASES))
@pytest.mark.parametrize("source", list(RANDOM_SOURCES))
def test_a_conversion_keeps_what_a_branch_reads_in_random_graphs(source, seed):
    made = importlib.import_module(RANDOM_SOURCES[source]).random_graph(seed)
    base = made if isinstance(made, GraphIR) else next(x for x in made if isinstance(x, GraphIR))
    model = base.to_model()
    rng = np.random.default_rng(7000 + seed)
    pool = [i.name for i in model.graph.input] + [t.name for t in model.graph.initializer]
    pool += [o for n in model.graph.node for o in n.output if o]
    picked = [str(t) for t in rng.choice(pool, size=min(len(pool), 3), replace=False)]
    names = {t: onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(base.get_dtype(t))] for t in picked}
    ir = GraphIR(with_branch_reads(model, names))
    full_check(ir.to_model())
    feeds = random_feeds(ir, seed)
    before = copy.deepcopy(ir)
    convert(ir, check=False)
    assert_maps_current(ir)
    # as those modules' tests compare: float16 graphs round apart by a few units of their last place
    low = any(ir.get_dtype(t) == np.float16 for t in picked)
    assert_kept(before, ir, feeds, *((2e-2, 2e-2) if low else (1e-4, 1e-3)))


# A rule re-points the readers the topology queries give it; a node whose branch reads the tensor is
# among them, but branches are never edited: the driver refuses an answer that would leave such a
# read without a producer, and leaves the graph as it was before the rule's call.
def transposed_product(branch_reads):
    """Transpose(a), Transpose(b) -> MatMul -> Transpose [0, 1, 3, 2] -> y, read by a Relu and by the
    branches of an If that read `branch_reads` (its outputs are graph outputs of their own)."""
    nodes = [helper.make_node("Transpose", ["a"], ["ta"], name="tpa", perm=[0, 1, 3, 2]),
             helper.make_node("Transpose", ["b"], ["tb"], name="tpb", perm=[0, 1, 3, 2]),
             helper.make_node("MatMul", ["ta", "tb"], ["m"], name="mm"),
             helper.make_node("Transpose", ["m"], ["y"], name="tail", perm=[0, 1, 3, 2]),
             helper.make_node("Relu", ["y"], ["r"], name="relu")]
    graph = helper.make_graph(nodes, "g", [vi("a", [1, 2, 4, 3]), vi("b", [1, 2, 5, 4])], [vi("r", [1, 2, 5, 3])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return with_branch_reads(m, {t: onnx.TensorProto.FLOAT for t in branch_reads})


TTMT = "fuse_transpose_transpose_matmul_transpose"


@pytest.mark.parametrize("branch_reads, fires", [(["y"], False), (["a"], True)])
def test_the_driver_refuses_an_answer_that_leaves_a_branch_read_without_a_producer(branch_reads, fires):
    from conftest import graph_state
    from vexa.api.driver import run_rules
    ir = GraphIR(transposed_product(branch_reads))
    before, feeds, state = copy.deepcopy(ir), random_feeds(ir), graph_state(ir)
    report = run_rules(ir, ["vexa.api.rules.matmul"], keys=[TTMT])
    assert report.fired.get(TTMT, 0) == (1 if fires else 0)
    if not fires:       # the rule had re-pointed the Relu and set a shape: all of it undone
        assert graph_state(ir) == state
    assert_maps_current(ir)
    assert_kept(before, ir, feeds)


def test_a_graph_whose_branch_reads_a_rewritten_tensor_converts_and_is_written_valid(tmp_path):
    path, out = tmp_path / "m.onnx", tmp_path / "out.onnx"
    onnx.save(transposed_product(["y"]), str(path))
    ir = GraphIR(str(path))
    before, feeds = copy.deepcopy(ir), random_feeds(ir)
    report = convert(ir, check=False)[1]
    assert report.total > 0 and TTMT not in report.fired      # the other rules apply
    assert_kept(before, ir, feeds)
    assert main([str(path), "--no-check", "-o", str(out)]) == 0
    written = GraphIR(str(out))
    assert_kept(before, written, feeds)


@pytest.mark.parametrize("branch_reads, fires", [("r", False), ("x", True)])
def test_a_refused_answer_undoes_what_the_rule_wrote(monkeypatch, branch_reads, fires):
    """A rule in Python that writes through every setter (on a node it took from the node list too)
    and re-points the readers before it answers.  Refused, it leaves everything as it was: the
    nodes, the shapes it fixed and the values computed from them (a Shape of the tensor it set)."""
    import sys
    import types
    from conftest import graph_state
    from vexa.api.driver import run_rules

    def repoint(ir, nodes, quant_tab={}):
        relu, = nodes
        ir.set_const("k_new", np.ones(3, np.float32))
        ir.set_shape("r", [1, 15])
        far = next(n for n in ir.node if n.op_type == "LeakyRelu")     # no query hands it over
        ir.set_attr(far, "alpha", 0.5)
        ir.set_dtype("r", np.float16)
        ir.set_swap_up(relu)
        ir.ban_swap_up([relu.name])
        ir.op_convert_stop.append(relu.name)
        ir.op_convert_history["made"] = {"from": relu.name}
        for reader in ir.next_nodes(relu.output[0]):
            for k, i in enumerate(reader.input):
                if i == relu.output[0]:
                    reader.input[k] = "r2"
        return [relu], [helper.make_node("Neg", [relu.input[0]], ["r2"], name="neg")]
    fake = types.ModuleType("vexa.api.rules.other")
    fake.fuse_other = {"repoint": {"ops": ["Relu"], "proc": repoint}}
    monkeypatch.setitem(sys.modules, "vexa.api.rules.other", fake)
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                               helper.make_node("Sigmoid", ["r"], ["s"], name="sig"),
                               helper.make_node("Shape", ["r"], ["sr"], name="shape"),
                               helper.make_node("LeakyRelu", ["s"], ["l"], name="leaky", alpha=0.1)],
                              "g", [vi("x", [1, 3, 5])], [vi("l", [1, 3, 5]), vi("sr", [3], onnx.TensorProto.INT64)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    ir = GraphIR(with_branch_reads(model, {branch_reads: onnx.TensorProto.FLOAT}))
    lists = ("node_swap_up", "node_ban_swap_up", "op_convert_stop", "op_convert_history")

    def kept():
        return ([list(getattr(ir, k)) for k in lists], set(ir._fixed),
                {k: np.asarray(v).tolist() for k, v in ir.shape_values.items()})
    state, held = graph_state(ir), kept()
    assert ir.shape_values["sr"].tolist() == [1, 3, 5] and "r" not in ir._fixed
    report = run_rules(ir, ["vexa.api.rules.other"])
    assert report.total == (1 if fires else 0) and report.fixed_point
    if not fires:
        assert graph_state(ir) == state
        assert kept() == held
    assert_maps_current(ir)
    full_check(ir.to_model())
