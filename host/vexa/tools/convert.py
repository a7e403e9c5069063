"""Convert a model with the rule modules and check that it computes what it did.

    python3 -m vexa.tools.convert model.onnx -o converted.onnx
    python3 -m vexa.tools.convert model.onnx --modules dims swap --disable-rules fix_gather_dims
    python3 -m vexa.tools.convert model.onnx --input-shape x=1,3,48,320 -o converted.onnx

Loads the model (`--input-shape` fixes the open dimensions of an input) and
converts it in passes: the rule tables of every rule module present (or of
those given) run to their fixed point, then the exact clean-ups of
`vexa.api.cleanup` (Reshape and Transpose pairs, identity Reshapes and
Transposes, Identity nodes, unread constants) run to theirs, and again, until
the clean-ups of a pass change nothing.  Prints the operators before and
after, the rules that fired, the clean-ups, each pass (rule applications,
clean-ups, nodes after) and a line `warning: ...` when the conversion
stopped short of its fixed point (the driver at its bound, a graph that came
back to the form of an earlier round or pass, or the bound on the passes);
evaluates both graphs on the same random inputs (maximum absolute difference
and cosine similarity per output) and writes the converted model once it
passes ONNX's full check.  A model that cannot
be loaded, converted, checked or written valid ends the tool with exit
status 2 and a one-line message.
"""
import argparse
import copy
import importlib
import sys
from collections import OrderedDict

import numpy as np
import onnx

from vexa.api.cleanup import Cleanups, run_cleanups
from vexa.api.driver import MAX_ROUNDS, TIERS, History, run_rules
from vexa.api.evaluator import cosine, evaluate, max_abs_diff, random_feeds
from vexa.api.ir_graph import GraphIR, format_dims
from vexa.api.model_check import full_check
from vexa.api.vexa_log import VEXALog

# The rule modules, in the order their tables are read.
RULE_MODULES = ("dims", "swap", "matmul", "norm", "active", "elemwise", "other")
# The bound on the passes of a conversion (the rules to their fixed point, then the clean-ups).
MAX_PASSES = 10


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


class Pass:
    """One pass of a conversion: the driver's report of the rules run to their fixed point, the
    clean-ups' counts after them, and the number of nodes after both."""

    def __init__(self, rules, cleanups, nodes):
        self.rules, self.cleanups, self.nodes = rules, cleanups, nodes

    @property
    def applications(self):
        return self.rules.total


class Conversion:
    """What a conversion did, pass by pass, and the sums over its passes: the keys that fired with
    their counts, the rounds, the clean-ups per kind (`cleanups`), and whether it ended at the
    pipeline's fixed point (a pass whose clean-ups changed nothing after the rules had reached
    theirs) or stopped short: the driver at its bound or on a graph that came back (`warning`
    says which), the clean-ups bringing back an earlier form, or the bound on the passes."""

    def __init__(self):
        self.passes = []
        self.pass_bound_reached = False
        self.came_back = None       # (pass, round) of the form the clean-ups brought back
        self.loop_keys, self.loop_cleanups = [], []

    @property
    def fired(self):
        out = OrderedDict()
        for p in self.passes:
            for key, n in p.rules.fired.items():
                out[key] = out.get(key, 0) + n
        return out

    @property
    def total(self):
        return sum(p.applications for p in self.passes)

    @property
    def rounds(self):
        return sum(p.rules.rounds for p in self.passes)

    @property
    def bound_reached(self):
        return any(p.rules.bound_reached for p in self.passes)

    @property
    def repeated(self):
        """(pass, round) of the earlier form the graph came back to (round 0: the start of that
        pass); None when it did not."""
        last = self.passes[-1].rules if self.passes else None
        if last is not None and last.repeated is not None:
            return (last.repeated_pass or len(self.passes), last.repeated)
        return self.came_back

    @property
    def cleanups(self):
        total = Cleanups()
        for p in self.passes:
            for kind, n in p.cleanups.counts.items():
                total.counts[kind] = total.counts.get(kind, 0) + n
        return total

    @property
    def fixed_point(self):
        return bool(self.passes) and self.passes[-1].rules.fixed_point and self.came_back is None and \
            not self.pass_bound_reached

    @property
    def warning(self):
        """What a user is warned of when the conversion stopped short of its fixed point; None at it."""
        if self.passes and self.passes[-1].rules.warning is not None:
            return self.passes[-1].rules.warning
        keys = ", ".join(self.loop_keys) or "none"
        kinds = ", ".join(self.loop_cleanups) or "none"
        if self.came_back is not None:
            p, r = self.came_back
            when = "before the first round" if (p, r) == (1, 0) else \
                "at the start of pass %d" % p if r == 0 else "at the end of round %d of pass %d" % (r, p)
            return ("conversion stopped after the clean-ups of pass %d without reaching a fixed point: the graph is"
                    " as it was %s; keys fired since: %s; clean-ups since: %s" % (len(self.passes), when, keys, kinds))
        if self.pass_bound_reached:
            return ("conversion stopped after %d passes without reaching a fixed point; in the last pass keys fired:"
                    " %s; clean-ups: %s" % (len(self.passes), keys, kinds))
        return None

    def __str__(self):
        end = "fixed point" if self.fixed_point else "stopped short of a fixed point"
        lines = ["%d rule application(s) in %d round(s) over %d pass(es), %s"
                 % (self.total, self.rounds, len(self.passes), end)]
        for key, n in self.fired.items():
            lines.append("  %-56s %d" % (key, n))
        lines.append(str(self.cleanups))
        lines.append("  %-6s %18s %10s %12s" % ("pass", "rule applications", "clean-ups", "nodes after"))
        for k, p in enumerate(self.passes, 1):
            lines.append("  %-6d %18d %10d %12d" % (k, p.applications, p.cleanups.total, p.nodes))
        return "\n".join(lines)


def convert(ir, modules=None, tiers=TIERS, keys=None, disable_rules=(), max_rounds=MAX_ROUNDS, check=True,
            seed=0, max_passes=MAX_PASSES):
    """Convert `ir` in place: passes of the rules run to their fixed point and then the clean-ups, until
    the clean-ups change nothing (the rules' next run would then fire nothing either: the pipeline's
    fixed point), the driver stops short (bound, or a graph that came back to the form of any earlier
    round or pass), the clean-ups bring back an earlier form, or `max_passes` passes ran.  Returns
    (modules, report, numeric check or None, op counts before, after); the report is a `Conversion`."""
    mods = present_rule_modules() if modules is None else [importlib.import_module(rule_module_path(m))
                                                            for m in modules]
    original = copy.deepcopy(ir) if check else None
    before = op_counts(ir)
    report = Conversion()
    history = History()
    while True:
        rules = run_rules(ir, mods, tiers=tiers, keys=keys, disable_rules=disable_rules, max_rounds=max_rounds,
                          history=history)
        cleanups = run_cleanups(ir)
        report.passes.append(Pass(rules, cleanups, len(ir.node)))
        if not rules.fixed_point or not cleanups.total:
            break
        back = history.cleaned(ir, cleanups)
        if back is not None:
            report.came_back = back[:2]
            report.loop_keys, report.loop_cleanups = history.since(back)
        elif len(report.passes) >= max_passes:
            report.pass_bound_reached = True
            report.loop_keys = list(rules.fired)
            report.loop_cleanups = [k for k, n in cleanups.counts.items() if n]
        else:
            continue
        VEXALog.w(report.warning)
        break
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
