"""Edits that cost what they touch: fresh names from counters, the node list's order keys."""
import copy

import pytest

from onnx import helper

from conftest import make_ir

def relu_chain(n):
    return make_ir({"x": [1, 4]}, [("Relu", ["x" if k == 0 else "t%d" % (k - 1)], ["t%d" % k], {}, "n%d" % k)
                                   for k in range(n)], ["t%d" % (n - 1)])


def test_fresh_names_are_the_first_free_ones_and_never_used_ones():
    ir = relu_chain(3)
    assert ir.fresh_name("t1", "_sw") == "t1_sw"
    assert [ir.fresh_name("t1", "_sw") for _ in range(3)] == ["t1_sw_1", "t1_sw_2", "t1_sw_3"]
    # names the graph takes later, or had from the start, are skipped
    ir.node[0].output[0] = "t1_sw_4"
    ir.node[1].input[0] = "t1_sw_4"
    ir.rebuild()
    assert ir.fresh_name("t1", "_sw") == "t1_sw_5"
    assert ir.fresh_name("n0", "") == "n0_1" and ir.fresh_name("x", "") == "x_1"
    names = {ir.fresh_name("t0", "") for _ in range(500)}
    assert len(names) == 500 and not names & {"t0", "t1", "t2", "x", "n0", "n1", "n2"}


def keys_follow_the_list(ir):
    keys = [ir.node_key(n) for n in ir.node]
    assert all(k is not None for k in keys) and keys == sorted(set(keys))
    assert all(ir.node_index(n) == k for k, n in enumerate(ir.node))


def test_order_keys_follow_inserts_and_removals():
    ir = relu_chain(6)
    anchor = ir.node[3]
    added = []
    for k in range(200):   # always right before the same node: the gap there is used up and renumbered
        n = helper.make_node("Identity", ["x"], ["id%d" % k], name="id%d" % k)
        ir.insert_nodes(ir.node_index(anchor), [n])
        added.append(n)
    keys_follow_the_list(ir)
    assert ir.node[3 + 199] is added[-1] and ir.node[3 + 200] is anchor
    ir.insert_nodes(0, [helper.make_node("Identity", ["x"], ["first"])])
    ir.insert_nodes(len(ir.node), [helper.make_node("Identity", ["x"], ["last"]) for _ in range(3)])
    ir.remove_nodes(added[::2] + [anchor])
    keys_follow_the_list(ir)
    assert anchor not in ir.node and len(ir.node) == 6 - 1 + 100 + 4
    # a list edited directly, and a copy, find their nodes again
    ir.node.reverse()
    assert all(ir.node_index(n) == k for k, n in enumerate(ir.node))
    twin = copy.deepcopy(ir)
    keys_follow_the_list(twin)
    assert ir.node_index(helper.make_node("Relu", ["x"], ["y"])) is None


@pytest.mark.parametrize("seed", range(3))
def test_replacing_nodes_equals_removing_and_inserting(seed):
    """replace_nodes against remove_nodes then insert_nodes at the anchor's place, on twin graphs:
    the same list and the same order keys after every edit (blocks at the anchor replaced by as
    many, fewer or more nodes, scattered or moved nodes, an anchor elsewhere or at the end, gaps
    used up by many edits at one place)."""
    import random
    rnd = random.Random(seed)
    a, b = relu_chain(10), relu_chain(10)

    def named(ir, names):
        by = {n.name: n for n in ir.node}
        return [by[x] for x in names]
    for step in range(300):
        names = [n.name for n in a.node]
        i = rnd.randrange(len(names)) if step % 5 else min(4, len(names) - 1)     # every fifth at one place
        kind = rnd.choice(["block", "block", "scattered", "moved", "elsewhere"])
        burst = 100 <= step < 140       # one node at one place replaced by three, again and again
        if burst:
            i, kind = min(4, len(names) - 1), "block"
        if kind == "scattered":
            gone = rnd.sample(names, min(len(names), rnd.randint(1, 3)))
        elif kind == "moved":
            gone = [names[i], names[(i + 3) % len(names)]]
        else:
            gone = [names[i]] if burst else names[i:i + rnd.randint(0, 3)] or [names[i]]
        anchor_name = gone[0] if kind != "elsewhere" else rnd.choice(names + [None])
        fresh = ["s%d_%d_%d" % (seed, step, k) for k in range(3 if burst else rnd.randint(0, 3))]
        moved = [gone[-1]] if kind == "moved" else []
        for ir, replace in ((a, True), (b, False)):
            g = named(ir, gone)
            anchor = None if anchor_name is None else \
                min(ir.node_key(n) for n in named(ir, [anchor_name] + gone))
            add = [helper.make_node("Identity", ["x"], [f], name=f) for f in fresh] + named(ir, moved)
            if replace:
                ir.replace_nodes(g, anchor, add)
            else:
                ir.remove_nodes(g)
                ir.insert_nodes(len(ir.node) if anchor is None else ir.key_index(anchor), add)
        assert [n.name for n in a.node] == [n.name for n in b.node], (seed, step, kind)
        assert [a.node_key(n) for n in a.node] == [b.node_key(n) for n in b.node], (seed, step, kind)
        keys_follow_the_list(a)
        if len(a.node) < 4:
            for ir in (a, b):
                ir.insert_nodes(0, [helper.make_node("Identity", ["x"], ["r%d_%d" % (step, k)], name="r%d_%d" % (step, k))
                                    for k in range(6)])
    with pytest.raises(ValueError):
        a.replace_nodes([helper.make_node("Relu", ["x"], ["y"])], a.node_key(a.node[0]), [])


def test_a_loaded_graph_with_many_extended_nodes_has_every_shape():
    nodes = [("exGelu" if k % 5 == 4 else "Relu", ["x" if k == 0 else "t%d" % (k - 1)], ["t%d" % k])
             for k in range(60)]
    ir = make_ir({"x": [1, 8, 16]}, nodes, ["t59"])
    assert all(ir.get_shape("t%d" % k) == [1, 8, 16] for k in range(60))


class _Listener:
    def __init__(self):
        self.calls = []

    def __call__(self, names):
        self.calls.append(set(names))


def maps_by_identity(table):
    return {t: [id(n) for n in lst] for t, lst in table.items()}


def full_maps(ir):
    """The producer and consumer maps as a refresh from the node list makes them."""
    fresh = copy.copy(ir)
    fresh._map_version = {}
    fresh.refresh_maps()
    return maps_by_identity(fresh._producers), maps_by_identity(fresh._consumers)


@pytest.mark.parametrize("seed", range(4))
def test_map_updates_after_random_edits_equal_a_refresh(seed):
    """Removals, inserts, moves and in-place edits (a tensor read twice, two writers of one tensor,
    absent inputs) refreshed through update_maps: the maps a refresh gives, in list order; every
    touched tensor counted once more and reported; the names and the release lists kept up."""
    import random
    import weakref
    from vexa.api.ir_graph import map_listeners
    rnd = random.Random(seed)
    ir = relu_chain(8)
    listener = _Listener()
    holder = type("Holder", (), {"on_maps": lambda self, names: listener(names)})()
    map_listeners[ir] = weakref.WeakMethod(holder.on_maps)
    for step in range(120):
        tensors = sorted({t for n in ir.node for t in list(n.input) + list(n.output) if t} | {"x"})
        kind = rnd.choice(["remove", "insert", "move", "edit"] if len(ir.node) > 3 else ["insert"])
        n = rnd.choice(ir.node)
        gone, new = [], []
        if kind == "remove":
            gone = [(n, tuple(n.input), tuple(n.output))]
            ir.remove_nodes([n])
        elif kind == "insert":
            ins = [rnd.choice(tensors) for _ in range(rnd.randint(1, 3))] + [""] * rnd.randint(0, 1)
            outs = [rnd.choice(tensors) if rnd.random() < 0.2 else "s%d_%d" % (seed, step)]
            n = helper.make_node("Sum", ins, outs, name="m%d" % step)
            ir.insert_nodes(rnd.randint(0, len(ir.node)), [n])
            new = [n]
        else:
            gone = [(n, tuple(n.input), tuple(n.output))]
            if kind == "move":
                ir.remove_nodes([n])
                ir.insert_nodes(rnd.randint(0, len(ir.node)), [n])
            else:
                n.input[rnd.randrange(len(n.input))] = rnd.choice(tensors)
                n.input.append(n.input[0])      # read twice
            new = [n]
        ir.can_frees
        versions = dict(ir._map_version)
        ir.update_maps(gone, new)
        touched = {t for _, ins, outs in gone for t in ins + outs} | {t for m in new for t in list(m.input) + list(m.output)}
        assert (maps_by_identity(ir._producers), maps_by_identity(ir._consumers)) == full_maps(ir), (seed, step, kind)
        assert listener.calls[-1] == touched
        assert {t: v for t, v in ir._map_version.items() if versions.get(t, 0) != v} == \
            {t: versions.get(t, 0) + 1 for t in touched}
        assert "" not in ir._names and {t for t in touched if t} - {t for _, ins, outs in gone for t in ins + outs} <= ir._names
        assert ir._can_frees is None



@pytest.mark.parametrize("value", [3, -1, 2 ** 62, 0.5, float("nan"), "NCHW", "", "\u00e9", [0, 2, 1, 3], [7],
                                   [1, 2.5], [0.5, 1.5], ["a", "b"]])
def test_attributes_are_made_as_onnx_makes_them(value):
    """The plain kinds taken directly, and those left to ONNX's make_attribute, give its records."""
    from vexa.api.ir_graph import make_attr
    assert make_attr("k", value).SerializeToString() == helper.make_attribute("k", value).SerializeToString()
