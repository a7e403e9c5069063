"""What the norm module's tests share: converting a graph with the module's tables and proving it."""
from conftest import assert_same_function, drive, random_feeds

NORM = "vexa.api.rules.norm"


def op_types(ir):
    return [n.op_type for n in ir.node]


def convert(ir, feeds=None, atol=1e-5, rtol=1e-4, **kwargs):
    """Drive the norm tables to a fixed point; the converted graph computes what the original did
    (the fixtures also run ONNX's full check).  Returns the keys that fired, with their counts."""
    before = ir.deepcopy()
    feeds = random_feeds(before) if feeds is None else feeds
    report = drive(ir, [NORM], **kwargs)
    assert not report.bound_reached
    assert_same_function(before, ir, feeds=feeds, atol=atol, rtol=rtol)
    return dict(report.fired)
