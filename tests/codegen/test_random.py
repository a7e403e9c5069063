"""Random small models with names of every kind: projects generated (not built) whose golden
outputs are the model on the stored inputs and whose run command names exactly the model and the
stored inputs; the main source and the build file carry the names intact."""
import codecs
import os
import re
import shlex
import subprocess
import time

import numpy as np
import pytest

from codegen_support import base_of, stored_feeds, write_array, write_picture
from conftest import evaluate, make_ir
from vexa.api import codegen

CHARS = "abxyz019_ .-:/#'\"$`\\;()*?[]~!&|<>=+,@%\tü"
FILE_CHARS = CHARS.replace("/", "") + "\n"


def name_of(rng, chars, n=(1, 8)):
    return "".join(rng.choice(list(chars), int(rng.integers(*n))))


def random_case(rng, folder):
    """A model of 1 to 3 inputs, each read by one output (Relu, Neg or Abs), with input files."""
    n = int(rng.integers(1, 4))
    names = list(dict.fromkeys(name_of(rng, CHARS) for _ in range(2 * n)))
    if len(names) < 2 * n:
        return None
    ins, outs = names[:n], names[n:]
    shapes, files, mean, std = {}, [], {}, {}
    for k, name in enumerate(ins):
        rank = int(rng.integers(2, 5))
        image = rank == 4 and rng.random() < 0.5
        shape = [1, 3] + [int(s) for s in rng.integers(1, 6, 2)] if image else [int(s) for s in rng.integers(1, 5, rank)]
        shapes[name] = shape
        stem = name_of(rng, FILE_CHARS)
        if image and not stem.strip("."):
            stem = "i" + stem       # a name of dots only has no extension: it would be no picture
        path = os.path.join(folder, "%d" % k)
        os.makedirs(path)
        if image:
            files.append(write_picture(os.path.join(path, stem + rng.choice([".png", ".PNG", ".jpg"])), *rng.integers(1, 8, 2)))
        else:
            files.append(write_array(os.path.join(path, stem + ".npy"), rng.standard_normal(shape)))
        if rank == 4 and rng.random() < 0.5:
            mean[name] = [float(v) for v in rng.standard_normal(rng.choice([1, shape[1]]))]
            std[name] = [float(v) for v in rng.uniform(0.5, 2, rng.choice([1, shape[1]]))]
    nodes = [(str(rng.choice(["Relu", "Neg", "Abs"])), [i], [o]) for i, o in zip(ins, outs)]
    return make_ir(shapes, nodes, outs), files, mean, std


def c_text(line):
    """The texts of the C string literals of a line."""
    return [codecs.escape_decode(m.encode())[0].decode() for m in re.findall(r'"((?:[^"\\]|\\.)*)"', line)]


def distinct(stems):
    """stem.npy, then stem_1.npy, stem_2.npy, ... for a stem met again."""
    out = []
    for stem in stems:
        name, count = stem + ".npy", 1
        while name in out:
            name, count = "%s_%d.npy" % (stem, count), count + 1
        out.append(name)
    return out


def test_random_projects(tmp_path, monkeypatch):
    rng = np.random.default_rng(2024)
    monkeypatch.chdir(tmp_path)
    deadline, cases, installed = time.monotonic() + 10, 0, []
    for case in range(40):
        if time.monotonic() > deadline and cases >= 10:
            break
        made = random_case(rng, str(tmp_path / ("in%d" % case)))
        if made is None:
            continue
        ir, files, mean, std = made
        model = name_of(rng, FILE_CHARS.replace("\n", "")) + ".vexa"
        if rng.random() < 0.5:
            open(model, "w").close()
        demo = "demo%d" % case
        cfg = {"output_folder": demo, "vexa_name": model, "inputs": files}
        refused = os.path.exists(model) and any(c in model for c in '"\\$;\t')
        # an input file name holding "#" would be split where the program receives its inputs
        refused = refused or any("#" in os.path.basename(f) for f in files)
        if refused:
            with pytest.raises(ValueError):
                codegen.gen_cpp(cfg, base_of(ir, mean, std))
            assert not os.path.exists(demo)
            continue
        assert codegen.gen_cpp(cfg, base_of(ir, mean, std)) == 0
        cases += 1
        stored = distinct([os.path.splitext(os.path.basename(f))[0] for f in files])
        assert sorted(os.listdir(os.path.join(demo, "data", "inputs"))) == sorted(stored)
        inputs = "#".join("data/inputs/" + n for n in stored)
        with open(os.path.join(demo, "run.sh")) as f:
            cmd = f.read().split("\n", 2)[2]
        assert cmd.endswith("\n") and shlex.split(cmd) == ["./vexa_app_demo", model, inputs]
        want = evaluate(ir, stored_feeds(ir, demo, stored))
        names = distinct(codegen._get_meta_info(base_of(ir))["outputs_name"])
        for out, name in zip(ir.outputs, names):
            np.testing.assert_allclose(np.load(os.path.join(demo, "data", "outputs", "golden", name)), want[out],
                                       rtol=0, atol=1e-6)
        with open(os.path.join(demo, "src", "main.cc")) as f:
            main = f.read().splitlines()
        assert c_text(next(l for l in main if "argv[1]" in l)) == [model]
        assert c_text(next(l for l in main if "argv[2]" in l)) == [inputs]
        with open(os.path.join(demo, "CMakeLists.txt")) as f:
            last = f.read().rsplit("\n", 1)[-1]
        assert last.startswith("install(PROGRAMS") == os.path.exists(model)
        if os.path.exists(model):
            installed.append((model, last))
    assert cases >= 10 and installed
    # CMake reads every install rule back as the one path it was meant to be
    script = tmp_path / "check.cmake"
    script.write_text('function(install kind path)\n  message(STATUS "[${path}]")\nendfunction()\n'
                      "set(CMAKE_SOURCE_DIR S)\n" + "".join(rule + "\n" for _, rule in installed))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    r = subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    assert re.findall(r"^-- \[(.*)\]$", r.stdout, re.M) == ["S/../" + m for m, _ in installed]
