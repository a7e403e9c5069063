"""The base object's runtime stand-in: inference as the target's runtime takes its inputs."""
import numpy as np
import pytest

from conftest import evaluate, make_ir
from vexa.api.vexa_base import VEXABase, make_attrs


def test_inference_takes_channels_last_data_normalised_per_channel(rng):
    ir = make_ir({"a": ([1, 2, 3, 4], np.float16), "b": [2, 5]},
                 [("Relu", ["a"], ["ya"]), ("Neg", ["b"], ["yb"])], ["yb", "ya"])
    attrs = make_attrs(ir)
    attrs["a"].update(mean=[1.0, 2.0], std=[4.0])
    attrs["b"].update(mean=[1.0], std=[2.0])       # not four-dimensional: left as it is
    base = VEXABase(ir, attrs, {"quantized_dtype": "w8a8"})
    assert (base.args.dynamic_input, base.args.quantized_dtype) == (None, "w8a8")
    a, b = rng.standard_normal((1, 3, 4, 2)), rng.standard_normal((2, 5))
    with pytest.raises(RuntimeError):
        base.inference([a, b])
    base.init_runtime(core_mask=3)
    assert base.init_runtime_calls[0]["core_mask"] == 3 and base.vexa_runtime is not None
    yb, ya = base.inference([a, b], data_format=None)
    feed_a = ((a.transpose(0, 3, 1, 2).astype(np.float32) - np.array([1.0, 2.0]).reshape(1, 2, 1, 1)) / 4.0)
    want = evaluate(ir, {"a": feed_a.astype(np.float16), "b": b.astype(np.float32)})
    assert ya.dtype == np.float16
    np.testing.assert_array_equal(ya, want["ya"])
    np.testing.assert_array_equal(yb, want["yb"])
    with pytest.raises(ValueError):
        base.inference([a])
    assert VEXABase(ir).inputs_meta == {"attrs": make_attrs(ir)}
