"""The conversion tool: rule keys that no table holds, and what an interruption leaves behind."""
import os
import signal
import subprocess

import numpy as np
import onnx
import pytest

from conftest import make_model
from vexa.api.ir_graph import GraphIR
from vexa.tools import convert


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "m.onnx"
    onnx.save(make_model({"x": [1, 8, 20]}, [("Relu", ["x"], ["r"]), ("Sigmoid", ["r"], ["y"])], ["y"]), str(path))
    return path


# ---- rule keys --------------------------------------------------------------------------------
@pytest.mark.parametrize("args, words", [
    (["--keys", "unsqueeze_to_4d_relux"], ["in --keys: 'unsqueeze_to_4d_relux' (closest known: unsqueeze_to_4d_relu"]),
    (["--disable-rules", "unsqueeze_to_4d_relu", "no_such_rule_at_all"],
     ["in --disable-rules: 'no_such_rule_at_all' (no known key is close)"]),
    # the keys of the modules run only: a key of the matmul module is unknown to dims alone
    (["--modules", "dims", "--keys", "fuse_transpose_transpose_matmul_transpose", "--disable-rules", "x"],
     ["in --keys: 'fuse_transpose_transpose_matmul_transpose' (", "; in --disable-rules: 'x' (",
      "; the keys are those of the tables of the rule modules dims"]),
])
def test_an_unknown_rule_key_is_one_line_naming_the_closest_and_exit_status_2(model_file, tmp_path, capsys, args,
                                                                              words):
    handlers = [signal.getsignal(s) for s in convert.INTERRUPTIONS]
    out = tmp_path / "out.onnx"
    assert convert.main([str(model_file), "-o", str(out)] + args) == 2
    captured = capsys.readouterr()
    assert captured.err.startswith("error: unknown rule key(s) in ") and captured.err.count("\n") == 1
    assert all(w in captured.err for w in words), captured.err
    assert captured.out == "" and not out.exists()          # found before anything was converted
    assert [signal.getsignal(s) for s in convert.INTERRUPTIONS] == handlers


def test_keys_of_every_tier_of_the_modules_run_are_known(model_file, capsys):
    # a cvt and an hw key of dims, while only the fuse tier runs
    assert convert.main([str(model_file), "--modules", "dims", "--tiers", "fuse", "--keys", "unsqueeze_to_4d_relu",
                         "--disable-rules", "gather_to_conv"]) == 0
    assert capsys.readouterr().out.count("0 rule application(s)") == 1


# ---- interruptions ------------------------------------------------------------------------------
# The tool runs in a process of its own whose dispositions are set, not inherited from whatever runs
# the tests (a shell job ignores SIGINT): the three signals as a fresh process has them, or ignored
# where a case says so (SIGHUP under nohup).
def run_tool(args, tmp_path, ignored=(), extra_path=()):
    import vexa

    def dispositions():
        for s in convert.INTERRUPTIONS:
            signal.signal(s, signal.SIG_IGN if s in ignored else signal.SIG_DFL)
    path = list(extra_path) + [os.path.dirname(os.path.dirname(os.path.abspath(vexa.__file__)))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run(["/usr/bin/python3"] + args, env=env, cwd=str(tmp_path), preexec_fn=dispositions,
                          capture_output=True, text=True, timeout=300)


def assert_interrupted(done, signum):
    name = signal.Signals(signum).name
    assert done.returncode == 128 + signum, (done.returncode, done.stderr)
    assert done.stderr.splitlines()[-1] == "error: interrupted by %s" % name, done.stderr
    assert "Traceback" not in done.stderr and done.stderr.count("\n") == 1, done.stderr


# Stopped right after it staged the converted model beside the output, as the check is to begin: by a
# signal it sends itself (a second one, SIGINT, while the staged files are removed, with "twice"), or
# by an exception.
STOP_AFTER_STAGING = r"""
import os, signal, sys, time
from vexa.api import model_file
from vexa.tools import convert
checking, how = convert.check_and_commit, sys.argv[1]

def stop_before_the_check(staged, path):
    folder = os.path.dirname(os.path.abspath(path))
    print("staged:", " ".join(sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))), flush=True)
    if how == "exception":
        raise RuntimeError("stopped after staging")
    if how.endswith("twice"):
        removing = model_file._remove_files

        def interrupted_again(names):
            os.kill(os.getpid(), signal.SIGINT)
            removing(names)
        model_file._remove_files = interrupted_again
    sig = getattr(signal, how.split()[0])
    os.kill(os.getpid(), sig)
    if signal.getsignal(sig) != signal.SIG_IGN:
        time.sleep(60)      # the handler's exception comes here at the latest
    return checking(staged, path)

convert.check_and_commit = stop_before_the_check
sys.exit(convert.main(sys.argv[2:]))
"""


@pytest.fixture
def softmax_file(tmp_path):
    # the active rules make the Softmax an extended operator: its checkable copy is staged too
    path = tmp_path / "m.onnx"
    onnx.save(make_model({"x": [1, 4, 8, 8]}, [("Softmax", ["x"], ["y"], {"axis": 1})], ["y"]), str(path))
    return path


@pytest.mark.parametrize("how, status, words", [
    ("SIGINT", 130, "error: interrupted by SIGINT"),
    ("SIGTERM", 143, "error: interrupted by SIGTERM"),
    ("SIGHUP", 129, "error: interrupted by SIGHUP"),
    # the second signal, while the staged files go, is ignored: they go, and the first one is told
    ("SIGTERM twice", 143, "error: interrupted by SIGTERM"),
    ("exception", 2, "error: internal error: RuntimeError: stopped after staging"),
])
def test_an_interruption_after_staging_leaves_no_staged_file_and_the_output_as_it_was(tmp_path, softmax_file, how,
                                                                                       status, words):
    out = tmp_path / "out.onnx"
    out.write_bytes(b"the model written before")
    done = run_tool(["-c", STOP_AFTER_STAGING, how, str(softmax_file), "-o", str(out)], tmp_path)
    staged = next(line for line in done.stdout.splitlines() if line.startswith("staged:")).split()[1:]
    assert len(staged) == 2, done.stdout          # the model and its checkable copy were there
    assert done.returncode == status and done.stderr.splitlines()[-1].startswith(words), done.stderr
    assert "Traceback" not in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.onnx", "out.onnx"]
    assert out.read_bytes() == b"the model written before"


def test_a_signal_the_process_ignores_stays_ignored(tmp_path, softmax_file):
    # under nohup SIGHUP is ignored: the tool leaves it so, and converts and writes the model
    out = tmp_path / "out.onnx"
    out.write_bytes(b"the model written before")
    done = run_tool(["-c", STOP_AFTER_STAGING, "SIGHUP", str(softmax_file), "-o", str(out)], tmp_path,
                    ignored=(signal.SIGHUP,))
    assert done.returncode == 0 and "numerics agree" in done.stdout, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.onnx", "out.onnx"]
    assert [n.op_type for n in onnx.load(str(out)).graph.node] == [n.op_type for n in GraphIR(str(out)).node]


# A signal while the numeric check first imports its kernel library (most of a small model's run): a
# stand-in for torch sends it from inside its import, and hands it back as a native library does:
# as the ImportError it caused, as an error of its own, or not at all (an ImportError with no trace of
# it, after which the evaluator goes on without torch).
FAKE_TORCH = r"""
import os, signal, time
caught = None
try:
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(60)
except BaseException as e:
    caught = e
if HOW == "chained":
    raise ImportError("initialization failed") from caught
if HOW == "own error":
    raise RuntimeError("Interrupted: %s" % caught)
raise ImportError("no torch here")
"""


@pytest.mark.parametrize("how", ["chained", "own error", "swallowed"])
def test_an_interruption_while_the_kernels_load_is_an_interruption(tmp_path, how):
    fake = tmp_path / "fake" / "torch"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("HOW = %r\n" % how + FAKE_TORCH)
    path = tmp_path / "conv.onnx"
    onnx.save(make_model({"x": [1, 3, 8, 8]}, [("Conv", ["x", "w"], ["y"], {"pads": [1, 1, 1, 1]})], ["y"],
                         {"w": np.ones((4, 3, 3, 3), np.float32)}), str(path))
    out = tmp_path / "out.onnx"
    done = run_tool(["-m", "vexa.tools.convert", str(path), "-o", str(out)], tmp_path, extra_path=[str(fake.parent)])
    assert_interrupted(done, signal.SIGTERM)
    if how != "swallowed":      # found on the way: nothing was written
        assert sorted(p.name for p in tmp_path.iterdir()) == ["conv.onnx", "fake"]


# A signal while the tool's own modules load, before `main` runs: sent from an import hook as the tool
# imports onnx, right after numpy.
WHILE_IMPORTING = r"""
import os, runpy, signal, sys, time
sig = getattr(signal, sys.argv[1])

class Interrupt:
    def find_spec(self, name, path=None, target=None):
        if name == "onnx":
            sys.meta_path.remove(self)
            os.kill(os.getpid(), sig)
            time.sleep(60)
        return None

sys.meta_path.insert(0, Interrupt())
sys.argv[:] = ["convert", "m.onnx"]
runpy.run_module("vexa.tools.convert", run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize("name", ["SIGINT", "SIGTERM"])
def test_a_signal_while_the_tool_loads_ends_it_with_one_line(tmp_path, name):
    done = run_tool(["-c", WHILE_IMPORTING, name], tmp_path)
    assert_interrupted(done, getattr(signal, name))
    assert done.stdout == ""


# A signal as the interpreter would tear down after the run, which frees what the run left (a third of a
# second after a small model, with the signals' default dispositions back): sent by an object that the
# teardown frees.
AT_TEARDOWN = r"""
import os, runpy, signal, sys, time

class SendsAtTeardown:
    # what it calls is bound now: the teardown empties the module's names first
    def __del__(self, kill=os.kill, pid=os.getpid(), sig=getattr(signal, sys.argv[1]), sleep=time.sleep):
        kill(pid, sig)
        sleep(5)

kept = SendsAtTeardown()
sys.argv[:] = ["convert", "m.onnx", "-o", "out.onnx"]
runpy.run_module("vexa.tools.convert", run_name="__main__", alter_sys=True)
"""


def test_the_tool_ends_with_its_status_before_the_interpreter_tears_down(tmp_path, model_file):
    done = run_tool(["-c", AT_TEARDOWN, "SIGINT"], tmp_path)
    assert done.returncode == 0 and done.stderr == "", (done.returncode, done.stderr)
    assert done.stdout.splitlines()[-1] == "written: out.onnx"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.onnx", "out.onnx"]


# ---- arguments -----------------------------------------------------------------------------------
@pytest.mark.parametrize("args, words", [
    (["--seed", "-1"], "argument --seed: must be 0 or more, not -1"),
    (["--max-rounds", "-5"], "argument --max-rounds: must be 1 or more, not -5"),
    (["--max-rounds", "0"], "argument --max-rounds: must be 1 or more, not 0"),
    (["--seed", "1.5"], "argument --seed: '1.5' is not an integer"),
])
def test_numbers_out_of_range_are_refused_by_the_argument_parser(tmp_path, capsys, args, words):
    # refused before anything is loaded: the model path does not even exist
    with pytest.raises(SystemExit) as stop:
        convert.main([str(tmp_path / "none.onnx")] + args)
    assert stop.value.code == 2
    captured = capsys.readouterr()
    assert captured.err.splitlines()[-1].endswith("error: " + words) and captured.out == ""
