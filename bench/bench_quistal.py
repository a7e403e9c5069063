"""The activation equalization's range collection against the session runs it stands on, measured in the
same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_quistal.py [--quick]

`get_layer_range()` on the small CNN of the tests and on a wider net (64
channels, 56 x 56, 32 samples): its session runs are counted and timed as
they run, and the ratio is the collection's time over the time of those
runs; goal: at most 1.3 (loading the samples, the per-channel ranges, the
concentration scores and the bookkeeping add at most 30%).
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, HERE)

from bench_dorvane import Timed, wide_net  # noqa: E402
from quant_fixtures import RecordingBar, calibration_set, load_quant_cnn  # noqa: E402
from vexa.api import quistal  # noqa: E402
from vexa.api.quistal import Quistal  # noqa: E402
from _blas import blas_line  # noqa: E402


def bench_ranges(tmp, label, make, samples):
    ir = make()
    param, _ = calibration_set(tmp, ir, samples, seed=0)
    Quistal(make(), param, {}).get_layer_range()  # imports and caches
    q = Quistal(ir, param, {})
    with Timed() as timed:
        t0 = time.perf_counter()
        q.get_layer_range()
        total = time.perf_counter() - t0
    print("%-40s %10.1f %10.1f %8.2f   (%d session runs)" % (
        "range collection, " + label, timed.seconds * 1e3, total * 1e3, total / timed.seconds, timed.runs))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer samples")
    args = ap.parse_args()
    print(blas_line())
    quistal.tqdm = RecordingBar  # no bar drawn into the timings
    print("%-40s %10s %10s %8s" % ("case (ratio: collection / its runs)", "runs ms", "total ms", "ratio"))
    with tempfile.TemporaryDirectory() as tmp:
        bench_ranges(tmp, "small CNN", load_quant_cnn, 8 if args.quick else 32)
        bench_ranges(tmp, "wide net", wide_net, 4 if args.quick else 32)


if __name__ == "__main__":
    main()
