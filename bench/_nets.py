"""Networks that several benchmarks build with torch.nn."""
import torch
from torch import nn


class Block(nn.Module):
    """A basic residual block: two 3 x 3 convolutions with batch normalisation, a 1 x 1 projection where the
    shape changes."""

    def __init__(self, cin, cout, stride):
        super().__init__()
        self.body = nn.Sequential(
            nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(),
            nn.Conv2d(cout, cout, 3, 1, 1, bias=False), nn.BatchNorm2d(cout))
        self.skip = nn.Sequential()
        if stride != 1 or cin != cout:
            self.skip = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        return torch.relu(self.body(x) + self.skip(x))


class ViT(nn.Module):
    """A vision transformer as the common ones are written: patch embedding by a strided Conv, a class
    token, a position embedding, `blocks` pre-norm encoder blocks (LayerNorm, multi-head self-attention,
    LayerNorm, MLP with GELU), a final LayerNorm and a linear head on the class token.  The base size:
    image 224, patch 16 (197 tokens), width 768, 12 heads, MLP 3072, 12 blocks."""

    def __init__(self, image=224, patch=16, width=768, heads=12, mlp=3072, blocks=12, classes=1000):
        super().__init__()
        self.patch, self.width = patch, width
        self.conv_proj = nn.Conv2d(3, width, patch, stride=patch)
        self.class_token = nn.Parameter(torch.zeros(1, 1, width))
        self.pos_embedding = nn.Parameter(torch.empty(1, (image // patch) ** 2 + 1, width).normal_(std=0.02))
        self.layers = nn.ModuleList(EncoderBlock(width, heads, mlp) for _ in range(blocks))
        self.ln = nn.LayerNorm(width, eps=1e-6)
        self.head = nn.Linear(width, classes)

    def forward(self, x):
        n, _, h, w = x.shape
        x = self.conv_proj(x).reshape(n, self.width, (h // self.patch) * (w // self.patch)).permute(0, 2, 1)
        x = torch.cat([self.class_token.expand(n, -1, -1), x], dim=1) + self.pos_embedding
        for layer in self.layers:
            x = layer(x)
        return self.head(self.ln(x)[:, 0])


class EncoderBlock(nn.Module):
    def __init__(self, width, heads, mlp):
        super().__init__()
        self.ln_1 = nn.LayerNorm(width, eps=1e-6)
        self.self_attention = nn.MultiheadAttention(width, heads, batch_first=True)
        self.ln_2 = nn.LayerNorm(width, eps=1e-6)
        self.mlp = nn.Sequential(nn.Linear(width, mlp), nn.GELU(), nn.Linear(mlp, width))

    def forward(self, x):
        y = self.ln_1(x)
        x = x + self.self_attention(y, y, y, need_weights=False)[0]
        return x + self.mlp(self.ln_2(x))


def window_attention(x, qkv, proj, bias, window, heads, shift):
    """Multi-head self-attention within windows of window x window positions of x (B, H, W, C), the
    windows shifted by `shift` (torch.roll, and a mask that keeps positions from across the roll's seam
    apart).  H and W are padded up to multiples of the window with pads computed from x's shape, so the
    export carries that arithmetic (Shape, Mod, ConstantOfShape, Concat, Pad)."""
    b, h, w, c = x.shape
    pad_r, pad_b = (window - w % window) % window, (window - h % window) % window
    x = nn.functional.pad(x, (0, 0, 0, pad_r, 0, pad_b))
    _, ph, pw, _ = x.shape
    shift = [0 if window >= ph else shift, 0 if window >= pw else shift]
    if sum(shift) > 0:
        x = torch.roll(x, shifts=(-shift[0], -shift[1]), dims=(1, 2))
    nw = (ph // window) * (pw // window)
    x = x.view(b, ph // window, window, pw // window, window, c)
    x = x.permute(0, 1, 3, 2, 4, 5).reshape(b * nw, window * window, c)
    t = qkv(x).reshape(x.size(0), x.size(1), 3, heads, c // heads).permute(2, 0, 3, 1, 4)
    q, k, v = t[0], t[1], t[2]
    attn = (q * (c // heads) ** -0.5).matmul(k.transpose(-2, -1)) + bias
    if sum(shift) > 0:
        mask = x.new_zeros((ph, pw))
        spans = [((0, -window), (-window, -s), (-s, None)) for s in shift]
        count = 0
        for r in spans[0]:
            for s in spans[1]:
                mask[r[0]:r[1], s[0]:s[1]] = count
                count += 1
        mask = mask.view(ph // window, window, pw // window, window).permute(0, 2, 1, 3)
        mask = mask.reshape(nw, window * window)
        mask = mask.unsqueeze(1) - mask.unsqueeze(2)
        mask = mask.masked_fill(mask != 0, -100.0).masked_fill(mask == 0, 0.0)
        attn = attn.view(x.size(0) // nw, nw, heads, x.size(1), x.size(1)) + mask.unsqueeze(1).unsqueeze(0)
        attn = attn.view(-1, heads, x.size(1), x.size(1))
    # dropout of rate 0 left at its default training=True, as common networks call it: the export holds
    # Dropout nodes in training mode
    attn = nn.functional.dropout(attn.softmax(dim=-1), p=0.0)
    x = attn.matmul(v).transpose(1, 2).reshape(x.size(0), x.size(1), c)
    x = nn.functional.dropout(proj(x), p=0.0)
    x = x.view(b, ph // window, pw // window, window, window, c).permute(0, 1, 3, 2, 4, 5).reshape(b, ph, pw, c)
    if sum(shift) > 0:
        x = torch.roll(x, shifts=(shift[0], shift[1]), dims=(1, 2))
    return x[:, :h, :w, :].contiguous()


class WindowAttention(nn.Module):
    """The attention of a windowed block, with a learnt bias per head for each relative position of two
    positions of a window (a table indexed by a constant index)."""

    def __init__(self, dim, heads, window, shift):
        super().__init__()
        self.heads, self.window, self.shift = heads, window, shift
        self.qkv = nn.Linear(dim, 3 * dim)
        self.proj = nn.Linear(dim, dim)
        self.table = nn.Parameter(torch.empty((2 * window - 1) ** 2, heads).normal_(std=0.02))
        pos = torch.stack(torch.meshgrid(torch.arange(window), torch.arange(window), indexing="ij")).flatten(1)
        rel = (pos[:, :, None] - pos[:, None, :]).permute(1, 2, 0) + (window - 1)
        self.register_buffer("index", (rel[:, :, 0] * (2 * window - 1) + rel[:, :, 1]).flatten())

    def forward(self, x):
        n = self.window * self.window
        bias = self.table[self.index].view(n, n, -1).permute(2, 0, 1).contiguous().unsqueeze(0)
        return window_attention(x, self.qkv, self.proj, bias, self.window, self.heads, self.shift)


class SwinBlock(nn.Module):
    def __init__(self, dim, heads, window, shift):
        super().__init__()
        self.norm1 = nn.LayerNorm(dim)
        self.attn = WindowAttention(dim, heads, window, shift)
        self.norm2 = nn.LayerNorm(dim)
        self.mlp = nn.Sequential(nn.Linear(dim, 4 * dim), nn.GELU(), nn.Linear(4 * dim, dim))

    def forward(self, x):
        x = x + self.attn(self.norm1(x))
        return x + self.mlp(self.norm2(x))


class PatchMerging(nn.Module):
    """Halves H and W of x (B, H, W, C) by putting each 2 x 2 patch's positions side by side in C (odd
    sizes padded first), then LayerNorm and a projection 4C -> 2C."""

    def __init__(self, dim):
        super().__init__()
        self.norm = nn.LayerNorm(4 * dim)
        self.reduction = nn.Linear(4 * dim, 2 * dim, bias=False)

    def forward(self, x):
        h, w, _ = x.shape[-3:]
        x = nn.functional.pad(x, (0, 0, 0, w % 2, 0, h % 2))
        x = torch.cat([x[..., 0::2, 0::2, :], x[..., 1::2, 0::2, :], x[..., 0::2, 1::2, :], x[..., 1::2, 1::2, :]], -1)
        return self.reduction(self.norm(x))


class Swin(nn.Module):
    """A hierarchical vision transformer with shifted windows: patch embedding by a strided Conv (patch 4)
    and LayerNorm, four stages of windowed blocks (window 7, every second block shifted by 3) with patch
    merging between them, LayerNorm, average pooling and a linear head.  The tiny size: width 96, depths
    2, 2, 6, 2, heads 3, 6, 12, 24 (about 3,800 nodes exported at 224 x 224)."""

    def __init__(self, width=96, depths=(2, 2, 6, 2), heads=(3, 6, 12, 24), window=7, classes=1000):
        super().__init__()
        self.embed = nn.Conv2d(3, width, 4, stride=4)
        self.embed_norm = nn.LayerNorm(width)
        stages, dim = [], width
        for k, (depth, h) in enumerate(zip(depths, heads)):
            if k:
                stages.append(PatchMerging(dim))
                dim *= 2
            stages += [SwinBlock(dim, h, window, 0 if j % 2 == 0 else window // 2) for j in range(depth)]
        self.stages = nn.Sequential(*stages)
        self.norm = nn.LayerNorm(dim)
        self.head = nn.Linear(dim, classes)

    def forward(self, x):
        x = self.stages(self.embed_norm(self.embed(x).permute(0, 2, 3, 1)))
        x = self.norm(x).permute(0, 3, 1, 2)
        return self.head(nn.functional.adaptive_avg_pool2d(x, 1).flatten(1))
