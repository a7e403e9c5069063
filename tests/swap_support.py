"""What the swap module's tests share: driving its tables and proving the result, and small graphs."""
import copy

import numpy as np

import vexa.api.rules.swap as swap
from conftest import assert_same_function, drive, make_ir
from vexa.api.model_check import full_check


def swap_and_compare(ir, keys, atol=1e-5, rtol=1e-4):
    """Drive the listed swap keys to a fixed point; the graph computes what it did and passes the full check."""
    before = copy.deepcopy(ir)
    report = drive(ir, [swap], keys=keys)
    assert not report.bound_reached
    assert_same_function(before, ir, atol=atol, rtol=rtol)
    full_check(ir.to_model())
    return report


def ops(ir):
    return [n.op_type for n in ir.node]


def node(ir, op_type):
    found = [n for n in ir.node if n.op_type == op_type]
    assert len(found) == 1, found
    return found[0]


def chain(x_shape, first, second, consts=None, dtype=np.float32, swap_up=(), opset=13, **settings):
    """x -> first -> m -> second -> y; each step (op, extra inputs, attrs, name)."""
    nodes = [(first[0], ["x"] + first[1], ["m"], first[2], first[3]),
             (second[0], ["m"] + second[1], ["y"], second[2], second[3])]
    ir = make_ir({"x": (x_shape, dtype)}, nodes, ["y"], consts=consts, opset=opset, **settings)
    for name in swap_up:
        ir.set_swap_up(name)
    return ir


def rand(*shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
