"""Input metadata and input loading: the model's inputs and outputs in order, array files and
images as input arrays checked against the expected shapes."""
import cv2
import numpy as np
import pytest

from vexa.api import codegen


class Base:
    def __init__(self, attrs):
        self.inputs_meta = {"attrs": attrs}


def test_meta_orders_by_idx_and_keeps_the_host_entries():
    attrs = {
        "b": {"is_output": False, "idx": 1, "shape": [2]},
        "y": {"is_output": True, "idx": 1},
        "a": {"is_output": False, "idx": 0, "shape": [1]},
        "x": {"is_output": True, "idx": 0},
        "n": {"is_output": None, "idx": 0},
        "one": {"is_output": 1, "idx": 0},
    }
    meta = codegen._get_meta_info(Base(attrs))
    assert list(meta) == ["inputs_meta", "outputs_name"]
    assert meta["inputs_meta"][0] is attrs["a"] and meta["inputs_meta"][1] is attrs["b"]
    assert meta["outputs_name"] == ["x", "y"]
    # a later entry of the same index replaces the earlier one
    attrs["c"] = {"is_output": False, "idx": 1, "shape": [3]}
    assert codegen._get_meta_info(VEXABase=Base(attrs))["inputs_meta"][1] is attrs["c"]


def test_meta_output_names_made_fit_for_files():
    names = ["out:0", "a/b.c", "x--y", "my_out", "t ", "ünï:ç"]
    attrs = {n: {"is_output": True, "idx": k} for k, n in enumerate(names)}
    assert codegen._get_meta_info(Base(attrs))["outputs_name"] == \
        ["out_0", "a_b_c", "x_y", "my_out", "t_", "ünï_ç"]


@pytest.mark.parametrize("attrs, err, key", [
    ({"a": {"is_output": False, "idx": 0}, "c": {"is_output": False, "idx": 2}}, KeyError, 1),
    ({"a": {"is_output": False}}, KeyError, "idx"),
    ({"a": {"idx": 0}}, KeyError, "is_output"),
    ({"y": {"is_output": True, "idx": "0"}}, KeyError, 0),
])
def test_meta_errors(attrs, err, key):
    with pytest.raises(err) as e:
        codegen._get_meta_info(Base(attrs))
    assert e.value.args[0] == key
    with pytest.raises(KeyError):
        codegen._get_meta_info(type("B", (), {"inputs_meta": {}})())


def meta(*shapes):
    return [{"shape": s} for s in shapes]


def save(tmp_path, name, array):
    path = str(tmp_path / name)
    np.save(path, array)
    return path


def test_array_files(tmp_path, rng):
    x64 = rng.standard_normal((1, 3, 4, 5))
    x3 = rng.integers(0, 9, (2, 3, 4)).astype(np.int16)
    paths = [save(tmp_path, "a.npy", x64), save(tmp_path, "b.npy", x3)]
    out = codegen._load_input_as_array(paths, meta([1, 3, 4, 5], (2, 3, 4)), None)
    assert out[0].dtype == np.float32 and out[0].shape == (1, 4, 5, 3)
    np.testing.assert_array_equal(out[0], x64.astype(np.float32).transpose(0, 2, 3, 1))
    assert out[1].dtype == np.int16 and out[1].shape == (2, 3, 4)
    np.testing.assert_array_equal(out[1], x3)
    # a name ending in npy without a dot is an array file too
    path = str(tmp_path / "cnpy")
    with open(path, "wb") as f:
        np.save(f, x3)
    assert codegen._load_input_as_array([path], meta([2, 3, 4]), [])[0].shape == (2, 3, 4)
    assert codegen._load_input_as_array([], meta([1]), None) == []


@pytest.mark.parametrize("file_shape, wanted, dyn, ok, expect", [
    ((1, 224, 224, 3), [1, 3, 224, 224], None, False, "[1, 3, 224, 224]"),
    ((5,), [6], None, False, "[6]"),
    ((1, 2), None, None, False, "None"),
    ((1, 2), [1, 2], [[[3, 3]]], True, None),                 # one shape set: the metadata holds
    ((3, 3), [1, 2], [[[3, 3]]], False, "[1, 2]"),
    ((3, 3), [1, 2], [[[1, 2]], [[3, 3]]], True, None),        # two sets: the second passes
    ((1, 2), [1, 2], [[[2, 2]], [[3, 3]]], False, "[[2, 2], [3, 3]]"),
])
def test_array_shape_checks(tmp_path, log_records, file_shape, wanted, dyn, ok, expect):
    path = save(tmp_path, "x.npy", np.zeros(file_shape, np.float32))
    out = codegen._load_input_as_array([path], meta(wanted), dyn)
    if ok:
        assert out[0].shape == file_shape and log_records == []
    else:
        assert out is None
        assert log_records == [("e", "input %s shape mismatch: %s, expect: %s" % (path, file_shape, expect))]


def test_pickled_array_file_is_not_unpickled(tmp_path):
    path = str(tmp_path / "p.npy")
    np.save(path, np.array([{"a": 1}], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError):
        codegen._load_input_as_array([path], meta([1]), None)


def picture(tmp_path, name, h, w):
    """Left half pure red, right half pure blue (as RGB), written as a BGR file."""
    bgr = np.zeros((h, w, 3), np.uint8)
    bgr[:, : w // 2, 2] = 255
    bgr[:, w // 2:, 0] = 255
    path = str(tmp_path / name)
    assert cv2.imwrite(path, bgr)
    return path


def test_images_resized_to_rgb(tmp_path, log_records):
    path = picture(tmp_path, "p.png", 480, 640)
    (img,) = codegen._load_input_as_array([path], meta([1, 3, 224, 224]), None)
    assert img.shape == (1, 224, 224, 3) and img.dtype == np.uint8
    np.testing.assert_array_equal(img[0, :, :100], np.broadcast_to([255, 0, 0], (224, 100, 3)))
    np.testing.assert_array_equal(img[0, :, 124:], np.broadcast_to([0, 0, 255], (224, 100, 3)))
    # batch and channel counts are never compared; a matching image is not touched
    (same,) = codegen._load_input_as_array([path], meta([7, 1, 480, 640]), None)
    np.testing.assert_array_equal(same[0], cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2RGB))
    assert log_records == []


def test_images_in_dynamic_mode(tmp_path, log_records):
    path = picture(tmp_path, "p.jpg", 480, 640)
    sets = [[[1, 3, 224, 224]], [[1, 3, 240, 320]]]
    (img,) = codegen._load_input_as_array([path], meta([1, 3, 224, 224]), sets)
    assert img.shape == (1, 480, 640, 3)
    assert log_records == [("e", "input %s shape mismatch: (480, 640, 3), expect: "
                                  "[[1, 3, 224, 224], [1, 3, 240, 320]]" % path)]
    sets[1][0][2:] = [480, 640]
    log_records.clear()
    assert codegen._load_input_as_array([path], meta([1, 3, 224, 224]), sets)[0].shape == (1, 480, 640, 3)
    assert log_records == []


def test_rejections_and_index_errors(tmp_path, log_records):
    good = save(tmp_path, "g.npy", np.zeros((1, 2), np.float32))
    capital = save(tmp_path, "c.npy", np.zeros((1, 2), np.float32)).replace("c.npy", "C.NPY")
    (tmp_path / "c.npy").rename(capital)
    # a capital NPY is read as an image, and fails as one; later paths are not read
    assert codegen._load_input_as_array([good, capital, "/nonexistent/x.npy"], meta([1, 2], [1, 2], [1, 2]), None) is None
    assert log_records == [("e", "load input file %s failed" % capital)]
    with pytest.raises(IndexError, match="^the model has 1 inputs, but 2 input files were given$"):
        codegen._load_input_as_array([good, good], meta([1, 2]), None)
    with pytest.raises(IndexError):     # a shape set shorter than the input files
        codegen._load_input_as_array([good, good], meta([1, 2], [1, 2]), [[[1, 2]], [[1, 2]]])
    with pytest.raises(IndexError):     # an image needs the spatial sizes of its shape
        codegen._load_input_as_array([picture(tmp_path, "p.png", 4, 4)], meta([1, 3]), None)
    assert len(codegen._load_input_as_array([good], meta([1, 2], [1, 2]), None)) == 1
