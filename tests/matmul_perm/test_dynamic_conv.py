"""A MatMul of two feature maps as a 1x1 Conv whose weight is a feature tensor (in no table, called by name)."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import apply_and_compare, apply_answer, assert_refused, assert_same_function, make_ir

rule = mm._p_fuse_reshape_matmul_reshape_to_dynamic_conv


def graph(c_out=8, c_in=16, hw=(8, 8), weight="reshape", after=None, extra=(), name="mm", opset=13):
    """feature [1, c_in, h, w] -> Reshape -> y [1, 1, c_in, h*w]; MatMul(a, y) -> Reshape(after).
    `weight`: where a [1, 1, c_out, c_in] comes from: "reshape" (of a [c_out, c_in, 1, 1] input), "node"
    (a Relu), "input" (a graph input), "split" (the second output of a Split).
    `extra`: "y_reader", "y_output", "m_output", "a_reader" add readers or outputs."""
    h, w = hw
    inputs = {"f": [1, c_in, h, w]}
    consts = {"ys": np.array([1, 1, c_in, h * w], np.int64),
              "os": np.array(after if after is not None else [1, c_out, h, w], np.int64)}
    nodes = [("Reshape", ["f", "ys"], ["y"], {}, "rs_y")]
    if weight == "reshape":
        inputs["w"] = [c_out, c_in, 1, 1]
        consts["as"] = np.array([1, 1, c_out, c_in], np.int64)
        nodes.append(("Reshape", ["w", "as"], ["a"], {}, "rs_a"))
    elif weight == "node":
        inputs["w"] = [1, 1, c_out, c_in]
        nodes.append(("Relu", ["w"], ["a"], {}, "relu_a"))
    elif weight == "input":
        inputs["a"] = [1, 1, c_out, c_in]
    elif weight == "split":
        inputs["w"] = [1, 1, 2 * c_out, c_in]
        nodes.append(("Split", ["w"], ["a0", "a"], {"axis": 2}, "split_a"))
    nodes += [("MatMul", ["a", "y"], ["m"], {}, name), ("Reshape", ["m", "os"], ["out"], {}, "rs_out")]
    outputs = ["out"]
    if "y_reader" in extra:
        nodes.append(("Neg", ["y"], ["y2"], {}, "y_reader"))
        outputs.append("y2")
    if "a_reader" in extra:
        nodes.append(("Neg", ["a"], ["a2"], {}, "a_reader"))
        outputs.append("a2")
    for t in ("y", "m"):
        if t + "_output" in extra:
            outputs.append(t)
    if weight == "split":
        outputs.append("a0")
    return make_ir(inputs, nodes, outputs, consts=consts, opset=opset)


def matmul(ir, name="mm"):
    return next(n for n in ir.node if n.name == name)


def test_reshaped_weight_is_bypassed():
    ir = graph()
    rm, add = apply_and_compare(ir, rule, [matmul(ir)])
    assert [n.name for n in rm] == ["rs_y", "rs_a", "mm"]
    assert [n.op_type for n in add] == ["Conv"]
    conv = add[0]
    assert conv.name == "mm_dynamic_conv" and list(conv.input) == ["f", "w"] and list(conv.output) == ["m"]
    attrs = {a.name: list(a.ints) if a.ints else a.i for a in conv.attribute}
    assert attrs == {"kernel_shape": [1, 1], "strides": [1, 1], "pads": [0, 0, 0, 0], "dilations": [1, 1],
                     "group": 1}
    assert ir.get_shape("m") == [1, 8, 8, 8]


@pytest.mark.parametrize("weight, source, reshape_name", [
    ("node", "a", "relu_a_weight_reshape"),
    ("input", "a", "a_weight_reshape"),           # no producer: A itself is reshaped
    ("split", "a", "split_a_weight_reshape"),     # A is not its producer's first output
])
def test_weight_reshaped_from_the_first_input(weight, source, reshape_name):
    ir = graph(weight=weight)
    rm, add = apply_and_compare(ir, rule, [matmul(ir)])
    assert [n.name for n in rm] == ["rs_y", "mm"]
    assert [n.op_type for n in add] == ["Reshape", "Conv"]
    rs = add[0]
    assert rs.name == reshape_name and list(rs.input) == [source, source + "_weight_shape_for_m"]
    assert list(rs.output) == [source + "_reshape_for_m"]
    shape = ir.get_const(rs.input[1])
    assert shape.dtype == np.int64 and shape.tolist() == [8, 16, 1, 1]
    assert list(add[1].input) == ["f", source + "_reshape_for_m"]


def test_two_products_of_names_with_one_first_letter_get_their_own_names():
    ir = make_ir({"f": [1, 16, 8, 8], "g": [1, 16, 4, 4], "w": [1, 1, 8, 16]},
                 [("Relu", ["w"], ["a"], {}, "relu"),
                  ("Reshape", ["f", "s1"], ["y1"], {}, "r1"), ("Reshape", ["g", "s2"], ["y2"], {}, "r2"),
                  ("MatMul", ["a", "y1"], ["m1"], {}, "mA"), ("MatMul", ["a", "y2"], ["m2"], {}, "mB"),
                  ("Reshape", ["m1", "o1"], ["out1"], {}, "ro1"), ("Reshape", ["m2", "o2"], ["out2"], {}, "ro2")],
                 ["out1", "out2"],
                 consts={"s1": np.array([1, 1, 16, 64], np.int64), "s2": np.array([1, 1, 16, 16], np.int64),
                         "o1": np.array([8, 64], np.int64), "o2": np.array([8, 16], np.int64)})
    before = ir.deepcopy()
    first = rule(ir, [matmul(ir, "mA")])
    second = rule(ir, [matmul(ir, "mB")])       # both answers made before either is applied
    apply_answer(ir, first)
    apply_answer(ir, second)
    made = [t for n in first[1] + second[1] if n.op_type == "Reshape" for t in list(n.input[1:]) + list(n.output)]
    assert len(set(made)) == 4
    assert len({n.name for n in ir.node}) == len(ir.node)
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)


@pytest.mark.parametrize("extra, removed", [
    (("y_reader",), ["rs_a", "mm"]), (("y_output",), ["rs_a", "mm"]), (("a_reader",), ["rs_y", "mm"]),
])
def test_reshapes_read_elsewhere_stay(extra, removed):
    ir = graph(extra=extra)
    rm, add = apply_and_compare(ir, rule, [matmul(ir)])
    assert [n.name for n in rm] == removed


def test_one_tensor_on_both_inputs():
    # y [1, 1, 4, 4] times itself: the weight Reshape reads y, so y's Reshape stays
    ir = make_ir({"f": [1, 4, 2, 2]},
                 [("Reshape", ["f", "s"], ["y"], {}, "rs_y"), ("MatMul", ["y", "y"], ["m"], {}, "mm"),
                  ("Reshape", ["m", "o"], ["out"], {}, "rs_out")], ["out"],
                 consts={"s": np.array([1, 1, 4, 4], np.int64), "o": np.array([4, 4], np.int64)})
    rm, add = apply_and_compare(ir, rule, [matmul(ir)])
    assert [n.name for n in rm] == ["mm"] and [n.op_type for n in add] == ["Reshape", "Conv"]


@pytest.mark.parametrize("opset", [13, 14])
def test_zero_output_channels_stay_a_product(opset):
    # a Conv of no output channels is one runtimes refuse
    ir = graph(c_out=0, weight="node", after=[-1, 64], opset=opset)
    assert_refused(ir, rule, [matmul(ir)])


def reshaped_inputs(a_shape, y_shape, f_shape=(1, 16, 8, 8), out=(8, 64), const=""):
    inputs, consts = {}, {"ys": np.array(y_shape, np.int64), "os": np.array(out, np.int64)}
    if "a" in const:
        consts["a"] = np.ones(a_shape, np.float32)
    else:
        inputs["a"] = list(a_shape)
    if "f" in const:
        consts["f"] = np.ones(f_shape, np.float32)
    else:
        inputs["f"] = list(f_shape)
    nodes = [("Reshape", ["f", "ys"], ["y"], {}, "rs_y"), ("MatMul", ["a", "y"], ["m"], {}, "mm"),
             ("Reshape", ["m", "os"], ["out"], {}, "rs_out")]
    return make_ir(inputs, nodes, ["out"], consts=consts)


@pytest.mark.parametrize("build", [
    lambda: reshaped_inputs((1, 1, 8, 16), (1, 1, 16, 64), const="a"),          # a constant input
    lambda: reshaped_inputs((1, 8, 16), (1, 16, 64)),                           # three dimensions
    lambda: reshaped_inputs((8, 16), (1, 1, 16, 64), out=(1, 1, 8, 64)),        # ranks differ
    lambda: reshaped_inputs((2, 1, 8, 16), (1, 1, 16, 64), out=(2, 8, 64)),     # a batch
    lambda: reshaped_inputs((1, 1, 8, 16), (1, 2, 16, 32), out=(2, 8, 32)),     # a second leading dimension
    lambda: reshaped_inputs((1, 1, 8, 16), (1, 1, 16, 64), f_shape=(1, 64, 16)),   # not [1, c_in, h, w]
    lambda: reshaped_inputs((1, 1, 8, 16), (1, 1, 16, 64), f_shape=(1, 8, 16, 8)),
    lambda: reshaped_inputs((1, 1, 8, 16), (1, 1, 16, 64), out=(0, 0, -1)),     # the target copies dimensions
    lambda: graph(weight="node", extra=("m_output",)),                         # the product is a graph output
    lambda: make_ir({"a": [1, 1, 8, 16], "y": [1, 1, 16, 64]}, [("MatMul", ["a", "y"], ["m"], {}, "mm"),
                    ("Reshape", ["m", "os"], ["out"], {}, "rs")], ["out"],
                    consts={"os": np.array([8, 64], np.int64)}),               # no Reshape before y
    lambda: make_ir({"a": [1, 1, 8, 16], "y": [1, 1, 16, 64]}, [("MatMul", ["a", "y"], ["m"], {}, "mm"),
                    ("Relu", ["m"], ["out"], {}, "relu")], ["out"]),             # no Reshape after
])
def test_refusals(build):
    ir = build()
    assert_refused(ir, rule, [matmul(ir)])


def test_second_reader_of_the_product_and_other_nodes_refuse():
    ir = make_ir({"f": [1, 16, 8, 8], "w": [1, 1, 8, 16]},
                 [("Reshape", ["f", "ys"], ["y"], {}, "rs_y"), ("Relu", ["w"], ["a"], {}, "relu_a"),
                  ("MatMul", ["a", "y"], ["m"], {}, "mm"), ("Reshape", ["m", "os"], ["out"], {}, "rs_out"),
                  ("Neg", ["m"], ["n"], {}, "neg")], ["out", "n"],
                 consts={"ys": np.array([1, 1, 16, 64], np.int64), "os": np.array([8, 64], np.int64)})
    assert_refused(ir, rule, [matmul(ir)])
    ir = graph(weight="node")
    assert_refused(ir, rule, [next(n for n in ir.node if n.name == "rs_y")])   # not a MatMul
