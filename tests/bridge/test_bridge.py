"""The bridge's promises to the host, seen through a probe rule built on it."""
import numpy as np
import pytest

import _bridge_probe as probe
from conftest import make_ir


def transpose_ir(**attrs):
    return make_ir({"x": [1, 2, 3, 4]}, [("Transpose", ["x"], ["y"], attrs, "tp")], ["y"])


def test_rule_answers_callers_own_list_and_builder_nodes():
    ir = transpose_ir(perm=[0, 2, 3, 1])
    nodes = [ir.node[0]]
    rm, add = probe._p_probe_transpose(ir, nodes)
    assert rm is nodes
    assert [n.op_type for n in add] == ["Transpose", "Identity"]
    assert list(add[1].output) == ["y"]
    assert ir.get_shape(add[0].output[0]) == [1, 3, 4, 2]


@pytest.mark.parametrize("attrs,shape_known", [
    ({}, True),                                   # missing perm
    ({"perm": [0, 1, 2]}, True),                  # wrong length
    ({"perm": [0, 0, 1, 2]}, True),               # not a permutation
    ({"perm": "0123"}, True),                     # wrong attribute type
    ({"perm": [0, 2, 3, 1], "axis": 7}, True),    # axis out of range
    ({"perm": [0, 2, 3, 1], "axis": 1.5}, True),  # wrong kind of axis
    ({"perm": [0, 2, 3, 1]}, False),              # unknown shape
])
def test_malformed_values_refuse_with_fresh_lists(attrs, shape_known):
    ir = transpose_ir(**attrs)
    if not shape_known:
        ir.shapes.pop("x")
    nodes = [ir.node[0]]
    a = probe._p_probe_transpose(ir, nodes)
    b = probe._p_probe_transpose(ir, nodes)
    assert a == ([], []) and a[0] is not a[1] and a[0] is not b[0]
    assert len(ir.node) == 1 and list(ir.node[0].input) == ["x"]


def test_odd_host_values_do_not_crash():
    class Odd:
        def get_shape(self, name):
            return [1, "two", None]
        def get_attr(self, node, key):
            return {"perm": [0, 1, 2]}.get(key)
    ir = transpose_ir(perm=[0, 1, 2, 3])
    assert probe._p_probe_transpose(Odd(), [ir.node[0]]) == ([], [])
    with pytest.raises(TypeError):
        probe._p_probe_transpose(ir, 3)               # nodes must be a sequence
    with pytest.raises(AttributeError):
        probe._p_probe_transpose(object(), [ir.node[0]])


def test_default_quant_tab_is_one_dict_per_function():
    first = probe._p_probe_tab(None, [])[0][0]
    second = probe._p_probe_tab(ir=None, nodes=[])[0][0]
    assert first is second and first == {}
    mine = {}
    assert probe._p_probe_tab(None, [], mine)[0][0] is mine
    assert probe._p_probe_tab(None, [], quant_tab=mine)[0][0] is mine
    with pytest.raises(TypeError):
        probe._p_probe_tab(None)


def test_any_node_sequence_and_any_quant_tab():
    ir = transpose_ir(perm=[0, 2, 3, 1])
    rm, add = probe._p_probe_transpose(ir, (ir.node[0],), None)   # a tuple, no table
    assert list(rm) == [ir.node[0]] and rm[0] is ir.node[0]
    assert [n.op_type for n in add] == ["Transpose", "Identity"]
    assert probe._p_probe_tab(None, [], None)[0][0] is None


def test_table_order_fresh_entries_and_optional_keys():
    t = probe.fuse_probe
    assert list(t) == ["probe_a", "probe_b", "probe_c"]
    assert t["probe_a"]["proc"] is probe._p_probe_refuse  # last writing wins, first position kept
    assert set(t["probe_a"]) == {"ops", "proc"}
    assert t["probe_b"]["n_pre_nodes"] == [1, 2] and t["probe_b"]["q_equal"] is False
    assert t["probe_c"]["limit"] is True and "q_equal" not in t["probe_c"]
    t["probe_c"]["ops"].append("X")
    assert t["probe_a"]["ops"] == ["Transpose"] and all(isinstance(e["ops"], list) for e in t.values())
    assert len({id(e) for e in t.values()}) == 3


def test_table_missing_function():
    assert list(probe.table_with_missing(True)) == ["x"]
    with pytest.raises(RuntimeError, match="_p_not_there"):
        probe.table_with_missing(False)


def test_messages_format_as_python_does():
    assert probe.probe_fmt([1, "a"]) == "[1, 'a'] 1 3 x"


def test_operator_type_check():
    ir = make_ir({"x": [2, 3, 4]}, [("Reshape", ["x", "s"], ["r"]), ("Flatten", ["x"], ["f"]),
                                    ("Gemm", ["r", "w"], ["y"]), ("Relu", ["y"], ["z"])], ["z", "f"],
                 consts={"s": np.array([2, 12]), "w": np.ones((12, 2), np.float32)})
    rs, fl, gemm, relu = ir.node
    # one type per position, alternatives written "Reshape|Flatten"
    for nodes, exact in [([rs, gemm], True), ([fl, gemm], True), ((rs, gemm), True),
                         ([rs, gemm, relu], False)]:
        rm, _ = probe._p_probe_types(ir, nodes)
        assert rm == [rs if nodes[0] is rs else fl, gemm] and rm[1] is gemm
        assert probe.probe_of_types(list(nodes)) is exact
    # a wrong type at any position, too few nodes, entries that are not nodes
    for nodes in [[gemm, rs], [rs, relu], [relu, gemm], [rs], [], [None, gemm], [rs, "Gemm"], [rs, 3]]:
        assert probe._p_probe_types(ir, nodes) == ([], [])
        assert probe.probe_of_types(nodes) is False
    gemm.domain = "my.ops"      # the type's name in another domain
    assert probe._p_probe_types(ir, [rs, gemm]) == ([], []) and probe.probe_of_types([rs, gemm]) is False


def test_builder_hands_back_every_new_output():
    ir = make_ir({"x": [1, 6]}, [("Relu", ["x"], ["y"])], ["y"])
    (first, names, outs), (relu, relu_names, relu_outs), (opened, open_names, open_ins) = \
        probe.probe_builder_names(ir, 3)
    assert len(outs) == 3 and names == list(outs) and first == outs[0]
    assert (relu, relu_names, relu_outs) == ("r", ["r"], ["r"])
    assert open_names == [opened] and open_ins == [opened]


# ---- the helpers the rule modules share --------------------------------------------------

@pytest.mark.parametrize("target,opset,attrs", [
    ([2, 3], 13, {}),
    ([2, 0, 3], 14, {"allowzero": 1}),   # 0 means 0, not "copy"
    ([2, 0, 3], 13, None),               # the opset cannot say it: refused
    ([], 13, {}),
])
def test_reshape_attrs_say_a_zero_exactly(target, opset, attrs):
    ir = make_ir({"x": [2, 3]}, [("Relu", ["x"], ["y"])], ["y"], opset=opset)
    assert probe.probe_reshape_attrs(ir, target) == attrs


def test_single_value_of_one_element_constants():
    consts = {"h": np.array([[2.5]], np.float16), "i": np.array([7], np.int64), "s": np.float64(-1.0),
              "b": np.array([True]), "two": np.ones(2, np.float32), "none": np.zeros((0,), np.float32)}
    ir = make_ir({"x": [1]}, [("Sum", ["x", *consts], ["y"])], ["y"], consts=consts)
    got = {name: probe.probe_single_value(ir, name) for name in [*consts, "x"]}
    assert got == {"h": 2.5, "i": 7.0, "s": -1.0, "b": None, "two": None, "none": None, "x": None}


def reader_graph():
    # x -> Relu -> r -> Add(r, c) -> y;  Mul(x, c) -> z;  Clip(y, k, k) -> w, r2 = Relu(r) a graph output
    consts = {"c": np.full((1,), 2.0, np.float32), "k": np.zeros((), np.float32)}
    return make_ir({"x": [1, 4]}, [("Relu", ["x"], ["r"], {}, "relu"), ("Add", ["r", "c"], ["y"], {}, "add"),
                                   ("Mul", ["x", "c"], ["z"], {}, "mul"), ("Clip", ["y", "k", "k"], ["w"], {}, "clip")],
                   ["w", "z"], consts=consts)


def test_inner_only_and_read_only_by():
    ir = reader_graph()
    relu, add, mul, clip = ir.node
    assert probe.probe_inner_only(ir, [relu, add], ["y"]) is True
    assert probe.probe_inner_only(ir, [relu, add], []) is False          # y is read by the Clip
    assert probe.probe_inner_only(ir, [add, clip], ["w"]) is True
    assert probe.probe_inner_only(ir, [clip], []) is False               # w is a graph output
    assert probe.probe_read_only_by(ir, "r", add) is True
    assert probe.probe_read_only_by(ir, "r", mul) is False
    assert probe.probe_read_only_by(ir, "w", clip) is False              # a graph output
    assert probe.probe_read_only_by(ir, "c", add) is False               # two readers


@pytest.mark.parametrize("case", ["sole", "shared", "shared_oper", "twice", "twice_rewritten", "copy"])
def test_store_const_keeps_what_others_read(case):
    import copy
    ir = reader_graph()
    relu, add, mul, clip = ir.node
    new = np.array([5.0], np.float32)
    tab = {"c": {"scale": 1.0}, "k": {"scale": 2.0}}
    if case == "sole":                        # the Clip alone reads k (twice: both rewritten)
        slot = probe.probe_store_const(ir, clip, 1, new, tab, None, [2], False)
        assert slot == "k" and list(clip.input) == ["y", "k", "k"]
    elif case in ("shared", "shared_oper"):   # the Mul reads c too
        slot = probe.probe_store_const(ir, add, 1, new, tab, None, [], case == "shared_oper")
        assert slot not in ("c", "k") and list(add.input) == ["r", slot] and list(mul.input) == ["x", "c"]
        assert float(ir.get_const("c")[0]) == 2.0 and tab[slot] == tab["c"] and tab[slot] is not tab["c"]
    elif case == "twice":                     # the Clip's other position keeps the old value
        slot = probe.probe_store_const(ir, clip, 1, new, None, None, [], False)
        assert slot != "k" and list(clip.input) == ["y", slot, "k"] and float(ir.get_const("k")) == 0.0
    elif case == "twice_rewritten":           # ... unless the rewrite points it at the new value too
        slot = probe.probe_store_const(ir, clip, 2, new, None, None, [1], False)
        assert slot == "k" and list(clip.input) == ["y", "k", "k"]
    else:                                     # a copy replaces the Clip: the Clip's reading does not count
        assert probe.probe_store_const(ir, copy.deepcopy(clip), 1, new, None, mul, [2], False) != "k"
        twin = copy.deepcopy(clip)
        slot = probe.probe_store_const(ir, twin, 1, new, None, clip, [2], False)
        assert slot == "k" and list(twin.input) == ["y", "k", "k"]
    assert float(np.asarray(ir.get_const(slot)).reshape(-1)[0]) == 5.0


# ---- reading host values: exact built-in types and everything else alike ------------------

class MyInt(int):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


class Hands:
    """A host whose get_shape and get_attr hand back one value for every name."""
    def __init__(self, value):
        self.value = value

    def get_shape(self, name):
        return self.value

    def get_attr(self, node, key):
        return self.value


E = "cast error"
BIG = 2 ** 70


# value: (as shape, as int, as float, as bool, as string, as strings)
@pytest.mark.parametrize("value,reads", [
    ([1, 2], ([1, 2], None, None, None, None, None)),
    ((1, 2), ([1, 2], None, None, None, None, None)),
    (MyList([1, MyInt(2)]), ([1, 2], None, None, None, None, None)),
    ([np.int64(3), np.uint8(4)], ([3, 4], None, None, None, None, None)),
    ([True, 2], (None, None, None, None, None, None)),          # a bool is no integer
    ([1.0], (None, None, None, None, None, None)),
    ([1, BIG], (E, None, None, None, None, None)),
    (range(2), (None, None, None, None, None, None)),          # a sequence that is no list or tuple
    (np.array([1, 2]), (None, None, None, None, None, None)),
    (7, (None, 7, 7.0, True, None, None)),
    (MyInt(7), (None, 7, 7.0, True, None, None)),
    (np.int64(-7), (None, -7, -7.0, True, None, None)),
    (True, (None, None, None, True, None, None)),
    (2.5, (None, None, 2.5, None, None, None)),
    (np.float32(2.5), (None, None, 2.5, None, None, None)),
    (BIG, (None, E, float(BIG), E, None, None)),
    (None, (None, None, None, None, None, None)),
    ("ab", (None, None, None, None, "ab", None)),
    (MyStr("ab"), (None, None, None, None, "ab", None)),
    (b"ab", (None, None, None, None, "ab", None)),
    ("\ud800", (None, None, None, None, E, None)),             # no UTF-8 form
    (["a", MyStr("b"), b"c"], (None, None, None, None, None, ["a", "b", "c"])),
])
def test_host_values_read_as_each_kind(value, reads):
    assert probe.probe_reads(Hands(value)) == reads


class Names:
    """A sequence that is no list."""
    def __init__(self, *names):
        self.names = names

    def __len__(self):
        return len(self.names)

    def __getitem__(self, i):
        return self.names[i]


def test_node_face_reads_any_node_object():
    from types import SimpleNamespace as NS
    import onnx
    proto = onnx.helper.make_node("Relu", ["a", "b"], ["y"], name="r")
    # (name, op_type, is Relu, is Gemm|Relu, n_inputs, input 1, input 2, input -1, inputs)
    for node, reads in [
        (proto, ("r", "Relu", True, True, 2, "b", "", "", ["a", "b"])),
        (NS(name="r", op_type="Relu", input=("a", "b")), ("r", "Relu", True, True, 2, "b", "", "", ["a", "b"])),
        (NS(name=MyStr("g"), op_type=MyStr("Gemm"), input=["a", MyStr("b")]),
         ("g", "Gemm", False, True, 2, "b", "", "", ["a", "b"])),
        (NS(name="r", op_type=b"Relu", input=Names(b"a", "b", "c")), ("r", "Relu", True, True, 3, "b", "c", "", ["a", "b", "c"])),
        (NS(name="r", op_type="Relu6", input=[]), ("r", "Relu6", False, False, 0, "", "", "", [])),
        # a node of another domain (a call of a model-local function) is no operator of its type's name
        (onnx.helper.make_node("Relu", ["a"], ["y"], name="f", domain="my.ops"),
         ("f", "my.ops.Relu", False, False, 1, "", "", "", ["a"])),
        (onnx.helper.make_node("Relu", ["a"], ["y"], name="s", domain="ai.onnx"),
         ("s", "Relu", True, True, 1, "", "", "", ["a"])),
        (NS(name="r", op_type="Relu", domain=None, input=[]), ("r", "Relu", True, True, 0, "", "", "", [])),
    ]:
        assert probe.probe_node(node) == reads
    with pytest.raises(AttributeError):
        probe.probe_node(NS(name="r", input=[]))


def test_constants_and_membership():
    consts = {"b": np.array([True, False]), "i": np.array([3, -1], np.int32),
              "u": np.array([2 ** 63], np.uint64), "f": np.array([1.5], np.float32)}
    ir = make_ir({"x": [2]}, [("Sum", ["x", *consts], ["y"])], ["y"], consts=consts)
    # (as integers, as reals, is a constant, is an output, is an input)
    for name, reads in [("b", ([1, 0], [1.0, 0.0], True, False, False)),
                        ("i", ([3, -1], [3.0, -1.0], True, False, False)),
                        ("u", (E, [float(2 ** 63)], True, False, False)),
                        ("f", (None, [1.5], True, False, False)),
                        ("x", (None, None, False, False, True)),
                        ("y", (None, None, False, True, False))]:
        assert probe.probe_consts(ir, name) == reads

    class Keys:
        def __contains__(self, name):
            return name == "c"

    class Host:
        consts, outputs, inputs = Keys(), ("y",), {"x"}
        def get_const(self, name):
            return None
    for name, reads in [("c", (None, None, True, False, False)), ("y", (None, None, False, True, False)),
                        ("x", (None, None, False, False, True))]:
        assert probe.probe_consts(Host(), name) == reads


@pytest.mark.parametrize("swap", ["attribute", "module"])
def test_host_functions_resolved_at_each_call(monkeypatch, swap):
    import sys
    import types
    import vexa.api.rules.utils as utils
    join = lambda ir, base, suffix: "joined_" + base
    if swap == "attribute":
        monkeypatch.setattr(utils, "oper_name_join", join)
    else:
        monkeypatch.setitem(sys.modules, "vexa.api.rules.utils", types.SimpleNamespace(oper_name_join=join))
    ir = reader_graph()
    relu, add, mul, clip = ir.node
    slot = probe.probe_store_const(ir, add, 1, np.array([5.0], np.float32), None, None, [], True)
    assert slot == "joined_c" and list(add.input) == ["r", "joined_c"]


def _transposed_cases():
    rng = np.random.default_rng(7)
    yield np.arange(24, dtype=np.float32).reshape(2, 3, 4), [2, 0, 1]
    yield rng.random((1, 70, 1, 45)).astype(np.float32), [3, 1, 0, 2]      # a weight laid out for a Conv
    yield rng.random((33, 65)), [1, 0]                                        # tiles cut at the edges
    yield rng.integers(-9, 9, (3, 4, 5, 6)).astype(np.int64), [1, 3, 0, 2]
    yield rng.random((5, 6, 7)).astype(np.float16), [2, 1, 0]
    yield rng.random((4, 5)) > 0.5, [1, 0]                                    # one-byte elements
    yield rng.random((4, 5)).astype(">f4"), [1, 0]                            # another byte order
    yield rng.random((2, 3)).astype(np.complex64), [1, 0]
    yield np.asarray(rng.random((6, 8))[::2, ::3]), [1, 0]                    # not C-ordered: numpy's copy
    yield rng.random((3, 1, 4)), [1, 0, 2]                                    # already C-ordered (numpy: a view)
    yield np.zeros((0, 3)), [1, 0]
    yield np.array([["a", "bc"], ["d", "e"]], dtype=object), [1, 0]
    yield np.array([["a", "bc"], ["d", "e"]]), [1, 0]                          # text of four-byte units
    yield rng.random((2, 3, 4)), [-1, 0, 1]                                   # numpy's own axes


@pytest.mark.parametrize("a, perm", list(_transposed_cases()))
def test_transposed_is_numpys_contiguous_transpose(a, perm):
    want = np.ascontiguousarray(np.transpose(a, perm))
    got = probe.probe_transposed(a, perm)
    assert got.dtype == want.dtype and got.shape == want.shape and got.flags.c_contiguous
    assert np.array_equal(got, want) and got.tobytes() == want.tobytes()
    assert not np.shares_memory(got, a)       # a new array, also where numpy's answer is a view
