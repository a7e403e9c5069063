"""The demo: convert the sample models with every rule module present and show what happened."""
import glob
import os
import sys

from vexa.api.ir_graph import GraphIR
from vexa.tools.convert import convert, print_conversion


def models_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    for d in (os.environ.get("VEXA_MODELS", ""), os.path.join(here, "..", "..", "..", "..", "models"),
              os.path.join(os.getcwd(), "models")):
        if d and glob.glob(os.path.join(d, "*.onnx")):
            return os.path.abspath(d)
    return None


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    paths = argv or sorted(glob.glob(os.path.join(models_dir() or ".", "*.onnx")))
    if not paths:
        print("no sample models found", file=sys.stderr)
        return 1
    failed = []
    for p in paths:
        ir = GraphIR(p)
        print("== %s" % os.path.basename(p))
        print(ir.summary())
        mods, report, check, before, after = convert(ir, warn=False)     # print_conversion says it
        print_conversion(mods, report, check, before, after)
        print()
        if not check.ok:
            failed.append(os.path.basename(p))
    if failed:
        print("the converted models compute something else: %s" % ", ".join(failed), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
