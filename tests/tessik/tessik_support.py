"""Small convolution networks with planted zero filters, for the pruning tests."""
import numpy as np

from conftest import make_ir

F = np.float32


class Net:
    """Builds a graph node by node: each method adds a node and returns its output name.

        net = Net({"x": [1, 3, 8, 8]})
        a = net.conv("x", 3, 8, zero_out=[2, 5])
        ir = net.ir([net.conv(net.relu(a), 8, 4)])
    """

    def __init__(self, inputs, seed=0):
        self.inputs = dict(inputs)
        self.nodes, self.consts = [], {}
        self.rng = np.random.default_rng(seed)
        self.n = 0

    def _name(self, stem):
        self.n += 1
        return "%s%d" % (stem, self.n)

    def const(self, value, stem="k"):
        name = self._name(stem)
        self.consts[name] = np.asarray(value)
        return name

    def node(self, op, ins, attrs=None, n_out=1, stem=None):
        outs = [self._name(stem or op.lower()) for _ in range(n_out)]
        self.nodes.append((op, list(ins), outs, attrs or {}, self._name("n_" + op)))
        return outs[0] if n_out == 1 else outs

    def conv(self, x, cin, cout, zero_out=(), zero_in=(), group=1, k=1, bias=True, op="Conv", dims=2):
        kernel = (k,) * dims
        if op == "Conv":
            w = self.rng.standard_normal((cout, cin // group) + kernel).astype(F)
            w[list(zero_out)] = 0
            for c in zero_in:                 # input channel c of its group
                w[(c // (cin // group)) * (cout // group):(c // (cin // group) + 1) * (cout // group),
                  c % (cin // group)] = 0
        else:
            w = self.rng.standard_normal((cin, cout // group) + kernel).astype(F)
            for c in zero_out:
                w[(c // (cout // group)) * (cin // group):(c // (cout // group) + 1) * (cin // group),
                  c % (cout // group)] = 0
            w[list(zero_in)] = 0
        ins = [x, self.const(w, "w")]
        if bias:
            b = self.rng.standard_normal(cout).astype(F)
            b[list(zero_out)] = 0
            ins.append(self.const(b, "b"))
        attrs = {"kernel_shape": list(kernel), "pads": [k // 2] * (2 * dims)}
        if group != 1:
            attrs["group"] = group
        return self.node(op, ins, attrs, stem="c")

    def relu(self, x):
        return self.node("Relu", [x], stem="r")

    def bn(self, x, ch, zero_scale=(), zero_bias=(), zero_mean=()):
        s = self.rng.uniform(0.5, 1.5, ch).astype(F)
        b = self.rng.standard_normal(ch).astype(F)
        m = self.rng.standard_normal(ch).astype(F)
        v = self.rng.uniform(0.5, 1.5, ch).astype(F)
        s[list(zero_scale)] = 0
        b[list(zero_bias)] = 0
        m[list(zero_mean)] = 0
        return self.node("BatchNormalization", [x] + [self.const(a, n) for a, n in
                                                      ((s, "s"), (b, "b"), (m, "m"), (v, "v"))], stem="bn")

    def ir(self, outputs, **settings):
        return make_ir(self.inputs, self.nodes, outputs, self.consts, **settings)


class Spy:
    """The graph object, with a record of the shapes asked for."""

    def __init__(self, ir):
        self._ir, self.asked = ir, []

    def get_shape(self, name):
        self.asked.append(name)
        return self._ir.get_shape(name)

    def __getattr__(self, key):
        return getattr(self._ir, key)


def listed(zero_chs):
    """The entries that hold channels."""
    return {k: v for k, v in zero_chs.items() if v}


# ---- one-node graphs -------------------------------------------------------------------------

def conv_ir(w, b=None, group=None, readers=1, op="Conv", bias_var=False, x_ch=None):
    """x -> Conv(w, b) -> y; with readers=2 x also feeds a Relu."""
    w = np.asarray(w, F)
    if x_ch is None:
        x_ch = w.shape[1] * (group or 1) if op == "Conv" else w.shape[0]
    inputs = {"x": [1, x_ch, 4, 4]}
    consts = {"w": w}
    ins = ["x", "w"]
    if b is not None:
        ins.append("b")
        if bias_var:
            inputs["b"] = [len(b)]
        else:
            consts["b"] = np.asarray(b, F)
    attrs = {} if group is None else {"group": group}
    nodes = [(op, ins, ["y"], attrs)]
    outs = ["y"]
    if readers == 2:
        nodes.append(("Relu", ["x"], ["r"]))
        outs.append("r")
    return make_ir(inputs, nodes, outs, consts)


def filters(o, i, zero_out=(), zero_in=(), value=0.0, k=1):
    w = np.ones((o, i, k, k), F)
    for c in zero_out:
        w[c] = value
    for c in zero_in:
        w[:, c] = value
    return w


def one(op, x_shape, extra=None, attrs=None, consts=None, out="y"):
    consts = dict(consts or {})
    return make_ir({"x": x_shape}, [(op, ["x"] + list(extra or []), [out], attrs or {})], [out], consts)


def elem(op, a, b, consts=None, shapes=None):
    """op(a, b): names in `consts` are constants, others graph inputs of the given shapes."""
    consts = {k: np.asarray(v) for k, v in (consts or {}).items()}
    inputs = {n: s for n, s in (shapes or {}).items() if n not in consts}
    return make_ir(inputs, [(op, [a, b], ["y"])], ["y"], consts)


def ch_const(n, zero, shape=(1, -1, 1, 1)):
    c = np.ones(n, F)
    c[list(zero)] = 0
    return c.reshape(shape)


def concat_ir(shapes, axis=1, consts=None):
    consts = consts or {}
    names = list(shapes)
    inputs = {n: s for n, s in shapes.items() if n not in consts}
    return make_ir(inputs, [("Concat", names, ["y"], {"axis": axis})], ["y"], consts)


def split_ir(axis=1, outs=(4, 4), x_ch=8, attrs=None):
    a = {"axis": axis} if axis is not None else {}
    a.update(attrs or {})
    names = ["o%d" % (k + 1) for k in range(len(outs))]
    if axis == 1:
        return make_ir({"x": [1, x_ch, 2, 2]}, [("Split", ["x", "s"], names, a)], names,
                       {"s": np.array(outs, np.int64)})
    return make_ir({"x": [2, x_ch, 2, 2]}, [("Split", ["x"], names, a)], names)


def bn_ir(scale, bias, mean=None, readers=1, var_const=True, scale_const=True):
    n = len(scale)
    consts = {"s": np.array(scale, F), "b": np.array(bias, F),
              "m": np.array(mean if mean is not None else [0.0] * n, F)}
    inputs = {"x": [1, n, 2, 2]}
    if var_const:
        consts["v"] = np.ones(n, F)
    else:
        inputs["v"] = [n]
    if not scale_const:
        inputs["s"] = [n]
        del consts["s"]
    nodes = [("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])]
    outs = ["y"]
    if readers == 2:
        nodes.append(("Relu", ["x"], ["r"]))
        outs.append("r")
    return make_ir(inputs, nodes, outs, consts)
