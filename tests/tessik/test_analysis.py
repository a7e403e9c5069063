"""The analysis driver, and the whole analysis on small networks with planted zero filters."""
import numpy as np
import pytest

from conftest import make_ir
import vexa.api.tessik as t
from tessik_support import Net, listed

F = np.float32

BANNER = "--------------- _create_zero_chs -> _%s %s --------------- "


def banners(out):
    return [line for line in out.splitlines() if line.startswith("---")]


def test_graph_without_nodes():
    ir = make_ir({"x": [1, 4], "z": [1, 4]}, [], ["x"])
    assert t._create_zero_chs(ir) == {"x": None, "z": None}


def test_no_zero_channel_runs_no_narrow_pass(monkeypatch, capsys):
    net = Net({"x": [1, 3, 4, 4]})
    ir = net.ir([net.conv(net.relu(net.conv("x", 3, 4)), 4, 2)])
    monkeypatch.setattr(t, "debug_chs_change", True)
    zc = t._create_zero_chs(ir)
    assert not listed(zc) and [] in zc.values()          # the expand pair stored empty lists
    assert banners(capsys.readouterr().out) == [BANNER % ("forwards", "expand"), BANNER % ("backwards", "expand")]


def test_banners_traces_and_listings(monkeypatch, capsys):
    net = Net({"x": [1, 3, 4, 4]})
    a = net.conv("x", 3, 4, zero_out=[1])
    ir = net.ir([net.conv(net.relu(a), 4, 2)])
    r = ir.node[1].output[0]
    zc = t._create_zero_chs(ir)
    assert capsys.readouterr().out == ""
    monkeypatch.setattr(t, "debug_chs_change", True)
    monkeypatch.setattr(t, "debug_show_oper_chs", [a, "nothing"])
    assert t._create_zero_chs(ir) == zc
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == BANNER % ("forwards", "expand")
    assert "%s: 0 + [1] = 1" % a in lines
    assert lines.index(BANNER % ("backwards", "expand")) > lines.index("%s: 0 + [1] = 1" % r)
    at = lines.index("1  %s[1]: [1]" % a)
    assert lines[at + 1] == "1  nothing not in zero_chs!"
    assert lines[-2:] == ["2  %s[1]: [1]" % a, "2  nothing not in zero_chs!"]
    narrow = [line for line in banners("\n".join(lines)) if "narrow" in line]
    assert narrow == [BANNER % ("forwards", "narrow"), BANNER % ("backwards", "narrow")]


def test_a_backward_change_runs_one_more_iteration(monkeypatch, capsys):
    # Concat(a, b) along channels: in the first narrow pair only the backward pass trims a to the
    # alignment; the next pair carries that to the Concat's output; a third changes nothing.
    net = Net({"x": [1, 3, 2, 2]})
    a = net.conv("x", 3, 8, zero_out=[1])
    b = net.conv("x", 3, 8)
    c = net.node("Concat", [a, b], {"axis": 1})
    ir = net.ir([net.conv(c, 16, 2)])
    monkeypatch.setattr(t, "debug_chs_change", True)
    zc = t._create_zero_chs(ir)
    narrow = [line for line in banners(capsys.readouterr().out) if "narrow" in line]
    assert len(narrow) == 6
    assert zc[a] == [] and zc[c] == []


def test_tensor_both_input_and_output():
    ir = make_ir({"x": [1, 4, 2, 2]}, [("Relu", ["x"], ["y"])], ["x", "y"])
    assert t._create_zero_chs(ir) == {"x": None, "y": None}


# ---- whole networks ---------------------------------------------------------------------------

def chain():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[2, 5], k=3)
    b = net.relu(a)
    return net.ir([net.conv(b, 8, 4, k=3)]), {a: [2, 5], b: [2, 5]}


def two_branches():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[1, 3])
    b = net.conv("x", 3, 8, zero_out=[3, 4])
    c = net.node("Add", [a, b])
    return net.ir([net.conv(c, 8, 4)]), {a: [3], b: [3], c: [3]}


def concat_split(align):
    def build(monkeypatch):
        monkeypatch.setattr(t, "align_sub_c", lambda ir: align)
        net = Net({"x": [1, 3, 6, 6]})
        a = net.conv("x", 3, 4, zero_out=[1])
        b = net.conv("x", 3, 4, zero_out=[0, 2])
        c = net.node("Concat", [a, b], {"axis": 1})
        o1, o2 = net.node("Split", [c, net.const(np.array([4, 4]))], {"axis": 1}, n_out=2)
        ir = net.ir([net.conv(o1, 4, 2), net.conv(o2, 4, 2)])
        if align == 1:
            return ir, {a: [1], b: [0, 2], c: [1, 4, 6], o1: [1], o2: [0, 2]}
        return ir, {b: [0, 2], c: [4, 6], o2: [0, 2]}
    return build


def bn_zero_scale():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 4)
    b = net.bn(a, 4, zero_scale=[1], zero_bias=[1])
    return net.ir([net.conv(b, 4, 2)]), {a: [1], b: [1]}


def depthwise():
    # a's channel 5 is read by no filter; b's channel 2 is its bias alone, not zero
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[2])
    b = net.conv(a, 8, 8, zero_out=[5], group=8, k=3)
    return net.ir([net.conv(b, 8, 4)]), {a: [2, 5], b: [5]}


def scalar_add():
    net = Net({"x": [1, 3, 6, 6]})
    a = net.conv("x", 3, 8, zero_out=[2])
    b = net.node("Add", [a, net.const(np.array(3.0, F))])
    return net.ir([net.conv(b, 8, 4)]), {}


@pytest.mark.parametrize("build", [chain, two_branches, concat_split(1), concat_split(16), bn_zero_scale,
                                   depthwise, scalar_add],
                         ids=["chain", "branches", "concat-split", "concat-split-aligned", "bn", "depthwise",
                              "scalar-add"])
def test_planted_channels_are_what_the_analysis_lists(build, monkeypatch):
    ir, planted = build(monkeypatch) if build.__name__ == "build" else build()
    zc = t._create_zero_chs(ir)
    assert listed(zc) == planted
    for name in ir.inputs + ir.outputs:
        assert zc[name] is None
