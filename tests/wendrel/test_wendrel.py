import numpy as np
import onnx
import pytest
from onnx import helper

from vexa.api import wendrel


def tensor_vi(dims):
    vi = helper.make_tensor_value_info("t", onnx.TensorProto.FLOAT, None)
    shape = vi.type.tensor_type.shape
    for d in dims:
        dim = shape.dim.add()
        if isinstance(d, int):
            dim.dim_value = d
        elif isinstance(d, str):
            dim.dim_param = d
    return vi


def seq_vi(dims):
    vi = onnx.ValueInfoProto()
    vi.name = "s"
    tt = vi.type.sequence_type.elem_type.tensor_type
    tt.elem_type = onnx.TensorProto.FLOAT
    for d in dims:
        tt.shape.dim.add().dim_value = d
    return vi


def test_module_top_level_names():
    assert wendrel.np is np and wendrel.onnx is onnx
    from vexa.api.vexa_log import VEXALog
    assert wendrel.vexaLog is VEXALog


def test_inf_shape_reads_values_names_and_unset():
    vi = tensor_vi([1, "batch", None, 0])
    assert wendrel.inf_shape(vi) == [1, "batch", "", 0]
    assert wendrel.inf_shape(vi, none=True) == [1, None, None, None]
    assert wendrel.inf_shape(inf=vi, none=1) == [1, None, None, None]
    assert wendrel.inf_shape(vi) is not wendrel.inf_shape(vi)


def test_inf_shape_set_replaces_and_clears():
    vi = tensor_vi(["batch", 3])
    assert wendrel.inf_shape_set(vi, [1, 3, 224, 224]) is None
    assert wendrel.inf_shape(vi) == [1, 3, 224, 224]
    assert not any(d.dim_param for d in vi.type.tensor_type.shape.dim)
    wendrel.inf_shape_set(vi, [])
    assert wendrel.inf_shape(vi) == []


def test_inf_shape_set_bad_entry_keeps_what_was_added():
    vi = tensor_vi([7])
    with pytest.raises(TypeError):
        wendrel.inf_shape_set(vi, [2, "x", 4])
    dims = vi.type.tensor_type.shape.dim
    assert len(dims) == 2 and dims[0].dim_value == 2 and not dims[1].HasField("dim_value")


def test_sequence_and_tensor_forms_are_independent():
    s = seq_vi([2, 5])
    assert wendrel.inf_seq_shape(s) == [2, 5]
    assert wendrel.inf_shape(s) == []
    assert wendrel.inf_seq_shape(tensor_vi([1, 2])) == []
    wendrel.inf_seq_shape_set(s, [4])
    assert wendrel.inf_seq_shape(s, True) == [4]
    with pytest.raises(AttributeError):
        wendrel.inf_shape(object())


@pytest.mark.parametrize("dtype,code", [(np.float32, 1), (np.int64, 7), (np.float16, 10), (np.bool_, 9)])
def test_type_mapping_both_ways(dtype, code):
    assert wendrel.to_tensor_type(np.dtype(dtype)) == code
    assert wendrel.to_np_type(code) == np.dtype(dtype)
    assert wendrel.to_np_type(type=code) == np.dtype(dtype)


def test_type_mapping_unknown_key_raises():
    with pytest.raises(KeyError):
        wendrel.to_np_type(12345)
    with pytest.raises(KeyError):
        wendrel.to_tensor_type("not a dtype")


@pytest.mark.parametrize("name,as_int,as_float", [
    ("int4", True, False), ("int8", True, False), ("int16", True, False), ("int32", True, False),
    ("uint8", False, False), ("int64", False, False), ("INT8", False, False),
    ("float16", False, True), ("bfloat16", False, True), ("tfloat32", False, True),
    ("float32", False, True), ("float64", False, False), (None, False, False), (8, False, False),
])
def test_dtype_families(name, as_int, as_float):
    assert wendrel.is_int(name) is as_int
    assert wendrel.is_float(dtype=name) is as_float


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_settings_come_from_the_graph_when_there_is_one():
    base = Obj(ir=None, expand_batch_size=4, dynamic_shapes="base")
    assert wendrel.batch_size(base) == 4 and wendrel.dym_shapes(base) == "base"
    base.ir = Obj(expand_batch_size=8, dynamic_shapes={"x": [1, 2]})
    assert wendrel.batch_size(base) == 8 and wendrel.dym_shapes(base) == {"x": [1, 2]}
    with pytest.raises(AttributeError):
        wendrel.batch_size(Obj())


def test_model_cache_is_filled_once(tmp_path):
    a, b = tmp_path / "a.bin", tmp_path / "b.bin"
    a.write_bytes(b"first")
    b.write_bytes(b"second")
    base = Obj()
    assert wendrel.is_vexa_model_set(base) is False
    base.vexa_model = None
    assert wendrel.is_vexa_model_set(base) is False
    assert wendrel.set_vexa_model(base, str(a)) is None
    assert base.vexa_model == b"first"
    wendrel.set_vexa_model(base, str(b))
    wendrel.set_vexa_model(base, str(tmp_path / "missing"))  # not opened: already cached
    assert base.vexa_model == b"first"
    assert wendrel.is_vexa_model_set(Obj(vexa_model=b""))


def test_model_cache_missing_file_raises_and_leaves_base(tmp_path):
    base = Obj(vexa_model=None)
    with pytest.raises(FileNotFoundError):
        wendrel.set_vexa_model(base, str(tmp_path / "missing"))
    assert base.vexa_model is None


def test_is_vexa_model_set_passes_other_errors():
    class Bad:
        @property
        def vexa_model(self):
            raise RuntimeError("boom")
    with pytest.raises(RuntimeError):
        wendrel.is_vexa_model_set(Bad())


def test_set_vexa_model_looks_up_the_test_by_name(tmp_path, monkeypatch):
    p = tmp_path / "m.bin"
    p.write_bytes(b"x")
    monkeypatch.setattr(wendrel, "is_vexa_model_set", lambda base: True)
    base = Obj()
    wendrel.set_vexa_model(base, str(p))
    assert not hasattr(base, "vexa_model")


def n(name, ins, outs):
    return helper.make_node("Relu", ins, outs, name=name)


A = n("A", ["x"], ["a"])
B = n("B", ["a"], ["b"])
C = n("C", ["b"], ["c"])


@pytest.mark.parametrize("nodes,expected", [
    ([A], True),
    ([n("K", [], ["k"])], False),
    ([A, B, C], True),
    ([B, A, C], False),
    ([A, C, B], False),
    ([A, n("B2", ["a", "elsewhere"], ["b2"])], True),
    ([A, n("B", ["a"], ["b"]), n("C", ["a"], ["c"])], True),
    ((A, B), True),
    ([A, n("E", [""], ["e"])], False),
])
def test_connectivity(nodes, expected):
    assert wendrel.are_nodes_connected_topologically(nodes) is expected


def test_connectivity_reaches_through_first_nodes_inputs_and_keeps_caller_lists():
    first = n("F", ["x", "y"], ["f"])
    second = n("S", ["y"], ["s"])
    nodes = [first, second]
    assert wendrel.are_nodes_connected_topologically(nodes)
    assert list(first.input) == ["x", "y"] and len(nodes) == 2
    with pytest.raises(IndexError):
        wendrel.are_nodes_connected_topologically([])
