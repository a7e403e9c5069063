"""Generated valid models with exporters' shape arithmetic (tests/shape_graphs.py), inputs fixed in the
file, given at load and open: each converts in a process that lives, its written model passes the full
check (but where ONNX's inference alone gives a reversing Slice of an empty axis an extent of 1),
computes what the original computes and is its own fixed point when loaded again.  The holdout run
over thousands of them is scripts/shape_holdout.py."""
import shape_graphs


def test_generated_graphs_convert_to_their_own_fixed_point():
    n = 160
    counts, faults = shape_graphs.run(range(n), workers=2)
    assert counts["graphs"] >= 0.95 * n, counts         # the generator makes valid graphs
    assert [f for f in faults if set(f[1]) != {shape_graphs.APART}] == [], counts
