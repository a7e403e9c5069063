"""The conversion tool: rule keys that no table holds, and what an interruption leaves behind."""
import os
import signal
import subprocess

import onnx
import pytest

from conftest import make_model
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
# The tool in a process of its own, stopped right after it staged the converted model beside the
# output: by a signal it sends itself, or by an exception.
STOP_AFTER_STAGING = r"""
import os, signal, sys, time
from vexa.tools import convert
staging, how = convert.stage_output, sys.argv[1]

def stage_then_stop(ir, path):
    staged = staging(ir, path)
    folder = os.path.dirname(os.path.abspath(path))
    print("staged:", " ".join(sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))), flush=True)
    if how == "exception":
        raise RuntimeError("stopped after staging")
    os.kill(os.getpid(), getattr(signal, how))
    time.sleep(60)      # the handler's exception comes here at the latest
    return staged

convert.stage_output = stage_then_stop
sys.exit(convert.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("how, status, words", [
    ("SIGINT", 130, "error: interrupted by SIGINT"),
    ("SIGTERM", 143, "error: interrupted by SIGTERM"),
    ("exception", 2, "error: internal error: RuntimeError: stopped after staging"),
])
def test_an_interruption_after_staging_leaves_no_staged_file_and_the_output_as_it_was(tmp_path, how, status,
                                                                                       words):
    import vexa
    # the active rules make the Softmax an extended operator: its checkable copy is staged too
    path, out = tmp_path / "m.onnx", tmp_path / "out.onnx"
    onnx.save(make_model({"x": [1, 4, 8, 8]}, [("Softmax", ["x"], ["y"], {"axis": 1})], ["y"]), str(path))
    out.write_bytes(b"the model written before")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vexa.__file__))))
    done = subprocess.run(["/usr/bin/python3", "-c", STOP_AFTER_STAGING, how, str(path), "-o", str(out)], env=env,
                          capture_output=True, text=True, timeout=300)
    staged = next(line for line in done.stdout.splitlines() if line.startswith("staged:")).split()[1:]
    assert len(staged) == 2, done.stdout          # the model and its checkable copy were there
    assert done.returncode == status and done.stderr.splitlines()[-1].startswith(words), done.stderr
    assert "Traceback" not in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.onnx", "out.onnx"]
    assert out.read_bytes() == b"the model written before"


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
