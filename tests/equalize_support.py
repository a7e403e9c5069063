"""Graphs and stand-ins of the equalization tests (activation and weight equalization).

    ir = conv_chain(rng, [4, 6, 5])              # x -> Conv -> Relu -> Conv -> Relu -> ... -> y
    ir = random_equalize_net(rng)                 # random pass-through chains, groups, fan-outs, Adds
    ir, node = single("Conv", (4, 2, 3, 3), 2)    # one node "n" reading x with the weight "w" (and bias "b")
"""
import copy
import sys
import threading

import numpy as np
import tqdm

from conftest import make_ir


class Net:
    """Builds a graph node by node: `conv` adds a Conv or ConvTranspose with its constants."""

    def __init__(self, rng, c_in, size=6):
        self.rng, self.nodes, self.consts = rng, [], {}
        self.shape = [1, c_in, size, size]
        self.count = 0

    def fresh(self, stem):
        self.count += 1
        return "%s%d" % (stem, self.count)

    def conv(self, src, c_in, c_out, kernel=1, group=1, transposed=False, bias=True, weight=None, name=None):
        name = name or self.fresh("ct" if transposed else "conv")
        shape = (c_in, c_out // group, kernel, kernel) if transposed else (c_out, c_in // group, kernel, kernel)
        w = weight if weight is not None else (self.rng.standard_normal(shape) * 0.5).astype(np.float32)
        self.consts[name + "_w"] = np.asarray(w, np.float32)
        ins = [src, name + "_w"]
        if bias is not False:
            b = bias if bias is not True else self.rng.standard_normal(c_out).astype(np.float32) * 0.2
            self.consts[name + "_b"] = np.asarray(b, np.float32)
            ins.append(name + "_b")
        attrs = {"pads": [kernel // 2] * 4}
        if group != 1:
            attrs["group"] = group
        self.nodes.append(("ConvTranspose" if transposed else "Conv", ins, [name + "_y"], attrs, name))
        return name + "_y"

    def op(self, op_type, ins, attrs=None, name=None):
        name = name or self.fresh(op_type.lower())
        self.nodes.append((op_type, list(ins), [name + "_y"], attrs or {}, name))
        return name + "_y"

    def build(self, outputs):
        return make_ir({"x": self.shape}, self.nodes, outputs, consts=self.consts)


def conv_chain(rng, channels, kernel=1, act="Relu", bias=True):
    """x -> Conv -> act -> Conv -> act ... -> y over the channel counts given (the first is the input's)."""
    net = Net(rng, channels[0])
    h = "x"
    for k in range(1, len(channels)):
        h = net.conv(h, channels[k - 1], channels[k], kernel=kernel, bias=bias)
        if act and k < len(channels) - 1:
            h = net.op(act, [h])
    out = net.op("Identity", [h], name="out")
    return net.build([out])


PASS_THROUGH = ["Relu", "LeakyRelu", "PRelu", "MaxPool", "AveragePool", "Identity", "GlobalAveragePool"]


def random_equalize_net(rng):
    """A random convolution network: Conv and ConvTranspose blocks (some grouped) joined by random
    pass-through chains, fan-outs to two convolutions, two convolutions summed by an Add, a Sigmoid or a
    Concat now and then; ends in an Identity to "out"."""
    width = int(rng.choice([4, 6, 8]))
    net = Net(rng, width, size=int(rng.integers(3, 7)))
    h, global_pooled = "x", False

    def chain(src, c):
        nonlocal global_pooled
        for _ in range(int(rng.integers(0, 3))):
            t = str(rng.choice(PASS_THROUGH + ["Sigmoid"] * 1))
            if t == "GlobalAveragePool":
                if global_pooled or rng.random() < 0.7:
                    continue
                global_pooled = True
            if t == "PRelu":
                slope = net.fresh("slope")
                net.consts[slope] = (rng.random((c, 1, 1)) * 0.3).astype(np.float32)
                src = net.op("PRelu", [src, slope])
            elif t in ("MaxPool", "AveragePool"):
                src = net.op(t, [src], {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1], "strides": [1, 1]})
            elif t == "LeakyRelu":
                src = net.op(t, [src], {"alpha": 0.1})
            else:
                src = net.op(t, [src])
        return src

    def block(src, c_in, c_out):
        group = int(rng.choice([g for g in (1, 2) if c_in % g == 0 and c_out % g == 0]))
        kernel = 1 if global_pooled else int(rng.choice([1, 3]))
        return net.conv(src, c_in, c_out, kernel=kernel, group=group, transposed=bool(rng.random() < 0.3),
                        bias=bool(rng.random() < 0.8))

    h = block(h, width, width)
    for _ in range(int(rng.integers(2, 5))):
        h = chain(h, width)
        r = rng.random()
        if r < 0.25:      # fan-out to two convolutions, summed
            a, b = block(h, width, width), block(h, width, width)
            h = net.op("Add", [a, b])
        elif r < 0.4:     # fan-out joined by a Concat and brought back by a convolution
            a, b = block(h, width, width), block(h, width, width)
            h = block(net.op("Concat", [a, b], {"axis": 1}), 2 * width, width)
        else:
            h = block(h, width, width)
    out = net.op("Identity", [h], name="out")
    return net.build([out])


def rename_nodes(ir, how):
    """Clears ("empty") or repeats ("repeated": all "n") the node names of a loaded graph, as exports leave
    them; the pair search must tell the nodes apart all the same."""
    for n in ir.node:
        n.name = "" if how == "empty" else "n"
    return ir


def add_of_two_convs():
    """x -> {Conv p, Conv q} -> Add -> Relu -> Conv c -> out: one pair at level 2, two producers."""
    net = Net(np.random.default_rng(4), 3)
    s = net.op("Add", [net.conv("x", 3, 4, kernel=3, name="p"), net.conv("x", 3, 4, kernel=1, name="q")])
    return net.build([net.op("Identity", [net.conv(net.op("Relu", [s]), 4, 2, kernel=3, name="c")], name="out")])


def chain_of_three_convs():
    """x -> Conv c1 -> Relu -> Conv c2 -> Relu -> Conv c3 -> out: two pairs."""
    net = Net(np.random.default_rng(5), 3)
    h = net.op("Relu", [net.conv("x", 3, 4, kernel=3, name="c1")])
    h = net.op("Relu", [net.conv(h, 4, 6, kernel=3, name="c2")])
    return net.build([net.op("Identity", [net.conv(h, 6, 2, kernel=3, name="c3")], name="out")])


def boost_one_channel(ir, rng, factor):
    """Multiplies the weights of one output channel of a random convolution of the graph by `factor`."""
    convs = [n for n in ir.node if n.op_type in ("Conv", "ConvTranspose")]
    victim = convs[int(rng.integers(len(convs)))]
    w = ir.get_const(victim.input[1]).copy()
    if victim.op_type == "Conv":
        w[int(rng.integers(w.shape[0]))] *= factor
    else:
        w[:, int(rng.integers(w.shape[1]))] *= factor
    ir.set_const(victim.input[1], w)


def distinct(shape):
    """An array whose every element is different, so that a wrong order shows."""
    return (np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape) + 1.0) / 7.0


def single(op_type, w_shape, group=None, bias=None, extra_inputs=()):
    """A graph holding one node of `op_type` reading x with the weight `w` (and the bias `b`)."""
    consts = {"w": distinct(w_shape)}
    ins = ["x", "w"]
    if bias is not None:
        consts["b"] = np.asarray(bias, np.float32)
        ins.append("b")
    attrs = {} if group is None else {"group": group}
    x_shape = None
    if len(w_shape) >= 3 and op_type in ("Conv", "ConvTranspose"):
        c = w_shape[1] * (group or 1) if op_type == "Conv" else w_shape[0]
        x_shape = [1, c] + list(w_shape[2:])
    ir = make_ir({"x": x_shape}, [(op_type, ins, ["y"], attrs, "n")], ["y"], consts=consts)
    return ir, ir.node[0]


def expected(w, s, op_type, side, group, divide):
    """Loops over the ONNX layouts: the factor of every weight element's channel on the side rescaled."""
    out = w.astype(np.float64).copy()
    for idx in np.ndindex(*w.shape[:2]):
        a, b = idx
        if op_type == "Conv":          # W[o, i]: o output, group g = o div (C_out / G), input g*(C_in/G) + i
            per_group_out = w.shape[0] // group
            channel = a if side == "up" else (a // per_group_out) * w.shape[1] + b
        else:                          # W[c, j]: c input, group g = c div (C_in / G), output g*(C_out/G) + j
            per_group_in = w.shape[0] // group
            channel = (a // per_group_in) * w.shape[1] + b if side == "up" else a
        out[idx] = out[idx] / s[channel] if divide else out[idx] * s[channel]
    return out


def grouped_row(w, r, g):
    """Row r of the grouped rearrangement: channel l = r div g of group j = r mod g on axis 1, with the
    d0 / g entries of group j on axis 0, each followed by its kernel."""
    d0g = w.shape[0] // g
    l, j = divmod(r, g)
    return w[j * d0g:(j + 1) * d0g, l].ravel()


# ---- the modules' top level, shared by both equalizations ----------------------------------------

LOAD_NAMES = ["copy", "np", "tqdm", "Thread", "sys", "cal_scale_zp", "cal_bias", "get_dtype_min_max", "fake_tensor",
              "simu_symmetric", "preprocess_input", "get_input_img", "get_input_paths", "Session", "no_change_node",
              "OPTIMIZATION_LAYERTYPE_CONFIG", "EQUALIZATION_OPERATION_TYPE", "ABSOLUTE_MAX", "ABSOLUTE_MEAN",
              "SQUARE_MAX", "SQUARE_MEAN"]
METHOD_PARAMS = {
    "__init__": "ir, param, quant_tab", "cal_entropy": "tensors", "get_layer_range": "",
    "find_down_node": "cur_node", "find_up_node": "downstream_ops",
    "key_value_from_upstream": "op, including_bias=False, including_act=False, bias_multiplier=0.5, "
                               "act_multiplier=0.5",
    "key_value_from_downstream": "op", "reduce_by_axis": "params, method, axis=1",
    "scale_to_upstream": "op, scale_factor", "scale_to_downstream": "op, scale_factor",
    "calculate_scale": "upstream_key_values, downstream_key_values, value_threshold, scale_clip_value=10.0",
    "_run": "", "run": ""}
LEVEL1 = {"Relu", "MaxPool", "GlobalMaxPool", "PRelu", "AveragePool", "GlobalAveragePool", "LeakyRelu", "Identity"}


def signature(method):
    head = method.__doc__.splitlines()[0]
    return head[head.index("(") + 1:head.rindex(")")].replace(": object", "").replace(": float", "").replace(
        ": bool", "").replace(" = ", "=")


def check_top_level(module, cls):
    """The names bound at load in order (the host's own objects), the constants, then the class; the class's
    methods in order with their parameters."""
    from vexa.api import quant_optimizer, quant_utils, session, vexa_utils
    assert [k for k in vars(module) if not k.startswith("__")] == LOAD_NAMES + [cls.__name__]
    same = {"copy": copy, "np": np, "tqdm": tqdm.tqdm, "Thread": threading.Thread, "sys": sys,
            "Session": session.Session, "no_change_node": quant_optimizer.no_change_node}
    same.update({k: getattr(quant_utils, k) for k in LOAD_NAMES[5:10]})
    same.update({k: getattr(vexa_utils, k) for k in LOAD_NAMES[10:13]})
    assert all(getattr(module, k) is v for k, v in same.items())
    assert module.OPTIMIZATION_LAYERTYPE_CONFIG == {1: LEVEL1, 2: LEVEL1 | {"Add", "Sub"}}
    assert module.EQUALIZATION_OPERATION_TYPE == {"Conv", "ConvTranspose"}
    assert [module.ABSOLUTE_MAX, module.ABSOLUTE_MEAN, module.SQUARE_MAX, module.SQUARE_MEAN] == [
        (1,), (2,), (3,), (4,)]
    assert cls.__bases__ == (object,) and [k for k in vars(cls) if k in METHOD_PARAMS] == list(METHOD_PARAMS)
    for method, params in METHOD_PARAMS.items():
        assert signature(getattr(cls, method)) == ("self, " + params if params else "self"), method


class Bar:
    """Stands in for tqdm: yields the items and keeps the keywords it was made with."""
    made = []

    def __init__(self, iterable, **kwargs):
        self.items, self.kwargs = list(iterable), kwargs
        Bar.made.append(self)

    def __iter__(self):
        return iter(self.items)


def use_bars(monkeypatch, module):
    """Bar in the place of the module's tqdm; the list of bars made."""
    Bar.made = []
    monkeypatch.setattr(module, "tqdm", Bar)
    return Bar.made
