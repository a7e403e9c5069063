"""Every rule module together reaches a fixed point on the forms that used to go round in circles:
the rank-raising rules and the Transpose-Reshape exchanges undoing each other, one Reshape more
every round.  Each graph converts within 10 rounds, keeps its function and passes ONNX's full check."""
import copy

import numpy as np
import pytest
import torch

import vexa.api.rules.dims as dims
import vexa.api.rules.swap as swap
from conftest import assert_pipeline_fixed_point, assert_same_function, make_ir
from vexa.api.driver import run_rules
from vexa.api.ir_graph import GraphIR
from vexa.tools.convert import convert, present_rule_modules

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


class SmallViT(torch.nn.Module):
    """A vision transformer at its smallest (image 32, patch 16, hidden 16, 2 heads, mlp 32, 10 classes,
    one encoder block), written as the common vision transformers are: patch embedding by a strided Conv,
    a class token, a position embedding, one pre-norm encoder block (LayerNorm, multi-head self-attention,
    LayerNorm, MLP with GELU), a final LayerNorm and a linear head on the class token."""

    def __init__(self, image=32, patch=16, hidden=16, heads=2, mlp=32, classes=10):
        super().__init__()
        nn = torch.nn
        self.patch, self.hidden = patch, hidden
        self.conv_proj = nn.Conv2d(3, hidden, patch, stride=patch)
        self.class_token = nn.Parameter(torch.zeros(1, 1, hidden))
        self.pos_embedding = nn.Parameter(torch.empty(1, (image // patch) ** 2 + 1, hidden).normal_(std=0.02))
        self.ln_1 = nn.LayerNorm(hidden, eps=1e-6)
        self.self_attention = nn.MultiheadAttention(hidden, heads, batch_first=True)
        self.ln_2 = nn.LayerNorm(hidden, eps=1e-6)
        self.mlp = nn.Sequential(nn.Linear(hidden, mlp), nn.GELU(), nn.Linear(mlp, hidden))
        self.ln = nn.LayerNorm(hidden, eps=1e-6)
        self.head = nn.Linear(hidden, classes)
        # The usual initialisation, whose zero biases and unit norm weights the export shares between
        # parameters (Identity nodes); the head keeps random weights, so that the output depends on the input.
        nn.init.trunc_normal_(self.conv_proj.weight, std=(1 / (3 * patch * patch)) ** 0.5)
        nn.init.zeros_(self.conv_proj.bias)
        for layer in (self.mlp[0], self.mlp[2]):
            nn.init.xavier_uniform_(layer.weight)
            nn.init.normal_(layer.bias, std=1e-6)

    def forward(self, x):
        n, _, h, w = x.shape
        x = self.conv_proj(x).reshape(n, self.hidden, (h // self.patch) * (w // self.patch)).permute(0, 2, 1)
        x = torch.cat([self.class_token.expand(n, -1, -1), x], dim=1) + self.pos_embedding
        y = self.ln_1(x)
        x = self.self_attention(y, y, y, need_weights=False)[0] + x
        x = x + self.mlp(self.ln_2(x))
        return self.head(self.ln(x)[:, 0])


def small_vit(tmp_path_factory):
    """The small vision transformer as torch.onnx exports it at opset 13: the patch embedding's Transpose
    and the encoder's first Transpose are the two that went round."""
    torch.manual_seed(0)
    path = str(tmp_path_factory.mktemp("vit") / "vit.onnx")
    torch.onnx.export(SmallViT().eval(), torch.randn(1, 3, 32, 32), path, input_names=["input"],
                      output_names=["output"], opset_version=13)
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


def lowered_above_four():
    """Max -> Transpose of [3, 4, 2, 1, 5, 5] by [1, 4, 2, 0, 5, 3] -> Reshape to [5, 12, 10]: the lowering
    drops the 1 and leaves a 5-D Transpose between Reshapes, which the Reshape-Transpose exchange took
    back to six dimensions once the clean-ups had merged the Reshapes behind it, pass after pass."""
    return make_ir({"a": [3, 4, 2, 1, 5, 5], "b": [3, 4, 2, 1, 5, 5]},
                   [("Max", ["a", "b"], ["m"]), ("Transpose", ["m"], ["t"], {"perm": [1, 4, 2, 0, 5, 3]}),
                    ("Reshape", ["t", "s"], ["y"])], ["y"], {"s": np.array([5, 12, 10], I64)})


def test_a_transpose_lowered_above_four_dimensions_is_not_raised_again():
    ir = lowered_above_four()
    before = copy.deepcopy(ir)
    report = convert(ir, check=False)[1]
    assert report.fixed_point, report.warning
    assert [len(ir.get_shape(n.output[0])) for n in ir.node if n.op_type == "Transpose"] == [5]
    assert_same_function(before, ir)
    assert_pipeline_fixed_point(before)
