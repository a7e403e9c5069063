"""Shared fixtures: graphs in a line or two.

    ir = make_ir({"x": [1, 64, 100]}, [("Relu", ["x"], ["y"])], ["y"])

`inputs` maps a graph input to its shape (float32) or to (shape, dtype);
`nodes` are (op_type, inputs, outputs[, attrs[, name]]); `consts` maps a name
to an array; `settings` set graph settings (opset, npu_target, ...).
"""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))


def make_model(inputs, nodes, outputs, consts=None, opset=13, value_info=None):
    ins = []
    for name, desc in inputs.items():
        shape, dtype = (desc if isinstance(desc, tuple) else (desc, np.float32))
        ins.append(helper.make_tensor_value_info(
            name, onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(dtype)], shape))
    onodes = []
    for k, desc in enumerate(nodes):
        op, i, o = desc[0], desc[1], desc[2]
        attrs = desc[3] if len(desc) > 3 else {}
        name = desc[4] if len(desc) > 4 else "%s_%d" % (op, k)
        onodes.append(helper.make_node(op, list(i), list(o), name=name, **attrs))
    inits = [numpy_helper.from_array(np.asarray(v), n) for n, v in (consts or {}).items()]
    outs = [helper.make_tensor_value_info(o, 0, None) if isinstance(o, str)
            else helper.make_tensor_value_info(o[0], onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(o[2] if len(o) > 2 else np.float32)], o[1])
            for o in outputs]
    graph = helper.make_graph(onodes, "test", ins, outs, initializer=inits, value_info=value_info or [])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    return model


def make_ir(inputs, nodes, outputs, consts=None, opset=13, **settings):
    from vexa.api.ir_graph import GraphIR
    return GraphIR(make_model(inputs, nodes, outputs, consts, opset), **settings)


@pytest.fixture
def rng():
    return np.random.default_rng(0)


@pytest.fixture
def log_records():
    from vexa.api.vexa_log import VEXALog
    with VEXALog.capture() as records:
        yield records


# ---- evaluating graphs and proving rewrites ---------------------------------------------
#
#     ir = make_ir(...)
#     answer = apply_and_compare(ir, rule, [ir.node[0]])    # applied, outputs agree
#     assert_refused(ir, rule, [ir.node[1]])                # ([], []) and nothing changed
#     report = drive(ir, ["vexa.api.rules.dims"])           # tables to a fixed point
#
# The fixtures that convert a graph (apply_and_compare, drive, assert_same_function)
# also run ONNX's full check on the converted graph.

def evaluate(ir, feeds):
    """Graph output name -> array, evaluating the graph object as it stands."""
    from vexa.api.evaluator import evaluate as _evaluate
    return _evaluate(ir, feeds)


def random_feeds(ir, seed=0):
    """Random arrays for the graph inputs (floats standard normal; integers small valid indices; bools)."""
    from vexa.api.evaluator import random_feeds as _random_feeds
    return _random_feeds(ir, seed)


@pytest.fixture
def evaluations(monkeypatch):
    """Each node the evaluator computes from here on, as (op type, the largest output's element count
    and bytes): what an evaluation allocated."""
    from vexa.api.evaluator import core
    seen, real = [], core.eval_node

    def spy(ir, node, inputs, *args, **kwargs):
        res = real(ir, node, inputs, *args, **kwargs)
        arrays = [np.asarray(r) for r in res if r is not None]
        seen.append((node.op_type, max((a.size for a in arrays), default=0), max((a.nbytes for a in arrays), default=0)))
        return res

    monkeypatch.setattr(core, "eval_node", spy)
    return seen


def apply_answer(ir, answer):
    """Apply a rule's (remove, add) answer the way the driver does."""
    from vexa.api.driver import apply_answer as _apply
    return _apply(ir, answer)


def _call_rule(ir, rule, nodes, quant_tab):
    return rule(ir, nodes) if quant_tab is None else rule(ir, nodes, quant_tab)


def _assert_outputs_agree(before, after, shapes_before, shapes_after, atol, rtol):
    assert list(before) == list(after), "graph outputs changed: %s -> %s" % (list(before), list(after))
    for name in before:
        a, b = before[name], after[name]
        assert shapes_before.get(name) == shapes_after.get(name), \
            "recorded shape of %s changed: %s -> %s" % (name, shapes_before.get(name), shapes_after.get(name))
        assert a.shape == b.shape, "%s: shape %s -> %s" % (name, a.shape, b.shape)
        assert a.dtype == b.dtype, "%s: dtype %s -> %s" % (name, a.dtype, b.dtype)
        if a.dtype.kind in "fc":
            np.testing.assert_allclose(b, a, atol=atol, rtol=rtol, err_msg="output %s" % name)
        else:
            np.testing.assert_array_equal(b, a, err_msg="output %s" % name)


def _output_shapes(ir):
    return {o: ir.get_shape(o) for o in ir.outputs}


def check_converted(ir):
    """ONNX's full check of the graph as it stands (extended operators in a domain of their own)."""
    from vexa.api.model_check import full_check
    full_check(ir.to_model())


def apply_and_compare(ir, rule, nodes, quant_tab=None, feeds=None, atol=1e-5, rtol=1e-4):
    """Call the rule, apply its answer and check that every graph output is unchanged; returns the answer."""
    feeds = random_feeds(ir) if feeds is None else feeds
    before = evaluate(ir, feeds)
    shapes = _output_shapes(ir)
    answer = _call_rule(ir, rule, nodes, quant_tab)
    assert isinstance(answer, tuple) and len(answer) == 2, "a rule answers a pair, got %r" % (answer,)
    assert list(answer[0]) or list(answer[1]), "the rule refused"
    apply_answer(ir, answer)
    _assert_outputs_agree(before, evaluate(ir, feeds), shapes, _output_shapes(ir), atol, rtol)
    check_converted(ir)
    return answer


def graph_state(ir):
    """Everything a refusal must leave alone: nodes (identity and content), constants, shapes, dtypes."""
    return {
        "nodes": [(id(n), n.SerializeToString()) for n in ir.node],
        "consts": {k: (v.dtype.str, v.shape, np.ascontiguousarray(v).tobytes()) for k, v in ir.consts.items()},
        "shapes": {k: list(v) for k, v in ir.shapes.items()},
        "dtypes": {k: np.dtype(v).str for k, v in ir.dtypes.items()},
        "inputs": list(ir.inputs),
        "outputs": list(ir.outputs),
    }


def assert_refused(ir, rule, nodes, quant_tab=None):
    """The rule answers ([], []) and leaves the graph object (and the table) exactly as they were."""
    import copy
    before = graph_state(ir)
    tab_before = copy.deepcopy(quant_tab)
    answer = _call_rule(ir, rule, nodes, quant_tab)
    assert isinstance(answer, tuple) and len(answer) == 2, "a rule answers a pair, got %r" % (answer,)
    assert list(answer[0]) == [] and list(answer[1]) == [], "the rule did not refuse: %r" % (answer,)
    after = graph_state(ir)
    for part in before:
        if before[part] != after[part]:
            if isinstance(before[part], dict):
                changed = sorted(k for k in set(before[part]) | set(after[part])
                                 if before[part].get(k) != after[part].get(k))
                raise AssertionError("the refusal changed %s: %s" % (part, changed))
            if part == "nodes":
                names = [n.name for n in ir.node]
                raise AssertionError("the refusal changed the nodes (now %s)" % names)
            raise AssertionError("the refusal changed %s" % part)
    if quant_tab is not None:
        assert quant_tab == tab_before, "the refusal changed the quantization table"


def drive(ir, modules, tiers=("fuse", "cvt", "hw"), keys=None, disable_rules=(), max_rounds=100):
    """Run the tables of the given rule modules (objects or dotted paths) to a fixed point; the driver's report."""
    from vexa.api.driver import run_rules
    report = run_rules(ir, modules, tiers=tiers, keys=keys, disable_rules=disable_rules, max_rounds=max_rounds)
    check_converted(ir)
    return report


def assert_pipeline_fixed_point(ir):
    """The conversion tool's pipeline (every rule module, passes of the rules and the clean-ups) on a copy
    of `ir`: it reaches its fixed point (no repeat, no bound), one more conversion of what it writes,
    loaded again, changes nothing, and what it writes passes the full check.  The conversion's report."""
    import copy
    from vexa.api.ir_graph import DEFAULT_SETTINGS, GraphIR
    from vexa.tools.convert import convert
    converted = copy.deepcopy(ir)
    report = convert(converted, check=False)[1]
    check_converted(converted)
    assert report.fixed_point, "%s\n%s" % (report, report.warning)
    # the tool on its own output: the file loaded again with the same settings; the nodes the rules
    # marked (to move up, to leave alone) are the host's state of this conversion, which no file
    # holds, and are carried over by name
    reloaded = GraphIR(converted.to_model(), **{k: getattr(converted, k) for k in DEFAULT_SETTINGS})
    for marks in ("node_swap_up", "node_ban_swap_up", "op_convert_stop"):
        setattr(reloaded, marks, copy.copy(getattr(converted, marks)))
    again = convert(reloaded, check=False)[1]
    assert again.total == 0 and again.cleanups.total == 0, "a second conversion changes the graph:\n%s" % again
    return report


def export_masked_encoder(path, layers):
    """A torch.nn.TransformerEncoder (width 16, 2 heads) with a key padding mask, exported at opset 13
    with open batch and sequence: its attention reshapes are computed from shapes at run time.  The
    path it wrote."""
    import torch
    torch.manual_seed(0)
    layer = torch.nn.TransformerEncoderLayer(16, 2, dim_feedforward=32, batch_first=True)
    enc = torch.nn.TransformerEncoder(layer, layers, enable_nested_tensor=False).eval()

    class Masked(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.enc = enc

        def forward(self, x, mask):
            return self.enc(x, src_key_padding_mask=mask)

    open_dims = {0: "B", 1: "T"}
    torch.onnx.export(Masked(), (torch.randn(2, 5, 16), torch.zeros(2, 5, dtype=torch.bool)), str(path),
                      input_names=["x", "mask"], output_names=["y"], opset_version=13,
                      dynamic_axes={"x": open_dims, "mask": open_dims, "y": open_dims})
    return str(path)


def assert_same_function(ir_before, ir_after, feeds=None, atol=1e-5, rtol=1e-4):
    """The two graph objects compute the same outputs (same names, shapes and values) on the same inputs."""
    feeds = random_feeds(ir_before) if feeds is None else feeds
    assert list(ir_before.inputs) == list(ir_after.inputs), \
        "graph inputs differ: %s / %s" % (ir_before.inputs, ir_after.inputs)
    _assert_outputs_agree(evaluate(ir_before, feeds), evaluate(ir_after, feeds),
                          _output_shapes(ir_before), _output_shapes(ir_after), atol, rtol)
    check_converted(ir_after)


# The roundings a float32 sum may be off by, in units of u times the sum of its terms' magnitudes (below).
SUM_ROUNDINGS = 8


def sum_tolerances(ir, feeds=None, atol=1e-5, rtol=1e-4):
    """The tolerances (atol, rtol, as keywords) between two evaluations of `ir`, a graph of products and sums
    of data of random sign, whose sums run in different orders (blocked products, another BLAS kernel, a
    convolution in place of a product, tiles summed apart).  Each rounding of a float32 sum moves it by at
    most u = 2**-24 times its partial sum; over sums of terms of random sign these moves add up like a random
    walk, to about u times the sum of the terms' magnitudes (for standard normal terms summed one by one,
    0.64 of that as one standard deviation, far less in blocks), whatever the length.  The bound takes
    SUM_ROUNDINGS of it, at the largest sum of magnitudes of an output: `ir` evaluated on the magnitudes of
    its inputs and constants on `feeds`, which, for products and sums, gives each output the sum of
    |a_k| |b_k| over its terms.  float16 results are computed in float32 and rounded once more on each side,
    which may part them by a unit in the last place (two are allowed).  Never below the given atol and
    rtol."""
    feeds = random_feeds(ir) if feeds is None else feeds
    magnitudes = ir.deepcopy()
    for name, value in list(magnitudes.consts.items()):
        if value.dtype.kind == "f":
            magnitudes.consts[name] = np.abs(value)
    terms = evaluate(magnitudes, {k: np.abs(v) if np.asarray(v).dtype.kind == "f" else v for k, v in feeds.items()})
    floats = [v for v in terms.values() if v.dtype.kind == "f"]
    scale = max((float(v[np.isfinite(v)].astype(np.float64).max(initial=0)) for v in floats), default=0.0)
    half = any(v.dtype == np.float16 for v in floats)
    return {"atol": max(atol, SUM_ROUNDINGS * 2.0 ** -24 * scale), "rtol": max(rtol, 4 * 2.0 ** -11 if half else 0)}


def assert_least_taken(values, tol, taken, best=None):
    """A search against the straightforward form of its scores.  values: candidates x rows (or candidates),
    each candidate's score as the straightforward form computes it; tol: the same shape, how far another
    evaluation of each may lie from it (sums in another order); taken: the candidate each row took, and
    best (when given) its score, both from the search's own evaluation.  Two scores closer than their two
    tolerances may come out in either order: each row takes a candidate within that of the least (and best
    lies within it), and the least itself wherever every other candidate lies further away.  Infinite
    scores are clearly above finite ones.  Returns the rows of a clear least."""
    values, tol = np.asarray(values, np.float64), np.asarray(tol, np.float64)
    one = values.ndim == 1
    if one:
        values, tol, taken = values[:, None], tol[:, None], np.reshape(taken, 1)
    taken = np.asarray(taken)
    rows = np.arange(values.shape[1])
    first = values.argmin(0)
    least, near = values[first, rows], tol[first, rows]
    assert np.all(values[taken, rows] - least <= tol[taken, rows] + near), "a row took a clearly larger score"
    if best is not None:
        assert np.all(np.abs(np.reshape(np.asarray(best, np.float64), -1) - least) <= tol[taken, rows] + near)
    with np.errstate(invalid="ignore"):
        above = np.where(np.isinf(values), np.inf, values - least - tol - near)
    above[first, rows] = np.inf
    clear = (above > 0).all(0)
    np.testing.assert_array_equal(taken[clear], first[clear], err_msg="a row passed over a clearly least score")
    return clear[0] if one else clear


# ---- quantization: a small CNN, calibration sets, the quantization-simulated run ----------
#
#     param, held = calibration_set(tmp_path, quant_cnn, 16, seed=0)
#     tab = Quantizer(quant_cnn, param).run(param["inputs_meta"])
#     assert cosine(simulate(quant_cnn, tab, held)["output"], evaluate(quant_cnn, held)["output"]) > 0.99

from quant_fixtures import calibration_set, load_quant_cnn, simulate  # noqa: E402,F401


@pytest.fixture
def quant_cnn():
    """models/quant_cnn.onnx as a fresh graph object: Conv+Relu x3 with a residual Add, MaxPool, a Gemm head."""
    return load_quant_cnn()
