"""The project's data folder: the model run once through the host's runtime, the golden outputs
and the prepared inputs stored."""
import os
import shutil

import numpy as np
import pytest

from codegen_support import base_of, stored_feeds, two_input_ir, write_array, write_picture
from conftest import evaluate, make_ir
from vexa.api import codegen

RUNTIME_KW = dict(target=None, device_id=None, perf_debug=None, eval_mem=None, async_mode=None,
                  core_mask=0, fallback_prior_device="cpu")


def golden(folder, name):
    return np.load(os.path.join(folder, "data", "outputs", "golden", name))


def listing(folder, *sub):
    return sorted(os.listdir(os.path.join(folder, *sub)))


def test_golden_outputs_are_the_model_on_the_stored_inputs(tmp_path, rng):
    ir = two_input_ir()
    base = base_of(ir, mean={"img": [0.5, 1.0, 2.0], "x": [1.0]}, std={"img": [2.0, 3.0, 4.0], "x": [0.5, 2.0, 4.0]})
    x = rng.standard_normal((1, 3, 6, 10))
    paths = [write_picture(tmp_path / "pic.png", 12, 20), write_array(tmp_path / "x.npy", x)]
    demo = str(tmp_path / "demo")
    stored = codegen._prepare_data_and_gen_result(demo, base, paths)
    assert stored == ["pic.npy", "x.npy"]
    assert base.init_runtime_calls == [RUNTIME_KW]
    want = evaluate(ir, stored_feeds(ir, demo, stored))
    assert listing(demo, "data", "outputs", "golden") == ["k.npy", "y.npy"]
    np.testing.assert_allclose(golden(demo, "y.npy"), want["y"], rtol=0, atol=1e-6)
    assert golden(demo, "k.npy").dtype == np.int64
    np.testing.assert_array_equal(golden(demo, "k.npy"), want["k"])
    # the array input: stored channels-first, mean and std along axis 1, float32
    sx = np.load(os.path.join(demo, "data", "inputs", "x.npy"))
    assert sx.dtype == np.float32
    want_x = (x.astype(np.float32) - np.array([1.0])) / np.array([0.5, 2.0, 4.0]).reshape(1, 3, 1, 1)
    np.testing.assert_array_equal(sx, want_x.astype(np.float32))
    # a runtime that exists is used as it is; folders that exist are reused
    codegen._prepare_data_and_gen_result(demo, base, paths)
    assert len(base.init_runtime_calls) == 1


def test_mean_and_std_apply_to_four_dimensions_only(tmp_path, rng):
    ir = make_ir({"a": [2, 3, 4], "b": [1, 2, 3, 1]}, [("Add", ["a", "a"], ["ya"]), ("Relu", ["b"], ["yb"])], ["ya", "yb"])
    base = base_of(ir, mean={"a": [1.0, 2.0, 3.0], "b": []}, std={"a": [2.0], "b": [2.0, 4.0]})
    a, b = rng.standard_normal((2, 3, 4)), rng.standard_normal((1, 2, 3, 1))
    demo = str(tmp_path / "demo")
    codegen._prepare_data_and_gen_result(demo, base, [write_array(tmp_path / "a.npy", a), write_array(tmp_path / "b.npy", b)])
    np.testing.assert_array_equal(np.load(os.path.join(demo, "data", "inputs", "a.npy")), a.astype(np.float32))
    np.testing.assert_allclose(np.load(os.path.join(demo, "data", "inputs", "b.npy")),
                               b / np.array([2.0, 4.0]).reshape(1, 2, 1, 1), rtol=1e-6)


@pytest.mark.parametrize("quantized, dtype, ext, copied", [
    (True, "w8a8", ".png", True),
    (True, "w8a8", ".JPG", True),
    (True, "w8a8", ".Jpeg", True),
    (True, "w16a16", ".png", False),
    (False, "w8a8", ".png", False),
])
def test_images_copied_for_w8a8_models(tmp_path, quantized, dtype, ext, copied):
    ir = two_input_ir(do_quantization=quantized)
    base = base_of(ir, mean={"img": [10.0, 20.0, 30.0]}, quantized_dtype=dtype)
    pic = write_picture(tmp_path / ("pic" + ext), 6, 10)
    paths = [pic, write_array(tmp_path / "x.npy", np.ones((1, 3, 6, 10), np.float32))]
    demo = str(tmp_path / "demo")
    stored = codegen._prepare_data_and_gen_result(demo, base, paths)
    if copied:
        assert stored == ["x.npy"]
        assert listing(demo, "data", "inputs") == sorted(["pic" + ext, "x.npy"])
        with open(pic, "rb") as a, open(os.path.join(demo, "data", "inputs", "pic" + ext), "rb") as b:
            assert a.read() == b.read()
    else:
        assert stored == ["pic.npy", "x.npy"]
        img = np.load(os.path.join(demo, "data", "inputs", "pic.npy"))
        import cv2
        rgb = cv2.cvtColor(cv2.imread(pic), cv2.COLOR_BGR2RGB).transpose(2, 0, 1)[None]
        np.testing.assert_allclose(img, rgb - np.array([10.0, 20.0, 30.0]).reshape(1, 3, 1, 1))


def test_w8a8_model_of_images_only_stores_no_array(tmp_path):
    ir = make_ir({"p": [1, 3, 4, 4], "q": [1, 3, 4, 4]}, [("Add", ["p", "q"], ["y"])], ["y"], do_quantization=True)
    paths = [write_picture(tmp_path / "p.png", 4, 4), write_picture(tmp_path / "q.jpg", 4, 4)]
    demo = str(tmp_path / "demo")
    assert codegen._prepare_data_and_gen_result(demo, base_of(ir, quantized_dtype="w8a8"), paths) == []
    assert listing(demo, "data", "inputs") == ["p.png", "q.jpg"]


def test_inputs_with_one_stem_get_numbers(tmp_path):
    ir = make_ir({n: [1, 3, 4, 4] for n in "abcd"}, [("Sum", list("abcd"), ["y"])], ["y"])
    for sub in "uvw":
        os.mkdir(tmp_path / sub)
    paths = [write_array(tmp_path / s / "in.npy", np.zeros((1, 3, 4, 4), np.float32)) for s in "uvw"]
    paths.insert(1, write_picture(tmp_path / "in.png", 4, 4))
    demo = str(tmp_path / "demo")
    assert codegen._prepare_data_and_gen_result(demo, base_of(ir), paths) == ["in.npy", "in_1.npy", "in_2.npy", "in_3.npy"]
    assert np.load(os.path.join(demo, "data", "inputs", "in_1.npy")).shape == (1, 3, 4, 4)   # the picture


def test_output_names_that_coincide_get_distinct_golden_files(tmp_path, rng):
    ir = make_ir({"x": [2, 3]}, [("Relu", ["x"], ["y:0"]), ("Neg", ["x"], ["y/0"]), ("Abs", ["x"], ["y_0_1"])],
                 ["y:0", "y/0", "y_0_1"])
    demo = str(tmp_path / "demo")
    x = rng.standard_normal((2, 3)).astype(np.float32)
    codegen._prepare_data_and_gen_result(demo, base_of(ir), [write_array(tmp_path / "x.npy", x)])
    assert codegen._get_meta_info(base_of(ir))["outputs_name"] == ["y_0", "y_0", "y_0_1"]
    np.testing.assert_array_equal(golden(demo, "y_0.npy"), np.maximum(x, 0))
    np.testing.assert_array_equal(golden(demo, "y_0_1.npy"), -x)
    np.testing.assert_array_equal(golden(demo, "y_0_1_1.npy"), np.abs(x))


def test_no_output_names_leave_the_golden_folder_empty(tmp_path):
    ir = make_ir({"x": [2, 3]}, [("Relu", ["x"], ["y"])], ["y"])
    base = base_of(ir)
    base.inputs_meta["attrs"]["y"]["is_output"] = None
    demo = str(tmp_path / "demo")
    codegen._prepare_data_and_gen_result(demo, base, [write_array(tmp_path / "x.npy", np.zeros((2, 3)))])
    assert listing(demo, "data", "outputs", "golden") == []


def test_a_rejected_input_raises_before_inference(tmp_path, log_records):
    ir = make_ir({"x": [2, 3]}, [("Relu", ["x"], ["y"])], ["y"])
    base = base_of(ir)
    base.inference = lambda *a, **k: pytest.fail("inference ran")
    demo = str(tmp_path / "demo")
    os.mkdir(demo)
    with pytest.raises(ValueError):
        codegen._prepare_data_and_gen_result(demo, base, [write_array(tmp_path / "x.npy", np.zeros((3, 2)))])
    assert log_records[0][1].startswith("input ") and os.listdir(demo) == []


def test_failures_propagate(tmp_path):
    ir = make_ir({"x": [2, 3]}, [("Relu", ["x"], ["y"])], ["y"])
    x = write_array(tmp_path / "x.npy", np.zeros((2, 3)))
    base = base_of(ir)
    base.inputs_meta["attrs"]["z"] = {"is_output": True, "idx": 1}     # more names than outputs
    demo = str(tmp_path / "demo")
    with pytest.raises(IndexError):
        codegen._prepare_data_and_gen_result(demo, base, [x])
    assert listing(demo, "data", "outputs", "golden") == ["y.npy"]
    # an image in a format other than jpg/jpeg/png is read as an image, then fails the fresh read
    shutil.copy(write_picture(tmp_path / "p.png", 2, 3), tmp_path / "p.bmp")
    with pytest.raises(ValueError):
        codegen._prepare_data_and_gen_result(str(tmp_path / "d2"), base_of(make_ir({"x": [1, 3, 2, 3]}, [("Relu", ["x"], ["y"])], ["y"])),
                                             [str(tmp_path / "p.bmp")])
