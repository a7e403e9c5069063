import onnx
import pytest
from onnx import helper

from vexa.api import yarrowen


def test_values_by_type():
    node = helper.make_node("Custom", ["x"], ["y"], mode="nearest", axis=2, scales=[1.0, 2.5],
                            tags=["a", "b"], empty="")
    assert yarrowen.get_node_attr(node, "mode") == "nearest"
    assert yarrowen.get_node_attr(node, "axis") == 2
    assert yarrowen.get_node_attr(node, "scales") == [1.0, 2.5]
    assert yarrowen.get_node_attr(node, "tags") == [b"a", b"b"]
    assert yarrowen.get_node_attr(name="empty", node=node) == ""
    assert yarrowen.get_node_attr(node, "other") is None
    assert yarrowen.get_node_attr(node, 2) is None


def test_first_attribute_of_a_name_wins():
    node = helper.make_node("Custom", ["x"], ["y"])
    node.attribute.extend([helper.make_attribute("k", 1), helper.make_attribute("k", 2)])
    assert yarrowen.get_node_attr(node, "k") == 1


def test_tensor_attribute_is_the_record():
    t = onnx.numpy_helper.from_array(__import__("numpy").ones(2, "float32"))
    node = helper.make_node("Custom", ["x"], ["y"], w=t)
    assert isinstance(yarrowen.get_node_attr(node, "w"), onnx.TensorProto)


def test_bad_string_and_bad_node_raise():
    node = helper.make_node("Custom", ["x"], ["y"])
    a = onnx.AttributeProto(name="s", type=onnx.AttributeProto.STRING, s=b"\xff\xfe")
    node.attribute.append(a)
    with pytest.raises(UnicodeDecodeError):
        yarrowen.get_node_attr(node, "s")
    with pytest.raises(AttributeError):
        yarrowen.get_node_attr(object(), "s")
