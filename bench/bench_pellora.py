"""The hybrid quantization's own cost against the session runs it stands on, measured in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_pellora.py [--quick]

The float range gathering (`_get_layer_data`) on the small CNN of the tests
and on a wider net (64 channels, 56 x 56, 32 samples): its session runs are
counted and timed as they run, and the ratio is the gathering's time over the
time of those runs; goal: at most 1.3 (reading the samples, the ranges and
the bookkeeping add at most 30%).  The same for the accuracy pass
(`_adjust_accuracy`, three session runs a layer on the first sample, from a
min-max table): fake-quantized constants, feature maps, error measures and
bookkeeping add at most 30%.
"""
import argparse
import copy
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)

from bench_dorvane import Timed, wide_net  # noqa: E402
from quant_fixtures import RecordingBar, calibration_set, load_quant_cnn  # noqa: E402
from vexa.api.quantizer import Quantizer  # noqa: E402
from vexa.api import pellora  # noqa: E402
from vexa.api.pellora import Pellora  # noqa: E402
from _blas import blas_line  # noqa: E402


def timed_pass(label, warm_up, timed_run):
    """Runs `warm_up` (imports and caches), then `timed_run` with its session runs counted and timed."""
    warm_up()
    with Timed() as timed:
        t0 = time.perf_counter()
        timed_run()
        total = time.perf_counter() - t0
    print("%-40s %10.1f %10.1f %8.2f   (%d session runs)" % (
        label, timed.seconds * 1e3, total * 1e3, total / timed.seconds, timed.runs))


def bench_gathering(tmp, label, ir, samples):
    param, _ = calibration_set(tmp, ir, samples, seed=0)
    timed_pass("range gathering, " + label, lambda: Pellora(ir, param, False, {})._get_layer_data(),
               lambda: Pellora(ir, param, False, {})._get_layer_data())


def bench_accuracy(tmp, label, ir, samples):
    param, _ = calibration_set(tmp, ir, samples, seed=0, outliers=True)
    tab = Quantizer(ir, param).run(param["inputs_meta"])
    timed_pass("accuracy pass, " + label, lambda: Pellora(ir, param, True, copy.deepcopy(tab))._adjust_accuracy(),
               lambda: Pellora(ir, param, True, tab)._adjust_accuracy())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer samples")
    args = ap.parse_args()
    print(blas_line())
    import tqdm
    tqdm.tqdm = RecordingBar
    assert pellora.Pellora is Pellora
    print("%-40s %10s %10s %8s" % ("case (ratio: pass / its session runs)", "runs ms", "pass ms", "ratio"))
    with tempfile.TemporaryDirectory() as tmp:
        bench_gathering(tmp, "small CNN", load_quant_cnn(), 8 if args.quick else 32)
        bench_gathering(tmp, "wide net", wide_net(), 2 if args.quick else 32)
        bench_accuracy(tmp, "small CNN", load_quant_cnn(), 4)
        bench_accuracy(tmp, "wide net", wide_net(), 2)


if __name__ == "__main__":
    main()
