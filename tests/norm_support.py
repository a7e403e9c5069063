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


def stats_nodes(axes, var_axes=None, keepdims=1, cast=False, square="pow", sub=("x", "m"), div=("d", "s"),
                eps_first=False, out="y", exponent="two"):
    """The layer-norm statistics as exporters write them: ReduceMean -> Sub -> [Cast] -> Pow or Mul ->
    ReduceMean -> Add -> Sqrt -> Div, reading x and the constants `exponent` and "eps", writing `out`."""
    mk = lambda a: dict({"axes": list(a)}, **({} if keepdims is None else {"keepdims": keepdims}))  # noqa: E731
    nodes = [("ReduceMean", ["x"], ["m"], mk(axes), "mean"), ("Sub", list(sub), ["d"], {}, "sub")]
    sq = "d"
    if cast:
        nodes.append(("Cast", ["d"], ["dc"], {"to": 1}, "cast"))
        sq = "dc"
    nodes.append(("Mul", [sq, sq], ["p2"], {}, "sq") if square == "mul" else ("Pow", [sq, exponent], ["p2"], {}, "pow"))
    return nodes + [("ReduceMean", ["p2"], ["v"], mk(var_axes or axes), "var"),
                    ("Add", ["eps", "v"] if eps_first else ["v", "eps"], ["ve"], {}, "add"),
                    ("Sqrt", ["ve"], ["s"], {}, "sqrt"),
                    ("Div", list(div), [out], {}, "div")]
