#!/usr/bin/python3
"""Reference inputs and outputs for the tensor kernel tests, computed by PyTorch.

Usage: torch_oracle.py OUT_FILE

Writes records of (name, dtype, shape, raw little-endian bytes):
  u16 name length, name, u8 dtype length, dtype ("f32", "bf16", "f16", "i64", "bool"),
  u8 rank, rank x i64 dims, u64 byte length, bytes.
Names are "<case>/<field>"; the C++ tests read the inputs, run the kernel and compare
with the outputs. Every case draws from its own seeded generator.
"""
import os
import sys

import torch
import torch.nn.functional as F

torch.set_num_threads(1)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from reference_records import Records  # noqa: E402
records = Records()
put = records.put


def gen(seed):
    g = torch.Generator()
    g.manual_seed(seed)
    return g


def randn(g, *shape, scale=1.0):
    return torch.randn(*shape, generator=g) * scale


WTYPES = {"f32": torch.float32, "bf16": torch.bfloat16, "f16": torch.float16}

# ---- linear: (rows, in, out, r0, r1, bias) for each weight type and layout ----------
LINEAR = [
    (1, 67, 33, 0, 33, False),
    (1, 256, 1000, 0, 1000, True),
    (2, 128, 257, 5, 200, False),
    (3, 300, 70, 0, 70, True),
    (4, 64, 64, 0, 64, False),
    (5, 129, 300, 17, 299, True),
    (37, 520, 260, 0, 260, False),
    (140, 700, 600, 0, 600, True),
]
for i, (m, k, n, r0, r1, has_bias) in enumerate(LINEAR):
    for wname, wt in WTYPES.items():
        g = gen(1000 + i)
        x = randn(g, m, k)
        w = randn(g, n, k, scale=k ** -0.5).to(wt)
        b = randn(g, n).to(wt) if has_bias else None
        y = x @ w.float().t()
        if b is not None:
            y = y + b.float()
        y = y[:, r0:r1]
        c = f"linear/{i}/{wname}"
        put(c + "/x", x)
        put(c + "/w_out_in", w)
        put(c + "/w_in_out", w.t().contiguous())
        if b is not None:
            put(c + "/bias", b)
        put(c + "/rows", torch.tensor([r0, r1]))
        put(c + "/y", y)

# ---- batched matmul with broadcast -----------------------------------------------------
for i, (ash, bsh, tb) in enumerate([((2, 3, 5, 7), (3, 7, 4), False), ((4, 9, 16), (1, 11, 16), True),
                                     ((6, 33, 20), (6, 20, 3), False)]):
    g = gen(1100 + i)
    a, b = randn(g, *ash), randn(g, *bsh)
    put(f"matmul/{i}/a", a)
    put(f"matmul/{i}/b", b)
    put(f"matmul/{i}/t", torch.tensor([int(tb)]))
    put(f"matmul/{i}/y", a @ (b.transpose(-1, -2) if tb else b))

# ---- embedding, norms, softmax -----------------------------------------------------
for wname, wt in WTYPES.items():
    g = gen(1200)
    table = randn(g, 50, 24).to(wt)
    ids = torch.randint(0, 50, (3, 7), generator=g)
    put(f"embedding/{wname}/table", table)
    put(f"embedding/{wname}/ids", ids)
    put(f"embedding/{wname}/y", F.embedding(ids, table.float()))

for i, (shape, eps) in enumerate([((3, 2048), 1e-5), ((2, 5, 67), 1e-6), ((1, 8), 1e-5)]):
    g = gen(1300 + i)
    x = randn(g, *shape, scale=3.0)
    w = randn(g, shape[-1]).to(torch.bfloat16)
    b = randn(g, shape[-1])
    xf = x
    rms = xf / torch.sqrt(xf.pow(2).mean(-1, keepdim=True) + eps) * w.float()
    put(f"norm/{i}/x", x)
    put(f"norm/{i}/w", w)
    put(f"norm/{i}/b", b)
    put(f"norm/{i}/eps", torch.tensor([eps], dtype=torch.float32))
    put(f"norm/{i}/rms", rms)
    put(f"norm/{i}/layer", F.layer_norm(x, (shape[-1],), w.float(), b, eps))

for i, shape in enumerate([(4, 183), (2, 3, 1000), (1, 7)]):
    g = gen(1400 + i)
    x = randn(g, *shape, scale=4.0)
    x[..., 1] = float("-inf")
    put(f"softmax/{i}/x", x)
    put(f"softmax/{i}/y", torch.softmax(x, -1))
    put(f"softmax/{i}/log", torch.log_softmax(x, -1))

# ---- rotary --------------------------------------------------------------------------
for i, (shape, seq_axis, pairs, start, style) in enumerate([
        ((1, 4, 5, 64), 2, 32, 3, "adjacent"), ((2, 6, 3, 32), 1, 16, 0, "half"),
        ((1, 2, 7, 16), 2, 4, 9, "half"), ((1, 3, 9, 10), 2, 5, 2, "adjacent")]):
    g = gen(1500 + i)
    x = randn(g, *shape)
    positions = 32
    inv = 1.0 / (10000.0 ** (torch.arange(0, pairs, dtype=torch.float32) * 2 / (2 * pairs)))
    ang = torch.arange(positions, dtype=torch.float32)[:, None] * inv[None, :]
    seq = shape[seq_axis]
    c = torch.cos(ang[start:start + seq])
    s = torch.sin(ang[start:start + seq])
    bshape = [1] * len(shape)
    bshape[seq_axis] = seq
    bshape[-1] = pairs
    c = c.reshape(bshape)
    s = s.reshape(bshape)
    y = x.clone()
    if style == "adjacent":
        a, b = x[..., 0:2 * pairs:2], x[..., 1:2 * pairs:2]
        y[..., 0:2 * pairs:2] = a * c - b * s
        y[..., 1:2 * pairs:2] = a * s + b * c
    else:
        a, b = x[..., :pairs], x[..., pairs:2 * pairs]
        y[..., :pairs] = a * c - b * s
        y[..., pairs:2 * pairs] = b * c + a * s
    put(f"rotary/{i}/x", x)
    put(f"rotary/{i}/inv", inv)
    put(f"rotary/{i}/args", torch.tensor([seq_axis, start, 0 if style == "adjacent" else 1, positions]))
    put(f"rotary/{i}/y", y)

# ---- attention: (b, hq, hkv, s, kv_len, capacity, d, causal, window, mask kind) -------
ATTN = [
    (1, 8, 2, 1, 37, 64, 16, False, 0, "none"),
    (1, 32, 8, 1, 700, 1024, 64, False, 0, "none"),
    (1, 4, 4, 9, 9, 12, 8, True, 0, "none"),
    (2, 6, 3, 5, 20, 20, 32, True, 0, "none"),
    (1, 4, 2, 7, 7, 7, 16, True, 3, "none"),
    (2, 2, 1, 4, 6, 8, 8, False, 0, "additive"),
    (1, 4, 2, 3, 300, 300, 16, False, 0, "bool"),
    (1, 2, 2, 40, 40, 40, 24, False, 5, "none"),
]
for i, (b, hq, hkv, s, T, cap, d, causal, window, mk) in enumerate(ATTN):
    g = gen(1600 + i)
    q = randn(g, b, hq, s, d)
    kc = randn(g, b, hkv, cap, d)
    vc = randn(g, b, hkv, cap, d)
    k = kc[:, :, :T].repeat_interleave(hq // hkv, dim=1)
    v = vc[:, :, :T].repeat_interleave(hq // hkv, dim=1)
    scores = (q @ k.transpose(-1, -2)) / torch.tensor(float(d)).sqrt()
    off = T - s
    qi = torch.arange(s)[:, None] + off
    kj = torch.arange(T)[None, :]
    hide = torch.zeros(s, T, dtype=torch.bool)
    if causal:
        hide |= kj > qi
    if window:
        hide |= (qi - kj) >= window
    mask = None
    if mk == "additive":
        mask = randn(g, b, 1, s, T)
        mask[..., 0] = float("-inf")
        scores = scores + mask
    elif mk == "bool":
        mask = torch.rand(1, 1, 1, T, generator=g) > 0.3
        scores = scores.masked_fill(~mask, float("-inf"))
    scores = scores.masked_fill(hide, float("-inf"))
    y = torch.softmax(scores, -1) @ v
    c = f"attention/{i}"
    put(c + "/q", q)
    put(c + "/k", kc)
    put(c + "/v", vc)
    put(c + "/args", torch.tensor([T, int(causal), window]))
    if mask is not None:
        put(c + "/mask", mask)
    put(c + "/y", y)

# ---- elementwise ------------------------------------------------------------------------
g = gen(1700)
x = randn(g, 3, 1, 5, scale=3.0)
yb = randn(g, 4, 1)
put("elementwise/x", x)
put("elementwise/y", yb)
put("elementwise/add", x + yb)
put("elementwise/sub", x - yb)
put("elementwise/mul", x * yb)
put("elementwise/div", x / yb)
put("elementwise/max", torch.maximum(x, yb))
put("elementwise/sigmoid", torch.sigmoid(x))
put("elementwise/silu", F.silu(x))
put("elementwise/exp", torch.exp(x))
put("elementwise/sin", torch.sin(x))
put("elementwise/cos", torch.cos(x))
put("elementwise/tanh", torch.tanh(x))
put("elementwise/square", x * x)
put("elementwise/neg", -x)
xp = x.abs() + 0.1
put("elementwise/xpos", xp)
put("elementwise/sqrt", torch.sqrt(xp))
put("elementwise/log", torch.log(xp))
halves = torch.tensor([-2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.5, 0.49999997, -7.2, 1e7 + 1])
put("elementwise/halves", halves)
put("elementwise/rint", torch.round(halves))
xc = randn(g, 2, 3, 11)
alpha = torch.rand(3, generator=g) + 0.2
put("elementwise/xc", xc)
put("elementwise/alpha", alpha)
put("elementwise/prelu", F.prelu(xc, alpha))
put("elementwise/snake", xc + (1.0 / (alpha[None, :, None] + 1e-9)) * torch.sin(alpha[None, :, None] * xc).pow(2))
mask = torch.rand(3, 1, 5, generator=g) > 0.5
put("elementwise/mask", mask)
put("elementwise/masked_fill", x.masked_fill(mask, -1.25))
put("elementwise/where", torch.where(mask, x, yb))
put("elementwise/masked_select", torch.masked_select(x, mask))

# ---- reductions, top-k, sort, cumsum --------------------------------------------------
g = gen(1800)
x = randn(g, 3, 4, 37)
put("reduce/x", x)
put("reduce/sum", x.sum(-1))
put("reduce/mean", x.mean(-1))
put("reduce/max", x.max(-1).values)
put("reduce/argmax", x.argmax(-1))
put("reduce/cumsum", x.cumsum(-1))
xi = torch.randint(-5, 6, (2, 9), generator=g)
put("reduce/xi", xi)
put("reduce/cumsum_i", xi.cumsum(-1))
tv, ti = torch.topk(x, 5, dim=-1)
put("reduce/topk_v", tv)
put("reduce/topk_i", ti)
xs = torch.randint(-4, 5, (3, 50), generator=g).float() * 0.5  # many ties: stability matters
sv, si = torch.sort(xs, dim=-1, descending=True, stable=True)
put("reduce/xs", xs)
put("reduce/sort_v", sv)
put("reduce/sort_i", si)

# ---- convolution ---------------------------------------------------------------------
# (b, cin, cout, t, k, stride, pad, dilation, groups, causal)
CONV = [
    (1, 3, 5, 17, 3, 1, 1, 1, 1, False),
    (2, 8, 6, 40, 7, 1, 3, 3, 1, False),
    (1, 4, 4, 33, 7, 2, 0, 1, 1, False),
    (1, 6, 9, 50, 5, 3, 2, 2, 3, False),
    (1, 5, 7, 30, 7, 1, 0, 9, 1, True),
    (1, 8, 8, 25, 3, 1, 1, 1, 8, False),
    (2, 16, 12, 300, 7, 1, 3, 1, 1, False),
]
for i, (b, cin, cout, t, k, st, pad, dil, grp, causal) in enumerate(CONV):
    g = gen(1900 + i)
    x = randn(g, b, cin, t)
    w = randn(g, cout, cin // grp, k, scale=0.3)
    bias = randn(g, cout)
    xin = F.pad(x, ((k - 1) * dil, 0)) if causal else x
    y = F.conv1d(xin, w, bias, stride=st, padding=0 if causal else pad, dilation=dil, groups=grp)
    c = f"conv/{i}"
    put(c + "/x", x)
    put(c + "/w", w)
    put(c + "/bias", bias)
    put(c + "/args", torch.tensor([st, pad, dil, grp, int(causal)]))
    put(c + "/y", y)

# (b, cin, cout, t, k, stride, pad, output_padding, dilation, groups)
CONVT = [
    (1, 3, 5, 11, 4, 2, 1, 0, 1, 1),
    (2, 6, 4, 9, 10, 5, 0, 0, 1, 1),
    (1, 4, 6, 13, 16, 8, 4, 1, 1, 2),
    (1, 5, 3, 7, 3, 1, 1, 0, 2, 1),
    (1, 8, 8, 20, 20, 10, 5, 0, 1, 1),
    (1, 4, 4, 12, 5, 3, 0, 2, 3, 4),
]
for i, (b, cin, cout, t, k, st, pad, opad, dil, grp) in enumerate(CONVT):
    g = gen(2000 + i)
    x = randn(g, b, cin, t)
    w = randn(g, cin, cout // grp, k, scale=0.3)
    bias = randn(g, cout)
    y = F.conv_transpose1d(x, w, bias, stride=st, padding=pad, output_padding=opad, groups=grp, dilation=dil)
    c = f"convt/{i}"
    put(c + "/x", x)
    put(c + "/w", w)
    put(c + "/bias", bias)
    put(c + "/args", torch.tensor([st, pad, opad, dil, grp]))
    put(c + "/y", y)

# ---- weight norm ---------------------------------------------------------------------
g = gen(2100)
v = randn(g, 6, 4, 3)
gg = torch.rand(6, 1, 1, generator=g) + 0.5
put("weight_norm/v", v)
put("weight_norm/g", gg)
put("weight_norm/w", torch._weight_norm(v, gg, 0))

# ---- shape and indexing ----------------------------------------------------------------
g = gen(2300)
x = randn(g, 2, 3, 4, 5)
put("shape/x", x)
put("shape/permute", x.permute(2, 0, 3, 1))
put("shape/transpose", x.transpose(1, 3))
put("shape/slice", x[:, :, 1:4:2])
put("shape/concat", torch.cat([x, x[:, :2] * 2], dim=1))
put("shape/pad", F.pad(x, (2, 1), value=-3.0))
put("shape/repeat", x.repeat(1, 1, 3, 1))
put("shape/repeat_interleave", x.repeat_interleave(2, dim=1))
idx = torch.tensor([3, 0, 0, 2])
put("shape/idx", idx)
put("shape/index_select", x.index_select(2, idx))
gi = torch.randint(0, 5, (2, 3, 4, 2), generator=g)
put("shape/gidx", gi)
put("shape/gather", torch.gather(x, 3, gi))
put("shape/chunk1", x.chunk(2, dim=3)[1])

# ---- 16-bit conversions: random bit patterns plus the awkward values ----------------
g = gen(2200)
bits = torch.randint(-2 ** 31, 2 ** 31 - 1, (20000,), generator=g, dtype=torch.int64).to(torch.int32)
x = bits.view(torch.float32)
special = torch.tensor([0.0, -0.0, 1.0, 65504.0, 65519.0, 65520.0, 1e-8, 5.96e-8, 2.98e-8, 2.99e-8, 6.1e-5,
                        3.0e38, 3.4028235e38, float("inf"), float("-inf"), 1.00390625, 1.01171875,
                        1.0 + 2 ** -11, 1.0 + 3 * 2 ** -11, 1.0 + 2 ** -8, 1.0 + 3 * 2 ** -8])
x = torch.cat([x[~torch.isnan(x)], special, -special])
put("convert/x", x)
put("convert/bf16", x.to(torch.bfloat16))
put("convert/f16", x.to(torch.float16))

records.write(sys.argv[1])
