"""Every rule module together reaches a fixed point on the forms that used to go round in circles:
the rank-raising rules and the Transpose-Reshape exchanges undoing each other, one Reshape more
every round.  Each graph converts within 10 rounds, keeps its function and passes ONNX's full check."""
import copy

import numpy as np
import pytest

import vexa.api.rules.dims as dims
import vexa.api.rules.swap as swap
from conftest import assert_same_function, make_ir
from vexa.api.driver import run_rules
from vexa.tools.convert import present_rule_modules

I64 = np.int64
ROUNDS = 10


def scattered_transpose():
    """A 6-D Transpose between Reshapes, read by a ScatterND (the Transpose-then-Reshape exchange)."""
    return make_ir({"x": [5, 4, 1], "u": [1, 20]},
                   [("Reshape", ["x", "s0"], ["a"]), ("Transpose", ["a"], ["b"], {"perm": [3, 4, 5, 2, 1, 0]}),
                    ("Reshape", ["b", "s1"], ["c"]), ("ScatterND", ["c", "i", "u"], ["y"])], ["y"],
                   {"s0": np.array([1, 1, 1, 1, 2, 10], I64), "s1": np.array([1, 20], I64),
                    "i": np.array([[0]], I64)})


def normalized_product():
    """Einsum -> LpNormalization -> Sum -> MatMul -> Transpose [0, 2, 1], a chain through which the
    Reshape-then-Transpose exchange went round (at these shapes it converges either way; the small
    vision transformer below goes round through that exchange)."""
    rng = np.random.default_rng(3)
    return make_ir({"x": [2, 3, 4]},
                   [("Einsum", ["x", "w"], ["e"], {"equation": "bij,jk->bik"}),
                    ("LpNormalization", ["e"], ["l"], {"axis": -1, "p": 2}), ("Sum", ["l", "l"], ["s"]),
                    ("MatMul", ["s", "m"], ["p"]), ("Transpose", ["p"], ["y"], {"perm": [0, 2, 1]})], ["y"],
                   {"w": rng.standard_normal((4, 5)).astype(np.float32),
                    "m": rng.standard_normal((5, 6)).astype(np.float32)})


def small_vit(tmp_path_factory):
    """torchvision's vision transformer at its smallest, as torch.onnx exports it: the patch embedding's
    Transpose and the encoder's first Transpose are the two that went round."""
    import torch
    import torchvision
    from vexa.api.ir_graph import GraphIR
    torch.manual_seed(0)
    model = torchvision.models.VisionTransformer(image_size=32, patch_size=16, num_layers=1, num_heads=2,
                                                 hidden_dim=16, mlp_dim=32, num_classes=10).eval()
    path = str(tmp_path_factory.mktemp("vit") / "vit.onnx")
    torch.onnx.export(model, torch.randn(1, 3, 32, 32), path, input_names=["input"], output_names=["output"],
                      opset_version=13)
    return GraphIR(path)


@pytest.fixture(scope="module")
def vit(tmp_path_factory):
    return small_vit(tmp_path_factory)


@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning")
@pytest.mark.parametrize("build, modules", [
    (scattered_transpose, None), (scattered_transpose, [dims, swap]), (normalized_product, None), ("vit", None),
])
def test_every_module_reaches_a_fixed_point(request, build, modules):
    ir = copy.deepcopy(request.getfixturevalue("vit")) if build == "vit" else build()
    before = copy.deepcopy(ir)
    report = run_rules(ir, present_rule_modules() if modules is None else modules, max_rounds=ROUNDS)
    assert report.fixed_point and report.rounds <= ROUNDS, "%s\n%s" % (report, report.warning)
    assert report.total > 0
    assert_same_function(before, ir, atol=1e-4, rtol=1e-3)
