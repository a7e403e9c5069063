"""Converting a model of N repeated element-wise blocks with the element-wise tables (N = 1, 4, 16, 64).

Each block holds operators that the element-wise tables rewrite (Sub and Div
by constants, Neg, a per-channel Mul and Add, two constant Adds in a row, a
Sum, an all-equal constant, a one-channel Sub, a 0/1 mask And between
Casts).  For every N the benchmark measures the whole conversion through the
host's driver and the time spent inside the rule functions, and prints both
against the N = 1 run of the same process: the conversion per block should
stay flat (linear growth), and so should the time per rule call.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_elemwise.py [--quick] [--repeat 3] [--sizes 1,4,16,64]
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _tables  # noqa: E402
import vexa.api.rules.elemwise as elemwise  # noqa: E402

C, H, W = 8, 6, 6


def block(k, x, nodes, consts):
    """One block from x [1, C, H, W] back to [1, C, H, W]; returns its output name."""
    t, const = _tables.block_names(k, consts)

    rng = np.random.default_rng(k)
    ch = [1, C, 1, 1]
    nodes += [
        ("Sub", [x, const("sub", rng.standard_normal(ch).astype(np.float32))], [t("sub")], {}, t("sub_n")),
        ("Div", [t("sub"), const("div", np.full(ch, 2.0, np.float32))], [t("div")], {}, t("div_n")),
        ("Neg", [t("div")], [t("neg")], {}, t("neg_n")),
        ("Mul", [t("neg"), const("scale", rng.uniform(1, 2, ch).astype(np.float32))], [t("mul")], {}, t("mul_n")),
        ("Add", [t("mul"), const("shift", rng.standard_normal(ch).astype(np.float32))], [t("add")], {}, t("add_n")),
        ("Add", [t("add"), const("one", np.float32(1))], [t("add1")], {}, t("add1_n")),
        ("Add", [t("add1"), const("two", np.float32(2))], [t("add2")], {}, t("add2_n")),
        ("Sum", [t("add2"), x], [t("sum")], {}, t("sum_n")),
        ("Mul", [t("sum"), const("half", np.full([1, C, H, W], 0.5, np.float32))], [t("half")], {}, t("half_n")),
        ("ReduceMean", [t("half")], [t("mean")], {"axes": [1], "keepdims": 1}, t("mean_n")),
        ("Sub", [t("half"), t("mean")], [t("centred")], {}, t("centred_n")),
        ("Cast", [x], [t("bool")], {"to": 9}, t("cast_n")),
        ("And", [t("bool"), const("keep", rng.random([1, C, 1, 1]) < 0.8)], [t("and")], {}, t("and_n")),
        ("Cast", [t("and")], [t("mask")], {"to": 1}, t("castf_n")),
        ("Mul", [t("centred"), t("mask")], [t("out")], {}, t("out_n")),
    ]
    return t("out")


def model(n):
    return _tables.repeated_blocks(n, block, [1, C, H, W])


if __name__ == "__main__":
    sys.exit(_tables.main(elemwise, model, __doc__))
