"""Converting a model of N repeated blocks with the dims tables (N = 1, 4, 16, 64).

Each block holds operators that the dims tables rewrite (Tile, a Mul by an
all-equal constant, ReduceSum, ReduceL2, Expand, a 3-D Relu, exSoftmax13 over
axis 2, a channel Gather).  For every N the benchmark measures the whole
conversion through the host's driver and the time spent inside the rule
functions, and prints both against the N = 1 run of the same process: the
conversion per block should stay flat (linear growth) and so should the time
per rule call.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_dims.py [--quick] [--repeat 3] [--sizes 1,4,16,64] [--quick]
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _tables  # noqa: E402
import vexa.api.rules.dims as dims  # noqa: E402

C, H, W = 8, 6, 6


def block(k, x, nodes, consts):
    """One block from x [1, C, H, W] back to [1, C, H, W]; returns its output name."""
    t, const = _tables.block_names(k, consts)

    nodes += [
        ("Tile", [x, const("reps", np.array([1, 1, 1, 1], np.int64))], [t("tile")], {}, t("tile_n")),
        ("Mul", [t("tile"), const("scale", np.full((1, C, H, W), 0.5, np.float32))], [t("mul")], {}, t("mul_n")),
        ("ReduceSum", [t("mul"), const("axes", np.array([2], np.int64))], [t("sum")], {"keepdims": 1}, t("sum_n")),
        ("ReduceL2", [t("sum")], [t("l2")], {"axes": [3], "keepdims": 1}, t("l2_n")),
        ("Expand", [t("l2"), const("shape", np.array([1, C, H, W], np.int64))], [t("exp")], {}, t("exp_n")),
        ("Reshape", [t("exp"), const("flat", np.array([1, C, H * W], np.int64))], [t("flat")], {}, t("flat_n")),
        ("Relu", [t("flat")], [t("relu")], {}, t("relu_n")),
        ("Reshape", [t("relu"), const("back", np.array([1, C, H, W], np.int64))], [t("back")], {}, t("back_n")),
        ("Add", [t("back"), x], [t("add")], {}, t("add_n")),
        ("exSoftmax13", [t("add")], [t("sm")], {"axis": 2}, t("sm_n")),
        ("Gather", [t("sm"), const("idx", np.array(list(range(C))[::-1], np.int64))], [t("out")], {"axis": 1},
         t("gather_n")),
    ]
    return t("out")


def model(n):
    return _tables.repeated_blocks(n, block, [1, C, H, W])


if __name__ == "__main__":
    sys.exit(_tables.main(dims, model, __doc__))
