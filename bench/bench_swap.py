"""Converting a model of N repeated blocks with the swap tables (N = 1, 4, 16, 64).

Each block is a run of Transposes and Reshapes around element-wise
operators, a Softmax and a Gather: Transposes into and out of channels-last
around a constant Mul and a Sigmoid, a Reshape around an exSoftmax13 and a
channel scale, a Transpose pair around a channel Gather, and a Reshape around
a constant Add.  For every N the benchmark measures the whole conversion
through the host's driver and the time spent inside the rule functions, and
prints both against the N = 1 run of the same process: the conversion per
block should stay flat (linear growth) and so should the time per rule call.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_swap.py [--quick] [--repeat 3] [--sizes 1,4,16,64]
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _tables  # noqa: E402
import vexa.api.rules.swap as swap  # noqa: E402

C, H, W = 8, 4, 6


def block(k, x, nodes, consts):
    """One block from x [1, C, H, W] back to [1, C, H, W]; returns its output name."""
    t, const = _tables.block_names(k, consts)

    rng = np.random.default_rng(k)

    def floats(*shape):
        return rng.standard_normal(shape).astype(np.float32)

    nodes += [
        ("Transpose", [x], [t("nhwc")], {"perm": [0, 2, 3, 1]}, t("tp_in")),
        ("Mul", [t("nhwc"), const("scale", floats(1, 1, 1, C))], [t("mul")], {}, t("mul_n")),
        ("Sigmoid", [t("mul")], [t("sig")], {}, t("sig_n")),
        ("Transpose", [t("sig")], [t("nchw")], {"perm": [0, 3, 1, 2]}, t("tp_out")),
        ("Reshape", [t("nchw"), const("flat", np.array([1, C, 1, H * W], np.int64))], [t("flat")], {}, t("rs_in")),
        ("exSoftmax13", [t("flat")], [t("sm")], {"axis": 3}, t("sm_n")),
        ("Mul", [t("sm"), const("gain", floats(1, C, 1, 1))], [t("gain")], {}, t("gain_n")),
        ("Reshape", [t("gain"), const("back", np.array([1, C, H, W], np.int64))], [t("back")], {}, t("rs_out")),
        ("Transpose", [t("back")], [t("hw")], {"perm": [0, 1, 3, 2]}, t("tp_hw")),
        ("Gather", [t("hw"), const("idx", np.array(list(range(C))[::-1], np.int64))], [t("gat")], {"axis": 1},
         t("gather_n")),
        ("Transpose", [t("gat")], [t("wh")], {"perm": [0, 1, 3, 2]}, t("tp_wh")),
        ("Reshape", [t("wh"), const("rows", np.array([1, C * H, W, 1], np.int64))], [t("rows")], {}, t("rs_rows")),
        ("Add", [t("rows"), const("bias", floats(1, 1, W, 1))], [t("add")], {}, t("add_n")),
        ("Reshape", [t("add"), const("img", np.array([1, C, H, W], np.int64))], [t("img")], {}, t("rs_img")),
        ("Add", [t("img"), x], [t("out")], {}, t("res_n")),
    ]
    return t("out")


def model(n):
    return _tables.repeated_blocks(n, block, [1, C, H, W])


if __name__ == "__main__":
    sys.exit(_tables.main(swap, model, __doc__))
