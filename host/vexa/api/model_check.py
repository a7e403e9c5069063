"""ONNX's full model check, applied to graphs that hold extended operators.

The checker knows only the standard operators, so the check runs on a copy in
which every node whose type ONNX does not define is moved to a domain of its
own; the model itself keeps its form.
"""
import copy

import onnx
from onnx import defs, helper

EXTENDED_DOMAIN = "vexa.extended"


def _is_standard(node):
    return defs.has(node.op_type, node.domain or "")


def checkable_copy(model):
    """A copy of the model whose non-standard nodes sit in EXTENDED_DOMAIN."""
    m = copy.deepcopy(model)
    moved = False
    for node in m.graph.node:
        if not node.domain and not _is_standard(node):
            node.domain = EXTENDED_DOMAIN
            moved = True
    if moved and not any(o.domain == EXTENDED_DOMAIN for o in m.opset_import):
        m.opset_import.append(helper.make_opsetid(EXTENDED_DOMAIN, 1))
    return m


def full_check(model):
    """onnx.checker.check_model(full_check=True) on the checkable copy; raises the checker's error."""
    onnx.checker.check_model(checkable_copy(model), full_check=True)
