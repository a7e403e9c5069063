"""The conversion tool's peak memory against the size of the model file it converts and writes.

A synthetic model of the size and kind of a base-sized vision transformer: input 1 x 197 x 768, 12
blocks, each a layer normalization written out (ReduceMean, Sub, Mul, ReduceMean, Add, Sqrt, Div, Mul,
Add), a projection 768 -> 1536 -> 768 and an MLP 768 -> 3072 -> 768 (MatMul, Add, Relu, MatMul, Add) with
their residual Adds: 85 M float32 weights (about 325 MiB) over 360 nodes.  `--quick`: width 96 (about
5 MiB).  Each run is a process of its own, measured by the peak resident memory the kernel reports for
it (`wait4`):

- import: the interpreter with the tool imported (what every run costs);
- load: the model loaded into the graph object (the baseline: the weights as arrays, once);
- tool: `python3 -m vexa.tools.convert model.onnx --no-check -o out.onnx` (load, convert, write,
  with ONNX's full check before the model goes into place).

Printed: the file size, each peak, the tool's peak over the file's size (goal: at most 3) and over
the load's peak.  The written file is then compared with what `onnx.save(ir.to_model())` writes of the
same conversion in this process (the same bytes).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_write.py [--quick]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

GOAL = 3.0


def synthetic_model(width, blocks=12, tokens=197):
    rng = np.random.default_rng(0)
    nodes, weights = [], []
    scale = np.float32(1.0 / np.sqrt(width))

    def weight(name, *shape):
        a = rng.standard_normal(shape, dtype=np.float32)
        a *= scale
        weights.append(numpy_helper.from_array(a, name))
        return name

    def node(op, ins, out, **attrs):
        nodes.append(helper.make_node(op, ins, [out], name=out, **attrs))
        return out

    def layer_norm(x, p):
        m = node("ReduceMean", [x], p + "mean", axes=[-1])
        d = node("Sub", [x, m], p + "centred")
        v = node("ReduceMean", [node("Mul", [d, d], p + "square")], p + "var", axes=[-1])
        s = node("Sqrt", [node("Add", [v, "eps"], p + "var_eps")], p + "std")
        n = node("Div", [d, s], p + "normed")
        return node("Add", [node("Mul", [n, weight(p + "gamma", width)], p + "scaled"), weight(p + "beta", width)],
                    p + "out")

    def mlp(x, p, inner):
        h = node("Add", [node("MatMul", [x, weight(p + "w1", width, inner)], p + "mm1"), weight(p + "b1", inner)],
                 p + "h")
        h = node("Relu", [h], p + "relu")
        return node("Add", [node("MatMul", [h, weight(p + "w2", inner, width)], p + "mm2"), weight(p + "b2", width)],
                    p + "out")

    weights.append(numpy_helper.from_array(np.array(1e-6, np.float32), "eps"))
    x = "input"
    for k in range(blocks):
        p = "block%d_" % k
        x = node("Add", [x, mlp(layer_norm(x, p + "ln1_"), p + "proj_", 2 * width)], p + "res1")
        x = node("Add", [x, mlp(layer_norm(x, p + "ln2_"), p + "mlp_", 4 * width)], p + "res2")
    node("Identity", [x], "output")
    graph = helper.make_graph(nodes, "synthetic", [helper.make_tensor_value_info("input", TensorProto.FLOAT,
                                                                                 [1, tokens, width])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, tokens, width])],
                              initializer=weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def peak_of(args):
    """(exit status, peak resident memory in bytes) of the interpreter run with `args`."""
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen([sys.executable] + args, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            err.seek(0)
            sys.stderr.write(err.read().decode(errors="replace"))
        return p.returncode, usage.ru_maxrss * 1024


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="a model of a few MiB, a few seconds")
    ap.add_argument("--make", metavar="PATH", help=argparse.SUPPRESS)   # write the model there and stop
    args = ap.parse_args(argv)
    width = 96 if args.quick else 768
    if args.make:
        onnx.save(synthetic_model(width), args.make)
        return 0
    # A child's peak counts what its parent held when it was forked: this process never holds the
    # model, which a process of its own writes.
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "model.onnx"), os.path.join(d, "out.onnx")
        subprocess.run([sys.executable, os.path.abspath(__file__), "--make", src] + (["--quick"] if args.quick else []),
                       check=True)
        size = os.path.getsize(src)
        runs = [("import", ["-c", "import vexa.tools.convert"]),
                ("load", ["-c", "import sys; from vexa.api.ir_graph import GraphIR; GraphIR(sys.argv[1])", src]),
                ("tool", ["-m", "vexa.tools.convert", src, "--no-check", "-o", out])]
        peaks = {}
        for name, run in runs:
            status, peaks[name] = peak_of(run)
            assert status == 0, "%s: exit status %d" % (name, status)
        # the same bytes as the model the graph object builds of the same conversion, saved by onnx
        from vexa.api.ir_graph import GraphIR
        from vexa.tools.convert import convert
        ir = GraphIR(src)
        n_nodes, n_weights = len(ir.node), sum(a.size for a in ir.consts.values())
        convert(ir, check=False)
        ref = os.path.join(d, "ref.onnx")
        onnx.save(ir.to_model(), ref)
        del ir
        with open(out, "rb") as a, open(ref, "rb") as b:
            same = a.read() == b.read()
        assert same, "the tool wrote other bytes than onnx.save(ir.to_model())"
    mib = 2.0 ** 20
    print("model: %d nodes, %.1f M weights, file %.1f MiB" % (n_nodes, n_weights / 1e6, size / mib))
    print("%8s %12s %10s %10s" % ("run", "peak MiB", "/ file", "/ load"))
    for name, _ in runs:
        print("%8s %12.1f %10.2f %10.2f" % (name, peaks[name] / mib, peaks[name] / size, peaks[name] / peaks["load"]))
    print("written bytes: the same as onnx.save(ir.to_model())")
    ratio = peaks["tool"] / size
    verdict = "(quick run: goals are judged by the full run)" if args.quick else (
        "goal met" if ratio <= GOAL else "GOAL MISSED (at most %.1f)" % GOAL)
    print("tool peak / file: %.2f  %s" % (ratio, verdict))
    return 0


if __name__ == "__main__":
    sys.exit(main())
