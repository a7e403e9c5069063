"""What the nine extended operator modules share: their functions, the host's registry, assertions."""
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import make_ir
from extop_util import module

# type -> (attributes, inputs)
SAMPLES = {
    "Trazzek": ({}, [(1, 2, 1, 3), (1, 2, 1, 4)]),
    "Vonnix": ({"axis": 1}, [(1, 4)]),
    "Marvotte": ({"scale": 0.5}, [(1, 2, 3), (1, 2, 3), (1, 2, 3)]),
    "Halvrin": ({"mask_value": 1.0, "axis": -1}, [(1, 3), (1, 3)]),
    "Plinsk": ({"mode": "partition", "window_sizes": [1, 2], "num_windows": [2, 1]}, [(1, 1, 2, 2)]),
    "Bristeq": ({"repeat": 2}, [(1, 1, 2, 3), (1,)]),
    "Doravel": ({"mode": "layer", "axes": [-1], "eps": 1e-5}, [(2, 3), (3,), (3,)]),
    "Ombrela": ({"axes": [-1], "eps": 1e-5}, [(2, 3)]),
    "Ketrune": ({"eps": 1e-5}, [(2, 3), (3,)]),
}
NORMS = ("Doravel", "Ombrela", "Ketrune")


def sample(op, rng):
    attrs, shapes = SAMPLES[op]
    names = ["in%d" % i for i in range(len(shapes))]
    ir = make_ir({n: list(s) for n, s in zip(names, shapes)}, [(op, names, ["y"], attrs, "n0")], ["y"])
    arrays = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    return ir, ir.node[0], arrays


class CountingIr:
    """Stands in for the graph object and counts attribute reads."""
    reads = 0

    def get_attr(self, node, key):
        CountingIr.reads += 1
        return None


@pytest.mark.parametrize("op", sorted(SAMPLES))
def test_functions_take_exactly_their_parameters(op):
    mod = module(op)
    si, ev = getattr(mod, op + "_shape_infer"), getattr(mod, op + "_infer")
    ir = CountingIr()
    bad_calls = [
        lambda: si(ir, None, [[1]]),
        lambda: si(ir, None, [[1]], [np.float32], None),
        lambda: si(ir, None, [[1]], dtypes=[np.float32]),
        lambda: ev(ir, None, [np.zeros(1)], {}),
        lambda: ev(ir, None, [np.zeros(1)], {}, {}, None),
        lambda: ev(ir, None, [np.zeros(1)], {}, quant_table={}),
    ]
    for call in bad_calls:
        with pytest.raises(TypeError):
            call()
    assert CountingIr.reads == 0  # failed before the body ran


@pytest.mark.parametrize("op", sorted(SAMPLES))
def test_keywords_and_the_host_registry_give_the_positional_results(op, rng):
    from vexa.base.extend_op import extend_op
    mod = module(op)
    ir, node, arrays = sample(op, rng)
    saved = [a.copy() for a in arrays]
    in_shapes = [list(a.shape) for a in arrays]
    in_dtypes = [a.dtype for a in arrays]
    si, ev = getattr(mod, op + "_shape_infer"), getattr(mod, op + "_infer")
    shapes, dtypes = si(ir, node, in_shapes, in_dtypes)
    assert si(in_dtypes=in_dtypes, in_shapes=in_shapes, node=node, ir=ir) == (shapes, dtypes)
    assert extend_op.node_shape_infer(ir, node) == (shapes, dtypes)
    entries = len(arrays) if op in NORMS else 1
    assert len(shapes) == entries and len(dtypes) == (len(arrays) if op in NORMS + ("Plinsk",) else 1)
    out = ev(ir, node, arrays, {}, {})
    kw = ev(quant_tab={}, inters={}, inputs=arrays, node=node, ir=ir)
    reg = extend_op.node_infer(ir, node, arrays, {}, {})
    assert isinstance(out, list) and len(out) == 1 and all(len(r) == 1 for r in (kw, reg))
    assert np.array_equal(out[0], kw[0]) and np.array_equal(out[0], reg[0])
    assert list(out[0].shape) == shapes[0]
    assert all(np.array_equal(a, s) for a, s in zip(arrays, saved))


@pytest.mark.parametrize("op,loads_numpy", [("Plinsk", False), ("Doravel", False), ("Ombrela", False),
                                             ("Ketrune", False), ("Trazzek", True), ("Vonnix", True)])
def test_what_loading_a_module_imports(op, loads_numpy):
    code = "import sys, vexa.base.extend_op.%s as m; print('numpy' in sys.modules, sorted(vars(m)))" % op
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith(str(loads_numpy))
    assert "'%s_infer'" % op in out and "'%s_shape_infer'" % op in out
    if loads_numpy:
        assert "'np'" in out


@pytest.mark.parametrize("op,shapes,message", [
    ("Marvotte", [(2, 2, 3), (3, 2, 3), (1, 2, 3)], "sdpa batch mismatch for inputs: [(2, 2, 3), (3, 2, 3), (1, 2, 3)]"),
    ("Halvrin", [(1, 2, 3), (2, 3)], ""),
])
def test_preconditions_are_assertions_even_under_optimisation(op, shapes, message):
    attrs = SAMPLES[op][0]
    code = ("import numpy as np\n"
            "from conftest import make_ir\n"
            "from extop_util import infer\n"
            "names = ['in%%d' %% i for i in range(%d)]\n"
            "ir = make_ir({n: [1] for n in names}, [(%r, names, ['y'], %r, 'n0')], ['y'])\n"
            "try:\n"
            "    infer(%r, ir, ir.node[0], [np.zeros(s, np.float32) for s in %r])\n"
            "except AssertionError as e:\n"
            "    print(repr(str(e)))\n") % (len(shapes), op, attrs, op, shapes)
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.pathsep.join([here, os.path.dirname(here), os.environ.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=path))
    assert out.stdout.strip() == repr(message)
