"""Every ONNX conformance case of every operator the evaluator implements.

A case runs when each node of its model has an evaluator; the cases below
that still cannot run are skipped with the reason.
"""
import glob
import os

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

from vexa.api.evaluator import OPS, run
from vexa.api.ir_graph import GraphIR

DATA = "/usr/share/libonnx-testdata/data/node"

_NO_BF16 = "the host holds no bfloat16 tensors (numpy has no such type)"
_NO_STR = "the host holds no string tensors"
SKIPPED = {
    "test_cast_BFLOAT16_to_FLOAT": _NO_BF16,
    "test_cast_FLOAT_to_BFLOAT16": _NO_BF16,
    "test_castlike_BFLOAT16_to_FLOAT": _NO_BF16,
    "test_castlike_BFLOAT16_to_FLOAT_expanded": _NO_BF16,
    "test_castlike_FLOAT_to_BFLOAT16": _NO_BF16,
    "test_castlike_FLOAT_to_BFLOAT16_expanded": _NO_BF16,
    "test_cast_FLOAT_to_STRING": _NO_STR,
    "test_castlike_FLOAT_to_STRING": _NO_STR,
    "test_castlike_FLOAT_to_STRING_expanded": _NO_STR,
    "test_identity_opt": "optional values are not tensors; the host evaluates tensors only",
    "test_identity_sequence": "sequence values are not tensors; the host evaluates tensors only",
    "test_training_dropout": "Dropout in training mode draws random masks; the host evaluates inference",
    "test_training_dropout_default": "Dropout in training mode draws random masks; the host evaluates inference",
    "test_training_dropout_default_mask": "Dropout in training mode draws random masks; the host evaluates inference",
    "test_training_dropout_mask": "Dropout in training mode draws random masks; the host evaluates inference",
}


def _ops(model):
    return {(n.domain, n.op_type) for n in model.graph.node}


def _cases():
    out = []
    for d in sorted(glob.glob(os.path.join(DATA, "test_*"))):
        path = os.path.join(d, "model.onnx")
        if not os.path.exists(path):
            continue
        model = onnx.load(path)
        ops = _ops(model)
        if not all(dom in ("", "ai.onnx") and (t in OPS or t == "Constant") for dom, t in ops):
            continue
        name = os.path.basename(d)
        marks = [pytest.mark.skip(reason=SKIPPED[name])] if name in SKIPPED else []
        out.append(pytest.param(d, id=name[5:], marks=marks))
    return out


def _read(path):
    t = onnx.TensorProto()
    with open(path, "rb") as f:
        t.ParseFromString(f.read())
    return numpy_helper.to_array(t)


@pytest.mark.skipif(not os.path.isdir(DATA), reason="libonnx-testdata is not installed")
@pytest.mark.parametrize("case", _cases())
def test_conformance(case):
    model = onnx.load(os.path.join(case, "model.onnx"))
    ir = GraphIR(model)
    inits = {i.name for i in model.graph.initializer}
    in_names = [i.name for i in model.graph.input if i.name not in inits]
    out_names = [o.name for o in model.graph.output]
    for ds in sorted(glob.glob(os.path.join(case, "test_data_set_*"))):
        n_in = len(glob.glob(os.path.join(ds, "input_*.pb")))
        n_out = len(glob.glob(os.path.join(ds, "output_*.pb")))
        feeds = {in_names[k]: _read(os.path.join(ds, "input_%d.pb" % k)) for k in range(n_in)}
        got = run(ir, feeds, outputs=out_names)
        for k in range(n_out):
            want = _read(os.path.join(ds, "output_%d.pb" % k))
            have = got[out_names[k]]
            assert have.dtype == want.dtype, (out_names[k], have.dtype, want.dtype)
            assert have.shape == want.shape, (out_names[k], have.shape, want.shape)
            if want.dtype.kind in "fc":
                np.testing.assert_allclose(have, want, rtol=1e-3, atol=1e-5, err_msg=out_names[k])
            else:
                np.testing.assert_array_equal(have, want, err_msg=out_names[k])
