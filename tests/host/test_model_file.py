"""Writing a graph object to a file: the bytes `onnx.save(ir.to_model())` writes, the full check read from
the file, and nothing left behind when the check or the write fails."""
import os
import stat

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

from conftest import make_model
from vexa.api import model_file
from vexa.api.ir_graph import GraphIR
from vexa.api.model_check import full_check


@pytest.fixture
def assorted():
    """A graph whose weights take every path of the writer: float32 (one a transposed view), float16,
    a 0-d int64, bool, an empty tensor, int8 under a non-ASCII name; an extended-operator node, a
    named open dimension and value_info; the model's metadata and a model-local function that a node calls."""
    rng = np.random.default_rng(3)
    consts = {"w": np.ascontiguousarray(rng.standard_normal((6, 4)).astype(np.float32)).T,
              "h": rng.standard_normal(6).astype(np.float16), "k": np.array(3, np.int64),
              "flag": np.array([True, False, True]), "none": np.zeros((0, 6), np.float32),
              "\u00e9chelle": np.arange(4, dtype=np.int8)}
    nodes = [("MatMul", ["x", "w"], ["m"]), ("exGelu", ["m"], ["g"]), ("Cast", ["h"], ["hc"], {"to": 1}),
             ("Add", ["g", "hc"], ["y"]), ("Cast", ["k"], ["kc"], {"to": 1}), ("Not", ["flag"], ["nf"]),
             ("Concat", ["y", "none"], ["cat"], {"axis": 0}), ("Cast", ["\u00e9chelle"], ["ec"], {"to": 1}),
             ("Relu", ["z"], ["zr"])]
    model = make_model({"x": [2, 4], "z": ["N", 3]}, nodes, ["y", "kc", "nf", "cat", "ec", "zr", "zd"], consts)
    model.graph.node.append(onnx.helper.make_node("Double", ["zr"], ["zd"], name="double", domain="local"))
    model.opset_import.append(onnx.helper.make_opsetid("local", 1))
    model.functions.append(onnx.helper.make_function("local", "Double", ["a"], ["b"], [
        onnx.helper.make_node("Add", ["a", "a"], ["b"])], [onnx.helper.make_opsetid("", 13)]))
    model.producer_version, model.model_version, model.doc_string = "1.0", 3, "assorted"
    onnx.helper.set_model_props(model, {"labels": "a,b"})
    model.graph.doc_string = "every path"
    # notes beside the types and values: on weights (the field after the data), inputs, value_info
    for t in model.graph.initializer:
        if t.name in ("w", "flag"):
            t.doc_string = "the weight %s" % t.name
    model.graph.input[0].doc_string, model.graph.input[0].type.denotation = "the data", "TENSOR"
    model.graph.input[1].type.tensor_type.shape.dim[0].denotation = "DATA_BATCH"
    model.graph.value_info.append(onnx.helper.make_tensor_value_info("m", onnx.TensorProto.FLOAT, [2, 6]))
    model.graph.value_info[-1].doc_string = "the product"
    return GraphIR(model)


def test_the_written_bytes_are_those_onnx_save_writes(assorted, tmp_path):
    model = assorted.to_model()
    # each initializer is the record numpy_helper.from_array makes of its constant
    assert len(model.graph.initializer) == len(assorted.consts) == 6
    for t in model.graph.initializer:
        record = numpy_helper.from_array(np.asarray(assorted.consts[t.name]), t.name)
        if t.name in ("w", "flag"):
            record.doc_string = "the weight %s" % t.name
        assert t == record
    assert model.graph.input[1].type.tensor_type.shape.dim[0].denotation == "DATA_BATCH"
    assert [v.doc_string for v in model.graph.value_info if v.name == "m"] == ["the product"]
    assert len(model.functions) == 1 and model.metadata_props and model.graph.doc_string    # fields after the graph
    onnx.save(model, str(tmp_path / "saved.onnx"))
    size = model_file.write_model(assorted, str(tmp_path / "written.onnx"))
    assorted.save(tmp_path / "ir_saved.onnx")
    want = (tmp_path / "saved.onnx").read_bytes()
    assert (tmp_path / "written.onnx").read_bytes() == want and size == len(want)
    assert (tmp_path / "ir_saved.onnx").read_bytes() == want


def test_a_model_over_protobufs_limit_is_refused_before_anything_is_written(assorted, tmp_path, monkeypatch):
    monkeypatch.setattr(model_file, "PROTOBUF_LIMIT", 200)
    with pytest.raises(ValueError, match="protobuf's limit"):
        model_file.write_parts(open(os.devnull, "wb"), *assorted.model_without_weights())


def _leftovers(folder, keep=()):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


def test_a_staged_model_is_checked_from_its_file_and_renamed_into_place(assorted, tmp_path, monkeypatch):
    # the weights of more than the outline's bound stay out of the outline the inference reads
    monkeypatch.setattr(model_file, "OUTLINE_INLINE_BYTES", 16)
    out = tmp_path / "out.onnx"
    with model_file.stage(assorted, str(out)) as staged:
        # the model with its extended node, and the copy the checker can read
        assert len(_leftovers(tmp_path)) == 2 and staged.check_file != staged.file
        external = [t.name for t in staged._outline.graph.initializer if t.external_data]
        assert external == ["w"]
        staged.check()
        staged.commit()
    assert _leftovers(tmp_path) == ["out.onnx"]
    assert out.read_bytes() == assorted.to_model().SerializeToString()


def _mistyped(big):
    """A float32 Add of a float16 weight (ONNX's inference refuses the types); `big`: the weight is left
    out of the outline."""
    n = 64 * 1024 if big else 4
    return GraphIR(make_model({"x": [n]}, [("Relu", ["x"], ["r"]), ("Add", ["r", "w"], ["y"])], ["y"],
                              {"w": np.ones(n, np.float16)}))


def _misattributed(big):
    ir = _mistyped(big)
    ir.consts["w"] = ir.consts["w"].astype(np.float32)
    ir.node[0].attribute.append(onnx.helper.make_attribute("alpha", 0.5))    # Relu takes no attribute
    return ir


@pytest.mark.parametrize("make, words", [(_mistyped, "inconsistent type"), (_misattributed, "alpha")])
@pytest.mark.parametrize("big", [False, True])
def test_what_the_full_check_refuses_the_staged_check_refuses_and_nothing_is_left(tmp_path, make, words, big):
    ir = make(big)
    with pytest.raises(Exception, match=words):
        full_check(ir.to_model())
    with pytest.raises(Exception, match=words):
        with model_file.stage(ir, str(tmp_path / "out.onnx")) as staged:
            staged.check()
            staged.commit()
    assert _leftovers(tmp_path) == []


def test_the_written_file_gets_the_permissions_onnx_save_gives_it(assorted, tmp_path):
    def write(name):
        with model_file.stage(assorted, str(tmp_path / name)) as staged:
            staged.check()
            staged.commit()
        return stat.S_IMODE(os.stat(tmp_path / name).st_mode)
    onnx.save(assorted.to_model(), str(tmp_path / "saved.onnx"))
    assert write("new.onnx") == stat.S_IMODE(os.stat(tmp_path / "saved.onnx").st_mode)
    (tmp_path / "kept.onnx").write_bytes(b"")
    os.chmod(tmp_path / "kept.onnx", 0o640)
    assert write("kept.onnx") == 0o640


@pytest.mark.parametrize("target, error", [
    ("missing/out.onnx", FileNotFoundError),
    (".", IsADirectoryError),
])
def test_a_target_that_cannot_be_written_is_named_before_anything_is_written(tmp_path, monkeypatch, target,
                                                                              error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        model_file.writable_target(target)
    assert _leftovers(tmp_path) == []
