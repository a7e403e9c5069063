"""Convert a model with the rule modules and check that it computes what it did.

    python3 -m vexa.tools.convert model.onnx -o converted.onnx
    python3 -m vexa.tools.convert model.onnx --modules dims swap --disable-rules fix_gather_dims
    python3 -m vexa.tools.convert model.onnx --input-shape x=1,3,48,320 -o converted.onnx

Loads the model (`--input-shape` fixes the open dimensions of an input),
folds the nodes whose outputs are known values into constants, and converts
it in passes: the rule tables of every rule module present (or of those
given) run to their fixed point, then the exact clean-ups of
`vexa.api.cleanup` (Reshape and Transpose pairs, identity Reshapes and
Transposes, Identity nodes, nodes nobody reads, known values folded,
unread constants) run to theirs, and again, until the clean-ups of a pass
change nothing.  Prints the
operators before and after, the rules that fired, the clean-ups, each pass
(rule applications, clean-ups, nodes after) and, on standard error, a line `warning: ...` when
the conversion stopped short of its fixed point (the driver at its bound, a graph that came
back to the form of an earlier round or pass, or the bound on the passes);
evaluates both graphs on the same random inputs (maximum absolute difference
and cosine similarity per output, judged with the tolerances of the output's
element type, which the report names) and writes the converted model once it
passes ONNX's full check.

The model is written beside the output path and renamed into place once it
passed the check, which reads it from that file (`vexa.api.model_file`), so
that writing costs little memory beside the graph and leaves no file behind
when it fails.  Exit status 0: the model converted (and was written) and,
with the numeric check, its numerics agree.  Exit status 2 with one line
`error: ...` on stderr: a model that cannot be read, converted, checked or
written (the output's folder is checked before the conversion starts), an
operator the numeric check cannot evaluate, numerics that differ, a key of
`--keys` or `--disable-rules` that no table of the rule modules run holds (any
tier; the line names the closest known keys); argument errors keep
argparse's own form.  SIGINT (Ctrl-C), SIGTERM and SIGHUP end the tool
wherever it is with one line `error: interrupted by SIGINT` (or the other's
name) and exit status 128 + the signal's number (130, 143, 129): nothing it
staged beside the output is left behind, and the output holds what it held
before or, once the check passed and the model was renamed into place, the
whole converted model: never a part of it.  A signal the process ignores (SIGHUP under nohup)
stays ignored.
"""
import os
import signal

# SIGINT (Ctrl-C), SIGTERM and SIGHUP end the tool with one line and 128 + the signal's number; one
# that the process ignores (SIGHUP under nohup) stays ignored.  Their module imports nothing else.
from vexa.api.interruptions import INTERRUPTIONS


def _end_at_once(signum, frame):
    """The handler of the interruptions while the tool's modules load (run as a program), before
    `main` takes them over: nothing is staged or printed yet, the process ends at once."""
    os.write(2, b"error: interrupted by %s\n" % signal.Signals(signum).name.encode())
    os._exit(128 + signum)


if __name__ == "__main__":
    # before the imports below, which take most of a second (their time is most of a small model's run)
    for _s in INTERRUPTIONS:
        if signal.getsignal(_s) != signal.SIG_IGN:
            signal.signal(_s, _end_at_once)

import argparse
import contextlib
import copy
import difflib
import gc
import importlib
import sys
import traceback
import warnings
from collections import OrderedDict, namedtuple

import numpy as np
import onnx
from google.protobuf.message import DecodeError
from onnx.checker import ValidationError
from onnx.shape_inference import InferenceError

from vexa.api.cleanup import Cleanups, fold_constants, run_cleanups
from vexa.api.driver import MAX_ROUNDS, TIERS, History, module_tables, run_rules
from vexa.api.evaluator import EvaluationError, cosine, evaluate, has_evaluator, max_abs_diff, random_feeds, run
from vexa.api.ir_graph import GraphIR, format_dims
from vexa.api.model_file import stage, writable_target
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


def rule_modules(modules=None):
    """The rule modules of the given names (`rule_module_path`), or every one present."""
    if modules is None:
        return present_rule_modules()
    return [importlib.import_module(rule_module_path(m)) for m in modules]


def unknown_rule_keys(mods, keys=None, disable_rules=()):
    """What is wrong with rule keys that no table of the modules `mods` (any tier) holds, as one
    line naming the closest known keys; None when every key is known."""
    have = {}
    for m in mods:
        for _, table in module_tables(m):
            have.update(dict.fromkeys(table))
    known = list(have)
    parts = []
    for option, given in (("--keys", keys or ()), ("--disable-rules", disable_rules or ())):
        words = []
        for key in dict.fromkeys(given):
            if key in have:
                continue
            close = difflib.get_close_matches(key, known, n=3)
            words.append("%r (%s)" % (key, "closest known: " + ", ".join(close) if close else "no known key is close"))
        if words:
            parts.append("in %s: %s" % (option, ", ".join(words)))
    if not parts:
        return None
    names = ", ".join(m.__name__.rsplit(".", 1)[-1] for m in mods) or "none"
    return "unknown rule key(s) %s; the keys are those of the tables of the rule modules %s" % ("; ".join(parts),
                                                                                                names)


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


# The numeric check's tolerances, per element type of an output.  float32 and float64 outputs: atol 1e-4,
# rtol 1e-3; integer and bool outputs compare exactly.  Outputs that a float16 tensor feeds (float16
# outputs, and float32 outputs of a model that computes in float16 between Casts) are judged on a second
# evaluation of both graphs in which float16 arithmetic is carried at float64 (constants, inputs and
# every float16 tensor as float64: the evaluator's `wide` run), at float32's tolerances.  A tolerance
# that follows float16's rounding of the whole output (a few steps of max|original|) lets through what
# a fault does to a part of the output at a smaller scale (the scores in [0, 1] beside box coordinates
# in pixels) and a change of a weight by a fraction of a percent; and the plain evaluation of a float32
# output computed through float16 depends on how each operator rounds, which any correct reordering
# changes.  Without the rounding inside operators, a rewrite that only reorders or splits float16
# arithmetic computes what the original computes, to float64's precision, so faults show at float32's
# scale.  Two roundings stay:
# - A Cast rounds (and overflows) as its target type does, in the wide run too: a rewrite that moves a
#   Cast to float16 to where its input is larger (above an Add that a Sub undoes) rounds what the
#   original did not, and shows.
# - A float16 constant that one graph holds and the other does not (`half_constants_alone`: a folded
#   scale, a reciprocal, the weight a rule multiplied; or an original's constant that the converted
#   graph replaced by the exact value it stands for, as an operator that computes x / sqrt(2) itself
#   replaces a division by float16's 1.414) was rounded once, by at most half a float16 step of each
#   element (`rounding_steps`).  Its effect is measured per element of the outputs that float32's
#   tolerances alone call a difference: both graphs are evaluated again HALF_DRAWS times with every
#   element of those constants moved as roundings fall (uniformly within its half step, independently),
#   and the atol of each element is widened by HALF_SPREAD times the root-mean-square of its move
#   (`rounding_spread`).  An element that no such constant reaches is not widened, nor one that only a
#   float16 constant of the converted graph reaches that is the rounding of a wider constant of the
#   original (a Cast moved above a Sub of float32's 1500.3 subtracts float16's 1500): the original
#   computes with that value at float32, and what its rounding moves is a difference.  The factor covers
#   the error of an estimate from a few draws: for a move that is normal about 0, its ratio to the
#   root-mean-square of HALF_DRAWS draws exceeds 6 for about 1 element in 1000 (Student's t with 6
#   degrees of freedom), where float32's tolerances cover none of it.  On correct conversions of
#   float16 copies of vision models (a ResNet, a ViT, a ConvNeXt, also with float32 inputs and outputs)
#   the factor needed is a fifth of it or less; a weight changed by 1%, two channels of a projection
#   swapped or a normalization over another axis still exceed the widened tolerance there.
HALF_DRAWS, HALF_SPREAD = 6, 6


def output_tolerance(dtype, atol=1e-4, rtol=1e-3):
    """(atol, rtol) for an output of element type `dtype`; (0, 0) for outputs compared exactly.  `atol`,
    `rtol`: those of float32 and float64 outputs, which outputs computed through float16 take too, on the
    evaluation at float64 (`check_numerics` widens their atol per element by the rounding of the float16
    constants one graph holds alone)."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return atol, rtol
    return 0.0, 0.0


def tolerance_rule(dtype, atol=1e-4, rtol=1e-3, half=None):
    """How the tolerances of an element type are set, as the report says it; `half`: of outputs that a
    float16 tensor feeds (default: float16 outputs)."""
    dtype = np.dtype(dtype)
    half = dtype == np.float16 if half is None else half
    if half and dtype.kind == "f":
        what = "float16" if dtype == np.float16 else "%s through float16" % dtype
        return ("%s carried at float64 (casts round), atol %g + %d x each element's spread under the rounding of "
                "the float16 constants one graph holds alone, rtol %g" % (what, atol, HALF_SPREAD, rtol))
    if half:
        return "%s through float16, carried at float64, exact" % dtype
    if dtype.kind == "f":
        return "%s atol %g, rtol %g" % (dtype, atol, rtol)
    return "%s exact" % dtype


class Row(namedtuple("Row", "name diff cosine ok dtype got atol rtol half widened")):
    """One output of the numeric check: its name, the maximum absolute difference, the cosine
    similarity, whether it agrees, the original's element type and the converted graph's (None where
    it does not compute the output), the tolerances used, whether it was judged as computed through
    float16 (on the evaluation at float64), and, where its atol was widened per element, the largest and
    the median widening (else None)."""

    def __new__(cls, name, diff, cosine, ok, dtype, got, atol, rtol, half=False, widened=None):
        return super().__new__(cls, name, diff, cosine, ok, dtype, got, atol, rtol, half, widened)


class Check:
    """Per graph output: maximum absolute difference and cosine similarity, original against
    converted, judged with the tolerances of the output's element type."""

    def __init__(self, rows, atol, rtol):
        self.rows = rows                      # Row per output of the original
        self.atol, self.rtol = atol, rtol     # those of float32 and float64 outputs

    @property
    def ok(self):
        return all(r.ok for r in self.rows)

    def differing(self):
        return [r.name for r in self.rows if not r.ok]

    def __str__(self):
        lines = ["  %-32s %14s %12s %9s %10s %10s" % ("output", "max |diff|", "cosine", "type", "atol", "rtol")]
        kinds = []
        for r in self.rows:
            if (r.dtype, r.half) not in kinds:
                kinds.append((r.dtype, r.half))
            shown = r.dtype if r.got in (None, r.dtype) else "%s->%s" % (r.dtype, r.got)
            widened = "" if r.widened is None else "   atol widened per element by up to %.3g (median %.3g)" % r.widened
            lines.append("  %-32s %14.3e %12.8f %9s %10.3g %10.3g%s%s" % (
                r.name, r.diff, r.cosine, shown, r.atol, r.rtol, widened, "" if r.ok else "   <- differs"))
        rules = "; ".join(tolerance_rule(t, self.atol, self.rtol, half) for t, half in kinds)
        lines.append("  numerics %s (tolerances by element type: %s)" % ("agree" if self.ok else "DIFFER",
                                                                      rules or "none"))
        return "\n".join(lines)


def _compare(x, y, atol, rtol):
    """(max abs diff, cosine, agrees) of the converted values y against the original x; `atol` a number
    or an array of x's shape."""
    if x.shape != y.shape:
        return float("inf"), 0.0, False
    if x.dtype.kind not in "biuf" or y.dtype.kind not in "biuf":
        same = bool(np.array_equal(x, y))
        return (0.0 if same else float("inf")), (1.0 if same else 0.0), same
    diff, cos = max_abs_diff(x, y), cosine(x, y)
    if np.all(np.asarray(atol) == 0) and rtol == 0:
        return diff, cos, bool(np.array_equal(x, y))
    return diff, cos, bool(np.allclose(y.astype(np.float64), x.astype(np.float64), atol=atol, rtol=rtol,
                                       equal_nan=True))


def half_fed_outputs(ir):
    """The graph outputs that a float16 tensor feeds: a float16 input, constant or node output lies on
    the way to them (read by a node, or by a node's subgraph, on that way)."""
    fed = {name for name in ir.inputs if ir.get_dtype(name) == np.float16}
    fed.update(name for name, value in ir.consts.items() if value.dtype == np.float16)
    for node in ir.topological_order():
        if any(o and ir.get_dtype(o) == np.float16 for o in node.output) or any(i in fed for i in ir.node_reads(node)):
            fed.update(o for o in node.output if o)
    return [name for name in ir.outputs if name in fed]


def half_constants_alone(x, y, of_wider=False):
    """The float16 constants that graph `x` computes with and graph `y` does not: neither under the same name with
    the same values nor as the same values under any name, in any order or shape and in any floating type
    (a weight transposed or reshaped by a rule, a constant a rule made float32).  With x the converted
    graph, those the conversion computed; with x the original, those it replaced by something else.
    `of_wider`: what y holds includes the float16 rounding of its wider constants (with x the converted
    graph: a constant the original holds as float32 that the conversion rounded to float16 is no
    float16 arithmetic of the original done at another precision, but a change of what it computes)."""
    used_x, used_y = _used_constants(x), _used_constants(y)
    alone = {}
    for name, value in x.consts.items():
        if value.dtype != np.float16 or not value.size or name not in used_x:
            continue
        other = y.consts.get(name) if name in used_y else None
        if other is value or (other is not None and other.dtype == value.dtype and other.shape == value.shape
                              and np.array_equal(other.view(np.uint16), value.view(np.uint16))):
            continue
        alone[name] = value
    if not alone:
        return alone
    sizes = {value.size for value in alone.values()}
    held = {}
    for name, value in y.consts.items():
        if value.dtype.kind == "f" and value.size in sizes and name in used_y:
            held.setdefault(value.size, []).append(value)
    digests = {}

    def held_by_y(value):
        found = held.get(value.size, ())
        if not found:
            return False
        digest = _values_digest(value)
        for other in found:
            if id(other) not in digests:
                digests[id(other)] = _values_digest(other, rounded=of_wider)
            if digests[id(other)] is not None and digests[id(other)] == digest:
                return True
        return False
    return {name: value for name, value in alone.items() if not held_by_y(value)}


def _used_constants(ir):
    """The names of the constants that a node (or a node's subgraph) reads or that are graph outputs:
    those the graph computes with (a graph object may still hold constants nothing reads)."""
    used = {name for node in ir.node for name in ir.node_reads(node) if name in ir.consts}
    used.update(name for name in ir.outputs if name in ir.consts)
    return used


def made_half_constants(original, converted):
    """The float16 constants the conversion computed, and so rounded (`half_constants_alone`): not those
    that are the original's wider constants rounded to float16."""
    return half_constants_alone(converted, original, of_wider=True)


_BIT_HASH = []


def _values_digest(value, rounded=False):
    """A digest of the values of a floating array whatever their order, shape and type, or None when
    they are not all float16 values (`rounded`: of their float16 rounding): the sum (modulo 2^64) of a
    random 64-bit number per float16 bit pattern, -0 taken as 0 and every NaN as one (one pass over the
    array, where sorting a large weight would cost the check more than evaluating the model)."""
    if value.dtype != np.float16:
        with np.errstate(over="ignore"):
            half = value.astype(np.float16)
        if not rounded and not np.array_equal(half.astype(value.dtype), value, equal_nan=True):
            return None
        value = half
    if not _BIT_HASH:
        _BIT_HASH.append(np.random.default_rng(106).integers(0, 2 ** 63, size=1 << 16, dtype=np.uint64) * 2 + 1)
    bits = value.view(np.uint16).ravel()
    bits = np.where(bits == 0x8000, np.uint16(0), bits)
    bits = np.where(((bits & 0x7C00) == 0x7C00) & ((bits & 0x3FF) != 0), np.uint16(0x7E00), bits)
    return int(_BIT_HASH[0][bits].sum(dtype=np.uint64))


def rounding_steps(value):
    """Per element of a float16 array, the most its rounding to float16 can have moved it: half a float16
    step (`np.spacing / 2`: relative 2^-11 to 2^-12, more for subnormals), and 0 for the values taken as
    exact: zeros, infinities, NaN and values whose significand ends in five zero bits or more (1, 0.5,
    0.125, 3, 10, 100: what a rule computes exactly; a value rounded from an arbitrary one ends so once
    in 32)."""
    bits = value.view(np.uint16)
    exact = ((bits & 0x1F) == 0) | ((bits & 0x7C00) == 0x7C00)
    return np.where(exact, 0.0, np.spacing(np.abs(value)).astype(np.float64) / 2)


def rounding_spread(sides, feeds, names, seed=0):
    """Per output name: per element, the root-mean-square over HALF_DRAWS draws of how much the
    converted output moves against the original when every element of the float16 constants that each
    graph holds alone moves uniformly within its rounding step, independently (both evaluated at
    float64).  `sides`: (graph, {constant name: `rounding_steps`}, its outputs at float64) for the
    original and then the converted graph; a graph without such steps is not evaluated again.  An
    element that does not move, or moves to a value that is not finite, gets 0."""
    if not names or not any(steps for _, steps, _ in sides):
        return {name: 0.0 for name in names}
    rng = np.random.default_rng(seed)
    squares = {name: 0.0 for name in names}
    for _ in range(HALF_DRAWS):
        moves = {name: 0.0 for name in names}
        for sign, (ir, steps, reference) in zip((-1, 1), sides):
            if not steps:
                continue
            moved = {c: ir.consts[c].astype(np.float64) + step * rng.uniform(-1.0, 1.0, step.shape)
                     for c, step in steps.items()}
            out = run(ir, feeds, outputs=names, wide=True, consts=moved)
            for name in names:
                move = np.asarray(out[name], np.float64) - np.asarray(reference[name], np.float64)
                moves[name] = moves[name] + sign * move
        for name in names:
            squares[name] = squares[name] + np.where(np.isfinite(moves[name]), moves[name], 0) ** 2
    return {name: np.sqrt(squares[name] / HALF_DRAWS) for name in names}


def _rounded_constants(x, y, renamed_only=False, of_wider=False):
    """{name: `rounding_steps`} of the float16 constants of `x` that `y` does not hold
    (`half_constants_alone`, `of_wider` passed on), those with an element that may have been rounded;
    `renamed_only`: only those whose name `y` does not hold either (a constant a rule rewrote under its
    own name is what it computed the new values from: its rounding is in both graphs)."""
    kept = _used_constants(y) if renamed_only else ()
    steps = ((name, rounding_steps(value)) for name, value in half_constants_alone(x, y, of_wider).items()
             if name not in kept)
    return {name: step for name, step in steps if step.any()}


def _recorded_type(ir, name, fallback):
    """The element type the graph records for a tensor, else `fallback`."""
    dtype = ir.get_dtype(name)
    return np.dtype(fallback if dtype is None else dtype)


def check_numerics(original, converted, seed=0, atol=1e-4, rtol=1e-3):
    """Evaluate both graphs on the same random inputs and compare every output of the original at
    the tolerances of its element type (`output_tolerance`; `atol`, `rtol` those of float32 and
    float64).  Outputs that a float16 tensor feeds (`half_fed_outputs`) are compared on an evaluation of
    both graphs with float16 arithmetic carried at float64 (casts round), their atol widened per element
    by the rounding of the float16 constants one graph holds alone (`rounding_spread`); their element
    types are those the graphs record.  A converted output of another element type than the original's
    differs."""
    feeds = random_feeds(original, seed)
    computed = set(converted.outputs)
    halves = [name for name in half_fed_outputs(original) if name in computed]
    plain = [name for name in original.outputs if name not in halves]
    widened = {}
    with np.errstate(all="ignore"):
        a = run(original, feeds, outputs=plain) if plain else {}
        b = run(converted, feeds, outputs=[n for n in plain if n in computed]) if plain else {}
        if halves:
            wa = run(original, feeds, outputs=halves, wide=True)
            wb = run(converted, feeds, outputs=halves, wide=True)
            a.update(wa)
            b.update(wb)
            # the rounding of the constants is measured only where float32's tolerances do not suffice (its
            # draws cost an evaluation each)
            short = [name for name in halves if _recorded_type(original, name, np.float64).kind == "f"
                     and not _compare(np.asarray(wa[name]), np.asarray(wb[name]), atol, rtol)[2]]
            if short:
                sides = [(original, _rounded_constants(original, converted, renamed_only=True), wa),
                         (converted, _rounded_constants(converted, original, of_wider=True), wb)]
                widened = {name: HALF_SPREAD * spread
                           for name, spread in rounding_spread(sides, feeds, short, seed).items()
                           if np.any(spread)}
    rows = []
    for name in original.outputs:
        x = np.asarray(a[name])
        half = name in halves
        dtype = _recorded_type(original, name, x.dtype) if half else x.dtype
        tol_a, tol_r = output_tolerance(dtype, atol, rtol)
        if name not in b:
            rows.append(Row(name, float("inf"), 0.0, False, dtype, None, tol_a, tol_r, half))
            continue
        y = np.asarray(b[name])
        got = _recorded_type(converted, name, y.dtype) if half else y.dtype
        extra = widened.get(name)
        diff, cos, ok = _compare(x, y, tol_a if extra is None else tol_a + extra, tol_r)
        shown = None if extra is None else (float(np.max(extra)), float(np.median(extra)))
        rows.append(Row(name, diff, cos, ok and got == dtype, dtype, got, tol_a, tol_r, half, shown))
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
            seed=0, max_passes=MAX_PASSES, fold=True, warn=True):
    """Convert `ir` in place: passes of the rules run to their fixed point and then the clean-ups, until
    the clean-ups change nothing (the rules' next run would then fire nothing either: the pipeline's
    fixed point), the driver stops short (bound, or a graph that came back to the form of any earlier
    round or pass), the clean-ups bring back an earlier form, or `max_passes` passes ran.  Before the
    first pass the nodes whose outputs are known values are folded into constants, so that the rules
    see constant Reshape targets and masks; the clean-ups of every pass fold too (`fold=False`: never).
    The first pass's clean-ups count that folding.  Returns (modules, report, numeric check or None,
    op counts before, after); the report is a `Conversion`.  A stop short of the fixed point is logged
    as a warning, once (`report.warning`), unless `warn` is false (the tool prints it itself)."""
    mods = rule_modules(modules)
    original = copy.deepcopy(ir) if check else None
    before = op_counts(ir)
    report = Conversion()
    history = History()
    first = fold_constants(ir) if fold else None
    while True:
        rules = run_rules(ir, mods, tiers=tiers, keys=keys, disable_rules=disable_rules, max_rounds=max_rounds,
                          history=history, warn=False)
        cleanups = run_cleanups(ir, fold=fold)
        counts = cleanups
        if first is not None:
            counts = Cleanups()
            for kind in counts.counts:
                counts.counts[kind] = first[kind] + cleanups[kind]
            first = None
        report.passes.append(Pass(rules, counts, len(ir.node)))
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
        break
    if warn and report.warning is not None:
        VEXALog.w(report.warning)
    result = check_numerics(original, ir, seed) if check else None
    return mods, report, result, before, op_counts(ir)


def print_conversion(mods, report, result, before, after, out=None, err=None):
    """The report of a conversion to `out` (standard output), and the warning of a conversion that
    stopped short of its fixed point, one line `warning: ...`, to `err` (standard error)."""
    out = sys.stdout if out is None else out
    names = ", ".join(m.__name__ for m in mods) or "none"
    print("rule modules: %s" % names, file=out)
    print(format_counts(before, after), file=out)
    print(str(report), file=out)
    if report.warning is not None:
        print_warning(report.warning, out, err)
    if result is not None:
        print(str(result), file=out)


def print_warning(message, out=None, err=None):
    """One line `warning: ...` on `err` (standard error), after what `out` (standard output) holds
    so far, so that the two keep their order where both go to one terminal."""
    (sys.stdout if out is None else out).flush()
    print("warning: %s" % one_line(message), file=sys.stderr if err is None else err, flush=True)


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


EXIT_STATUS = ("exit status: 0 when the model converted (and was written, with -o) and, with the numeric check, "
               "its numerics agree; 2 for anything else: a model that cannot be read, converted, checked or "
               "written, numerics that differ, or a rule key that no table of the rule modules holds, with one "
               "line 'error: ...' on stderr, and a bad option, as argparse reports it. Interrupted by SIGINT "
               "(Ctrl-C), SIGTERM or SIGHUP: one line 'error: interrupted by ...' and 128 + the signal's number "
               "(130, 143, 129); no staged file is left behind, and the output holds what it held before or, "
               "once checked and renamed into place, the whole converted model.")


class Failure(Exception):
    """What ends the tool with exit status 2: its message is the one line the tool prints."""


class Interrupted(KeyboardInterrupt):
    """What SIGINT, SIGTERM and SIGHUP raise while the tool runs (`main`), wherever it is: the files it
    staged go as the exception passes, and the tool ends with exit status 128 + the signal's number."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


@contextlib.contextmanager
def interruptions_raised():
    """Inside the block, SIGINT, SIGTERM and SIGHUP raise `Interrupted` (a signal the process ignores
    stays ignored); the first one only: any further one is ignored, so that a second Ctrl-C cannot cut
    short the removal of the staged files.  The block gets the list of the signal that came, empty
    until one does: an interruption may come back as another exception (a native library's import
    hands it back as its own error) or be swallowed on the way, and is an interruption all the same.
    Outside the main thread nothing changes."""
    received = []

    def interrupted(signum, frame):
        for s in INTERRUPTIONS:
            signal.signal(s, signal.SIG_IGN)
        received.append(signum)
        raise Interrupted(signum)
    old = {}
    try:
        for s in INTERRUPTIONS:
            if signal.getsignal(s) != signal.SIG_IGN:
                old[s] = signal.signal(s, interrupted)
    except ValueError:      # not the main thread
        pass
    try:
        yield received
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)


def one_line(text):
    return " ".join(str(text).split())


def describe(e):
    """An exception as one line: the host's ValueError (a graph it finds malformed) and the
    evaluator's errors by their message; anything else also by its type and where it was raised."""
    message = one_line(e)
    if isinstance(e, (ValueError, EvaluationError)) and message:
        return message
    where = traceback.extract_tb(e.__traceback__)
    at = ""
    if where:
        frame = where[-1]
        parts = frame.filename.replace(os.sep, "/").split("/")
        short = "/".join(parts[parts.index("vexa"):]) if "vexa" in parts else os.path.basename(frame.filename)
        at = " (at %s:%d, in %s)" % (short, frame.lineno, frame.name)
    return "%s%s%s" % (type(e).__name__, ": " + message if message else "", at)


def _fail(message, status=2):
    print("error: %s" % one_line(message), file=sys.stderr)
    return status


def load_model(path, input_shapes=None):
    """The graph object of the model file at `path`; Failure when it cannot be read or is no model."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")    # the protobuf parser's warnings on what is not a model
            model = onnx.load(path)
    except OSError as e:
        raise Failure("cannot read %r: %s" % (e.filename or path, e.strerror or one_line(e))) from None
    except DecodeError as e:
        raise Failure("%r is not an ONNX model, or is cut short: %s" % (path, one_line(e))) from None
    if not model.HasField("graph"):
        raise Failure("%r is not an ONNX model: it holds no graph" % path)
    try:
        return GraphIR(model, input_shapes=input_shapes)
    except ValueError as e:
        raise Failure(one_line(e)) from None
    except Exception as e:
        raise Failure("cannot load %r: %s" % (path, describe(e))) from None


def unevaluable(ir):
    """The operator types the evaluator lacks, each with the first node of that type, in graph order;
    a model-local function it cannot run as `domain.name`."""
    out, seen = {}, set()
    for n in ir.node:
        if (n.domain, n.op_type) in seen:
            continue
        seen.add((n.domain, n.op_type))     # what has_evaluator depends on: a function is looked at once
        kind = "%s.%s" % (n.domain, n.op_type) if ir.local_function(n) is not None else n.op_type
        if kind not in out and not has_evaluator(n, ir):
            out[kind] = n.name
    return list(out.items())


def cannot_evaluate(ir, lacking):
    """The line that says which operator types and model-local functions the evaluator cannot run."""
    functions = {"%s.%s" % (f.domain, f.name) for f in ir.functions}
    named = lambda kinds: ", ".join("%s (node %r)" % kn for kn in kinds)
    parts = []
    types = [kn for kn in lacking if kn[0] not in functions]
    calls = [kn for kn in lacking if kn[0] in functions]
    if types:
        parts.append("the evaluator has no operator type %s" % named(types))
    if calls:
        parts.append("the evaluator cannot run the model-local function(s) %s" % named(calls))
    return "the numeric check cannot run: %s; convert without the check with --no-check" % "; ".join(parts)


def initializer_inputs_warning(ir):
    """The warning for the graph inputs that had initializers (IR version 4 on: defaults a user may
    feed in their place) and that the conversion holds as constants; None when there are none."""
    names = ir.initializer_inputs
    if not names:
        return None
    return ("input(s) %s have initializers and were converted as constants: the converted model no longer "
            "takes them as inputs" % ", ".join(repr(n) for n in names))


def stage_output(ir, path):
    """The converted model written beside `path` (and its checkable copy where it needs one), not yet
    in place (`model_file.stage`); Failure when it cannot be written."""
    try:
        return stage(ir, path)
    except (OSError, ValueError) as e:
        raise Failure("cannot write %r: %s" % (path, getattr(e, "strerror", None) or one_line(e))) from None


def check_and_commit(staged, path):
    """ONNX's full check of the staged model, read from its file, then the model renamed into place;
    Failure otherwise, and then nothing is left written."""
    with staged:
        try:
            staged.check()
        except (ValidationError, InferenceError) as e:
            raise Failure("the converted model fails ONNX's full check, not written: %s" % one_line(e)) from None
        try:
            staged.commit()
        except OSError as e:
            raise Failure("cannot write %r: %s" % (path, e.strerror or one_line(e))) from None


def main(argv=None):
    try:
        with interruptions_raised() as received:
            try:
                status = _main(argv)
                sys.stdout.flush()      # what the report printed is out before the handlers go
            except Exception as e:
                if received:
                    raise Interrupted(received[0]) from None
                return _fail(e if isinstance(e, Failure) else "internal error: %s" % describe(e))
            if received:
                raise Interrupted(received[0])
            return status
    except KeyboardInterrupt as e:
        signum = getattr(e, "signum", signal.SIGINT)
        return _fail("interrupted by %s" % signal.Signals(signum).name, 128 + signum)


def _at_least(least):
    """An argparse type: an integer of at least `least`."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not an integer" % text) from None
        if value < least:
            raise argparse.ArgumentTypeError("must be %d or more, not %d" % (least, value))
        return value
    return parse


def _main(argv):
    """Parse the arguments and run the tool; the exit status, or Failure (or any other exception: a
    fault of the tool itself)."""
    ap = argparse.ArgumentParser(prog="python3 -m vexa.tools.convert", description=__doc__.split("\n\n")[0],
                                 epilog=EXIT_STATUS)
    ap.add_argument("model", help="the ONNX model to convert")
    ap.add_argument("-o", "--output", help="where to write the converted model")
    ap.add_argument("--modules", nargs="+", metavar="NAME",
                    help="rule modules to run (%s; default: every one present)" % ", ".join(RULE_MODULES))
    ap.add_argument("--keys", nargs="+", metavar="KEY", help="run only these rule keys")
    ap.add_argument("--disable-rules", nargs="+", default=[], metavar="KEY", help="rule keys to leave out")
    ap.add_argument("--tiers", nargs="+", default=list(TIERS), choices=TIERS, help="tiers to run, in this order")
    ap.add_argument("--max-rounds", type=_at_least(1), default=MAX_ROUNDS,
                    help="bound on the driver's rounds (1 or more)")
    ap.add_argument("--seed", type=_at_least(0), default=0,
                    help="seed of the random inputs of the numeric check (0 or more)")
    ap.add_argument("--no-check", action="store_true", help="skip the numeric check")
    ap.add_argument("--input-shape", action="append", default=[], metavar="NAME=D0,D1,...",
                    help="fix the open dimensions of a graph input (repeatable)")
    args = ap.parse_args(argv)
    try:
        modules = None if args.modules is None else [rule_module_path(m) for m in args.modules]
    except ValueError as e:
        ap.error(str(e))
    return convert_as_asked(args, modules)


def convert_as_asked(args, modules):
    """Load, convert, report and write as the options say; the exit status, or Failure.  The graph
    object lives in this frame alone, which drops it once the model is staged for writing."""
    try:
        shapes = input_shapes(args.input_shape)
    except ValueError as e:
        raise Failure(e) from None
    try:
        mods = rule_modules(modules)
    except ImportError as e:
        raise Failure("cannot load a rule module: %s" % one_line(e)) from None
    wrong = unknown_rule_keys(mods, args.keys, args.disable_rules)
    if wrong is not None:
        raise Failure(wrong)
    ir = load_model(args.model, shapes)
    if args.output:
        try:
            writable_target(args.output)
        except OSError as e:
            raise Failure("cannot write %r: %s" % (args.output, e.strerror or one_line(e))) from None
    check = not args.no_check
    open_input = unchecked_input(ir) if check else None
    lacking = unevaluable(ir) if check and open_input is None else []
    try:
        mods, report, result, before, after = convert(
            ir, modules, tiers=tuple(args.tiers), keys=args.keys, disable_rules=args.disable_rules,
            max_rounds=args.max_rounds, check=check and open_input is None and not lacking, seed=args.seed,
            warn=False)
    except ValueError as e:      # a graph an answer made malformed (a Conv of another rank than its weight)
        raise Failure(one_line(e)) from None
    except EvaluationError as e:
        raise Failure("the numeric check cannot evaluate the model: %s; convert without the check with --no-check"
                      % one_line(e)) from None
    except Exception as e:
        raise Failure("converting failed: %s" % describe(e)) from None
    print_conversion(mods, report, result, before, after)
    held = initializer_inputs_warning(ir)
    if held is not None:
        print_warning(held)
    if open_input is not None:
        dims = ir.open_shapes.get(open_input)
        shown = format_dims(dims) if dims is not None else "rank unknown"
        raise Failure("the numeric check needs the shape of input %r (%s): give it with --input-shape %s=D0,D1,... "
                      "or convert without the check with --no-check" % (open_input, shown, open_input))
    if lacking:
        raise Failure(cannot_evaluate(ir, lacking))
    if args.output:
        # whatever comes between staging and the check (an interruption, an exception) removes what
        # was staged as it leaves the block
        with stage_output(ir, args.output) as staged:
            # the weights leave memory before the checker reads the model: the graph object goes, and
            # with it what refers to it in reference cycles (closures of the conversion), which only the
            # collector frees
            ir = None
            gc.collect()
            sys.stdout.flush()
            check_and_commit(staged, args.output)
        print("written: %s" % args.output)
    if result is not None and not result.ok:
        raise Failure("numerics differ on output(s) %s (table above)%s" % (
            ", ".join(repr(n) for n in result.differing()), "; written all the same" if args.output else ""))
    return 0


def end_process(status):
    """End the process with exit status `status` (argparse's SystemExit gives its code), standard
    output and error flushed, without the interpreter's teardown: that first gives the signals back
    their default dispositions and then frees what the run left (a third of a second after a small
    model's conversion), and an interruption in it would end the tool without its line and status."""
    if not isinstance(status, int):
        if status is not None:
            print(status, file=sys.stderr)
        status = 0 if status is None else 1
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):     # a closed pipe: what could not be written is lost as at any exit
            pass
    os._exit(status)


if __name__ == "__main__":
    try:
        _status = main()
    except SystemExit as e:
        _status = e.code
    end_process(_status)
