"""The exchange of an Add of a constant and a MatMul by a constant."""
import numpy as np
import pytest

import vexa.api.rules.swap as swap
from conftest import apply_and_compare, assert_refused, make_ir
from swap_support import rand


def add_matmul(x, c, w, w_first=False, c_first=False, extra=(), outputs=("out",), data=None):
    """x + c -> s, then s·w (or w·s) -> y, read by a Relu -> out."""
    add_in = ["c", "x"] if c_first else ["x", "c"]
    mm_in = ["w", data or "s"] if w_first else [data or "s", "w"]
    nodes = [("Add", add_in, ["s"], {}, "add"), ("MatMul", mm_in, ["y"], {}, "mm"),
             ("Relu", ["y"], ["out"], {}, "relu")] + list(extra)
    inputs = {"x": x}
    if data:
        inputs[data] = [4, 5]
    return make_ir(inputs, nodes, list(outputs), consts={"c": c, "w": w})


@pytest.mark.parametrize("x,c,w,w_first,new_shape", [
    ([3, 4], rand(3, 1), rand(4, 5, seed=2), False, (3, 5)),      # (M, 1) tiled to (M, K)
    ([3, 4], rand(1), rand(4, 5, seed=2), False, (5,)),           # (1,) tiled to (K,)
    ([3, 4], rand(1, 4), rand(4, 5, seed=2), False, (1, 5)),      # no tiling
    ([4, 5], rand(1, 5), rand(3, 4, seed=2), True, (3, 5)),       # (1, N) tiled to (K, N)
    ([4, 5], rand(4, 1), rand(3, 4, seed=2), True, (3, 1)),       # no tiling
])
def test_tiling_rows(x, c, w, w_first, new_shape):
    ir = add_matmul(x, c, w, w_first)
    nodes = ir.node[:2]
    rm, add = apply_and_compare(ir, swap._p_swap_add_matmul, nodes)
    assert rm is nodes
    new_add, new_mm = add
    assert new_add.name == "add" and new_mm.name == "mm"
    assert new_mm.output[0] == "s_swap_matmul" and list(new_add.output) == ["y"]
    fused = [i for i in new_add.input if i != "s_swap_matmul"][0]
    assert fused == "c_matmul_fuse" and ir.get_const(fused).shape == new_shape


def test_constant_first_add():
    ir = add_matmul([3, 4], rand(3, 1), rand(4, 5, seed=2), c_first=True)
    apply_and_compare(ir, swap._p_swap_add_matmul, ir.node[:2])


def test_two_pairs_sharing_a_constant_keep_their_own_results():
    c = rand(1, 4)
    ir = make_ir({"x": [3, 4], "z": [3, 4]},
                 [("Add", ["x", "c"], ["s"], {}, "a1"), ("MatMul", ["s", "w1"], ["y"], {}, "m1"),
                  ("Add", ["z", "c"], ["s2"], {}, "a2"), ("MatMul", ["s2", "w2"], ["y2"], {}, "m2"),
                  ("Relu", ["y"], ["o1"], {}, "r1"), ("Relu", ["y2"], ["o2"], {}, "r2")], ["o1", "o2"],
                 consts={"c": c, "w1": rand(4, 5, seed=2), "w2": rand(4, 6, seed=3)})
    apply_and_compare(ir, swap._p_swap_add_matmul, ir.node[0:2])
    pair = [n for n in ir.node if n.name in ("a2", "m2")]
    pair.sort(key=lambda n: n.name != "a2")
    apply_and_compare(ir, swap._p_swap_add_matmul, pair)
    fused = sorted(n for n in ir.consts if n.startswith("c_matmul_fuse"))
    assert len(fused) == 2 and ir.get_const(fused[0]).shape != ir.get_const(fused[1]).shape


ADD_MATMUL_REFUSED = {
    "a Mul reads the product": lambda: add_matmul([3, 4], rand(1, 4), rand(4, 5), extra=[("Mul", ["y", "y"], ["z"], {},
                                                                                          "mul")], outputs=("out", "z")),
    "the sum is a graph output": lambda: add_matmul([3, 4], rand(1, 4), rand(4, 5), outputs=("out", "s")),
    "the product is a graph output": lambda: add_matmul([3, 4], rand(1, 4), rand(4, 5), outputs=("out", "y")),
    "no constant": lambda: make_ir({"x": [3, 4], "c": [1, 4]}, [("Add", ["x", "c"], ["s"], {}, "add"),
                                                                ("MatMul", ["s", "w"], ["y"], {}, "mm"),
                                                                ("Relu", ["y"], ["out"], {}, "relu")], ["out"],
                                   consts={"w": rand(4, 5)}),
    # x [3, 1] broadcast over the summed axis: x·W would not compute (x + c)·W
    "data broadcast along the summed axis": lambda: add_matmul([3, 1], rand(3, 4), rand(4, 5)),
    "the MatMul reads another tensor": lambda: add_matmul([3, 4], rand(1, 4), rand(4, 5), data="q",
                                                          outputs=("out", "s")),
    "the sum read elsewhere": lambda: add_matmul([3, 4], rand(1, 4), rand(4, 5),
                                                 extra=[("Neg", ["s"], ["z"], {}, "neg")], outputs=("out", "z")),
    "a 0-D constant": lambda: add_matmul([3, 4], np.float32(1.0), rand(4, 5)),
}


@pytest.mark.parametrize("case", list(ADD_MATMUL_REFUSED))
def test_refused(case):
    ir = ADD_MATMUL_REFUSED[case]()
    assert_refused(ir, swap._p_swap_add_matmul, ir.node[0:2])
