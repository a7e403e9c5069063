"""Exact clean-ups that run once the rules have reached their fixed point.

    counts = run_cleanups(ir)            # or run_cleanups(ir, quant_tab)
    print(counts)

The rank rules leave Reshapes that meet and Transposes that meet, and the
builders put layout changes into the graph as Transposes and Reshapes; these
rewrites fuse and cancel them, each computing exactly what it replaces:

- `reshape_pair`: a Reshape whose input is another Reshape's output reads
  that Reshape's input instead, its target set to its own recorded output
  shape (no 0 nor -1; `allowzero` 1 for a shape holding a 0, from opset 14;
  where the shape is open, a constant target without 0 is kept as it is).
  The first Reshape goes once nothing reads it any more.
- `identity_reshape`: a Reshape to its input's own shape goes (its readers
  read the input).
- `transpose_pair`: a Transpose read only by a Transpose: the two compose
  into one.
- `identity_transpose`: a Transpose that keeps every axis in place goes.
- `identity`: an Identity goes.
- `unread_node`: a node none of whose outputs is read or is a graph output
  goes; then the nodes that fed only it, and so on up.
- `constant_folded`: a node of a standard, deterministic type whose every
  output is a known value becomes constants: its outputs, under the same
  names, hold the values the evaluator computes from its inputs, each of
  which is a constant, a value of the host's shape arithmetic
  (`ir.shape_values`), or, for Shape and Size, a tensor of known shape.
  Random operators, nodes that hold a subgraph and types the evaluator lacks
  stay, and so does a node that writes a graph output.  An output is folded
  when it holds at most `FOLD_LIMIT` bytes (1 MiB), or no more than the
  constants that only this node reads, which go with it, as its extents
  from its inputs (where they give them, else its recorded shape) and its
  recorded element type say before anything is computed: Reshape targets, masks and position tables
  fold, a Transpose or Slice of a weight folds without growing the weights,
  while a Cast of a large float16 weight to float32 or a ConstantOfShape,
  Expand or Tile of a large result stays a node, so the weights the
  conversion holds and writes do not grow past what was loaded by more than
  what the small results add.  Folding a node may make its readers foldable;
  once the worklist is empty, the tensors still without a complete shape are
  inferred again, and the nodes around what that taught go back on the list.
- `constant_dropped`: a constant that nothing reads any more after these
  rewrites goes (constants the clean-ups made, merged targets and folded
  values, are not counted when they go again).

What an If branch or a Loop or Scan body reads from the graph counts as read
by the node that holds it: such a tensor is never removed, and a rewrite
that would have to rename it inside the body (an Identity whose output a
body reads, or whose input a body reads where the Identity writes a graph
output) is not made; bodies are never edited.  Names the clean-ups make
avoid every name defined inside a body.

An Identity, Reshape or Transpose whose input is a graph input or a constant
and whose output is a graph output stays.  Otherwise graph outputs keep their
names and shapes: when a removed node writes a graph output, the node that
produced its input writes the graph output instead.  Entries of the
quantization table follow the tensors that stay: the entry of a tensor that
goes is dropped, or moves to the tensor that takes its place where that one
has none.

`fold_constants(ir)` is the folding alone (with the nodes and constants it
leaves unread), as the conversion runs it once before its first pass;
`run_cleanups(ir, fold=False)` leaves every node that computes values.

The work is a worklist over producer and reader maps: each rewrite touches a
few nodes and puts the nodes around them back on the list, and the graph
object's maps are refreshed once at the end, so the whole run grows linearly
with the graph (`bench/bench_cleanup.py`).
"""
from collections import OrderedDict, deque

import numpy as np

from onnx import AttributeProto

from vexa.api.ir_utils import node_name_join
from vexa.api.shape_infer import RANDOM_OPS, extents_from_inputs, value_args

KINDS = ("reshape_pair", "identity_reshape", "transpose_pair", "identity_transpose", "identity",
         "unread_node", "constant_folded", "constant_dropped")

# The largest output that folding makes where the node's own constants do not hold as many bytes:
# enough for Reshape targets, attention masks and position tables, small beside the weights.
FOLD_LIMIT = 1 << 20

_GRAPH_ATTRS = (AttributeProto.GRAPH, AttributeProto.GRAPHS)
_evaluator = []


def _eval_node():
    if not _evaluator:
        from vexa.api.evaluator import core
        _evaluator.append(core)
    return _evaluator[0]


class Cleanups:
    """The counts of one run, per kind (every kind present, 0 when it never happened)."""

    def __init__(self):
        self.counts = OrderedDict((k, 0) for k in KINDS)

    @property
    def total(self):
        return sum(self.counts.values())

    def __getitem__(self, kind):
        return self.counts[kind]

    def __str__(self):
        lines = ["%d clean-up(s)" % self.total]
        for k, v in self.counts.items():
            if v:
                lines.append("  %-56s %d" % (k, v))
        return "\n".join(lines)


def _standard(node):
    return node.domain in ("", "ai.onnx")


class _Cleaner:
    def __init__(self, ir, quant_tab, fold=True, rewrites=True):
        self.ir = ir
        self.tab = quant_tab
        self.fold = fold              # constant_folded
        self.rewrites = rewrites      # the pairs, identities and Identity nodes
        self.folded = []              # outputs folded since the last inference
        self.report = Cleanups()
        self.inputs = set(ir.inputs)
        self.outputs = set(ir.outputs)
        self.dead = {}            # id -> node, taken out of the list at the end in one pass
        self.queue = deque()
        self.queued = set()
        self.unread = set()       # constants that lost a reader
        self.made = set()         # constants the clean-ups made (a target that a later merge replaced)

    # ---- the maps ----------------------------------------------------------------------
    # The run keeps producer and reader maps of its own, where taking a node out is one step
    # whatever else reads a tensor (shared shape constants have many readers); the graph
    # object's maps are refreshed once at the end.
    # A node reads its inputs and what its subgraphs read (`ir.node_reads`).
    def build_maps(self):
        self.prod, self.cons = {}, {}
        reads = self.ir.node_reads
        for n in self.ir.node:
            self.link(n, reads(n), n.output)

    def link(self, node, ins, outs):
        for o in outs:
            if o:
                self.prod.setdefault(o, node)
        for i in ins:
            if i:
                self.cons.setdefault(i, {})[id(node)] = node

    def unlink(self, node, ins, outs):
        for o in outs:
            if o and self.prod.get(o) is node:
                del self.prod[o]
        for i in ins:
            readers = self.cons.get(i)
            if readers is not None:
                readers.pop(id(node), None)
                if not readers:
                    del self.cons[i]

    def alive(self, node):
        return id(node) not in self.dead

    def readers(self, t):
        return list(self.cons.get(t, {}).values())

    def n_readers(self, t):
        return len(self.cons.get(t, ()))

    def producer(self, t):
        return self.prod.get(t)

    def push(self, node):
        if node is not None and self.alive(node) and id(node) not in self.queued:
            self.queued.add(id(node))
            self.queue.append(node)

    def push_readers(self, t):
        for r in self.readers(t):
            self.push(r)

    def edit(self, node, change):
        """Apply `change(node)` to a kept node and refresh the maps."""
        reads = self.ir.node_reads
        ins, outs = reads(node), list(node.output)
        change(node)
        self.unlink(node, ins, outs)
        self.link(node, reads(node), node.output)
        self.changed = True

    def remove(self, node):
        """Take the node out; its inputs after the first lost a reader (the callers see to the
        first)."""
        self.unlink(node, self.ir.node_reads(node), node.output)
        self.dead[id(node)] = node
        self.changed = True
        for i in node.input[1:]:
            self.lost_reader(i)

    def lost_reader(self, t):
        """`t` lost a reader: an unread constant may go; a single reader left may now pair up; a
        tensor nobody reads any more may leave its producer unread."""
        if not t:
            return
        if t in self.ir.consts:
            self.unread.add(t)
            if self.fold and self.n_readers(t) == 1:
                self.push_readers(t)      # its last reader may fold it now without holding it twice
            return
        left = self.n_readers(t)
        if left == 1:
            self.push_readers(t)
        elif left == 0:
            self.push(self.producer(t))

    def read_in_body(self, t):
        """Whether a subgraph of one of the readers of `t` reads it."""
        outer = self.ir.outer_reads
        return any(t in outer(r) for r in self.readers(t))

    def rename_reads(self, t, new, skip=None):
        for r in self.readers(t):
            if r is skip:
                continue
            self.edit(r, lambda n: _replace(n.input, t, new))
            self.push(r)

    def forget(self, t, into=None):
        """Tensor `t` left the graph; `into` (if any) now carries its values."""
        ir = self.ir
        for table in (ir.shapes, ir.dtypes, ir.open_shapes, ir.shape_values):
            table.pop(t, None)
        ir._fixed.discard(t)
        if self.tab is not None and t in self.tab:
            entry = self.tab.pop(t)
            if into is not None and into not in self.tab:
                self.tab[into] = entry

    # ---- a node that passes its input on unchanged ---------------------------------------
    def bypass(self, node):
        """Remove a node whose output holds its input's values in its input's shape."""
        x, y = node.input[0], node.output[0]
        if not x or not y or x == y:
            return False
        # its readers read the input instead, or the input's readers the output: not inside a body
        if self.read_in_body(y if y not in self.outputs else x):
            return False
        if y in self.outputs:
            # the graph output keeps its name: the input's producer writes it instead
            p = self.producer(x)
            if p is None or x in self.outputs or x in self.inputs or x in self.ir.consts:
                return False
            self.remove(node)
            self.rename_reads(x, y)
            self.edit(p, lambda n: _replace(n.output, x, y))
            self.push(p)
            self.forget(x, into=y)
            self.push_readers(y)
        else:
            self.remove(node)
            self.rename_reads(y, x)
            self.forget(y, into=x)
            self.lost_reader(x)
        return True

    # ---- the rewrites ---------------------------------------------------------------------
    def identity(self, node):
        if len(node.input) != 1 or len(node.output) != 1:
            return None
        return "identity" if self.bypass(node) else None

    def reshape(self, node):
        ir = self.ir
        if len(node.input) < 2 or len(node.output) != 1 or not node.input[0]:
            return None
        x, y = node.input[0], node.output[0]
        sx, sy = ir.get_shape(x), ir.get_shape(y)
        if sx is not None and sx == sy:
            return "identity_reshape" if self.bypass(node) else None
        p = self.producer(x)
        if p is None or p.op_type != "Reshape" or not _standard(p) or len(p.input) < 2 or not p.input[0] \
                or node.input[1] == x or x in self.outputs:
            return None
        target, allowzero = self.merged_target(node)
        if target is None:
            return None
        src, old = p.input[0], node.input[1]
        if target is not True:
            name = node_name_join(ir, y, "_shape")
            ir.set_const(name, np.array(target, dtype=np.int64))
            self.made.add(name)

        def change(n):
            n.input[0] = src
            if target is not True:
                n.input[1] = name
                if allowzero:
                    ir.set_attr(n, "allowzero", 1)
        self.edit(node, change)
        if target is not True:
            self.lost_reader(old)
        self.push(node)
        if not self.n_readers(x):
            self.remove(p)
            self.forget(x)
            self.lost_reader(src)
        return "reshape_pair"

    def merged_target(self, node):
        """(target, allowzero) that gives the Reshape's output from any input of its element count:
        its recorded shape, or True where its own constant target serves as it is; (None, False)
        when there is none."""
        ir = self.ir
        sy = ir.get_shape(node.output[0])
        zero_ok = ir.get_attr(node, "allowzero", 0) == 1
        if sy is not None:
            if 0 in sy:
                if ir.opset < 14:
                    return None, False
                return sy, not zero_ok
            return sy, False
        t = ir.get_const(node.input[1])
        if t is None or t.ndim != 1 or t.dtype.kind not in "iu":
            return None, False
        if zero_ok or not np.any(t == 0):
            return True, False
        return None, False

    def transpose(self, node):
        ir = self.ir
        if len(node.input) != 1 or len(node.output) != 1 or not node.input[0]:
            return None
        x = node.input[0]
        perm = self.perm(node)
        if perm is None:
            return None
        if perm == list(range(len(perm))):
            return "identity_transpose" if self.bypass(node) else None
        p = self.producer(x)
        if p is None or p.op_type != "Transpose" or not _standard(p) or len(p.input) != 1 or not p.input[0]:
            return None
        if x in self.outputs or self.n_readers(x) != 1:
            return None
        first = self.perm(p)
        if first is None or len(first) != len(perm):
            return None
        composed = [first[q] for q in perm]
        src = p.input[0]

        def change(n):
            n.input[0] = src
            ir.set_attr(n, "perm", composed)
        self.edit(node, change)
        self.remove(p)
        self.forget(x)
        self.push(node)
        return "transpose_pair"

    def perm(self, node):
        """The node's permutation (reversed axes without `perm`); None when it is unknown or does
        not fit the input's rank."""
        dims = self.ir.get_shape(node.input[0])
        if dims is None:
            dims = self.ir.open_shapes.get(node.input[0])
        perm = self.ir.get_attr(node, "perm")
        if perm is None:
            return None if dims is None else list(range(len(dims)))[::-1]
        perm = [int(v) for v in perm]
        if sorted(perm) != list(range(len(perm))) or (dims is not None and len(dims) != len(perm)):
            return None
        return perm

    def unread_node(self, node):
        """Remove the node when none of its outputs is read or is a graph output."""
        for o in node.output:
            if o and (o in self.outputs or o in self.cons):
                return None
        self.remove(node)
        if node.input:
            self.lost_reader(node.input[0])
        for t in self.ir.outer_reads(node):
            self.lost_reader(t)
        for o in node.output:
            if o:
                self.forget(o)
        return "unread_node"

    # ---- values computed once for all -----------------------------------------------------------
    def fold_node(self, node):
        """Replace a node whose every output is a known value by constants under the same names."""
        ir = self.ir
        op = node.op_type
        if op in RANDOM_OPS or not _standard(node):
            return None
        core = _eval_node()
        if op not in core.OPS:
            return None
        output = node.output[:]
        outs = [o for o in output if o]
        if not outs:
            return None
        for o in outs:
            if o in self.outputs or o in ir.consts or o in self.inputs:
                return None
        # the values the host's shape arithmetic computed from these same inputs with the same
        # evaluator serve as they are; the others are computed below
        known = ir.shape_values
        res = [known.get(o) if o else None for o in output]
        computed = all(v is not None for o, v in zip(output, res) if o)
        ins = node.input[:]
        # any constant counts: what folding may make is capped by the outputs' size below
        args = value_args(ir, node, views=not computed, any_constant=True)
        if args is None or any(a.type in _GRAPH_ATTRS for a in node.attribute):
            return None
        # what each output holds, before computing it: the extents its inputs give it where they
        # do (a recorded shape may come from a value_info that says anything), which must be the
        # recorded ones, and the recorded element type
        own, seen = 0, set()
        for i in ins:
            if i and i in ir.consts and i not in seen and i not in self.outputs and self.n_readers(i) == 1:
                seen.add(i)
                own += ir.consts[i].nbytes
        given = None if computed else extents_from_inputs(ir, node, args)
        for k, o in enumerate(output):
            if not o:
                continue
            shape, dtype = ir.shapes.get(o), ir.dtypes.get(o)
            if shape is None or dtype is None:
                return None
            if given is not None and k < len(given) and given[k] is not None and given[k] != shape:
                return None
            size = np.dtype(dtype).itemsize
            for d in shape:
                size *= int(d)
            if size > FOLD_LIMIT and size > own:
                return None
        if not computed:
            try:
                with np.errstate(all="ignore"):
                    res = core.eval_node(ir, node, args)
            except Exception:
                return None
        values = {}
        for o, v in zip(output, res):
            if not o:
                continue
            if not isinstance(v, np.ndarray) or v.dtype.kind in "OUSV" or v.dtype != ir.dtypes[o] \
                    or list(v.shape) != ir.shapes[o]:
                return None
            if v.base is not None or not v.flags.c_contiguous or any(v is a for a in args):
                v = np.array(v, order="C")      # an array of its own, of the same shape (0-d too)
            values[o] = v
        if len(values) != len(outs):
            return None
        self.remove(node)
        if node.input:
            self.lost_reader(node.input[0])
        for o, v in values.items():
            ir.set_const(o, v)
            ir.shape_values.pop(o, None)
            self.made.add(o)          # counted when folded, not again when a later fold drops it
            self.folded.append(o)
            self.push_readers(o)
        return "constant_folded"

    def learn_shapes(self):
        """After folding: infer again the tensors without a complete shape that follow what was
        folded (a Reshape whose target became a constant, and what follows it), and put the nodes
        around what was learnt back on the list."""
        ir = self.ir
        shapes, opened = ir.shapes, ir.open_shapes
        todo, lacking, seen = [], [], set()
        stack = [r for t in self.folded for r in self.readers(t)]
        self.folded = []
        while stack:
            n = stack.pop()
            if id(n) in seen or not self.alive(n):
                continue
            seen.add(id(n))
            outs = [o for o in n.output if o and o not in shapes]
            if outs and not self.waits_for_value(n):
                todo.append(n)
                lacking += outs
                for o in outs:
                    stack += self.readers(o)
        if not todo:
            return
        # the list still holds the nodes taken out (until the end of the run), with their order keys:
        # inference over the nodes given reads neither
        # what inference gave before the fold, with open dimensions, is inferred again (and kept
        # where it learns nothing)
        before = {o: opened.pop(o) for o in lacking if o in opened}
        ir.infer_shapes(todo)
        for t in lacking:
            if t in shapes:
                self.push(self.producer(t))
                self.push_readers(t)
            elif t in before and t not in opened:
                opened[t] = before[t]

    def waits_for_value(self, node):
        """Whether the node reads what looks like shape arithmetic of unknown value (a small integer
        vector that is neither a constant nor a computed value): its shape follows once that folds, in
        a later round, which starts from there; inferring it and what follows before would infer the
        rest of the graph once per round."""
        ir = self.ir
        for i in node.input:
            if not i or i in ir.consts or i in ir.shape_values:
                continue
            shape, dtype = ir.shapes.get(i), ir.dtypes.get(i)
            if shape is not None and dtype is not None and dtype.kind in "iu" and len(shape) <= 1 \
                    and (not shape or shape[0] <= 64):
                return True
        return False

    # ---- the run --------------------------------------------------------------------------
    def run(self):
        ir = self.ir
        self.changed = False
        self.build_maps()
        for n in ir.node:
            self.push(n)
        step = {"Identity": self.identity, "Reshape": self.reshape, "Transpose": self.transpose} \
            if self.rewrites else {}
        while True:
            while self.queue:
                n = self.queue.popleft()
                self.queued.discard(id(n))
                if not self.alive(n):
                    continue
                kind = self.unread_node(n)
                # a node that passes its input on goes before it would be folded into a copy
                if not kind and n.op_type in step and _standard(n):
                    kind = step[n.op_type](n)
                if not kind and self.fold and self.alive(n):
                    kind = self.fold_node(n)
                if kind:
                    self.report.counts[kind] += 1
            if not self.folded:
                break
            self.learn_shapes()
        for t in sorted(self.unread):
            if t in ir.consts and t not in self.outputs and not self.n_readers(t):
                del ir.consts[t]
                self.forget(t)
                if t not in self.made:
                    self.report.counts["constant_dropped"] += 1
        if self.changed:
            ir.node[:] = [n for n in ir.node if self.alive(n)]
            ir.refresh_maps()
        return self.report


def _replace(names, old, new):
    for k, v in enumerate(names):
        if v == old:
            names[k] = new


def run_cleanups(ir, quant_tab=None, fold=True):
    """Run the clean-ups on `ir` in place to their fixed point; their counts per kind.  `fold=False`
    leaves the nodes whose outputs are known values."""
    return _Cleaner(ir, quant_tab, fold=fold).run()


def fold_constants(ir, quant_tab=None):
    """Only the folding, to its fixed point, with the nodes and constants it leaves unread; the counts
    per kind."""
    return _Cleaner(ir, quant_tab, fold=True, rewrites=False).run()
