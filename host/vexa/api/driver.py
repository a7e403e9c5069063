"""The rule driver: applies the rule tables of rule modules to a graph object.

    report = run_rules(ir, ["vexa.api.rules.dims"])
    print(report)

Policy (documented in host/README.md):
- A module `vexa.api.rules.<m>` publishes the tables `fuse_<m>`, `cvt_<m>` and
  `hw_<m>`; the tiers run in the order fuse, cvt, hw, and within a tier the
  modules in the order given, each table's entries in table order.
- An entry whose key is in `disable_rules` (or, when `keys` is given, is not
  in `keys`) is skipped.
- An entry's `ops` is matched starting at every node of type `ops[0]`, in
  graph order: as a chain (each node's outputs are read only by the next
  node, and none is a graph output), or, for an entry with `n_pre_nodes`, as
  a small subgraph (each further node reads an output or shares an input of
  the nodes matched before it, takes `n_pre_nodes[k]` distinct non-constant
  tensors, and only the last node's outputs are read outside the pattern or
  are graph outputs).  `q_equal` and `limit` do not change the matching.
- The rule is called as `proc(ir, nodes, quant_tab)` (`proc(ir, nodes)`
  without a quantization table).  An answer `([], [])` after which the graph
  object's setters changed the graph in place (a constant, a recorded shape
  or element type, an attribute) counts as an application; any other answer
  than `([], [])` is applied at once: the removed nodes leave the graph by
  identity, the added nodes join it in a valid topological position, and the
  graph object refreshes its maps and infers the shapes of new tensors.  An
  answer that would leave a tensor that a kept node's subgraph reads without
  a producer is refused, and what the rule had edited or written before
  answering is undone.
- A round sweeps the tiers from the first: once a tier has changed the
  graph, the round ends and the next round starts again with the first tier,
  so a lower tier runs only when the tiers above it have nothing left to do.
  The driver stops at the first round that changes nothing (a fixed point),
  or after `max_rounds` rounds, which the report states.  A round in which
  a rule marks a node to move up (`node_swap_up`) counts as a change.
- A safety net: a round that leaves the graph exactly as it was at the end
  of an earlier round (or before the first one) stops the driver, which would
  otherwise go round the same cycle up to its bound.  "Exactly as it was"
  compares what `graph_fingerprint` digests: operator types, connections,
  attributes, constant values and the nodes' marks, names left out.  The report says so
  and names the keys that fired since that round; at the bound it names the
  keys of the last rounds.  A conversion that runs the rules several times
  with the clean-ups between (passes) hands every run one `History`: a round
  that brings back the form of an earlier pass stops the run too.
"""
import hashlib
import heapq
import importlib
import sys
import types
import weakref
from operator import is_
from collections import OrderedDict

import numpy as np

from vexa.api.ir_graph import DEFAULT_SETTINGS, map_listeners
from vexa.api.vexa_log import VEXALog

TIERS = ("fuse", "cvt", "hw")
MAX_ROUNDS = 100
BOUND_KEYS_ROUNDS = 10      # at the bound, the report names the keys of this many last rounds


class Report:
    """What a run of the driver did."""

    def __init__(self):
        self.fired = OrderedDict()      # rule key -> number of applied answers
        self.events = []                # (round, tier, key, names of the matched nodes)
        self.rounds = 0
        self.bound_reached = False
        self.repeated = None            # the round whose end the last round brought back (0: the start)
        self.loop_keys = []             # the keys fired since that round, or in the last rounds at the bound
        # run as one pass of several (run_rules with a History): this pass, the pass of that round,
        # and the clean-up kinds that applied since it
        self.pass_ = None
        self.repeated_pass = None
        self.loop_cleanups = []

    @property
    def total(self):
        return sum(self.fired.values())

    @property
    def fixed_point(self):
        """Whether the driver stopped because a round changed nothing."""
        return not self.bound_reached and self.repeated is None

    def record(self, tier, key, nodes):
        self.fired[key] = self.fired.get(key, 0) + 1
        self.events.append((self.rounds, tier, key, [n.name for n in nodes]))

    def keys_after(self, round_):
        """The keys that fired in the rounds after `round_`, each once, in the order they first fired."""
        keys = OrderedDict()
        for e in reversed(self.events):
            if e[0] <= round_:
                break
            keys[e[2]] = None
        return list(reversed(keys))

    @property
    def warning(self):
        """What a user is warned of when the driver stopped short of a fixed point; None at a fixed point."""
        # a later pass says which one it is, and which pass the form it came back to belongs to
        in_pass = " of pass %d" % self.pass_ if self.pass_ not in (None, 1) else ""
        if self.repeated is not None:
            when = "before the first round" if self.repeated == 0 else "at the end of round %d" % self.repeated
            if self.repeated_pass not in (None, self.pass_):
                when = "at the start of pass %d" % self.repeated_pass if self.repeated == 0 else \
                    "at the end of round %d of pass %d" % (self.repeated, self.repeated_pass)
            elif in_pass:
                when = "at the start of this pass" if self.repeated == 0 else "%s of this pass" % when
            cleanups = "; clean-ups since: %s" % ", ".join(self.loop_cleanups) if self.loop_cleanups else ""
            return ("rule driver stopped after round %d%s without reaching a fixed point: the graph is as it was %s;"
                    " keys fired since: %s%s" % (self.rounds, in_pass, when, ", ".join(self.loop_keys), cleanups))
        if self.bound_reached:
            return ("rule driver stopped after %d rounds%s without reaching a fixed point; keys of the last %d rounds:"
                    " %s" % (self.rounds, in_pass, min(self.rounds, BOUND_KEYS_ROUNDS), ", ".join(self.loop_keys)))
        return None

    def __str__(self):
        if self.repeated is not None:
            end = ", stopped: the graph repeats the end of round %d" % self.repeated if self.repeated else \
                ", stopped: the graph repeats the start"
        else:
            end = ", stopped at the bound" if self.bound_reached else ", fixed point"
        lines = ["%d rule application(s) in %d round(s)%s" % (self.total, self.rounds, end)]
        for key, n in self.fired.items():
            lines.append("  %-56s %d" % (key, n))
        return "\n".join(lines)


# ---- modules and tables -------------------------------------------------------------
def load_module(module):
    return importlib.import_module(module) if isinstance(module, str) else module


def module_tables(module, tiers=TIERS):
    """[(tier, table)] of a rule module, for the tiers it publishes."""
    name = module.__name__.rsplit(".", 1)[-1]
    out = []
    for tier in tiers:
        table = getattr(module, "%s_%s" % (tier, name), None)
        if isinstance(table, dict):
            out.append((tier, table))
    return out


# ---- matching ---------------------------------------------------------------------------
def _distinct_variable_inputs(ir, node):
    seen = []
    for i in node.input[:]:
        if i and i not in ir.consts and i not in seen:
            seen.append(i)
    return len(seen)


def _unique(nodes):
    out, ids = [], set()
    for n in nodes:
        if id(n) not in ids:
            ids.add(id(n))
            out.append(n)
    return out


def _record(node):
    return node, node.input, node.output, node.op_type


def match_chain(ir, first, ops, graph_outputs, record=_record):
    """[first, n1, ...] when each node's outputs are read only by the next node of the chain.
    `record(node)` gives (node, inputs, outputs, op_type); the driver reads its own records."""
    nodes = [first]
    consumers = ir._consumers
    for t in ops[1:]:
        reader = _sole_reader(consumers, record(nodes[-1])[2], graph_outputs)
        if reader is None or record(reader)[3] != t or any(reader is n for n in nodes):
            return None
        nodes.append(reader)
    return nodes


def _sole_reader(consumers, outputs, graph_outputs):
    """The one node that reads the named outputs; None when there is none or more than one, or
    when one of them is a graph output."""
    reader = None
    for o in outputs:
        if not o:
            continue
        if o in graph_outputs:
            return None
        for c in consumers.get(o, ()):
            if reader is None:
                reader = c
            elif c is not reader:
                return None
    return reader


def _closed(ir, nodes, graph_outputs):
    ids = {id(n) for n in nodes}
    for n in nodes[:-1]:
        for o in n.output[:]:
            if not o:
                continue
            if o in graph_outputs:
                return False
            if any(id(c) not in ids for c in ir.next_nodes(o)):
                return False
    return True


def match_subgraph(ir, first, ops, n_pre, graph_outputs):
    """The nodes of an `n_pre_nodes` pattern starting at `first`, in `ops` order, or None."""
    if _distinct_variable_inputs(ir, first) != n_pre[0]:
        return None

    def candidates(matched):
        # readers of what the pattern computed, the latest first; then readers of its inputs
        for n in reversed(matched):
            for o in n.output[:]:
                if o:
                    yield from ir.next_nodes(o)
        for n in reversed(matched):
            for i in n.input[:]:
                if i and i not in ir.consts:
                    yield from ir.next_nodes(i)

    def extend(matched, ids):
        k = len(matched)
        if k == len(ops):
            return list(matched) if _closed(ir, matched, graph_outputs) else None
        tried = set()
        for c in candidates(matched):
            if id(c) in ids or id(c) in tried or c.op_type != ops[k]:
                continue
            tried.add(id(c))
            if _distinct_variable_inputs(ir, c) != n_pre[k]:
                continue
            matched.append(c)
            ids.add(id(c))
            found = extend(matched, ids)
            matched.pop()
            ids.discard(id(c))
            if found is not None:
                return found
        return None

    return extend([first], {id(first)})


def _foreign(nodes):
    """Whether a node of the match is of a domain other than the standard one: its type as the
    rules read it (`rule_op_type`) is no type of an entry."""
    for n in nodes:
        d = n.domain
        if d and d != "ai.onnx":
            return True
    return False


def _matcher(entry, record=_record):
    """match(ir, first, graph_outputs) for a table entry: its chain or its subgraph."""
    ops = list(entry["ops"])
    n_pre = entry.get("n_pre_nodes")
    if n_pre is not None:
        if len(n_pre) != len(ops):
            raise ValueError("n_pre_nodes %s does not fit ops %s" % (n_pre, ops))
        n_pre = list(n_pre)
        return lambda ir, first, outs: match_subgraph(ir, first, ops, n_pre, outs)
    if len(ops) == 1:
        return lambda ir, first, outs: [first]
    return lambda ir, first, outs: match_chain(ir, first, ops, outs, record)


def match_entry(ir, entry, first, graph_outputs=None):
    if first.op_type != entry["ops"][0]:
        return None
    outs = set(ir.outputs) if graph_outputs is None else graph_outputs
    return _matcher(entry)(ir, first, outs)


# ---- applying an answer --------------------------------------------------------------------
def _is_topological(ir, nodes):
    known = set(ir.inputs) | set(ir.consts)
    produced = set()
    for n in nodes:
        produced.update(o for o in n.output[:] if o)
    for n in nodes:
        for i in ir.node_reads(n):
            if i and i not in known and i in produced:
                return False
        known.update(n.output[:])
    return True


def _stable_topological(ir, nodes):
    """The nodes sorted so that producers come first, keeping the given order where it is free."""
    producer = {}
    for k, n in enumerate(nodes):
        for o in n.output[:]:
            if o:
                producer.setdefault(o, k)
    deps = [set() for _ in nodes]
    users = [[] for _ in nodes]
    for k, n in enumerate(nodes):
        for i in ir.node_reads(n):
            p = producer.get(i)
            if p is not None and p != k and p not in deps[k]:
                deps[k].add(p)
                users[p].append(k)
    count = [len(d) for d in deps]
    ready = [k for k in range(len(nodes)) if count[k] == 0]
    heapq.heapify(ready)
    order = []
    while ready:
        k = heapq.heappop(ready)
        order.append(k)
        for u in users[k]:
            count[u] -= 1
            if count[u] == 0:
                heapq.heappush(ready, u)
    if len(order) != len(nodes):
        stuck = [nodes[k].name for k in range(len(nodes)) if count[k] > 0]
        raise ValueError("the graph has a cycle through %s" % ", ".join(stuck[:5]))
    return [nodes[k] for k in order]


class _Tracker:
    """The inputs and outputs each node had when the graph object's maps were last refreshed,
    the nodes of each operator type, and the nodes of each pair (type, type of the single reader).

    A rule may edit kept nodes in place; comparing serialized nodes finds
    those edits cheaply, so only the nodes an answer touched are refreshed.
    The nodes of a type (of a pair) in graph order are kept until a node of
    that type (pair) comes or goes or a stretch of the list is reordered.
    Every refresh of a node gives it a new serial (`ver`), which the
    remembered refusals compare.
    """

    def __init__(self, ir):
        self.memo = {}          # (entry, first node) -> _Refusal
        self.by_node = {}       # id(node) -> remembered refusals that read the node
        self.by_map = {}        # tensor name -> remembered refusals that read its producers or readers
        self.memo_off = False   # until the end of the round: remember nothing, skip nothing
        self.serial = 0
        self.reset(ir)

    def reset(self, ir):
        self.sig, self.io, self.types = {}, {}, {}
        self.version, self.reordered, self.ordered = {}, getattr(self, "reordered", 0) + 1, {}
        self.ver = {}
        self.pair_of, self.pairs, self.pair_version, self.pair_ordered = {}, {}, {}, {}
        self.reader_of = {}     # id(node) -> its single reader, for the nodes of a pair
        self.forget_all()
        self.outs = set(ir.outputs)
        self.outs_seen = tuple(ir.outputs)
        for n in ir.node:
            self.take(n)
        for n in ir.node:
            self._set_pair(n, self._pair_key(ir, n))

    # ---- remembered refusals: forgotten as soon as a node or the maps of a tensor they read change ----
    def remember(self, m, budget):
        """Keep the refusal unless `budget` refusals are kept already (memory stays within a small
        multiple of the graph's; those kept go on serving the rounds that come back to them)."""
        if len(self.memo) >= budget:
            return
        self.memo[m.key] = m
        for i in m.ids:
            lst = self.by_node.setdefault(i, [])
            lst.append(m)
            if len(lst) > 16:
                self._compact(self.by_node, i)
        for t in m.maps:
            lst = self.by_map.setdefault(t, [])
            lst.append(m)
            if len(lst) > 16:
                self._compact(self.by_map, t)

    def _compact(self, table, k):
        memo = self.memo
        kept = [m for m in table[k] if memo.get(m.key) is m]
        if kept:
            table[k] = kept
        else:
            del table[k]

    def forget(self, table, k):
        lst = table.pop(k, None)
        if lst:
            memo = self.memo
            for m in lst:
                if memo.get(m.key) is m:
                    del memo[m.key]
                    m.release()

    def forget_all(self):
        self.memo.clear()
        self.by_node.clear()
        self.by_map.clear()

    def maps_changed(self, names):
        if self.by_map:
            for t in names:
                if t in self.by_map:
                    self.forget(self.by_map, t)

    def _enter(self, op_type, n):
        self.types.setdefault(op_type, {})[id(n)] = n
        self.version[op_type] = self.version.get(op_type, 0) + 1

    def _leave(self, op_type, n):
        if self.types.get(op_type, {}).pop(id(n), None) is not None:
            self.version[op_type] = self.version.get(op_type, 0) + 1

    def take(self, n):
        old = self.io.get(id(n))
        if old is None or old[3] != n.op_type:
            if old is not None:
                self._leave(old[3], n)
            self._enter(n.op_type, n)
        self.sig[id(n)] = n.SerializeToString()
        self.io[id(n)] = (n, tuple(n.input[:]), tuple(n.output[:]), n.op_type)
        self.serial += 1
        self.ver[id(n)] = self.serial
        if id(n) in self.by_node:
            self.forget(self.by_node, id(n))

    def drop(self, n):
        self.sig.pop(id(n), None)
        self.ver.pop(id(n), None)
        if id(n) in self.by_node:
            self.forget(self.by_node, id(n))
        self._set_pair(n, None)
        old = self.io.pop(id(n), None)
        if old is not None:
            self._leave(old[3], n)

    def edited(self, nodes):
        return [n for n in nodes if id(n) in self.sig and self.sig[id(n)] != n.SerializeToString()]

    def record(self, n):
        """(node, inputs, outputs, op_type) as the maps know them."""
        rec = self.io.get(id(n))
        return _record(n) if rec is None else rec

    def of_type(self, ir, op_type):
        """The nodes of a type, in graph order."""
        nodes = self._in_order(ir, self.ordered, op_type, self.version, self.types)
        return [n for n in ir.node if n.op_type == op_type] if nodes is None else nodes

    def _in_order(self, ir, cache, key, versions, buckets):
        """The nodes of `buckets[key]` in graph order, kept in `cache` while `versions[key]` and the
        graph's order stand; None when a node has no order key (the list was edited behind the
        driver's back)."""
        stamp = (versions.get(key, 0), self.reordered)
        kept = cache.get(key)
        if kept is not None and kept[0] == stamp:
            return kept[1]
        bucket = buckets.get(key)
        if not bucket:
            return []
        try:
            by_key = {ir._key[i]: n for i, n in bucket.items()}
        except KeyError:
            return None
        nodes = [by_key[k] for k in sorted(by_key)]
        cache[key] = (stamp, nodes)
        return nodes

    # ---- the pairs (type, type of the single reader) ----
    def _pair_key(self, ir, n):
        """((type, type of the reader), the reader) when the node's outputs are read by one node
        only, other than itself, and none is a graph output: what a chain match's first step asks
        and finds; else None."""
        rec = self.io.get(id(n))
        if rec is None:
            return None
        reader = _sole_reader(ir._consumers, rec[2], self.outs)
        if reader is None or reader is n:
            return None
        r = self.io.get(id(reader))
        return (rec[3], (reader.op_type if r is None else r[3])), reader

    def _set_pair(self, n, found):
        if found is None:
            key = None
            self.reader_of.pop(id(n), None)
        else:
            key, self.reader_of[id(n)] = found
        old = self.pair_of.get(id(n))
        if old == key:
            return
        if old is not None:
            self.pairs[old].pop(id(n), None)
            self.pair_version[old] = self.pair_version.get(old, 0) + 1
        if key is None:
            self.pair_of.pop(id(n), None)
        else:
            self.pair_of[id(n)] = key
            self.pairs.setdefault(key, {})[id(n)] = n
            self.pair_version[key] = self.pair_version.get(key, 0) + 1

    def refresh_pairs(self, ir, names, nodes):
        """The pairs of the given nodes and of the producers of the named tensors, afresh."""
        seen = set()
        producers, io = ir._producers, self.io
        for n in nodes:
            if id(n) not in seen:
                seen.add(id(n))
                self._set_pair(n, self._pair_key(ir, n) if id(n) in io else None)
        for t in names:
            for p in producers.get(t, ()):
                if id(p) not in seen:
                    seen.add(id(p))
                    self._set_pair(p, self._pair_key(ir, p) if id(p) in io else None)

    def outputs_moved(self, ir):
        """After the graph outputs changed: every pair afresh."""
        self.outs = set(ir.outputs)
        self.outs_seen = tuple(ir.outputs)
        for n in ir.node:
            self._set_pair(n, self._pair_key(ir, n))

    def of_pair(self, ir, key):
        """The nodes of a pair, in graph order (None when the list was edited behind the driver's back)."""
        return self._in_order(ir, self.pair_ordered, key, self.pair_version, self.pairs)


def _order_holds(ir, nodes):
    """Whether each of `nodes` comes after the producers of its inputs and before the readers of its outputs."""
    key = ir._key.get      # node_key, by node identity
    producers, consumers = ir._producers, ir._consumers
    for c in nodes:
        k = key(id(c))
        for i in ir.node_reads(c):
            if i:
                for p in producers.get(i, ()):
                    if p is not c and key(id(p)) >= k:
                        return False
        for o in c.output[:]:
            if o:
                for q in consumers.get(o, ()):
                    if q is not c and key(id(q)) <= k:
                        return False
    return True


def _repair_window(ir, changed):
    """Sort the stretch of the node list that the changed nodes span (widened to the producers and
    readers they need inside it) and refresh the maps of that stretch; False when that is not enough."""
    key = ir.node_key
    ends = sorted(changed, key=key)
    lo, hi = ir.node_index(ends[0]), ir.node_index(ends[-1])
    grown = True
    while grown:
        grown = False
        lo_key, hi_key = key(ir.node[lo]), key(ir.node[hi])
        for n in ir.node[lo:hi + 1]:
            for i in ir.node_reads(n):
                for p in ir._producers.get(i, ()) if i else ():
                    if key(p) > hi_key:
                        hi, hi_key, grown = ir.node_index(p), key(p), True
            for o in n.output[:]:
                for q in ir._consumers.get(o, ()) if o else ():
                    if key(q) < lo_key:
                        lo, lo_key, grown = ir.node_index(q), key(q), True
    window = ir.node[lo:hi + 1]
    try:
        ordered = _stable_topological(ir, window)
    except ValueError:
        return False
    keys = sorted(key(n) for n in window)
    ir.node[lo:hi + 1] = ordered
    ir.set_keys(ordered, keys)
    ir.update_maps([(n, tuple(n.input[:]), tuple(n.output[:])) for n in window], window)
    return _order_holds(ir, window)


def _apply_plain(ir, remove, add):
    """Apply an answer without the driver's bookkeeping: the whole graph object is rebuilt."""
    present = {id(n): k for k, n in enumerate(ir.node)}
    for n in remove:
        if id(n) not in present:
            raise ValueError("the answer removes node %s, which is not in the graph" % n.name)
    gone = {id(n) for n in remove} | {id(n) for n in add}
    at = min([present[id(n)] for n in remove], default=len(ir.node))
    produced = {o for n in add for o in n.output if o}
    for k, n in enumerate(ir.node[:at]):
        if id(n) not in gone and any(i in produced for i in n.input):
            at = k
            break
    rest_before = [n for n in ir.node[:at] if id(n) not in gone]
    rest_after = [n for n in ir.node[at:] if id(n) not in gone]
    ir.node[:] = rest_before + add + rest_after
    if not _is_topological(ir, ir.node):
        ir.node[:] = _stable_topological(ir, ir.node)
    ir.rebuild()
    return True


def apply_answer(ir, answer, _tracker=None, _reached=None):
    """Apply a rule's answer `(remove, add)` to the graph object; True when it changed the node list.

    `_reached`: the kept nodes the rule could have edited in place (those it
    was handed and those it got from the graph object's topology queries);
    without it every node is checked.
    """
    if not isinstance(answer, (tuple, list)) or len(answer) != 2:
        raise TypeError("a rule answers a pair (nodes to remove, nodes to add), not %r" % (answer,))
    remove, add = list(answer[0]), list(answer[1])
    if not remove and not add:
        return False
    add = _unique(add)
    if _tracker is None:
        return _apply_plain(ir, remove, add)
    for n in remove:
        if id(n) not in _tracker.sig:
            raise ValueError("the answer removes node %s, which is not in the graph" % n.name)
    edited = _tracker.edited(ir.node if _reached is None else _reached)
    lost = _lost_outer_read(ir, _tracker, remove, add, edited)
    if lost is not None:
        _undo_call(ir, _tracker, edited)
        VEXALog.i("an answer is refused: it leaves %r, which a subgraph of node %r reads, without a producer "
                  "(the answer removes: %s)" % (lost[0], lost[1].name, ", ".join(n.name for n in remove) or "nothing"))
        return False
    ir.end_writes()
    # the added nodes go where the first removed or edited node stood (at the
    # end when there is none); an added node that is in the graph already
    # moves there; a local sort repairs the order where that is not enough
    added_ids = {id(n) for n in add}
    gone = _unique(remove + [n for n in add if id(n) in _tracker.sig])
    gone_ids = {id(n) for n in gone}
    targets = remove + [n for n in edited if id(n) not in gone_ids]
    anchor = min((ir.node_key(n) for n in targets), default=None)
    ir.replace_nodes(gone, anchor, add)
    removed = [n for n in remove if id(n) not in added_ids]
    changed = _unique(add + [n for n in edited if id(n) not in gone_ids])
    _settle(ir, _tracker, removed, changed)
    return True


def _lost_outer_read(ir, tracker, remove, add, edited):
    """(tensor, node) when the answer leaves a tensor that a subgraph of a node it keeps reads from
    the graph around it without a producer, else None.  Rules re-point the readers that the topology
    queries give them, and the node that holds a subgraph is among those; but subgraphs are never
    edited, so such a read would be left dangling.  Looked up before the answer is applied (the maps
    are still those of the graph before it), over what the answer touched only."""
    gone = {id(n) for n in remove}
    for n in add:
        gone.discard(id(n))
    kept_edits = [n for n in edited if id(n) not in gone]
    written, lost = set(), []
    for n in add:
        written.update(n.output[:])
    for n in kept_edits:
        written.update(n.output[:])
    io = tracker.io
    for n in list(remove) + kept_edits:
        rec = io.get(id(n))
        if rec is not None:
            lost.extend(o for o in rec[2] if o and o not in written)
    if not lost:
        return None
    edited_ids = {id(n) for n in kept_edits}
    for t in lost:
        if t in ir.consts:
            continue        # the rule made it a constant
        if any(id(p) not in gone and id(p) not in edited_ids for p in ir._producers.get(t, ())):
            continue        # another node still writes it
        for c in ir._consumers.get(t, ()):
            if id(c) not in gone and t in ir.outer_reads(c):
                return t, c
    return None


def _undo_call(ir, tracker, edited):
    """Leave the graph as it was before the rule's call: what it wrote through the setters is
    undone, and the kept nodes it edited in place take their serialized forms back."""
    ir.undo_writes([(n, tracker.sig[id(n)]) for n in edited])


def _settle(ir, tracker, removed, changed):
    """After the node list changed: refresh the maps for the removed and changed nodes, repair
    the order where needed, and infer the shapes the changed nodes now lack."""
    before = [tracker.io[id(n)][:3] for n in removed + changed if id(n) in tracker.io]
    ir.update_maps(before, changed)
    if changed and not _order_holds(ir, changed):
        tracker.reordered += 1
        if not _repair_window(ir, changed):
            ir.node[:] = _stable_topological(ir, ir.node)
            ir.rebuild()
            tracker.reset(ir)
            return
    for n in removed:
        tracker.drop(n)
    for n in changed:
        tracker.take(n)
    names = set()
    for _, ins, outs in before:
        names.update(ins)
        names.update(outs)
    for n in changed:
        names.update(n.input[:])
        names.update(n.output[:])
    names.discard("")
    tracker.refresh_pairs(ir, names, changed)
    ir.infer_shapes(changed)


def _refresh_edited(ir, tracker):
    """Pick up in-place edits of kept nodes that no answer reported; True when there were any."""
    edited = tracker.edited(ir.node)
    if edited:
        _settle(ir, tracker, [], edited)
    return bool(edited)


# ---- what a rule read: refusals remembered ------------------------------------------------------
# A C++ rule reads the graph only through the graph object.  While it runs, it
# is handed a view of the graph object that notes every attribute the rule asks
# for: the shapes, element types and constants it queried, the tensors whose
# producers or readers it asked for, the nodes it got (handed, or from the
# topology queries), the settings and whether it looked at the graph inputs
# and outputs.  A refusal whose reads are all of those kinds is remembered for
# (entry, first node) with what it read; the next time the entry matches the
# same nodes there, the rule is skipped when every one of those reads would
# give the same again (the nodes not refreshed since, the maps of the
# tensors not touched, equal shapes and element types, the same constant
# arrays, equal settings).  A call that reads anything else (the node list,
# the name joiners, the host's fusion hook, ...) is not remembered; one that
# reaches the graph some other way than the queries stops remembering and
# skipping until the round's comparison of all nodes; a call that grows the
# swap lists or the stop list, or sets an attribute of the graph object,
# forgets every refusal.  Rules written in Python, rules handed a quantization
# table and refusals that logged a message are always called.

_MEMO_FLOOR = 8192     # refusals kept at least (else one per node of the graph)
# Watching a call costs one to two calls and remembering what it read about as much again, which
# the skipped calls of a conversion of up to eight or nine rounds (most conversions: the first pass
# of a transformer's conversion, its shape arithmetic folded, takes eight, the last of which calls
# every rule once more and skips nothing) do not win back; so refusals are remembered from the tenth
# round on, and a conversion that goes on for tens of rounds skips what it can in every round after
# that.
_MEMO_FROM_ROUND = 10
_GLOBAL_LISTS = ("node_swap_up", "node_ban_swap_up", "op_convert_stop")


class _Reads:
    __slots__ = ("ok", "wide", "globals", "shapes", "dtypes", "consts", "maps", "nodes",
                 "settings", "io")

    def __init__(self):
        self.ok = True        # every read is of a kind a refusal can be remembered against
        self.wide = False     # the rule may have reached the graph past the queries
        self.globals = False  # the rule may have changed the swap lists, stop list or settings
        self.shapes, self.dtypes, self.consts, self.settings = {}, {}, {}, {}
        self.maps, self.nodes = set(), {}
        self.io = False

    def node(self, n):
        if isinstance(n, str):
            return
        self.nodes[id(n)] = n

    def names_of(self, x, field):
        if isinstance(x, str):
            self.maps.add(x)
        else:
            self.node(x)
            try:
                self.maps.update(t for t in getattr(x, field) if t)
            except (AttributeError, TypeError):
                self.ok = False


def _note_shape(ir, r, args):
    if args and isinstance(args[0], str):
        if args[0] not in r.shapes:
            s = object.__getattribute__(ir, "shapes").get(args[0])
            r.shapes[args[0]] = None if s is None else tuple(s)
    else:
        r.ok = False


def _note_dtype(ir, r, args):
    if args and isinstance(args[0], str):
        r.dtypes.setdefault(args[0], object.__getattribute__(ir, "dtypes").get(args[0]))
    else:
        r.ok = False


def _note_const_name(ir, r, name):
    if isinstance(name, str):
        r.consts.setdefault(name, object.__getattribute__(ir, "consts").get(name))
    else:
        r.ok = False


def _note_const(ir, r, args):
    _note_const_name(ir, r, args[0] if args else None)


def _note_const_optional(ir, r, args):
    if not args:
        r.ok = False
    elif isinstance(args[0], str):
        _note_const_name(ir, r, args[0])
    else:
        r.node(args[0])
        idx = args[1] if len(args) > 1 else None
        ins = getattr(args[0], "input", ())
        if isinstance(idx, int) and 0 <= idx < len(ins) and ins[idx]:
            _note_const_name(ir, r, ins[idx])


def _note_attr(ir, r, args):
    if args:
        r.node(args[0])


def _note_pre(ir, r, args):
    if args:
        r.names_of(args[0], "input")


def _note_next(ir, r, args):
    if args:
        r.names_of(args[0], "output")


class _ConstsView:
    """The constants as a rule sees them while it is watched: membership and look-ups are noted."""
    __slots__ = ("_d", "_r", "_ir")

    def __init__(self, ir, d, r):
        self._ir, self._d, self._r = ir, d, r

    def __contains__(self, name):
        _note_const_name(self._ir, self._r, name)
        return name in self._d

    def __getitem__(self, name):
        _note_const_name(self._ir, self._r, name)
        return self._d[name]

    def get(self, name, default=None):
        _note_const_name(self._ir, self._r, name)
        return self._d.get(name, default)

    def __getattr__(self, key):     # anything else reads them all
        self._r.ok = False
        return getattr(self._d, key)

    def __iter__(self):
        self._r.ok = False
        return iter(self._d)

    def __len__(self):
        self._r.ok = False
        return len(self._d)

    def __setitem__(self, name, value):
        self._r.ok = False
        self._d[name] = value


class _NodesView:
    """The node list as a watched rule sees it: its length is a read like others (rules take it as
    the bound of a walk); anything else reaches every node."""
    __slots__ = ("_l", "_r")

    def __init__(self, nodes, r):
        self._l, self._r = nodes, r

    def __len__(self):
        self._r.settings.setdefault("#nodes", len(self._l))
        return len(self._l)

    def _wide(self):
        self._r.ok = False
        self._r.wide = True
        return self._l

    def __iter__(self):
        return iter(self._wide())

    def __getitem__(self, k):
        return self._wide()[k]

    def __setitem__(self, k, v):
        self._wide()[k] = v

    def __delitem__(self, k):
        del self._wide()[k]

    def __contains__(self, x):
        return x in self._wide()

    def __getattr__(self, key):
        return getattr(self._wide(), key)


def _hook_nodes(ir, r, nodes):
    return _NodesView(nodes, r)


def _hook_consts(ir, r, d):
    return _ConstsView(ir, d, r)


def _hook_io(ir, r, value):
    r.io = True
    r.globals = True      # the lists themselves are handed out
    return value


def _hook_global(ir, r, value):
    r.globals = True
    return value


def _setting_hook(name):
    def hook(ir, r, value):
        if name not in r.settings:
            r.settings[name] = value
        return value
    return hook


_METHOD_NOTES = {
    "get_shape": _note_shape, "get_size": _note_shape, "is_invalid": _note_shape, "get_dtype": _note_dtype,
    "get_const": _note_const, "get_array": _note_const, "get_const_optional": _note_const_optional,
    "get_attr": _note_attr, "pre_nodes": _note_pre, "next_nodes": _note_next, "node_use_target_const": _note_next,
}
_HOOKS = dict(_METHOD_NOTES)
_HOOKS.update({"consts": _hook_consts, "outputs": _hook_io, "inputs": _hook_io, "node": _hook_nodes})
for _name in _GLOBAL_LISTS:
    _HOOKS[_name] = _hook_global
for _name in tuple(DEFAULT_SETTINGS) + ("opset",):
    _HOOKS[_name] = _setting_hook(_name)
# writes and reads of other kinds: the call is not remembered (and, where they may
# reach any node, nothing is skipped until the end of the round)
_NARROW = {"set_const", "set_shape", "set_dtype", "set_attr", "set_array", "fresh_name", "name_in_use",
           "set_swap_up", "ban_swap_up", "_ban_one", "can_fuse", "shapes", "dtypes", "open_shapes",
           "shape_values", "_seen", "_touched", "tensor_names"}


def _view_method(name, note):
    def method(self, *args, **kwargs):
        ir = self._ir
        note(ir, self._r, args)
        return getattr(ir, name)(*args, **kwargs)
    method.__name__ = name
    return method


def _view_property(name, hook):
    def get(self):
        ir = self._ir
        return hook(ir, self._r, getattr(ir, name))
    return property(get)


class _WatchedView:
    """The graph object as a watched rule sees it: the queries listed in _HOOKS are noted on their
    way to the graph object; any other attribute is handed out marked as a read of another kind
    (see _HOOKS); what the graph object's own methods read is theirs, not noted."""
    __slots__ = ("_ir", "_r")

    def __init__(self, ir, r):
        object.__setattr__(self, "_ir", ir)
        object.__setattr__(self, "_r", r)

    def __getattr__(self, name):        # an attribute the view does not list
        r = self._r
        r.ok = False
        if name not in _NARROW:
            r.wide = True
        if name in ("set_swap_up", "ban_swap_up", "_ban_one"):
            r.globals = True
        return getattr(self._ir, name)

    def __setattr__(self, name, value):
        r = self._r
        r.ok, r.wide, r.globals = False, True, True
        setattr(self._ir, name, value)

    def __delattr__(self, name):
        r = self._r
        r.ok, r.wide, r.globals = False, True, True
        delattr(self._ir, name)


for _name, _note in _METHOD_NOTES.items():
    setattr(_WatchedView, _name, _view_method(_name, _note))
for _name, _hook in _HOOKS.items():
    if _name not in _METHOD_NOTES:
        setattr(_WatchedView, _name, _view_property(_name, _hook))


def _global_stamp(ir):
    return tuple(len(getattr(ir, k, ()) or ()) for k in _GLOBAL_LISTS) + \
        tuple(getattr(ir, k, None) for k in DEFAULT_SETTINGS) + (getattr(ir, "opset", None),)


def _memo_budget(ir):
    return max(_MEMO_FLOOR, len(ir.node))


class _Refusal:
    """A remembered refusal: the matched nodes and the values the rule read.  The nodes it read and
    the tensors whose maps it read are watched by the tracker, which forgets the refusal when one of
    them changes; shapes, element types, constants and settings are compared when it is used."""
    __slots__ = ("key", "nodes", "epoch", "ids", "maps", "shape_names", "shapes", "dtype_names", "dtypes",
                 "const_names", "consts", "settings", "io")

    def holds(self, ir, nodes):
        mine = self.nodes
        if len(mine) != len(nodes) or self.epoch != ir._map_epoch or not all(map(is_, mine, nodes)):
            return False
        if self.shape_names and tuple(map(_as_tuple, map(ir.shapes.get, self.shape_names))) != self.shapes:
            return False
        if self.dtype_names and tuple(map(ir.dtypes.get, self.dtype_names)) != self.dtypes:
            return False
        if self.const_names and not all(map(is_, map(ir.consts.get, self.const_names), self.consts)):
            return False
        for k, v in self.settings:
            if (len(ir.node) if k == "#nodes" else getattr(ir, k, None)) != v:
                return False
        if self.io is not None and self.io != (tuple(ir.inputs), tuple(ir.outputs)):
            return False
        return True


    def release(self):
        """Forgotten: what it holds goes (the tracker's lists may still name it for a while)."""
        self.nodes = self.ids = self.maps = self.shape_names = self.shapes = self.dtype_names = None
        self.dtypes = self.const_names = self.consts = self.settings = self.io = None


def _as_tuple(s):
    return None if s is None else tuple(s)


def _remember(ir, tracker, r, key, nodes, reached):
    """The refusal as a _Refusal, or None when it read a node that is not in the graph."""
    seen = r.nodes
    for n in reached:
        seen[id(n)] = n
    ver = tracker.ver
    for i in seen:
        if i not in ver:
            return None
    m = _Refusal()
    m.key = key
    m.nodes = tuple(nodes)
    m.epoch = ir._map_epoch
    m.ids = tuple(seen)
    m.maps = tuple(map(sys.intern, r.maps))       # names read from nodes are new strings each time
    m.shape_names, m.shapes = tuple(map(sys.intern, r.shapes)), tuple(r.shapes.values())
    m.dtype_names, m.dtypes = tuple(r.dtypes), tuple(r.dtypes.values())
    m.const_names, m.consts = tuple(r.consts), tuple(r.consts.values())
    m.settings = tuple(r.settings.items())
    m.io = (tuple(ir.inputs), tuple(ir.outputs)) if r.io else None
    return m


# ---- the driver ---------------------------------------------------------------------------------
def _marks(ir):
    """The node-name lists through which rules mark nodes for later rounds."""
    return [getattr(ir, a, None) or () for a in _GLOBAL_LISTS]


_DIGEST_KEPT_FROM = 4096     # bytes: the digest of a larger constant is kept with its array


def _const_digest(arr):
    """A digest of a constant's value: its element type, its shape and its bytes."""
    if arr.dtype.hasobject:
        data = repr(arr.tolist()).encode()
    elif arr.nbytes <= _DIGEST_KEPT_FROM:     # a small one: its bytes in C order, as below
        data = arr.tobytes()
    else:       # the bytes as they stand, without a copy of a large weight
        data = memoryview(np.ascontiguousarray(arr).reshape(-1)).cast("B")
    return (arr.dtype.str, arr.shape, hashlib.sha1(data).digest())


class _FingerprintMemo:
    """What graph_fingerprint keeps between the calls of one run: per node its own part (operator
    type, domain, attributes, outputs) under a number, while the node serializes as the driver last
    saw it.  A number stands for one part for the whole run, so equal graphs give equal numbers."""
    __slots__ = ("tracker", "parts", "numbers")

    def __init__(self, tracker):
        # its `sig`: id(node) -> the node serialized as the driver last saw it; None between runs of
        # the rules (the clean-ups edit nodes behind the tracker's back): every part is taken afresh
        self.tracker = tracker
        self.parts = {}         # id(node) -> (that serialized form, number of its own part, outputs)
        self.numbers = {}       # a node's own part -> its number


def _own_part(n):
    """(operator type, domain, number of outputs, which are named, attributes), the outputs."""
    attrs = n.attribute[:]
    attrs = tuple(a.SerializeToString() for a in attrs) if len(attrs) < 2 else \
        tuple(sorted(a.SerializeToString() for a in attrs))
    output = tuple(n.output[:])
    outs = 0
    for j, o in enumerate(output):
        if o:
            outs |= 1 << j
    return (n.op_type, n.domain, len(output), outs, attrs), output


def _walk(ir, memo, large):
    """The parts of a fingerprint (see graph_fingerprint).  A large constant stands as `large(arr)`."""
    if memo is not None:
        sigs = memo.tracker.sig if memo.tracker is not None else {}
        old_parts, numbers = memo.parts, memo.numbers
    else:
        sigs, old_parts, numbers = {}, {}, {}
    parts_now = {}
    token = {name: k for k, name in enumerate(ir.inputs)}
    consts = ir.consts
    marks = [set(m) for m in _marks(ir)]
    marked = [m for m in marks if m]
    parts = []
    token_get, add_part = token.get, parts.append
    sig_get, part_get, number_get = sigs.get, old_parts.get, numbers.get
    small, digest = _DIGEST_KEPT_FROM, _const_digest
    for k, n in enumerate(ir.node):
        ins = []
        add_in = ins.append
        for i in n.input[:]:
            t = token_get(i)
            if t is not None:
                add_in(t)
            elif not i:
                add_in(None)
            elif i in consts:
                arr = consts[i]
                add_in(digest(arr) if arr.nbytes <= small else large(arr))
            else:
                add_in("?" + i)     # read before it is written: known by its name
        s = sig_get(id(n))
        got = part_get(id(n)) if s is not None else None
        if got is None or got[0] is not s:
            own, output = _own_part(n)
            number = number_get(own)
            if number is None:
                number = numbers[own] = len(numbers)
            got = (s, number, output)
        if s is not None:
            parts_now[id(n)] = got
        for j, o in enumerate(got[2]):
            if o and o not in token:
                token[o] = (k, j)
        add_part((got[1], ins, [n.name in m for m in marked] if marked else None))
    parts.append([token.get(o, "?" + o) for o in ir.outputs])
    history = getattr(ir, "op_convert_history", None)
    parts.append([len(m) for m in marks] + [len(history) if history is not None else -1,
                                            getattr(ir, "_recorded_changes", 0)])
    if memo is not None:
        memo.parts = parts_now
    else:       # the numbers are this call's own: what they stand for goes into the digest
        parts.append(sorted(numbers, key=numbers.get))
    return parts


def graph_fingerprint(ir, digests=None):
    """A digest of the graph as the rules see it, names left out: per node in list order its
    operator type, domain, attributes, inputs (a graph input by position, a constant by its value,
    another tensor by the node and position that write it) and, per mark list, whether its name is
    marked; then the graph outputs, the sizes of the mark lists and of the conversion history, and
    the number of answers that changed only recorded shapes or element types in place (which the
    rest does not see: such a round is never taken for one that came back).
    Linear in the graph.  `digests` (name -> (array, digest)) keeps the digest of each large
    constant while the graph holds that very array object with that shape, so a weight is read
    once per run; small constants (shapes, axes, scalars) are read every time."""
    cache = {} if digests is None else digests
    kept = {}
    consts = ir.consts
    by_array = {}
    for name, (arr, d) in cache.items():
        if consts.get(name) is arr and d[:2] == (arr.dtype.str, arr.shape):
            by_array[id(arr)] = (arr, d)

    def large(arr):
        got = by_array.get(id(arr))
        if got is None or got[0] is not arr:
            got = by_array[id(arr)] = (arr, _const_digest(arr))
        return got[1]
    parts = _walk(ir, None, large)
    for name, arr in consts.items():
        got = by_array.get(id(arr))
        if got is not None and got[0] is arr:
            kept[name] = got
    if digests is not None:
        digests.clear()
        digests.update(kept)
    return hashlib.sha1(repr(parts).encode()).digest()


class _RoundStates:
    """The graph at the end of each round, for the driver's safety net: is it as it was at the end
    of an earlier round?  The same comparison as of graph_fingerprints, but a large constant is
    read only when it has to be: each state keeps its structure (the fingerprint with every large
    constant by element type and shape only) and the large constant arrays in order, as numbers
    that stand for one array object each.  Two states are equal when their structures are and,
    position by position, their arrays are the same object or of equal digests.  An array's
    digest is taken when a comparison needs it or when it leaves the graph (the arrays of the
    last state are kept until the next one, as the fingerprint's own cache of digests kept them);
    so the weights a conversion leaves in place are never read.  An array that leaves while one of
    the same element type and bytes came in (a weight given a new shape, as a rule copies it) takes
    its digest from that one when a comparison needs it, so a weight is read once for the two."""

    def __init__(self, tracker):
        self.memo = _FingerprintMemo(tracker)
        self.held = {}          # id(array) -> (array, its number): the large constants of the last state
        self.digest_of = {}     # number -> digest of that array
        self.arrays = {}        # number -> the array, while it is held
        self.count = 0
        self.states = {}        # structure digest -> [(round, numbers of the large constants)]

    def _digest(self, number):
        d = self.digest_of.get(number)
        if d is None:
            d = self.digest_of[number] = _const_digest(self.arrays[number])
        elif d[0] == "same bytes as":      # (.., number of that array, element type, shape)
            got = self._digest(d[1])
            d = self.digest_of[number] = (d[2], d[3], got[2])
        return d

    @staticmethod
    def _bytes(arr):
        return np.ascontiguousarray(arr).reshape(-1).view(np.uint8)

    @classmethod
    def _same_bytes(cls, a, b):
        x, y = cls._bytes(a), cls._bytes(b)
        if x.size == y.size and x.size % 8 == 0:     # compared eight bytes at a time
            x, y = x.view(np.uint64), y.view(np.uint64)
        return np.array_equal(x, y)

    @classmethod
    def _key(cls, arr):
        head = cls._bytes(arr)[:256].tobytes() if arr.flags.c_contiguous else b""
        return arr.dtype.str, arr.nbytes, head

    def _look(self, ir):
        held, now, numbers = self.held, {}, []

        def large(arr):
            got = now.get(id(arr))
            if got is None:
                got = held.get(id(arr))
                if got is None or got[0] is not arr:
                    got = (arr, self.count)
                    self.arrays[self.count] = arr
                    self.count += 1
                now[id(arr)] = got
            numbers.append(got[1])
            return ("large", arr.dtype.str, arr.shape)
        parts = _walk(ir, self.memo, large)
        # the arrays that came in, by element type, size and first bytes: one of the same bytes
        # stands for an array that left (at most two of them are compared in full per array)
        came = {}
        for i, (arr, number) in now.items():
            got = held.get(i)
            if (got is None or got[0] is not arr) and not arr.dtype.hasobject:
                came.setdefault(self._key(arr), []).append((arr, number))
        # the arrays that left the graph: their digests before they go
        for i, (arr, number) in held.items():
            got = now.get(i)
            if got is None or got[0] is not arr:
                if came and number not in self.digest_of and not arr.dtype.hasobject:
                    for other, k in came.get(self._key(arr), ())[:2]:
                        if self._same_bytes(arr, other):
                            self.digest_of[number] = ("same bytes as", k, arr.dtype.str, arr.shape)
                            break
                if number not in self.digest_of:
                    self._digest(number)
                del self.arrays[number]
        self.held = now
        return hashlib.sha1(repr(parts).encode()).digest(), tuple(numbers)

    def _same(self, a, b):
        return all(x == y or self._digest(x) == self._digest(y) for x, y in zip(a, b))

    def see(self, ir, round_):
        """The earlier round whose end the graph is as at (0: the start), or None; a new state is
        kept for `round_` (a round number, or any label a caller gives its states)."""
        structure, numbers = self._look(ir)
        kept = self.states.setdefault(structure, [])
        for r, earlier in kept:
            if self._same(earlier, numbers):
                return r
        kept.append((round_, numbers))
        return None


class History:
    """The repeat check of a conversion that runs the rules several times on one graph, with the
    clean-ups between the runs (the passes): the graph's form before the first pass, at the end of
    every round that changed it and after every run of the clean-ups that changed it, with what
    fired in between.  Handed to `run_rules`, it stops a run at a round that brings back any of
    those forms, also one of an earlier pass; `cleaned` looks at the graph after the clean-ups.
    The forms are compared as `_RoundStates` compares them, so the check stays linear in the graph
    per state."""

    def __init__(self):
        self.states = None
        self.passes = 0         # runs of the rules begun
        self.log = []           # ("rule", key) and ("cleanup", kind), in the order they happened

    def begin(self, ir, tracker):
        """A run of the rules starts on the graph; the first one sees its form before anything."""
        self.passes += 1
        if self.states is None:
            self.states = _RoundStates(tracker)
            self.states.see(ir, (self.passes, 0, 0))
        else:
            # the form at this start was seen already: after the last clean-ups, or at the last
            # round of the run before, which changed nothing
            self.states.memo.tracker = tracker

    def round_end(self, ir, report):
        """After a round that changed the graph: the label (pass, round, position in the log) of the
        earlier form it brings back, or None."""
        for e in report.events[self._from_event(report):]:
            self.log.append(("rule", e[2]))
        return self.states.see(ir, (self.passes, report.rounds, len(self.log)))

    @staticmethod
    def _from_event(report):
        k = len(report.events)
        while k and report.events[k - 1][0] == report.rounds:
            k -= 1
        return k

    def cleaned(self, ir, counts):
        """After the clean-ups that follow a run of the rules (their counts per kind): the label of the
        earlier form they bring the graph back to, or None (also when they changed nothing)."""
        if not counts.total:
            return None
        for kind, n in counts.counts.items():
            if n:
                self.log.append(("cleanup", kind))
        self.states.memo.tracker = None     # the clean-ups edited nodes behind the tracker's back
        return self.states.see(ir, (self.passes + 1, 0, len(self.log)))

    def since(self, label):
        """(rule keys, clean-up kinds) that came after the form of `label`, each once, in the order
        they first came."""
        keys, kinds = OrderedDict(), OrderedDict()
        for what, name in self.log[label[2]:]:
            (keys if what == "rule" else kinds)[name] = None
        return list(keys), list(kinds)


def _call(proc, ir, nodes, quant_tab):
    # what the rule writes through the graph object's setters is noted, so that an answer the driver
    # refuses (`apply_answer`) can be undone
    (ir._ir if type(ir) is _WatchedView else ir).begin_writes()
    return proc(ir, nodes) if quant_tab is None else proc(ir, nodes, quant_tab)


class _Entry:
    """A table entry as the driver runs it."""
    __slots__ = ("tier", "key", "entry", "ops", "proc", "pair", "two", "subgraph", "builtin")

    def __init__(self, tier, key, entry):
        self.tier, self.key, self.entry = tier, key, entry
        self.ops = list(entry["ops"])
        self.proc = entry["proc"]
        n_pre = entry.get("n_pre_nodes")
        if n_pre is not None:
            if len(n_pre) != len(self.ops):
                raise ValueError("n_pre_nodes %s does not fit ops %s" % (n_pre, self.ops))
            self.subgraph = list(n_pre)
        else:
            self.subgraph = None
        self.pair = (self.ops[0], self.ops[1]) if n_pre is None and len(self.ops) > 1 else None
        self.two = self.pair is not None and len(self.ops) == 2
        self.builtin = isinstance(self.proc, types.BuiltinFunctionType)

    def match(self, ir, first, outs, record):
        if self.subgraph is not None:
            return match_subgraph(ir, first, self.ops, self.subgraph, outs)
        if self.pair is None:
            return [first]
        return match_chain(ir, first, self.ops, outs, record)


def _run_entry(ir, e, quant_tab, report, tracker):
    ops0 = e.ops[0]
    if not (tracker.types.get(ops0) if e.pair is None else tracker.pairs.get(e.pair)):
        return 0        # no node of the type (pair): nothing to visit
    if e.pair is not None:
        cands = tracker.of_pair(ir, e.pair)
        if cands is None:      # the list was edited behind the driver's back
            cands, filtered = tracker.of_type(ir, ops0), False
        else:
            filtered = True
    else:
        cands, filtered = tracker.of_type(ir, ops0), False
    if not cands:
        return 0
    if tuple(ir.outputs) != tracker.outs_seen:
        tracker.outputs_moved(ir)
    fired = 0
    watch = e.builtin and quant_tab is None and report.rounds >= _MEMO_FROM_ROUND
    memo, pair_of, reader_of, sig = tracker.memo, tracker.pair_of, tracker.reader_of, tracker.sig
    pair, two, proc = e.pair, e.two, e.proc
    k, count = 0, len(cands)
    while k < count:
        first = cands[k]
        k += 1
        if id(first) not in sig or first.op_type != ops0:   # removed or retyped by an answer
            continue
        if pair is not None:
            if pair_of.get(id(first)) != pair:
                continue
            if two:         # the pair index holds the reader the chain's one step finds
                nodes = [first, reader_of[id(first)]]
            else:
                nodes = match_chain(ir, first, e.ops, tracker.outs, tracker.record)
                if nodes is None:
                    continue
        else:
            nodes = e.match(ir, first, tracker.outs, tracker.record)
            if nodes is None:
                continue
        stop = getattr(ir, "op_convert_stop", None)     # nodes a rule entered there stay as they are
        if stop and any(n.name in stop for n in nodes):
            continue
        if _foreign(nodes):
            continue        # a call of a model-local function is no operator of its type's name
        if watch and not tracker.memo_off:
            mkey = (id(e), id(first))
            m = memo.get(mkey)
            if m is not None:
                if m.holds(ir, nodes):
                    continue
                del memo[mkey]
                m.release()
        touched = {}
        for n in nodes:
            touched[id(n)] = n
        ir._touched = touched
        r = None
        if watch and not tracker.memo_off:
            r = _Reads()
            logged = VEXALog.emitted
        try:
            answer = _call(proc, ir if r is None else _WatchedView(ir, r), list(nodes), quant_tab)
        except Exception as exc:
            VEXALog.e("rule {} raised {}: {}".format(e.key, type(exc).__name__, exc))
            raise
        finally:
            touched = ir._touched
            ir._touched = None
        writes = ir._writes     # what the call wrote through the graph object's setters
        refused = isinstance(answer, (tuple, list)) and len(answer) == 2 and not answer[0] and not answer[1]
        if r is None:
            # a call not watched: a rule written in Python may reach anything, and any rule may
            # have grown the swap lists or changed a setting
            if not watch:
                tracker.memo_off = True
            if memo:
                stamp = _global_stamp(ir)
                if stamp != tracker.stamp:
                    tracker.stamp = stamp
                    tracker.forget_all()
            else:
                tracker.stamp = None
        else:
            if r.globals:
                stamp = _global_stamp(ir)
                if tracker.stamp is None or stamp != tracker.stamp:
                    tracker.stamp = stamp
                    tracker.forget_all()
                    r.ok = False
            if r.wide:
                # the rule may have edited nodes it did not get from the queries: nothing is
                # skipped until the round's comparison of all nodes has refreshed them
                tracker.memo_off = True
            elif refused:
                reached = list(touched.values())
                if tracker.edited(reached):      # a refusal that edited what it holds
                    tracker.memo_off = True
                elif r.ok and not tracker.memo_off and VEXALog.emitted == logged:
                    m = _remember(ir, tracker, r, mkey, nodes, reached)
                    if m is not None:
                        tracker.remember(m, _memo_budget(ir))
        if refused:
            if not (writes.tensors or writes.attrs):
                continue        # nothing written (the next call opens a record of its own)
            edits = writes.changes(ir)
            if not (edits and _changed_in_place(ir, tracker, edits, touched.values())):
                if edits:
                    ir.end_writes()
                else:
                    # it stored what was there, or wrote and then put back: what came with the
                    # writes (a fixed shape, the order of the attributes, the values computed
                    # from what it wrote) is as it was; the marks it made stay
                    ir.undo_writes(lists=False)
                continue
        if filtered:
            # from the first answer on, the rest of the entry runs over every node of the type
            # that was there when it started (an answer may give one of them the reader it needs)
            rest = tracker.of_type(ir, ops0)
            cands, k, count, filtered = rest, _after(ir, rest, first), len(rest), False
        if refused:     # an answer ([], []) that changed the graph in place: an application all the same
            ir.end_writes()
            edited = _settle_in_place(ir, tracker, list(touched.values()), edits)
            if not edited and all(isinstance(x, str) and x not in ir.consts for x in edits):
                # only recorded shapes or element types changed, which the fingerprint does not read
                ir._recorded_changes = getattr(ir, "_recorded_changes", 0) + 1
            fired += 1
            report.record(e.tier, e.key, nodes)
        else:
            if writes.attrs:    # a node whose attribute it set is one it holds, however it found it
                for n in writes.nodes():
                    touched.setdefault(id(n), n)
            if not apply_answer(ir, answer, tracker, list(touched.values())):
                continue
            fired += 1
            report.record(e.tier, e.key, nodes)
            if tuple(ir.outputs) != tracker.outs_seen:
                tracker.outputs_moved(ir)
    return fired


def _changed_in_place(ir, tracker, edits, held):
    """Whether what a call's setters changed (`edits`: tensor names and nodes) is part of the graph:
    a node of it, or a tensor that a node reads or writes (as the maps know them, or as a node the
    rule held reads it now) or that is a graph input or output (a constant stored under a new name
    that nothing reads changes nothing)."""
    consumers, producers, sig = ir._consumers, ir._producers, tracker.sig
    read_now = None
    for x in edits:
        if isinstance(x, str):
            if consumers.get(x) or producers.get(x) or x in tracker.outs or x in ir.inputs:
                return True
            if read_now is None:
                read_now = {i for n in held if id(n) in sig for i in n.input[:]}
            if x in read_now:
                return True
        elif id(x) in sig:
            return True
    return False


def _settle_in_place(ir, tracker, reached, edits):
    """After an answer ([], []) that changed the graph in place: the kept nodes it edited (among
    those it held, and those whose attributes it set) are refreshed as an answer's are; whether
    there were any."""
    held = reached + [x for x in edits if not isinstance(x, str) and id(x) in tracker.sig]
    edited = tracker.edited(_unique(held))
    if edited:
        _settle(ir, tracker, [], edited)
    elif ir.__dict__.get("_revalue"):
        ir.infer_shapes([])     # the values computed from a tensor it changed are computed again
    return bool(edited)


def _after(ir, nodes, node):
    """The position after `node` in `nodes` (in graph order)."""
    key = ir.node_key(node)
    lo, hi = 0, len(nodes)
    while lo < hi:
        mid = (lo + hi) // 2
        if ir.node_key(nodes[mid]) <= key:
            lo = mid + 1
        else:
            hi = mid
    return lo


def run_rules(ir, modules, tiers=TIERS, keys=None, disable_rules=(), max_rounds=MAX_ROUNDS, quant_tab=None,
              history=None, warn=True):
    """Run the tables of `modules` (module objects or dotted paths) on `ir` to a fixed point.
    `history` (a `History`): this run is one pass of several on the graph, and a round that brings
    back the form of an earlier pass stops it too.  A stop short of a fixed point is logged as a
    warning (`report.warning`), unless `warn` is false (a caller that says it itself)."""
    mods = [load_module(m) for m in modules]
    disabled = set(disable_rules or ())
    wanted = None if keys is None else set(keys)
    by_tier = OrderedDict((t, []) for t in tiers)
    for m in mods:
        for tier, table in module_tables(m, tiers):
            for key, entry in table.items():
                if key in disabled or (wanted is not None and key not in wanted):
                    continue
                by_tier[tier].append((key, entry))
    report = Report()
    tracker = _Tracker(ir)
    if history is None:
        states = _RoundStates(tracker)
        states.see(ir, 0)
    else:
        history.begin(ir, tracker)
        report.pass_ = history.passes
    tracker.stamp = _global_stamp(ir)
    map_listeners[ir] = weakref.WeakMethod(tracker.maps_changed)   # gone with the tracker
    try:
        report = _run_rounds(ir, by_tier, quant_tab, report, tracker, max_rounds, history,
                             None if history is not None else states)
    finally:
        ir.end_writes()     # also after a rule that raised
    if warn and report.warning is not None:
        VEXALog.w(report.warning)
    return report


def _run_rounds(ir, by_tier, quant_tab, report, tracker, max_rounds, history, states):
    by_tier = OrderedDict((t, [_Entry(t, key, entry) for key, entry in entries]) for t, entries in by_tier.items())
    while True:
        if report.rounds >= max_rounds:
            report.bound_reached = True
            report.loop_keys = report.keys_after(report.rounds - BOUND_KEYS_ROUNDS)
            break
        report.rounds += 1
        changed = False
        marked = len(getattr(ir, "node_swap_up", ()) or ())
        for tier, entries in by_tier.items():
            fired = 0
            for e in entries:
                fired += _run_entry(ir, e, quant_tab, report, tracker)
            if fired:
                changed = True
                break
        # a safety net: an edit made through a node the rule did not get from
        # the graph object's queries is picked up here, once per round
        if _refresh_edited(ir, tracker):
            changed = True
        tracker.memo_off = False
        # a node newly marked to move up is work queued for the swap rules
        if len(getattr(ir, "node_swap_up", ()) or ()) > marked:
            changed = True
        if not changed:
            break
        if history is None:
            repeated = states.see(ir, report.rounds)
            if repeated is not None:
                report.repeated = repeated
                report.loop_keys = report.keys_after(report.repeated)
        else:
            label = history.round_end(ir, report)
            if label is not None:
                report.repeated_pass, report.repeated = label[:2]
                report.loop_keys, report.loop_cleanups = history.since(label)
        if report.repeated is not None:
            break
    return report
