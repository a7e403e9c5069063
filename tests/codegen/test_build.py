"""A generated project configures, builds, installs and runs on this machine (Debian's cmake and
g++), also when the model and input names hold text the shell, CMake or C++ would read as code."""
import os
import subprocess

import numpy as np
import pytest

from codegen_support import base_of, stored_feeds, two_input_ir, write_array, write_picture
from conftest import evaluate
from vexa.api import codegen


# The tools and the demo program run as a user runs them (no preloaded libraries of a test build).
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "LD_LIBRARY_PATH")}


def build(demo):
    for cmd in (["cmake", "-S", demo, "-B", demo + "/build"], ["cmake", "--build", demo + "/build"],
                ["cmake", "--install", demo + "/build", "--prefix", demo]):
        r = subprocess.run(cmd, capture_output=True, text=True, env=ENV)
        assert r.returncode == 0, r.stdout + r.stderr


def run(cmd, cwd, **env):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, env=dict(ENV, **env))


def generate(tmp_path, monkeypatch, model_name, input_files, work="work", output="demo"):
    """A project `output` for the two-input model, generated in the working directory `work` (not yet
    built); its absolute path and the names of the stored inputs."""
    ir = two_input_ir()
    base = base_of(ir, mean={"img": [100.0, 110.0, 120.0]}, std={"img": [50.0, 60.0, 70.0]})
    src = tmp_path / "src"
    src.mkdir()
    paths = [write_picture(src / input_files[0], 12, 20), write_array(src / input_files[1], np.ones((1, 3, 6, 10)))]
    work = tmp_path / work
    work.mkdir()
    monkeypatch.chdir(work)
    if os.path.dirname(model_name):
        os.makedirs(os.path.dirname(model_name), exist_ok=True)
    with open(model_name, "wb") as f:
        f.write(b"\x00model bytes")
    assert codegen.gen_cpp({"output_folder": output, "vexa_name": model_name, "inputs": paths}, base) == 0
    stored = sorted(os.listdir(os.path.join(output, "data", "inputs")))
    want = evaluate(ir, stored_feeds(ir, output, [os.path.splitext(f)[0] + ".npy" for f in input_files]))
    for name, value in want.items():
        np.testing.assert_allclose(np.load(os.path.join(output, "data", "outputs", "golden", name + ".npy")), value,
                                   rtol=0, atol=1e-6)
    return str(work / output), stored


def test_generated_project_builds_and_runs(tmp_path, monkeypatch):
    # a model in a folder of its own, installed beside the program; a project path with a blank
    demo, stored = generate(tmp_path, monkeypatch, "models/net.vexa", ["pic.png", "x.npy"], work="my work")
    build(demo)
    assert stored == ["pic.npy", "x.npy"]
    assert {"lib", "net.vexa", "run.sh", "vexa_app_demo"} <= set(os.listdir(demo))
    # started by its name, and by a path that holds the blank
    for script in ("run.sh", os.path.join(demo, "run.sh")):
        r = run(["bash", script], demo)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("model net.vexa (12 bytes)\n"), r.stdout
    assert "input data/inputs/pic.npy shape (1, 3, 6, 10)\n" in r.stdout
    assert "input data/inputs/x.npy shape (1, 3, 6, 10)\n" in r.stdout
    assert "golden data/outputs/golden/k.npy <i8 shape (1, 6, 10)\n" in r.stdout
    assert "golden data/outputs/golden/y.npy <f4 shape (1, 3, 6, 10)\n" in r.stdout
    # the run script's library path is what lets the program start; a missing model fails it
    assert run(["./vexa_app_demo"], demo).returncode != 0
    r = run(["./vexa_app_demo", "other.vexa", ""], demo, LD_LIBRARY_PATH="lib")
    assert r.returncode == 1 and "other.vexa" in r.stderr
    # arrays of any rank are read; a file that is no float32 array is refused with its reason
    np.save(os.path.join(demo, "s.npy"), np.float32(2.5))
    np.save(os.path.join(demo, "v.npy"), np.arange(5, dtype=np.float32))
    np.save(os.path.join(demo, "i.npy"), np.arange(5))
    with open(os.path.join(demo, "v.npy"), "rb") as f, open(os.path.join(demo, "cut.npy"), "wb") as g:
        g.write(f.read()[:-4])
    r = run(["./vexa_app_demo", "net.vexa", "s.npy#v.npy"], demo, LD_LIBRARY_PATH="lib")
    assert r.returncode == 0 and "input s.npy shape ()\ninput v.npy shape (5,)\n" in r.stdout
    for bad, why in (("i.npy", "not float32"), ("cut.npy", "fewer data"), ("run.sh", "not a .npy file")):
        r = run(["./vexa_app_demo", "net.vexa", bad], demo, LD_LIBRARY_PATH="lib")
        assert r.returncode == 2 and why in r.stderr, r.stderr


def test_hostile_names_stay_names(tmp_path, monkeypatch):
    model = "#my 'net` `touch PWNED`.vexa"
    inputs = ["p $(touch PWNED) it's.png", 'x "q" \\n `touch PWNED`.npy']
    demo, stored = generate(tmp_path, monkeypatch, model, inputs)
    build(demo)
    assert os.path.isfile(os.path.join(demo, model))            # installed by the build file
    stored_names = [os.path.splitext(f)[0] + ".npy" for f in inputs]
    assert stored == sorted(stored_names)
    # through the run script, and through the main source's own defaults
    for cmd, extra in ((["bash", "run.sh"], {}), (["./vexa_app_demo"], {"LD_LIBRARY_PATH": "lib"})):
        r = run(cmd, demo, **extra)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("model %s (12 bytes)\n" % model)
        for name in stored_names:
            assert "input data/inputs/%s shape (1, 3, 6, 10)\n" % name in r.stdout
    found = [os.path.join(d, f) for d, _, files in os.walk(tmp_path) for f in files if "PWNED" == f]
    assert found == []


@pytest.mark.parametrize("layout", ["absolute model path", "nested output folder", "moved with its model",
                                    "input file holding #"])
def test_project_layouts(tmp_path, monkeypatch, layout):
    model, output = "models/net.vexa", "demo"
    if layout == "input file holding #":
        # the program receives its inputs joined by "#": refused before anything is written
        with pytest.raises(ValueError, match="may not hold '#'"):
            generate(tmp_path, monkeypatch, model, ["pic.png", "x#2.npy"])
        assert not os.path.exists(tmp_path / "work" / "demo")
        return
    if layout == "absolute model path":
        model = str(tmp_path / "models" / "net.vexa")          # outside the working directory
    elif layout == "nested output folder":
        model, output = "net.vexa", "out/demo"
    demo, stored = generate(tmp_path, monkeypatch, model, ["pic.png", "x.npy"], output=output)
    if layout == "moved with its model":
        monkeypatch.chdir(tmp_path)
        os.rename(tmp_path / "work", tmp_path / "moved")
        demo = str(tmp_path / "moved" / "demo")
    build(demo)
    assert {"lib", "net.vexa", "run.sh", "vexa_app_demo"} <= set(os.listdir(demo))
    # through the run script, and through the main source's default model and inputs
    for cmd, extra in ((["bash", "run.sh"], {}), (["./vexa_app_demo"], {"LD_LIBRARY_PATH": "lib"})):
        r = run(cmd, demo, **extra)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("model net.vexa (12 bytes)\n"), r.stdout
        for name in stored:
            assert "input data/inputs/%s shape (1, 3, 6, 10)\n" % name in r.stdout
