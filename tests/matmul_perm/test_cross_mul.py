"""A Mul by one value after a MatMul folded into the weight and bias of the Conv before the MatMul."""
import numpy as np
import pytest

import vexa.api.rules.matmul as mm
from conftest import assert_refused, assert_same_function, drive, make_ir

rule = mm._p_cross_matmul_fuse_const_mul_into_prev_conv
KEY = "cross_matmul_fuse_const_mul_into_conv"
INF = np.float32(np.inf)


class Chain:
    """Nodes, constants and shapes of a test graph, tensor by tensor."""

    def __init__(self, opset=13):
        self.nodes, self.consts, self.inputs, self.outputs, self.shapes = [], {}, {}, [], {}
        self.opset, self.k = opset, 0
        self.rng = np.random.default_rng(4)

    def name(self, stem):
        self.k += 1
        return "%s%d" % (stem, self.k)

    def node(self, op, ins, attrs=None, shape=None, name=None):
        out = self.name(op.lower())
        self.nodes.append((op, ins, [out], attrs or {}, name or out))
        self.shapes[out] = shape if shape is not None else self.shapes[ins[0]]
        return out

    def const(self, value):
        n = self.name("k")
        self.consts[n] = np.asarray(value)
        return n

    def input(self, shape):
        n = self.name("in")
        self.inputs[n] = list(shape)
        self.shapes[n] = list(shape)
        return n

    def conv(self, t, bias=True, w_const=True, bias_const=True, name=None):
        """Abs (the Conv needs a producer) then a 1x1 Conv of as many channels."""
        s = self.shapes[t]
        t = self.node("Abs", [t])
        w = self.const(self.rng.standard_normal((s[1], s[1], 1, 1)).astype(np.float32)) if w_const \
            else self.input((s[1], s[1], 1, 1))
        ins = [t, w]
        if bias:
            ins.append(self.const(self.rng.standard_normal(s[1]).astype(np.float32)) if bias_const
                       else self.input([s[1]]))
        return self.node("Conv", ins, name=name)

    def ops(self, t, kinds):
        for kind in kinds:
            s = self.shapes[t]
            if kind == "relu":
                t = self.node("Relu", [t])
            elif kind == "leaky":
                t = self.node("LeakyRelu", [t], {"alpha": 0.1})
            elif kind == "prelu":
                t = self.node("PRelu", [t, self.const(np.array([0.25], np.float32))])
            elif kind == "prelu_self":   # the path tensor as its own slope
                t = self.node("PRelu", [t, t])
            elif kind == "clip06":
                t = self.clip(t, 0.0, 6.0)
            elif kind == "clip0":      # lower bound 0, no upper bound
                t = self.clip(t, 0.0, None)
            elif kind == "clipinf":    # no lower bound, upper bound +inf
                t = self.clip(t, None, INF)
            elif kind == "tp":
                t = self.node("Transpose", [t], {"perm": [0, 1, 3, 2]}, [s[0], s[1], s[3], s[2]])
            elif kind == "rs":
                shape = [s[0], s[1] // 2, s[2] * 2, s[3]]
                t = self.node("Reshape", [t, self.const(np.array(shape, np.int64))], shape=shape)
            elif kind == "add":
                t = self.node("Add", [t, self.const(np.float32(0.5))])
            else:
                raise ValueError(kind)
        return t

    def clip(self, t, lo, hi):
        if self.opset < 11:
            attrs = {k: float(v) for k, v in (("min", lo), ("max", hi)) if v is not None}
            return self.node("Clip", [t], attrs)
        ins = [t, "" if lo is None else self.const(np.float32(lo))]
        if hi is not None:
            ins.append(self.const(np.float32(hi)))
        return self.node("Clip", ins)

    def matmul(self, a, b):
        sa, sb = self.shapes[a], self.shapes[b]
        return self.node("MatMul", [a, b], shape=sa[:-1] + sb[-1:], name="mm")

    def ir(self):
        return make_ir(self.inputs, self.nodes, self.outputs, consts=self.consts, opset=self.opset)


def graph(value=2.0, pre=(), post=(), side=0, other="input", bias=True, w_const=True, bias_const=True,
          value_first=False,
          value_shape=(1,), reader="neg", opset=13):
    """in -> Abs -> Conv -> pre -> MatMul (the Conv on input `side`) -> post -> Mul(value) -> reader;
    `other`: the other MatMul input, a graph input or a second Conv ("conv", with its own pre)."""
    g = Chain(opset)
    x = g.input([1, 8, 4, 4])
    a = g.ops(g.conv(x, bias=bias, w_const=w_const, bias_const=bias_const, name="conv"), pre)
    if other == "conv":
        o = g.ops(g.conv(g.input([1, 8, 4, 4]), name="conv_b"), pre)
    else:
        s = g.shapes[a]
        o = g.input([s[0], s[1], s[3], 5] if side == 0 else [s[0], s[1], 5, s[2]])
    m = g.matmul(*((a, o) if side == 0 else (o, a)))
    f = g.ops(m, post)
    c = g.const(np.full(value_shape, value, np.float32))
    mul_shape = list(np.broadcast_shapes(tuple(g.shapes[f]), tuple(value_shape)))
    y = g.node("Mul", [c, f] if value_first else [f, c], shape=mul_shape, name="mul")
    if reader == "neg":
        g.outputs.append(g.node("Neg", [y]))
    else:                                  # one reader taking the Mul's output twice
        g.outputs.append(g.node("Add", [y, y]))
    return g


def run(g, fired=1):
    ir = g.ir()
    before = ir.deepcopy()
    report = drive(ir, ["vexa.api.rules.matmul"], keys=[KEY])
    assert report.fired.get(KEY, 0) == fired
    assert_same_function(before, ir, atol=1e-4, rtol=1e-4)
    return ir


@pytest.mark.parametrize("case", [
    dict(), dict(side=1), dict(bias=False), dict(value=0.0), dict(value_first=True),
    dict(value_shape=(1, 1, 1, 1)), dict(reader="twice"),
    dict(pre=("relu", "tp", "leaky"), post=("prelu", "rs", "relu")),
    dict(pre=("clip0",), post=("clipinf", "clip0")),          # Clips without finite bounds
    dict(pre=("clip0",), opset=10), dict(post=("clipinf",), opset=10),
    dict(value=-1.5, pre=("tp", "rs"), post=("rs", "tp")),    # a negative value over Transpose and Reshape
    dict(value=-1.5, side=1, pre=("tp",)),
])
def test_scale_folds_into_the_conv(case):
    ir = run(graph(**case))
    assert [n.op_type for n in ir.node].count("Mul") == 0


def test_the_rewrite():
    g = graph(pre=("relu",), post=("tp",), value=0.5)
    ir = g.ir()
    conv = next(n for n in ir.node if n.name == "conv")
    w, b = conv.input[1], conv.input[2]
    w0, b0 = ir.get_const(w).copy(), ir.get_const(b).copy()
    mul = next(n for n in ir.node if n.name == "mul")
    neg = ir.next_nodes(mul)[0]
    rm, add = rule(ir, [next(n for n in ir.node if n.op_type == "MatMul")])
    assert rm == [mul, conv] and len(add) == 1
    new = add[0]
    assert new.name == "conv" and list(new.input) == [conv.input[0], w + "_mul", b + "_mul"]
    np.testing.assert_array_equal(ir.get_const(w + "_mul"), w0 * np.float32(0.5))
    np.testing.assert_array_equal(ir.get_const(b + "_mul"), b0 * np.float32(0.5))
    np.testing.assert_array_equal(ir.get_const(w), w0)           # the old constants stay as they were
    assert ir.get_const(w + "_mul").shape == w0.shape and ir.get_const(b + "_mul").shape == b0.shape
    assert list(neg.input) == [mul.input[0]]                      # the reader reads the Mul's input


def test_conv_choice_between_the_inputs():
    ir = run(graph(other="conv"))
    assert next(n for n in ir.node if n.name == "conv").input[1].endswith("_mul")
    assert not next(n for n in ir.node if n.name == "conv_b").input[1].endswith("_mul")
    # input 0's Conv without a constant weight: the Conv behind input 1 is used
    ir = run(graph(other="conv", w_const=False))
    assert next(n for n in ir.node if n.name == "conv_b").input[1].endswith("_mul")


@pytest.mark.parametrize("case", [
    dict(value=-1.0, post=("relu",)), dict(value=-1.0, post=("tp", "leaky")), dict(value=-1.0, post=("prelu",)),
    dict(value=-1.0, post=("clip0",)), dict(value=-1.0, pre=("relu",)), dict(value=-1.0, pre=("clipinf",)),
    dict(value=2.0, post=("clip06",)), dict(value=2.0, pre=("clip06",)),    # Relu6 does not commute with 2
    dict(value=2.0, pre=("clip06",), opset=10),
    dict(post=("add",)), dict(pre=("add",)),                                 # not size-keeping scales
    dict(post=("prelu_self",)), dict(pre=("prelu_self",)),                   # the path read twice
    dict(value_shape=(8, 1, 1)),                                             # a per-channel constant
    dict(value_shape=(1, 1, 1, 1, 1)),                                       # the Mul widens the shape
    dict(value=np.inf), dict(value=np.nan),
    dict(w_const=False), dict(bias_const=False),
])
def test_refusals(case):
    ir = graph(**case).ir()
    assert_refused(ir, rule, [next(n for n in ir.node if n.op_type == "MatMul")])


def refused_after(edit):
    g = graph(pre=("relu",), post=("relu",))
    edit(g)
    ir = g.ir()
    assert_refused(ir, rule, [next(n for n in ir.node if n.op_type == "MatMul")])


def test_walk_refusals():
    mm_out = lambda g: next(n for n in g.nodes if n[0] == "MatMul")[2][0]
    conv_out = lambda g: next(n for n in g.nodes if n[4] == "conv")[2][0]
    pre_out = lambda g: next(n for n in g.nodes if n[0] == "MatMul")[1][0]
    mul_out = lambda g: next(n for n in g.nodes if n[4] == "mul")[2][0]
    refused_after(lambda g: g.outputs.append(mm_out(g)))          # a graph output on the forward path
    refused_after(lambda g: g.outputs.append(mul_out(g)))         # the Mul's output
    refused_after(lambda g: g.outputs.append(conv_out(g)))        # a graph output on the backward path
    refused_after(lambda g: g.outputs.append(pre_out(g)))
    refused_after(lambda g: g.outputs.append(g.node("Sigmoid", [mm_out(g)])))    # a second reader
    refused_after(lambda g: g.outputs.append(g.node("Sigmoid", [conv_out(g)])))
    refused_after(lambda g: g.outputs.append(g.node("Sigmoid", [pre_out(g)])))
    refused_after(lambda g: g.outputs.append(g.node("Sigmoid", [mul_out(g)])))


def test_a_product_of_one_tensor_and_a_graph_input_refuse():
    g = Chain()
    a = g.conv(g.input([1, 8, 4, 4]), name="conv")
    m = g.matmul(a, a)                         # Conv scaled by c gives c squared
    y = g.node("Mul", [m, g.const(np.float32([2.0]))], name="mul")
    g.outputs.append(g.node("Neg", [y]))
    ir = g.ir()
    assert_refused(ir, rule, [next(n for n in ir.node if n.op_type == "MatMul")])

    g = Chain()
    x, z = g.input([1, 8, 4, 4]), g.input([1, 8, 4, 5])
    m = g.matmul(g.node("Relu", [x]), z)       # a graph input reached on both paths
    y = g.node("Mul", [m, g.const(np.float32([2.0]))], name="mul")
    g.outputs.append(g.node("Neg", [y]))
    ir = g.ir()
    assert_refused(ir, rule, [next(n for n in ir.node if n.op_type == "MatMul")])
