"""The host's numpy evaluator.

    outs = evaluate(ir, {"x": x})          # graph output name -> array

Nodes run one by one in topological order; standard operators are written
from the ONNX operator definitions of the graph's opset (one module per
family), extended types go through the extended-operator registry.
"""
from .core import OPS, EvaluationError, eval_node, has_evaluator, op, run
from .feeds import cosine, max_abs_diff, random_feeds
from . import elementwise, matmul, nn, reduce, resize, tensor  # noqa: F401  (register the operators)


def evaluate(ir, feeds, outputs=None, quant_tab=None, inters=None):
    """Graph outputs (or the tensors named in `outputs`) computed from `feeds`."""
    return run(ir, feeds, outputs=outputs, quant_tab=quant_tab, inters=inters)


def supported(op_type):
    return op_type in OPS
