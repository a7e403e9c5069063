"""Pattern swaps that save a Reshape or a Transpose: Trazzek-Transpose-Reshape, Transposes below ScatterND,
Conv-Reshape-Transpose."""
import numpy as np
import pytest

import vexa.api.rules.swap as swap
from conftest import apply_and_compare, assert_refused, make_ir
from swap_support import ops, rand, swap_and_compare

I64 = np.int64


def _shape(v):
    return np.array(v, I64)


# ---- Trazzek, Transpose, Reshape ------------------------------------------------------------------

def trazzek_chain(product, perm, target, with_c=True, a_const=False, extra=(), outputs=("y",), k=8):
    """Trazzek(A [b, k, 1, n], B [1, k, 1, m][, C]) -> Transpose(perm) -> Reshape(target) -> y."""
    b, n, _, m = product
    consts = {"B": rand(1, k, 1, m, seed=2), "t": _shape(target)}
    inputs = {}
    if a_const:
        consts["A"] = rand(b, k, 1, n)
    else:
        inputs["A"] = [b, k, 1, n]
    ins, attrs = ["A", "B"], {}
    if with_c:
        consts["C"] = rand(1, n, 1, m, seed=3)
        ins.append("C")
        attrs["c_type"] = "add"
    nodes = [("Trazzek", ins, ["p"], attrs, "mm"), ("Transpose", ["p"], ["q"], {"perm": perm}, "tp"),
             ("Reshape", ["q", "t"], ["y"], {}, "rs")] + list(extra)
    return make_ir(inputs, nodes, list(outputs), consts=consts)


TRAZZEK_CASES = [
    ([2, 64, 1, 49], [0, 3, 1, 2], [98, 64, 1, 1], [1, 3, 0, 2]),
    ([2, 8, 1, 4], [1, 0, 3, 2], [8, 8, 1, 1], [3, 1, 0, 2]),
    ([2, 8, 1, 4], [0, 3, 2, 1], [8, 8, 1, 1], [1, 3, 0, 2]),
    ([2, 64, 1, 49], [1, 2, 0, 3], [1, 64, 98, 1], [0, 3, 1, 2]),
    ([1, 4, 1, 4], [0, 1, 2, 3], [4, 4, 1, 1], [3, 1, 0, 2]),   # equal channel and width, told apart by blocks
]


@pytest.mark.parametrize("product,perm,target,new_perm", TRAZZEK_CASES)
def test_trazzek_transpose_reshape(product, perm, target, new_perm):
    ir = trazzek_chain(product, perm, target)
    nodes = list(ir.node)
    rm, add = swap._p_swap_trazzek_transpose_reshape(ir, nodes)
    assert rm is nodes and [n.name for n in add] == ["mm", "rs", "tp"]
    new_mm, new_rs, new_tp = add
    assert list(new_mm.input[:2]) == ["B", "A"] and ir.get_shape("p") == [product[0], product[3], 1, product[1]]
    assert list(ir.get_const(new_rs.input[1])) == [1, product[0] * product[3], 1, product[1]]
    assert new_rs.input[1].startswith("t_sw") and new_rs.output[0].startswith("y_sw")
    assert ir.get_attr(new_tp, "perm") == new_perm and list(new_tp.output) == ["y"]
    assert ir.get_const("C").shape == (1, product[3], 1, product[1])
    ir = trazzek_chain(product, perm, target)
    swap_and_compare(ir, ["swap_trazzek_transpose_reshape"])


def test_trazzek_without_third_input():
    ir = trazzek_chain([2, 64, 1, 49], [0, 3, 1, 2], [98, 64, 1, 1], with_c=False)
    swap_and_compare(ir, ["swap_trazzek_transpose_reshape"])


def test_trazzek_shared_third_input_stays():
    ir = trazzek_chain([2, 8, 1, 4], [0, 3, 1, 2], [8, 8, 1, 1], extra=[("Add", ["z", "C"], ["w"], {}, "other")],
                       outputs=("y", "w"))
    ir.inputs.append("z")
    ir.shapes["z"], ir.dtypes["z"] = [2, 8, 1, 4], np.dtype(np.float32)
    ir.rebuild()
    c = ir.get_const("C").copy()
    swap_and_compare(ir, ["swap_trazzek_transpose_reshape"])
    np.testing.assert_array_equal(ir.get_const("C"), c)


def _non_const_c():
    ir = trazzek_chain([2, 64, 1, 49], [0, 3, 1, 2], [98, 64, 1, 1], with_c=False)
    mm = ir.node[0]
    mm.input.append("cv")
    ir.inputs.append("cv")
    ir.shapes["cv"], ir.dtypes["cv"] = [1, 64, 1, 49], np.dtype(np.float32)
    ir.rebuild()
    return ir


TRAZZEK_REFUSED = {
    "three entries other than 1": lambda: trazzek_chain([2, 64, 1, 49], [0, 3, 1, 2], [2, 49, 64, 1]),
    "the channel merged": lambda: trazzek_chain([2, 64, 1, 49], [0, 3, 1, 2], [1, 32, 1, 196]),
    "width before batch": lambda: trazzek_chain([2, 64, 1, 49], [3, 0, 1, 2], [98, 64, 1, 1]),
    # a batch of 1 too: the exchanged form is one the Reshape-Transpose exchange takes back
    "width before a batch of 1": lambda: trazzek_chain([1, 64, 1, 49], [3, 0, 1, 2], [49, 64, 1, 1]),
    "A a constant": lambda: trazzek_chain([2, 64, 1, 49], [0, 3, 1, 2], [98, 64, 1, 1], a_const=True),
    "the product read twice": lambda: trazzek_chain([2, 64, 1, 49], [0, 3, 1, 2], [98, 64, 1, 1],
                                                    extra=[("Neg", ["p"], ["z"], {}, "neg")], outputs=("y", "z")),
    "the product a graph output": lambda: trazzek_chain([2, 64, 1, 49], [0, 3, 1, 2], [98, 64, 1, 1],
                                                        outputs=("y", "p")),
    "the Transpose output a graph output": lambda: trazzek_chain([2, 64, 1, 49], [0, 3, 1, 2], [98, 64, 1, 1],
                                                                 outputs=("y", "q")),
    "the Transpose output read twice": lambda: trazzek_chain([2, 64, 1, 49], [0, 3, 1, 2], [98, 64, 1, 1],
                                                             extra=[("Neg", ["q"], ["z"], {}, "neg")],
                                                             outputs=("y", "z")),
    "a channel of 1": lambda: trazzek_chain([2, 1, 1, 49], [0, 3, 1, 2], [98, 1, 1, 1]),
    "a third input not constant": _non_const_c,
    # batch and channel merged, the width alone: [2, 2, 1, 3] kept, then [2, 6, 1, 1]
    "batch equal to the channel": lambda: trazzek_chain([2, 2, 1, 3], [0, 1, 2, 3], [2, 6, 1, 1]),
}


@pytest.mark.parametrize("case", list(TRAZZEK_REFUSED))
def test_trazzek_refused(case):
    ir = TRAZZEK_REFUSED[case]()
    assert_refused(ir, swap._p_swap_trazzek_transpose_reshape, ir.node[:3])


# ---- Transposes below ScatterND -----------------------------------------------------------------------

def _coords(shape, k, seed=0):
    """Every position of the first k axes of `shape` once, in random order, as an index tensor."""
    grid = np.stack(np.meshgrid(*[np.arange(d) for d in shape[:k]], indexing="ij"), axis=-1).reshape(-1, k)
    grid = grid[np.random.default_rng(seed).permutation(len(grid))]
    return grid.astype(I64)


def scatter_graph(k, data="transpose", updates="reshape", perm_data=(0, 2, 1, 3), perm_updates=(0, 2, 1, 3),
                  extra=(), outputs=("y",), shared_indices=False):
    """D' [2, 3, 1, 4] from data [2, 1, 3, 4] (Transpose or equivalent Reshape, or a constant), updates through
    the other kind; the indices address the first k axes of D' and list every position once."""
    mid = [2, 3, 1, 4]
    coords = _coords(mid, k)
    grid = {1: [2], 3: [2, 3, 1], 4: [2, 3, 1, 4]}[k]
    index = coords.reshape(grid + [k])
    upd_mid = grid + mid[k:]
    consts = {"idx": index}
    inputs, nodes = {}, []

    def through(kind, src, dst, shape_in, perm):
        if kind == "transpose":
            nodes.append(("Transpose", [src], [dst], {"perm": list(perm)}, "tp_" + dst))
        else:
            consts["t_" + dst] = _shape([shape_in[p] for p in perm])
            nodes.append(("Reshape", [src, "t_" + dst], [dst], {}, "rs_" + dst))

    if data == "const":
        consts["d"] = rand(*mid)
    else:
        inputs["x"] = [2, 1, 3, 4]
        through(data, "x", "d", [2, 1, 3, 4], perm_data)
    upd_in = [upd_mid[p] for p in np.argsort(perm_updates)]
    inputs["u"] = upd_in
    through(updates, "u", "v", upd_in, perm_updates)
    nodes.append(("ScatterND", ["d", "idx", "v"], ["y"], {}, "sc"))
    nodes += list(extra)
    return make_ir(inputs, nodes, list(outputs), consts=consts)


def matched(ir):
    sc = next(n for n in ir.node if n.op_type == "ScatterND")
    rs = next(n for n in ir.node if n.op_type == "Reshape" and n.output[0] in sc.input)
    return [rs, sc]


@pytest.mark.parametrize("k", [1, 3, 4])
@pytest.mark.parametrize("data,updates", [("transpose", "reshape"), ("reshape", "transpose"), ("const", "reshape")])
def test_scatter_moves_the_transposes_below(k, data, updates):
    ir = scatter_graph(k, data, updates)
    rm, add = swap._p_swap_reshape_scatternd(ir, matched(ir))
    assert len(rm) == (1 if data == "const" else 2) and [n.op_type for n in add] == ["Transpose"]
    sc = next(n for n in ir.node if n.op_type == "ScatterND")
    assert sc.output[0].startswith("y-tp") and list(add[0].output) == ["y"] and add[0].name.startswith("sc_tp")
    ir = scatter_graph(k, data, updates)
    swap_and_compare(ir, ["swap_reshape_scatternd"])
    assert ops(ir)[-1] == "Transpose"


def test_scatter_worked_example():
    # perm [1, 2, 0, 3]: data X [2, 3, 4, 2] through a Transpose to [3, 4, 2, 2]; indices [3, 4, 2, 3]
    mid = [3, 4, 2, 2]
    index = _coords(mid, 3).reshape(3, 4, 2, 3)
    nodes = [("Reshape", ["x0", "t0"], ["x"], {}, "up"), ("Transpose", ["x"], ["d"], {"perm": [1, 2, 0, 3]}, "tpd"),
             ("Transpose", ["u"], ["v"], {"perm": [1, 2, 0, 3]}, "tpu"), ("ScatterND", ["d", "idx", "v"], ["y"], {}, "sc")]
    ir = make_ir({"x0": [6, 4, 2], "u": [2, 3, 4, 2]}, nodes, ["y"], consts={"idx": index, "t0": _shape([2, 3, 4, 2])})
    rm, add = apply_and_compare(ir, swap._p_swap_reshape_scatternd, [ir.node[0], ir.node[3]])
    assert [n.name for n in rm] == ["tpd", "tpu"] and ir.get_attr(add[0], "perm") == [1, 2, 0, 3]
    assert ir.get_const(next(n for n in ir.node if n.op_type == "ScatterND").input[1]).shape == (2, 3, 4, 3)


def _reshape_fed_reshape():
    ir = scatter_graph(1, "reshape", "transpose")
    rs = next(n for n in ir.node if n.name == "rs_d")
    rs.input[0] = "x2"
    ir.node.insert(0, __import__("onnx").helper.make_node("Reshape", ["x", "t_x2"], ["x2"], name="pre"))
    ir.set_const("t_x2", _shape([2, 1, 3, 4]))
    ir.rebuild()
    return ir


def _constant_updates():
    ir = scatter_graph(1, "reshape", "transpose")
    sc = next(n for n in ir.node if n.op_type == "ScatterND")
    ir.set_const("cu", rand(2, 3, 1, 4))
    sc.input[2] = "cu"
    ir.rebuild()
    return ir


SCATTER_REFUSED = {
    "a Reshape-fed Reshape": _reshape_fed_reshape,
    "constant updates": _constant_updates,
    "two permutations": lambda: scatter_graph(1, "transpose", "reshape", perm_data=(0, 3, 1, 2)),
}


@pytest.mark.parametrize("case", list(SCATTER_REFUSED))
def test_scatter_declines(case):
    ir = SCATTER_REFUSED[case]()
    assert_refused(ir, swap._p_swap_reshape_scatternd, matched(ir))


def test_scatter_two_addressed_axes_declines():
    # [0, 2, 3, 1] brings axes 0 and 3 to the front: two addressed axes do not stay among themselves
    mid = [2, 3, 4, 1]
    index = _coords(mid, 2).reshape(2, 3, 2)
    nodes = [("Transpose", ["x"], ["d"], {"perm": [0, 2, 3, 1]}, "tpd"),
             ("Reshape", ["u", "tu"], ["v"], {}, "rsu"), ("ScatterND", ["d", "idx", "v"], ["y"], {}, "sc")]
    ir = make_ir({"x": [2, 1, 3, 4], "u": [2, 1, 3, 4]}, nodes, ["y"],
                 consts={"idx": index, "tu": _shape([2, 3, 4, 1])})
    assert_refused(ir, swap._p_swap_reshape_scatternd, ir.node[1:3])
    # with one addressed axis it applies
    index = _coords(mid, 1).reshape(2, 1)
    ir = make_ir({"x": [2, 1, 3, 4], "u": [2, 1, 3, 4]}, nodes, ["y"],
                 consts={"idx": index, "tu": _shape([2, 3, 4, 1])})
    swap_and_compare(ir, ["swap_reshape_scatternd"])


def test_scatter_keeps_a_producer_read_elsewhere_and_a_shared_index():
    ir = scatter_graph(3, "transpose", "reshape", extra=[("Neg", ["v"], ["z"], {}, "neg"),
                                                           ("Identity", ["idx"], ["z2"], {}, "keep")],
                       outputs=("y", "z", "z2"))
    index = ir.get_const("idx").copy()
    rm, add = swap._p_swap_reshape_scatternd(ir, matched(ir))
    assert [n.name for n in rm] == ["tp_d"]       # the updates Reshape still feeds the Neg
    np.testing.assert_array_equal(ir.get_const("idx"), index)
    ir = scatter_graph(3, "transpose", "reshape", extra=[("Neg", ["v"], ["z"], {}, "neg"),
                                                           ("Identity", ["idx"], ["z2"], {}, "keep")],
                       outputs=("y", "z", "z2"))
    swap_and_compare(ir, ["swap_reshape_scatternd"])


# ---- Conv, Reshape, Transpose -----------------------------------------------------------------------

def conv_chain(n=4, c=64, c_out=96, heads=(12, 8), perm=(1, 2, 3, 0), group=1, attrs=None, hw=(1, 1), extra=(),
               outputs=("y",)):
    a = {"kernel_shape": [1, 1], "dilations": [1, 1], "pads": [0, 0, 0, 0], "strides": [1, 1], "group": group}
    a.update(attrs or {})
    a = {k: v for k, v in a.items() if v is not None}
    nodes = [("Conv", ["x", "w", "bias"], ["o"], a, "conv"), ("Reshape", ["o", "t"], ["r"], {}, "rs"),
             ("Transpose", ["r"], ["y"], {"perm": list(perm)}, "tp")] + list(extra)
    return make_ir({"x": [n, c, *hw]}, nodes, list(outputs),
                   consts={"w": rand(c_out, c // group, 1, 1) / 8, "bias": rand(c_out, seed=4),
                           "t": _shape([n, *heads, 1])})


@pytest.mark.parametrize("group", [1, 2])
def test_conv_reshape_transpose(group):
    ir = conv_chain(group=group)
    nodes = list(ir.node)
    rm, add = swap._p_swap_conv_reshape_transpose(ir, nodes)
    assert rm is nodes and [n.op_type for n in add] == ["Transpose", "Conv", "Reshape"]
    tp, conv, rs = add
    assert ir.get_attr(tp, "perm") == [3, 1, 2, 0] and conv.name == "conv" and conv.input[0] == tp.output[0]
    assert conv.output[0].startswith("o_sw") and list(rs.output) == ["y"]
    assert list(ir.get_const(rs.input[1])) == [12, 8, 1, 4] and ir.get_const(rs.input[1]).dtype == I64
    ir = conv_chain(group=group)
    swap_and_compare(ir, ["swap_conv_reshape_transpose"])


CONV_REFUSED = {
    "the Reshape read twice": lambda: conv_chain(extra=[("Neg", ["r"], ["z"], {}, "neg")], outputs=("y", "z")),
    "the Conv output a graph output": lambda: conv_chain(outputs=("y", "o")),
    "a batch of 1": lambda: conv_chain(n=1),
    "a height of 2": lambda: conv_chain(hw=(2, 1)),
    "entry 2 not 1": lambda: conv_chain(perm=(1, 3, 2, 0)),
    "heads out of order": lambda: conv_chain(perm=(2, 1, 3, 0)),
    "a 3x3 kernel": lambda: conv_chain(attrs={"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}),
    "strides of 2": lambda: conv_chain(attrs={"strides": [2, 2]}),
    "no dilations": lambda: conv_chain(attrs={"dilations": None}),
    # the batch equals the heads: a Transpose that keeps it first passes every other test
    "batch not last": lambda: conv_chain(n=8, perm=(0, 1, 3, 2)),
}


@pytest.mark.parametrize("case", list(CONV_REFUSED))
def test_conv_refused(case):
    ir = CONV_REFUSED[case]()
    assert_refused(ir, swap._p_swap_conv_reshape_transpose, ir.node[:3])
