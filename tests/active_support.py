"""Shared by the activation rule tests: a graph converted by chosen entries of
the active tables, proven by what it computes and by ONNX's full check."""
import copy

import vexa.api.rules.active as active
from conftest import assert_same_function, drive, random_feeds


def convert(ir, keys, tiers=("fuse", "cvt"), feeds=None, atol=1e-5, rtol=1e-4, max_rounds=20):
    """Run the named entries to a fixed point; the converted graph passes the full check (the
    fixtures make it) and computes what the original did.  Returns the driver's report."""
    before = copy.deepcopy(ir)
    report = drive(ir, [active], tiers=tiers, keys=keys, max_rounds=max_rounds)
    assert not report.bound_reached, str(report)
    assert_same_function(before, ir, feeds=feeds if feeds is not None else random_feeds(before), atol=atol, rtol=rtol)
    return report


def ops(ir):
    return [n.op_type for n in ir.node]


def node_of(ir, op_type):
    found = [n for n in ir.node if n.op_type == op_type]
    assert len(found) == 1, "%d nodes of type %s" % (len(found), op_type)
    return found[0]
