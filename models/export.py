"""Writes the sample models of the demo (a small CNN and a small transformer block)
and the small CNN of the quantization tests.

    /usr/bin/python3 models/export.py

All are torch modules defined here, exported with torch.onnx.export at opset 13
with fixed seeds, so that running the script again gives the same files.
"""
import math
import os

import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))


class SmallCNN(nn.Module):
    """Conv-BN-ReLU stem, a depthwise-separable block with a residual, pooling and a classifier."""

    def __init__(self, classes=10):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU())
        self.down = nn.Sequential(nn.Conv2d(16, 32, 3, stride=2, padding=1), nn.BatchNorm2d(32), nn.ReLU6())
        self.dw = nn.Sequential(nn.Conv2d(32, 32, 3, padding=1, groups=32), nn.BatchNorm2d(32), nn.ReLU(),
                                nn.Conv2d(32, 32, 1), nn.BatchNorm2d(32))
        self.pool = nn.MaxPool2d(2)
        self.head = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, classes))

    def forward(self, x):
        x = self.down(self.stem(x))
        x = torch.relu(x + self.dw(x))
        x = self.pool(x)
        return torch.softmax(self.head(x), dim=-1)


class TransformerBlock(nn.Module):
    """Pre-norm self-attention and a GELU MLP, each with a residual."""

    def __init__(self, dim=32, heads=4, hidden=64):
        super().__init__()
        self.heads = heads
        self.norm1 = nn.LayerNorm(dim)
        self.qkv = nn.Linear(dim, 3 * dim)
        self.proj = nn.Linear(dim, dim)
        self.norm2 = nn.LayerNorm(dim)
        self.fc1 = nn.Linear(dim, hidden)
        self.fc2 = nn.Linear(hidden, dim)

    def forward(self, x):
        b, t, d = x.shape
        h = self.heads
        q, k, v = self.qkv(self.norm1(x)).split(d, dim=-1)
        q = q.reshape(b, t, h, d // h).transpose(1, 2)
        k = k.reshape(b, t, h, d // h).transpose(1, 2)
        v = v.reshape(b, t, h, d // h).transpose(1, 2)
        att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d // h), dim=-1)
        y = (att @ v).transpose(1, 2).reshape(b, t, d)
        x = x + self.proj(y)
        return x + self.fc2(nn.functional.gelu(self.fc1(self.norm2(x))))


class QuantCNN(nn.Module):
    """Three Conv+ReLU with a residual Add, max pooling and a Linear head; no normalization,
    so every convolution feeds its ReLU directly."""

    def __init__(self, classes=10):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 8, 3, padding=1)
        self.conv2 = nn.Conv2d(8, 8, 3, padding=1)
        self.pool = nn.MaxPool2d(2)
        self.conv3 = nn.Conv2d(8, 16, 3, stride=2, padding=1)
        self.head = nn.Sequential(nn.Flatten(), nn.Linear(16 * 4 * 4, classes))

    def forward(self, x):
        x = torch.relu(self.conv1(x))
        x = x + torch.relu(self.conv2(x))
        x = torch.relu(self.conv3(self.pool(x)))
        return self.head(x)


def quant_models():
    """[(file name, module in eval mode, example input)] of the quantization tests."""
    torch.manual_seed(0)
    return [("quant_cnn.onnx", QuantCNN().eval(), torch.randn(1, 3, 16, 16))]


def sample_models():
    """[(file name, module in eval mode, example input)], the same on every call."""
    torch.manual_seed(0)
    cnn = SmallCNN()
    # non-trivial statistics, so that the normalizations do something
    for m in cnn.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-0.5, 0.5)
            m.running_var.uniform_(0.5, 2.0)
    cnn_in = torch.randn(1, 3, 32, 32)
    torch.manual_seed(0)
    block = TransformerBlock()
    block_in = torch.randn(1, 16, 32)
    return [("small_cnn.onnx", cnn.eval(), cnn_in), ("transformer_block.onnx", block.eval(), block_in)]


def main():
    for name, module, example in sample_models() + quant_models():
        path = os.path.join(HERE, name)
        torch.onnx.export(module, example, path, opset_version=13, input_names=["input"],
                          output_names=["output"], do_constant_folding=True)
        print("written", path)


if __name__ == "__main__":
    main()
