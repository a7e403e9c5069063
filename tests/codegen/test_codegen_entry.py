"""The entry point: the template copied, the model's install rule, data, run script and main
source, and the success message."""
import os

import numpy as np
import pytest

from codegen_support import base_of, two_input_ir, write_array, write_picture
from vexa.api import codegen

INSTALL = "\ninstall(PROGRAMS ${CMAKE_SOURCE_DIR}/../%s DESTINATION ./)"
QUOTED_INSTALL = '\ninstall(PROGRAMS "${CMAKE_SOURCE_DIR}/../%s" DESTINATION ./)'


def test_namespace():
    names = [k for k in vars(codegen) if not k.startswith("__")]
    assert names == ["os", "re", "shutil", "cv2", "np", "vexaLog", "current_file_path",
                     "_gen_custom_code", "_gen_demo_file", "_load_input_as_array", "_get_meta_info",
                     "_prepare_data_and_gen_result", "gen_cpp"]
    import cv2, re, shutil
    import vexa.api
    from vexa.api.vexa_log import VEXALog
    assert (codegen.os, codegen.re, codegen.shutil, codegen.cv2, codegen.np) == (os, re, shutil, cv2, np)
    assert codegen.vexaLog is VEXALog and codegen.current_file_path == vexa.api.__file__
    signatures = {
        "_gen_custom_code": "(demo_folder: object, vexa_name: object, input_list: object = None) -> None",
        "_gen_demo_file": "(demo_folder: object, cpp_gen_cfg: object) -> None",
        "_load_input_as_array": "(input_files: object, inputs_meta: object, dynamic_input: object) -> object",
        "_get_meta_info": "(VEXABase: object) -> dict",
        "_prepare_data_and_gen_result": "(demo_folder: object, VEXABase: object, input_paths: object) -> list",
        "gen_cpp": "(cpp_gen_cfg: object, VEXABase: object) -> int",
    }
    for name, sig in signatures.items():
        assert getattr(codegen, name).__doc__.splitlines()[0] == name + sig


@pytest.fixture
def template(tmp_path, monkeypatch):
    """A template folder of our own, found as the generator finds the real one."""
    root = tmp_path / "pkg" / "vexa"
    tpl = root / "3rdparty" / "codegen"
    (tpl / "src").mkdir(parents=True)
    (tpl / "src" / "main.cc").write_text('int main() { open("model.vexa"); }\n')
    (tpl / "CMakeLists.txt").write_text("project(x)\n")
    (root / "api").mkdir()
    monkeypatch.setattr(codegen, "current_file_path", str(root / "api" / "__init__.py"))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return tpl


def test_gen_cpp_without_inputs(template, log_records):
    cfg = {"output_folder": "out/demo", "vexa_name": "net.vexa", "inputs": None}
    assert codegen.gen_cpp(cfg, None) == 0
    assert log_records == [("i", 'Codegen success. Folder named "out/demo" should be created. '
                                 'Please follow the introduction of "out/demo/README.md" to execute the demo.')]
    assert sorted(os.listdir("out/demo")) == ["CMakeLists.txt", "run.sh", "src"]
    assert open("out/demo/CMakeLists.txt").read() == "project(x)\n"        # no model file here
    assert open("out/demo/run.sh").read().splitlines()[2] == "./vexa_app_demo net.vexa"
    assert open("out/demo/src/main.cc").read() == 'int main() { open("net.vexa"); }\n'


def test_gen_cpp_with_inputs(template, tmp_path):
    ir = two_input_ir()
    paths = [write_picture(tmp_path / "p.png", 6, 10), write_array(tmp_path / "x.npy", np.ones((1, 3, 6, 10)))]
    assert codegen.gen_cpp(VEXABase=base_of(ir), cpp_gen_cfg={"output_folder": "d", "vexa_name": "n.vexa", "inputs": paths}) == 0
    assert open("d/run.sh").read().splitlines()[2] == "./vexa_app_demo n.vexa data/inputs/p.npy#data/inputs/x.npy"
    assert sorted(os.listdir("d/data/outputs/golden")) == ["k.npy", "y.npy"]
    # an empty list still runs the data step, and the run command ends with a blank
    empty = make_ir_without_inputs()
    assert codegen.gen_cpp({"output_folder": "e", "vexa_name": "n.vexa", "inputs": []}, base_of(empty)) == 0
    assert os.listdir("e/data/inputs") == [] and os.listdir("e/data/outputs/golden") == ["y.npy"]
    assert open("e/run.sh").read().splitlines()[2] == "./vexa_app_demo n.vexa "


def make_ir_without_inputs():
    from conftest import make_ir
    return make_ir({}, [("ConstantOfShape", ["s"], ["y"])], ["y"], consts={"s": np.array([2], np.int64)})


@pytest.mark.parametrize("name, rule", [
    ("net.vexa", INSTALL % "net.vexa"),
    ("models/net.vexa", INSTALL % "models/net.vexa"),
    ("a+b-c_1.vexa", INSTALL % "a+b-c_1.vexa"),
    ("my net.vexa", QUOTED_INSTALL % "my net.vexa"),
    ("#n 'q'`touch PWNED`(x).vexa", QUOTED_INSTALL % "#n 'q'`touch PWNED`(x).vexa"),
])
@pytest.mark.parametrize("final_newline", [True, False])
def test_install_rule(template, name, rule, final_newline):
    text = "project(x)\nadd_executable(a a.cc)" + ("\n" if final_newline else "")
    (template / "CMakeLists.txt").write_text(text)
    os.makedirs(os.path.dirname(name) or ".", exist_ok=True)
    open(name, "w").close()
    codegen._gen_demo_file("demo", {"vexa_name": name})
    with open("demo/CMakeLists.txt", newline="") as f:
        assert f.read() == text + rule
    # without a build file in the template, appending makes one
    os.remove(template / "CMakeLists.txt")
    codegen._gen_demo_file(cpp_gen_cfg={"vexa_name": name}, demo_folder="demo2")
    assert open("demo2/CMakeLists.txt").read() == rule


@pytest.mark.parametrize("output, name, at", [
    # the model by its path from the project folder: one "../" per folder of the output folder
    ("out/demo", "net.vexa", "${CMAKE_SOURCE_DIR}/../../net.vexa"),
    ("out/demo", "models/net.vexa", "${CMAKE_SOURCE_DIR}/../../models/net.vexa"),
    ("./demo", "./models/../net.vexa", "${CMAKE_SOURCE_DIR}/.././models/../net.vexa"),   # a direct child: as given
    ("../elsewhere/demo", "net.vexa", "${CMAKE_SOURCE_DIR}/../../work/net.vexa"),
    ("{work}/demo", "net.vexa", "${CMAKE_SOURCE_DIR}/../net.vexa"),
    # an absolute model path as it stands, quoted where CMake needs it
    ("out/demo", "{work}/m/net.vexa", "{work}/m/net.vexa"),
    ("demo", "{work}/my m/net.vexa", '"{work}/my m/net.vexa"'),
])
def test_install_rule_from_where_the_project_lies(template, output, name, at):
    work = os.getcwd()
    output, name, at = (v.replace("{work}", work) for v in (output, name, at))
    os.makedirs(os.path.dirname(name) or ".", exist_ok=True)
    open(name, "w").close()
    codegen._gen_demo_file(output, {"vexa_name": name})
    assert open(os.path.join(output, "CMakeLists.txt")).read() == "project(x)\n\ninstall(PROGRAMS %s DESTINATION ./)" % at


@pytest.mark.parametrize("files, error, message", [
    # the program receives its inputs joined by "#"
    (["in/a#1.npy", "in/x.npy"], ValueError, r"^input file 'in/a#1\.npy': an input file name may not hold '#'"),
    (["in/p.npy", "in/x.npy", "in/q.npy"], IndexError, r"^the model has 2 inputs, but 3 input files were given$"),
])
def test_inputs_refused_before_anything_is_written(template, files, error, message):
    os.mkdir("in")
    for f in files:
        write_array(f, np.ones((1, 3, 6, 10)))
    open("n.vexa", "w").close()
    with pytest.raises(error, match=message):
        codegen.gen_cpp({"output_folder": "d", "vexa_name": "n.vexa", "inputs": files}, base_of(two_input_ir()))
    assert not os.path.exists("d")
    # a folder holding "#" does not reach the program: the stored name is the file's own
    os.mkdir("in#2")
    write_array("in#2/a.npy", np.ones((1, 3, 6, 10)))
    write_array("in#2/x.npy", np.ones((1, 3, 6, 10)))
    assert codegen.gen_cpp({"output_folder": "d", "vexa_name": "n.vexa", "inputs": ["in#2/a.npy", "in#2/x.npy"]},
                           base_of(two_input_ir())) == 0
    assert open("d/run.sh").read().splitlines()[2] == "./vexa_app_demo n.vexa data/inputs/a.npy#data/inputs/x.npy"


@pytest.mark.parametrize("name", ['a"b.vexa', "a\\b.vexa", "a$b.vexa", "${X}.vexa", "a;b.vexa", "a\nb.vexa", "a\x85b"])
def test_model_names_the_build_file_cannot_carry(template, name):
    open(name, "w").close()
    with pytest.raises(ValueError):
        codegen.gen_cpp({"output_folder": "demo", "vexa_name": name, "inputs": None}, None)
    assert not os.path.exists("demo")
    os.remove(name)         # no model file, no install rule: the run script and main source carry it
    assert codegen.gen_cpp({"output_folder": "demo", "vexa_name": name, "inputs": None}, None) == 0
    assert open("demo/CMakeLists.txt").read() == "project(x)\n"


def test_the_real_template_refuses_them_too(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    open('q"n.vexa', "w").close()
    with pytest.raises(ValueError):
        codegen.gen_cpp({"output_folder": "demo", "vexa_name": 'q"n.vexa', "inputs": None}, None)
    assert os.listdir(".") == ['q"n.vexa']


def test_failures(template, log_records):
    os.mkdir("taken")
    open("taken/keep", "w").close()
    with pytest.raises(FileExistsError):
        codegen.gen_cpp({"output_folder": "taken", "vexa_name": "n", "inputs": None}, None)
    assert os.listdir("taken") == ["keep"]
    with pytest.raises(KeyError):
        codegen.gen_cpp({"vexa_name": "n", "inputs": None}, None)
    with pytest.raises(KeyError):          # read after the copy
        codegen.gen_cpp({"output_folder": "a", "inputs": None}, None)
    assert os.path.isdir("a")
    with pytest.raises(KeyError):
        codegen.gen_cpp({"output_folder": "b", "vexa_name": "n"}, None)
    os.remove(template / "src" / "main.cc")
    with pytest.raises(FileNotFoundError):          # no main source in the template
        codegen.gen_cpp({"output_folder": "c", "vexa_name": "n", "inputs": None}, None)
    assert os.path.isfile("c/run.sh")
    import shutil
    shutil.rmtree(template)
    with pytest.raises(FileNotFoundError):
        codegen.gen_cpp({"output_folder": "d", "vexa_name": "n", "inputs": None}, None)
    assert not os.path.exists("d") and log_records == []
