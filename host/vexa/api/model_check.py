"""ONNX's full model check, applied to graphs that hold extended operators.

The checker knows only the standard operators, so the check runs on a copy in
which every node whose type ONNX does not define is moved to a domain of its
own; the model itself keeps its form.  `full_check(model)` checks a model in
memory; `full_check_file(path, outline)` checks a model file that is already
in that form, read by ONNX's own loader, so that no copy of a large model is
made in Python (`vexa.api.model_file` writes such a file beside the model it
checks).
"""
import copy
import os

import onnx
from onnx import defs, helper, shape_inference

EXTENDED_DOMAIN = "vexa.extended"


def _is_standard(node):
    return defs.has(node.op_type, node.domain or "")


def make_checkable(model):
    """Move the non-standard nodes of `model` itself into EXTENDED_DOMAIN; whether any moved."""
    moved = False
    for node in model.graph.node:
        if not node.domain and not _is_standard(node):
            node.domain = EXTENDED_DOMAIN
            moved = True
    if moved and not any(o.domain == EXTENDED_DOMAIN for o in model.opset_import):
        model.opset_import.append(helper.make_opsetid(EXTENDED_DOMAIN, 1))
    return moved


def checkable_copy(model):
    """A copy of the model whose non-standard nodes sit in EXTENDED_DOMAIN."""
    m = copy.deepcopy(model)
    make_checkable(m)
    return m


def full_check(model):
    """onnx.checker.check_model(full_check=True) on the checkable copy; raises the checker's error."""
    onnx.checker.check_model(checkable_copy(model), full_check=True)


def full_check_file(path, outline):
    """The checks of `full_check` on the model file at `path`, whose non-standard nodes already sit
    in EXTENDED_DOMAIN, without a copy of the model in Python: ONNX's checker reads the file itself,
    and shape inference with type checks in strict mode runs on `outline`, the same model whose
    large weights carry no data (they are marked as stored in the file; see
    `vexa.api.model_file.outline`).  Inference reads the values of shape operands only (a Reshape's
    target, Slice bounds, axes: a few integers each, always kept), and refuses a tensor whose values
    it needs and cannot read, so that a left-out weight can make the check refuse, never pass."""
    onnx.checker.check_model(os.fspath(path))
    shape_inference.infer_shapes(outline, check_type=True, strict_mode=True)
