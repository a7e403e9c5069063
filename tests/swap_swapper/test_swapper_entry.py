"""The general swapper's entry: the function object, how a call binds, its errors."""
import inspect
import traceback

import pytest

import vexa.api.rules.swap as swap
from test_frame import RELU, pair, tp, two

F = swap._p_swap_two_op
NAME = "vexa.api.rules.swap._p_swap_two_op"

DOC_LINES = [
    (0, ""),
    (4, "功能:"),
    (8, "用于交换两个OP的顺序"),
    (4, "匹配OP:"),
    (8, "匹配以下OP对:"),
    (8, "[Reshape, Relu], [Reshape, PRelu], [Reshape, LeakyRelu],"),
    (8, "[Reshape, BatchNormalization], [Reshape, Add], [Reshape, Mul],"),
    (8, "[Reshape, Softmax], [Reshape, exSoftmax13], [Reshape, exMish],"),
    (8, "[Reshape, exSwish], [Reshape, Sigmoid], [Reshape, Exp],"),
    (8, "[Reshape, Tanh], [Reshape, Transpose], [Reshape, Pad],"),
    (8, "[Reshape, exGelu], [Reshape, Slice], [Reshape, Gather],"),
    (8, "[Gather, Reshape], [Reshape, exDataConvert], [exDataConvert, Reshape],"),
    (8, "[Gather, Transpose], [Transpose, Clip], [Transpose, Relu],"),
    (8, "[Transpose, exSwish], [Transpose, Sigmoid], [Transpose, Mul],"),
    (8, "[Transpose, Add], [Transpose, exGelu], [Transpose, LpNormalization],"),
    (8, "[Transpose, Gather], [Reshape, Cast], [Transpose, Cast],"),
    (8, "[Transpose, Slice], [Expand, Cast], [Cast, Reshape], [Cast, Transpose],"),
    (8, "[Cast, Expand], [Slice, Transpose], [Slice, Reshape], [Softmax, Transpose],"),
    (8, "[exSoftmax13, Transpose], [Mul, Transpose]"),
    (4, "代码思路:"),
    (8, "1. 主要用于交换Reshape/Transpose与其他OP的顺序, 交换的方向大多为向下交换, 目的"),
    (11, "是为了让多个Reshape/Transpose聚集在一起达到融合消除的目的."),
    (8, "2. 除了Reshape/Transpose的交换外, 由于是通用交换规则, 还支持了其他类别的OP的交换."),
    (8, "3. 由于该规则没有考虑整体的交换逻辑(只支持向下交换), 因此对于一些复杂场景下无法对图"),
    (11, "进行有效的优化, 并且还支持其他OP种类的交换, 过于复杂, 目前已经被_p_swap_reshape"),
    (11, "和_p_swap_transpose代替, 因此目前暂时被禁用."),
    (4, ""),
]


def test_the_function_object():
    assert F.__name__ == F.__qualname__ == "_p_swap_two_op"
    assert F.__module__ == "vexa.api.rules.swap"
    assert F.__kwdefaults__ is None
    (default,) = F.__defaults__
    assert type(default) is dict and default == {} and F.__defaults__[0] is default
    assert str(inspect.signature(F)) == "(ir, nodes, quant_tab={})"
    assert inspect.signature(F).parameters["quant_tab"].default is default
    assert F.__doc__ == "\n".join(" " * k + text for k, text in DOC_LINES)
    assert not any(F is e["proc"] for t in (swap.fuse_swap, swap.cvt_swap) for e in t.values())


class FakeIr:
    """Counts the swapper's first graph query and refuses there (no producer)."""
    def __init__(self):
        self.calls = 0

    def pre_nodes(self, x):
        self.calls += 1
        return []


def _fake_pair():
    ir = pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU)
    return two(ir)


def test_the_default_dictionary_and_none():
    ir = pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU, opt_level=2)
    asked = []
    ir.can_fuse = lambda a, b: asked.append(1) or True
    default = F.__defaults__[0]
    assert F(ir, two(ir))[1] and asked == []
    # every call that leaves quant_tab out gets the dictionary held in __defaults__:
    # filled for a moment, it makes both calls a quantized pair that the host fuses
    default["p"] = {"scale": [0.1]}
    try:
        assert F(ir, two(ir)) == ([], []) and F(nodes=two(ir), ir=ir) == ([], []) and len(asked) == 2
    finally:
        default.clear()
    assert F.__defaults__[0] is default and default == {}
    # None is handed on as it is, by position and by keyword: an empty table
    assert F(ir, two(ir), None)[1] and F(ir, two(ir), quant_tab=None)[1] and len(asked) == 2


def test_the_body_is_called_once():
    fake = FakeIr()
    assert F(fake, _fake_pair()) == ([], [])
    assert fake.calls == 1
    assert F(nodes=_fake_pair(), quant_tab={}, ir=fake) == ([], []) and fake.calls == 2


G, NS, Q = object(), [], {}
AT_LEAST = "_p_swap_two_op() takes at least 2 positional arguments (%d given)"
AT_MOST = "_p_swap_two_op() takes at most 3 positional arguments (%d given)"
MULTIPLE = "_p_swap_two_op() got multiple values for keyword argument '%s'"
UNEXPECTED = "_p_swap_two_op() got an unexpected keyword argument '%s'"

BINDING = [
    ((), {}, AT_LEAST % 0),
    ((G,), {}, AT_LEAST % 1),
    ((G, NS, Q, Q), {}, AT_MOST % 4),
    ((G, NS, Q, Q), {"bogus": 1}, AT_MOST % 4),
    ((), {"nodes": NS, "quant_tab": Q}, AT_LEAST % 0),
    ((G,), {"quant_tab": Q}, AT_LEAST % 1),
    ((), {"ir": G, "quant_tab": Q}, AT_LEAST % 1),
    ((G,), {"ir": G}, MULTIPLE % "ir"),
    ((G, NS, Q), {"quant_tab": Q}, MULTIPLE % "quant_tab"),
    ((G, NS), {"qtab": Q}, UNEXPECTED % "qtab"),
    ((), {"other": 1}, UNEXPECTED % "other"),
    ((G,), {"nodes": NS, "ir": G}, MULTIPLE % "ir"),   # the first failing keyword decides
    ((G,), {"x": 1, "ir": G}, UNEXPECTED % "x"),
    ((G, NS), {1: 2}, "_p_swap_two_op() keywords must be strings"),
]


@pytest.mark.parametrize("args,kwargs,message", BINDING)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        F(*args, **kwargs)
    assert str(e.value) == message
    last = traceback.extract_tb(e.value.__traceback__)[-1]
    assert (last.name, last.filename, last.lineno) == (NAME, "vexa/api/rules/swap", 972)
    assert len(traceback.extract_tb(e.value.__traceback__)) == 2


def test_body_errors_pass_through():
    ir = pair([1, 3, 4, 5], tp([0, 2, 3, 1]), RELU)
    with pytest.raises(IndexError) as e:
        F(ir, two(ir)[:1])
    entries = traceback.extract_tb(e.value.__traceback__)
    assert [t.name for t in entries][1:] == [NAME]

    def broken(name):
        raise KeyError(name)
    ir.get_shape = broken
    with pytest.raises(KeyError) as e:
        F(ir, two(ir))
    names = [t.name for t in traceback.extract_tb(e.value.__traceback__)]
    assert names[1] == NAME and names[-1] == "broken" and names.count(NAME) == 1
