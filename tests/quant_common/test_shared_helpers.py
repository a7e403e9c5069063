"""The helpers that the quantization passes share, driven through a probe module."""
from types import SimpleNamespace as NS

import numpy as np
import pytest

import _quant_probe as probe


class Ir:
    """Hands back ("array", name, ref) for every get_array call."""

    def get_array(self, record, ref=True):
        return ("array", record.name, ref)


def records(*names):
    return [NS(name=n) for n in names]


@pytest.mark.parametrize("weight,bias", [(False, False), (False, True), (True, True)])
def test_weight_and_bias_asks_for_the_copies_it_is_told(weight, bias):
    node = NS(input=["x", "w", "b"])
    got = probe.weight_and_bias(Ir(), node, records("w", "b"), weight, bias)
    assert got[1:3] == (("array", "w", not weight), "w")
    assert got[4:] == (("array", "b", not bias), "b")
    assert got[0].name == "w" and got[3].name == "b"


@pytest.mark.parametrize("inputs,names,want_w,want_b", [
    (["x", "w", "b"], ["x", "w"], "w", None),   # a later match replaces an earlier one
    (["w", "x"], ["b", "w"], "w", None),         # input 0 as weight; two inputs: no bias looked for
    (["x", "w", "b"], ["b"], None, "b"),         # a bias without a weight
    (["x", "w", "b"], [], None, None),
])
def test_weight_and_bias_walks_the_records_in_order(inputs, names, want_w, want_b):
    got = probe.weight_and_bias(Ir(), NS(input=inputs), records(*names), False, False)
    assert got[2] == want_w and got[5] == want_b
    assert (got[0] is None) == (want_w is None) and (got[3] is None) == (want_b is None)


def test_weight_and_bias_of_a_one_input_node_raises_at_the_first_record():
    assert probe.weight_and_bias(Ir(), NS(input=["x"]), [], False, False) == (None,) * 6
    with pytest.raises(IndexError):
        probe.weight_and_bias(Ir(), NS(input=["x"]), records("x"), False, False)


def test_layer_node_and_at():
    first, second = NS(op_type="Conv"), NS(op_type="Relu")
    layer = NS(graph=NS(node=[first, second]))
    assert probe.layer_node(layer, False) is first and probe.layer_node(layer, True) is first
    empty = NS(graph=NS(node=[]))
    with pytest.raises(IndexError, match="list index out of range"):
        probe.layer_node(empty, False)
    with pytest.raises(IndexError, match="the layer model holds no node"):
        probe.layer_node(empty, True)
    assert probe.at([4, 5, 6], -1) == 6
    with pytest.raises(IndexError):
        probe.at([4, 5, 6], 3)


ATTRS = {"idx": 1, "shape": [1, 2], "layout": "nhwc", "rgb2bgr": False, "mean": [0.5], "std": [2.0],
         "dtype": "float32"}


def loaders(calls):
    def get_input_img(*args):
        calls.append(("img",) + args)
        return np.full((1, 2), float(len(calls)), dtype=np.float32)

    def preprocess_input(img, *args):
        calls.append(("pre",) + args[4:])  # the entry, when one is passed
        return img if len(args) == 4 or args[4] is None else (img * 10).astype(np.float64)

    return get_input_img, preprocess_input


def test_one_sample_with_and_without_the_optional_arguments():
    calls = []
    get, pre = loaders(calls)
    paths = [["a0", "b0"], ["a1", "b1"]]
    probe.load(get, pre, ATTRS, paths, 1, (1, 2))
    assert calls == [("img", "b1", "nchw", (1, 2), "nhwc", False), ("pre",)]
    calls.clear()
    probe.image(get, pre, ATTRS, "f", "nhwc", (1, 2), 4, True)
    probe.image(get, pre, ATTRS, "f", "nhwc", (1, 2), None, False)
    probe.preprocess(get, pre, ATTRS, np.zeros(1), None, True)
    probe.preprocess(get, pre, ATTRS, np.zeros(1), None, False)
    assert calls == [("img", "f", "nhwc", (1, 2), "nhwc", False, 4), ("img", "f", "nhwc", (1, 2), "nhwc", False),
                     ("pre", None), ("pre",)]


@pytest.mark.parametrize("keep_batch,shape", [(True, (3, 1, 2)), (False, (3, 2))])
def test_stacked_samples_one_array_per_preprocessing(keep_batch, shape):
    calls = []
    get, pre = loaders(calls)
    f, q = {}, {}
    paths = [["a%d" % i, "b%d" % i] for i in range(3)]
    probe.stack_samples(get, pre, ATTRS, "x", paths, [1, 2], keep_batch, [(None, False, f), ({"e": 1}, True, q)])
    assert [c[:2] for c in calls[::3]] == [("img", "b0"), ("img", "b1"), ("img", "b2")]
    assert calls[1:3] == [("pre",), ("pre", {"e": 1})]
    assert f["x"].shape == q["x"].shape == shape
    assert f["x"].dtype == np.float32 and q["x"].dtype == np.float64
    # sample i is the (3 i + 1)-th call's image
    assert f["x"].reshape(3, -1)[:, 0].tolist() == [1.0, 4.0, 7.0]
    assert q["x"].reshape(3, -1)[:, 0].tolist() == [10.0, 40.0, 70.0]


def test_no_sample_stores_nothing():
    calls, f = [], {}
    get, pre = loaders(calls)
    probe.stack_samples(get, pre, ATTRS, "x", [], [1, 2], True, [(None, False, f)])
    assert calls == [] and f == {}
