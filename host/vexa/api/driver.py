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
  without a quantization table); an answer other than `([], [])` is applied
  at once: the removed nodes leave the graph by identity, the added nodes
  join it in a valid topological position, and the graph object refreshes its
  maps and infers the shapes of new tensors.
- A round sweeps the tiers from the first: once a tier has changed the
  graph, the round ends and the next round starts again with the first tier,
  so a lower tier runs only when the tiers above it have nothing left to do.
  The driver stops at the first round that changes nothing (a fixed point),
  or after `max_rounds` rounds, which the report states.  A round in which
  a rule marks a node to move up (`node_swap_up`) counts as a change.
- A safety net: a round that leaves the graph exactly as it was at the end
  of an earlier round (or before the first one) stops the driver, which would
  otherwise go round the same cycle up to its bound.  "Exactly as it was"
  compares `graph_fingerprint`s: operator types, connections, attributes,
  constant values and the nodes' marks, names left out.  The report says so
  and names the keys that fired since that round; at the bound it names the
  keys of the last rounds.
"""
import hashlib
import heapq
import importlib
from collections import OrderedDict

import numpy as np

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
        if self.repeated is not None:
            when = "before the first round" if self.repeated == 0 else "at the end of round %d" % self.repeated
            return ("rule driver stopped after round %d without reaching a fixed point: the graph is as it was %s;"
                    " keys fired since: %s" % (self.rounds, when, ", ".join(self.loop_keys)))
        if self.bound_reached:
            return ("rule driver stopped after %d rounds without reaching a fixed point; keys of the last %d rounds:"
                    " %s" % (self.rounds, min(self.rounds, BOUND_KEYS_ROUNDS), ", ".join(self.loop_keys)))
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
    for i in node.input:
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
        reader = None
        for o in record(nodes[-1])[2]:
            if not o:
                continue
            if o in graph_outputs:
                return None
            for c in consumers.get(o, ()):
                if reader is None:
                    reader = c
                elif c is not reader:
                    return None
        if reader is None or record(reader)[3] != t or any(reader is n for n in nodes):
            return None
        nodes.append(reader)
    return nodes


def _closed(ir, nodes, graph_outputs):
    ids = {id(n) for n in nodes}
    for n in nodes[:-1]:
        for o in n.output:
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
            for o in n.output:
                if o:
                    yield from ir.next_nodes(o)
        for n in reversed(matched):
            for i in n.input:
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
        produced.update(o for o in n.output if o)
    for n in nodes:
        for i in n.input:
            if i and i not in known and i in produced:
                return False
        known.update(n.output)
    return True


def _stable_topological(ir, nodes):
    """The nodes sorted so that producers come first, keeping the given order where it is free."""
    producer = {}
    for k, n in enumerate(nodes):
        for o in n.output:
            if o:
                producer.setdefault(o, k)
    deps = [set() for _ in nodes]
    users = [[] for _ in nodes]
    for k, n in enumerate(nodes):
        for i in n.input:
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
    and the nodes of each operator type.

    A rule may edit kept nodes in place; comparing serialized nodes finds
    those edits cheaply, so only the nodes an answer touched are refreshed.
    The nodes of a type in graph order are kept until a node of that type
    comes or goes or a stretch of the list is reordered.
    """

    def __init__(self, ir):
        self.reset(ir)

    def reset(self, ir):
        self.sig, self.io, self.types = {}, {}, {}
        self.version, self.reordered, self.ordered = {}, 0, {}
        for n in ir.node:
            self.take(n)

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
        self.io[id(n)] = (n, tuple(n.input), tuple(n.output), n.op_type)

    def drop(self, n):
        self.sig.pop(id(n), None)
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
        stamp = (self.version.get(op_type, 0), self.reordered)
        kept = self.ordered.get(op_type)
        if kept is not None and kept[0] == stamp:
            return kept[1]
        bucket = self.types.get(op_type)
        if not bucket:
            return []
        try:
            by_key = {ir._key[i]: n for i, n in bucket.items()}
        except KeyError:   # the list was edited behind the driver's back
            return [n for n in ir.node if n.op_type == op_type]
        nodes = [by_key[k] for k in sorted(by_key)]
        self.ordered[op_type] = (stamp, nodes)
        return nodes


def _order_holds(ir, nodes):
    """Whether each of `nodes` comes after the producers of its inputs and before the readers of its outputs."""
    key = ir.node_key
    for c in nodes:
        k = key(c)
        for i in c.input:
            if i and any(key(p) >= k for p in ir._producers.get(i, ()) if p is not c):
                return False
        for o in c.output:
            if o and any(key(q) <= k for q in ir._consumers.get(o, ()) if q is not c):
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
            for i in n.input:
                for p in ir._producers.get(i, ()) if i else ():
                    if key(p) > hi_key:
                        hi, hi_key, grown = ir.node_index(p), key(p), True
            for o in n.output:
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
    ir.update_maps([(n, tuple(n.input), tuple(n.output)) for n in window], window)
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
    # the added nodes go where the first removed or edited node stood (at the
    # end when there is none); an added node that is in the graph already
    # moves there; a local sort repairs the order where that is not enough
    added_ids = {id(n) for n in add}
    gone = _unique(remove + [n for n in add if id(n) in _tracker.sig])
    gone_ids = {id(n) for n in gone}
    targets = remove + [n for n in edited if id(n) not in gone_ids]
    anchor = min((ir.node_key(n) for n in targets), default=None)
    ir.remove_nodes(gone)
    if anchor is None:
        at = len(ir.node)
    else:
        at = ir.key_index(anchor)
    ir.insert_nodes(at, add)
    removed = [n for n in remove if id(n) not in added_ids]
    changed = _unique(add + [n for n in edited if id(n) not in gone_ids])
    _settle(ir, _tracker, removed, changed)
    return True


def _settle(ir, tracker, removed, changed):
    """After the node list changed: refresh the maps for the removed and changed nodes, repair
    the order where needed, and infer the shapes the changed nodes now lack."""
    ir.update_maps([tracker.io[id(n)][:3] for n in removed + changed if id(n) in tracker.io], changed)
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
    ir.infer_shapes(changed)


def _refresh_edited(ir, tracker):
    """Pick up in-place edits of kept nodes that no answer reported; True when there were any."""
    edited = tracker.edited(ir.node)
    if edited:
        _settle(ir, tracker, [], edited)
    return bool(edited)


# ---- the driver ---------------------------------------------------------------------------------
def _marks(ir):
    """The node-name lists through which rules mark nodes for later rounds."""
    return [getattr(ir, a, None) or () for a in ("node_swap_up", "node_ban_swap_up", "op_convert_stop")]


_DIGEST_KEPT_FROM = 4096     # bytes: the digest of a larger constant is kept with its array


def _const_digest(arr):
    """A digest of a constant's value: its element type, its shape and its bytes."""
    if arr.dtype.hasobject:
        data = repr(arr.tolist()).encode()
    else:       # the bytes as they stand, without a copy of a large weight
        data = memoryview(np.ascontiguousarray(arr).reshape(-1)).cast("B")
    return (arr.dtype.str, arr.shape, hashlib.sha1(data).digest())


def graph_fingerprint(ir, digests=None):
    """A digest of the graph as the rules see it, names left out: per node in list order its
    operator type, domain, attributes, inputs (a graph input by position, a constant by its value,
    another tensor by the node and position that write it) and, per mark list, whether its name is
    marked; then the graph outputs, the sizes of the mark lists and of the conversion history.
    Linear in the graph.  `digests` (name -> (array, digest)) keeps the digest of each large
    constant while the graph holds that very array object with that shape, so a weight is read
    once per run; small constants (shapes, axes, scalars) are read every time."""
    cache = {} if digests is None else digests
    kept = {}
    token = {name: k for k, name in enumerate(ir.inputs)}
    consts = ir.consts
    marks = [set(m) for m in _marks(ir)]
    marked = [m for m in marks if m]
    parts = []
    for k, n in enumerate(ir.node):
        ins = []
        for i in n.input:
            t = token.get(i)
            if t is not None:
                ins.append(t)
            elif not i:
                ins.append(None)
            elif i in consts:
                arr = consts[i]
                if arr.nbytes <= _DIGEST_KEPT_FROM:
                    ins.append(_const_digest(arr))
                    continue
                got = kept.get(i) or cache.get(i)
                if got is None or got[0] is not arr or got[1][:2] != (arr.dtype.str, arr.shape):
                    got = (arr, _const_digest(arr))
                kept[i] = got
                ins.append(got[1])
            else:
                ins.append("?" + i)     # read before it is written: known by its name
        outs = 0
        for j, o in enumerate(n.output):
            if o:
                outs |= 1 << j
                if o not in token:
                    token[o] = (k, j)
        attrs = n.attribute
        attrs = [a.SerializeToString() for a in attrs] if len(attrs) < 2 else \
            sorted(a.SerializeToString() for a in attrs)
        parts.append((n.op_type, n.domain, ins, len(n.output), outs, attrs,
                      [n.name in m for m in marked] if marked else None))
    parts.append([token.get(o, "?" + o) for o in ir.outputs])
    history = getattr(ir, "op_convert_history", None)
    parts.append([len(m) for m in marks] + [len(history) if history is not None else -1])
    if digests is not None:
        digests.clear()
        digests.update(kept)
    return hashlib.sha1(repr(parts).encode()).digest()


def _call(proc, ir, nodes, quant_tab):
    return proc(ir, nodes) if quant_tab is None else proc(ir, nodes, quant_tab)


def _stopped(ir, nodes):
    """Whether the match holds a node that a rule entered in `ir.op_convert_stop`."""
    stop = getattr(ir, "op_convert_stop", None)
    return bool(stop) and any(n.name in stop for n in nodes)


def _run_entry(ir, tier, key, entry, quant_tab, report, tracker):
    ops = entry["ops"]
    proc = entry["proc"]
    fired = 0
    cands = tracker.of_type(ir, ops[0])
    if not cands:
        return 0
    match = _matcher(entry, tracker.record)
    outs = set(ir.outputs)
    for first in cands:
        if id(first) not in tracker.sig or first.op_type != ops[0]:   # removed or retyped by an answer
            continue
        nodes = match(ir, first, outs)
        if nodes is None or _stopped(ir, nodes):
            continue
        ir._touched = {id(n): n for n in nodes}
        try:
            answer = _call(proc, ir, list(nodes), quant_tab)
        except Exception as e:
            VEXALog.e("rule {} raised {}: {}".format(key, type(e).__name__, e))
            raise
        finally:
            reached = list(ir._touched.values())
            ir._touched = None
        if apply_answer(ir, answer, tracker, reached):
            fired += 1
            report.record(tier, key, nodes)
            outs = set(ir.outputs)
    return fired


def run_rules(ir, modules, tiers=TIERS, keys=None, disable_rules=(), max_rounds=MAX_ROUNDS, quant_tab=None):
    """Run the tables of `modules` (module objects or dotted paths) on `ir` to a fixed point."""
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
    digests = {}
    seen = {graph_fingerprint(ir, digests): 0}      # fingerprint -> the round at whose end the graph was so
    while True:
        if report.rounds >= max_rounds:
            report.bound_reached = True
            report.loop_keys = report.keys_after(report.rounds - BOUND_KEYS_ROUNDS)
            VEXALog.w(report.warning)
            break
        report.rounds += 1
        changed = False
        marked = len(getattr(ir, "node_swap_up", ()) or ())
        for tier, entries in by_tier.items():
            fired = 0
            for key, entry in entries:
                fired += _run_entry(ir, tier, key, entry, quant_tab, report, tracker)
            if fired:
                changed = True
                break
        # a safety net: an edit made through a node the rule did not get from
        # the graph object's queries is picked up here, once per round
        if _refresh_edited(ir, tracker):
            changed = True
        # a node newly marked to move up is work queued for the swap rules
        if len(getattr(ir, "node_swap_up", ()) or ()) > marked:
            changed = True
        if not changed:
            break
        fingerprint = graph_fingerprint(ir, digests)
        if fingerprint in seen:
            report.repeated = seen[fingerprint]
            report.loop_keys = report.keys_after(report.repeated)
            VEXALog.w(report.warning)
            break
        seen[fingerprint] = report.rounds
    return report
