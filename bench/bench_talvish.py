"""The bias correction's own cost against the session runs it stands on, measured in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_talvish.py [--quick]

The whole correction (`run()`) on the small CNN of the tests and on a wider
net (64 channels, 56 x 56, 16 samples), with the samples in one batch and
one by one: its session runs are counted and timed as they run, and the
ratio is the correction's time over the time of those runs; goal: at most
1.3 (loading the samples, fake quantization, the channel means and the
bookkeeping add at most 30%).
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
from vexa.api.quantizer import Quantizer  # noqa: E402
from vexa.api.talvish import IBC  # noqa: E402
from _blas import blas_line  # noqa: E402


def correction(ir, param, tab, batched):
    c = IBC(ir, param, tab)
    if not batched:
        c.ir.expand_batch = lambda n: False
    return c


def bench_correction(tmp, label, make, samples, batched):
    ir = make()
    param, _ = calibration_set(tmp, ir, samples, seed=0, dtype_w="int4")
    tab = Quantizer(ir, param).run(param["inputs_meta"])
    correction(make(), param, dict((k, dict(v)) for k, v in tab.items()), batched).run()  # imports, caches
    c = correction(ir, param, tab, batched)
    with Timed() as timed:
        t0 = time.perf_counter()
        c.run()
        total = time.perf_counter() - t0
    mode = "one batch" if batched else "one by one"
    print("%-44s %10.1f %10.1f %8.2f   (%d session runs)" % (
        "correction %s, %s" % (label, mode), timed.seconds * 1e3, total * 1e3, total / timed.seconds, timed.runs))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer samples")
    args = ap.parse_args()
    print(blas_line())
    import tqdm
    tqdm.tqdm = RecordingBar  # no bar drawn into the timings
    print("%-44s %10s %10s %8s" % ("case (ratio: correction / its session runs)", "runs ms", "total ms", "ratio"))
    with tempfile.TemporaryDirectory() as tmp:
        for label, make, samples in [("small CNN", load_quant_cnn, 4 if args.quick else 16),
                                     ("wide net", wide_net, 2 if args.quick else 16)]:
            for batched in (True, False):
                bench_correction(tmp, label, make, samples, batched)


if __name__ == "__main__":
    main()
