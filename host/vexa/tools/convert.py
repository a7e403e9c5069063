"""Convert a model with the rule modules and check that it computes what it did.

    python3 -m vexa.tools.convert model.onnx -o converted.onnx
    python3 -m vexa.tools.convert model.onnx --modules dims swap --disable-rules fix_gather_dims
    python3 -m vexa.tools.convert model.onnx --input-shape x=1,3,48,320 -o converted.onnx

Loads the model (`--input-shape` fixes the open dimensions of an input), runs
the rule tables of every rule module present (or of those given) to a fixed
point, prints the operators before and after and the rules that fired (and
a line `warning: ...` when the driver stopped short of a fixed point: at its
bound, or on a graph that came back to an earlier form),
evaluates both graphs on the same random inputs (maximum absolute difference
and cosine similarity per output) and writes the converted model once it
passes ONNX's full check.  Once the rules have reached their fixed point,
the exact clean-ups of `vexa.api.cleanup` (Reshape and Transpose pairs,
identity Reshapes and Transposes, Identity nodes, unread constants) run to
theirs, and their counts are printed after the rules'.  A model that cannot
be loaded, converted, checked or written valid ends the tool with exit
status 2 and a one-line message.
"""
import argparse
import copy
import importlib
import sys

import numpy as np
import onnx

from vexa.api.cleanup import run_cleanups
from vexa.api.driver import MAX_ROUNDS, TIERS, run_rules
from vexa.api.evaluator import cosine, evaluate, max_abs_diff, random_feeds
from vexa.api.ir_graph import GraphIR, format_dims
from vexa.api.model_check import full_check

# The rule modules, in the order their tables are read.
RULE_MODULES = ("dims", "swap", "matmul", "norm", "active", "elemwise", "other")


def rule_module_path(name):
    """The module path of a rule module given by its name or path; ValueError for a name the host does not know."""
    short = name.rsplit(".", 1)[-1]
    if short not in RULE_MODULES or name not in (short, "vexa.api.rules." + short):
        raise ValueError("unknown rule module %r (known: %s)" % (name, ", ".join(RULE_MODULES)))
    return "vexa.api.rules." + short


def present_rule_modules():
    """The rule modules that can be imported, in table order."""
    found = []
    for name in RULE_MODULES:
        try:
            found.append(importlib.import_module(rule_module_path(name)))
        except ImportError:
            continue
    return found


def op_counts(ir):
    counts = {}
    for n in ir.node:
        counts[n.op_type] = counts.get(n.op_type, 0) + 1
    return counts


def format_counts(before, after):
    lines = ["  %-24s %7s %7s" % ("operator", "before", "after")]
    for op in sorted(set(before) | set(after)):
        lines.append("  %-24s %7d %7d" % (op, before.get(op, 0), after.get(op, 0)))
    lines.append("  %-24s %7d %7d" % ("(nodes)", sum(before.values()), sum(after.values())))
    return "\n".join(lines)


class Check:
    """Per graph output: maximum absolute difference and cosine similarity, original against converted."""

    def __init__(self, rows, atol, rtol):
        self.rows = rows          # (name, max abs diff, cosine, agrees)
        self.atol, self.rtol = atol, rtol

    @property
    def ok(self):
        return all(r[3] for r in self.rows)

    def __str__(self):
        lines = ["  %-32s %14s %12s" % ("output", "max |diff|", "cosine")]
        for name, diff, cos, ok in self.rows:
            lines.append("  %-32s %14.3e %12.8f%s" % (name, diff, cos, "" if ok else "   <- differs"))
        lines.append("  numerics %s (atol %g, rtol %g)" % ("agree" if self.ok else "DIFFER", self.atol, self.rtol))
        return "\n".join(lines)


def check_numerics(original, converted, seed=0, atol=1e-4, rtol=1e-3):
    feeds = random_feeds(original, seed)
    a = evaluate(original, feeds)
    b = evaluate(converted, feeds)
    rows = []
    for name in original.outputs:
        if name not in b:
            rows.append((name, float("inf"), 0.0, False))
            continue
        x, y = a[name], b[name]
        same_shape = x.shape == y.shape
        diff = max_abs_diff(x, y) if same_shape else float("inf")
        cos = cosine(x, y) if same_shape else 0.0
        ok = same_shape and bool(np.allclose(y.astype(np.float64), x.astype(np.float64), atol=atol, rtol=rtol,
                                             equal_nan=True))
        rows.append((name, diff, cos, ok))
    return Check(rows, atol, rtol)


def convert(ir, modules=None, tiers=TIERS, keys=None, disable_rules=(), max_rounds=MAX_ROUNDS, check=True,
            seed=0):
    """Run the rules and then the clean-ups on `ir` in place; (modules, report, numeric check or None,
    op counts before, after).  The report's `cleanups` holds the clean-ups' counts per kind."""
    mods = present_rule_modules() if modules is None else [importlib.import_module(rule_module_path(m))
                                                            for m in modules]
    original = copy.deepcopy(ir) if check else None
    before = op_counts(ir)
    report = run_rules(ir, mods, tiers=tiers, keys=keys, disable_rules=disable_rules, max_rounds=max_rounds)
    report.cleanups = run_cleanups(ir)
    result = check_numerics(original, ir, seed) if check else None
    return mods, report, result, before, op_counts(ir)


def print_conversion(mods, report, result, before, after, out=None):
    out = sys.stdout if out is None else out
    names = ", ".join(m.__name__ for m in mods) or "none"
    print("rule modules: %s" % names, file=out)
    print(format_counts(before, after), file=out)
    print(str(report), file=out)
    if report.warning is not None:
        print("warning: %s" % report.warning, file=out)
    cleanups = getattr(report, "cleanups", None)
    if cleanups is not None:
        print(str(cleanups), file=out)
    if result is not None:
        print(str(result), file=out)


def parse_input_shape(text):
    """`NAME=D0,D1,...` as (name, [D0, D1, ...]); `NAME=` is a scalar. ValueError when malformed."""
    name, sep, dims = text.rpartition("=")
    if not sep or not name:
        raise ValueError("--input-shape %r: write NAME=D0,D1,... (for example x=1,3,224,224)" % text)
    try:
        shape = [int(d) for d in dims.split(",")] if dims.strip() else []
    except ValueError:
        raise ValueError("--input-shape %r: the dimensions are integers separated by commas" % text) from None
    return name, shape


def input_shapes(items):
    """The `--input-shape` options as a dict; ValueError for a malformed or repeated one."""
    out = {}
    for text in items or ():
        name, shape = parse_input_shape(text)
        if name in out:
            raise ValueError("--input-shape gives %r twice" % name)
        out[name] = shape
    return out


def unchecked_input(ir):
    """The first graph input whose shape the numeric check would need but the graph does not know."""
    for name in ir.inputs:
        if ir.get_shape(name) is None:
            return name
    return None


def _fail(message):
    print("error: %s" % message, file=sys.stderr)
    return 2


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m vexa.tools.convert", description=__doc__.split("\n\n")[0])
    ap.add_argument("model", help="the ONNX model to convert")
    ap.add_argument("-o", "--output", help="where to write the converted model")
    ap.add_argument("--modules", nargs="+", metavar="NAME",
                    help="rule modules to run (%s; default: every one present)" % ", ".join(RULE_MODULES))
    ap.add_argument("--keys", nargs="+", metavar="KEY", help="run only these rule keys")
    ap.add_argument("--disable-rules", nargs="+", default=[], metavar="KEY", help="rule keys to leave out")
    ap.add_argument("--tiers", nargs="+", default=list(TIERS), choices=TIERS, help="tiers to run, in this order")
    ap.add_argument("--max-rounds", type=int, default=MAX_ROUNDS, help="bound on the driver's rounds")
    ap.add_argument("--seed", type=int, default=0, help="seed of the random inputs of the numeric check")
    ap.add_argument("--no-check", action="store_true", help="skip the numeric check")
    ap.add_argument("--input-shape", action="append", default=[], metavar="NAME=D0,D1,...",
                    help="fix the open dimensions of a graph input (repeatable)")
    args = ap.parse_args(argv)
    try:
        modules = None if args.modules is None else [rule_module_path(m) for m in args.modules]
    except ValueError as e:
        ap.error(str(e))
    try:
        ir = GraphIR(args.model, input_shapes=input_shapes(args.input_shape))
    except ValueError as e:
        return _fail(e)
    check = not args.no_check
    open_input = unchecked_input(ir) if check else None
    try:
        mods, report, result, before, after = convert(
            ir, modules, tiers=tuple(args.tiers), keys=args.keys, disable_rules=args.disable_rules,
            max_rounds=args.max_rounds, check=check and open_input is None, seed=args.seed)
    except ValueError as e:      # a graph an answer made malformed (a Conv of another rank than its weight)
        return _fail(e)
    print_conversion(mods, report, result, before, after)
    if open_input is not None:
        dims = ir.open_shapes.get(open_input)
        shown = format_dims(dims) if dims is not None else "rank unknown"
        return _fail("the numeric check needs the shape of input %r (%s): give it with --input-shape %s=D0,D1,... "
                     "or convert without the check with --no-check" % (open_input, shown, open_input))
    if args.output:
        model = ir.to_model()
        try:
            full_check(model)
        except Exception as e:
            return _fail("the converted model fails ONNX's full check, not written: %s" % str(e).strip())
        onnx.save(model, args.output)
        print("written: %s" % args.output)
    return 0 if result is None or result.ok else 2


if __name__ == "__main__":
    sys.exit(main())
