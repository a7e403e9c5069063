"""Converting a synthetic transformer of N blocks with the matmul tables (N = 1, 4, 16, 64).

Each block works on x [1, L, D]: the query and value projections as MatMul,
the key projection as a Gemm between Reshapes, each split into H heads,
attention with a scale Mul and a mask Add, Softmax and the second product,
the heads merged again, an Einsum, a product wider than
8192 (up to 8200 channels and back) and a residual Add.  For every N the
benchmark measures the whole conversion through the host's driver and the
time spent inside the rule functions, and prints both against the N = 1 run
of the same process: the conversion per block and the time per rule call
should stay flat (goal: both ratios at most 1.5 at N = 64).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_matmul.py [--quick] [--repeat 3] [--sizes 1,4,16,64]
"""
import functools
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _tables  # noqa: E402
import vexa.api.rules.matmul as matmul  # noqa: E402

L, D, H, WIDE = 8, 16, 2, 8200


def block(k, x, nodes, consts, rng):
    """One block from x [1, L, D] back to [1, L, D] (H heads); returns its output name."""
    t, const = _tables.block_names(k, consts, np.float32)

    def w(s, shape):
        return const(s, rng.standard_normal(shape) / np.sqrt(shape[0]))

    heads = const("heads", [1, L, H, D // H], np.int64)
    mask = np.where(np.triu(np.ones((L, L)), 1) > 0, -1e4, 0.0)
    nodes += [
        ("MatMul", [x, w("wq", [D, D])], [t("q")], {}, t("q_n")),
        ("Reshape", [t("q"), heads], [t("qh")], {}, t("qh_n")),
        ("Transpose", [t("qh")], [t("qt")], {"perm": [0, 2, 1, 3]}, t("qt_n")),
        ("Reshape", [x, const("flat", [L, D], np.int64)], [t("x2")], {}, t("flat_n")),
        ("Gemm", [t("x2"), w("wk", [D, D]), w("bk", [D])], [t("k2")], {"transB": 1}, t("k_n")),
        ("Reshape", [t("k2"), heads], [t("kh")], {}, t("kh_n")),
        ("Transpose", [t("kh")], [t("kt")], {"perm": [0, 2, 3, 1]}, t("kt_n")),
        ("MatMul", [x, w("wv", [D, D])], [t("v")], {}, t("v_n")),
        ("Reshape", [t("v"), heads], [t("vh")], {}, t("vh_n")),
        ("Transpose", [t("vh")], [t("vt")], {"perm": [0, 2, 1, 3]}, t("vt_n")),
        ("MatMul", [t("qt"), t("kt")], [t("s")], {}, t("s_n")),
        ("Mul", [t("s"), const("scale", 1 / np.sqrt(D // H))], [t("ss")], {}, t("scale_n")),
        ("Add", [t("ss"), const("mask", mask)], [t("sm")], {}, t("mask_n")),
        ("Softmax", [t("sm")], [t("p")], {"axis": -1}, t("softmax_n")),
        ("MatMul", [t("p"), t("vt")], [t("a")], {}, t("a_n")),
        ("Transpose", [t("a")], [t("at")], {"perm": [0, 2, 1, 3]}, t("at_n")),
        ("Reshape", [t("at"), const("merge", [1, L, D], np.int64)], [t("am")], {}, t("merge_n")),
        ("Einsum", [t("am"), w("we", [D, D])], [t("e")], {"equation": "bld,de->ble"}, t("einsum_n")),
        ("MatMul", [t("e"), w("up", [D, WIDE])], [t("u")], {}, t("up_n")),
        ("MatMul", [t("u"), w("down", [WIDE, D])], [t("dn")], {}, t("down_n")),
        ("Add", [t("dn"), x], [t("out")], {}, t("res_n")),
    ]
    return t("out")


def model(n):
    rng = np.random.default_rng(0)
    return _tables.repeated_blocks(n, functools.partial(block, rng=rng), [1, L, D], npu_target="k7")


if __name__ == "__main__":
    sys.exit(_tables.main(matmul, model, __doc__))
