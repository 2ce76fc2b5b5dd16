#!/usr/bin/python3
"""Tiny pre-norm decoders and their PyTorch forward, for the shared model layer's tests.

Writes a safetensors checkpoint (Hugging Face Llama/Qwen3 names, [out, in] weights,
f32 or bf16) and the f32 logits [batch, positions, vocab] of the given ids for every
position, computed in PyTorch f32 from the stored weights. Variants: query/key
norms, q/k/v biases, a head width other than d_model / n_heads, adjacent or
half-split rotary pairs, a sliding window, a batch of several rows.
Also: --ops OUT writes rms_norm_3d and repeat_kv cases.
"""
import argparse
import json
import math
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from safetensors_writer import write_safetensors  # noqa: E402


def bf16_round(t):
    return t.to(torch.bfloat16).float()


def write_weights(path, tensors, dtype):
    def stored(t):
        return t.to(torch.bfloat16).view(torch.int16).numpy() if dtype == "BF16" else t.float().numpy()
    write_safetensors(path, {name: (dtype, stored(t)) for name, t in tensors.items()})


def make_weights(c, seed):
    g = torch.Generator().manual_seed(seed)
    d, H, K, hd, F, V = c["d_model"], c["n_heads"], c["n_kv_heads"], c["head_dim"], c["hidden"], c["vocab"]
    W = {"model.embed_tokens.weight": torch.randn(V, d, generator=g),
         "model.norm.weight": 1 + 0.1 * torch.randn(d, generator=g),
         "lm_head.weight": torch.randn(V, d, generator=g) / math.sqrt(d)}
    for n in range(c["n_layers"]):
        p = f"model.layers.{n}."
        W[p + "input_layernorm.weight"] = 1 + 0.1 * torch.randn(d, generator=g)
        W[p + "post_attention_layernorm.weight"] = 1 + 0.1 * torch.randn(d, generator=g)
        for name, rows, cols in (("q", H * hd, d), ("k", K * hd, d), ("v", K * hd, d), ("o", d, H * hd)):
            W[p + f"self_attn.{name}_proj.weight"] = torch.randn(rows, cols, generator=g) / math.sqrt(cols)
            if c["qkv_bias"] and name != "o":
                W[p + f"self_attn.{name}_proj.bias"] = 0.1 * torch.randn(rows, generator=g)
        if c["qk_norm"]:
            W[p + "self_attn.q_norm.weight"] = 1 + 0.1 * torch.randn(hd, generator=g)
            W[p + "self_attn.k_norm.weight"] = 1 + 0.1 * torch.randn(hd, generator=g)
        W[p + "mlp.gate_proj.weight"] = torch.randn(F, d, generator=g) / math.sqrt(d)
        W[p + "mlp.up_proj.weight"] = torch.randn(F, d, generator=g) / math.sqrt(d)
        W[p + "mlp.down_proj.weight"] = torch.randn(d, F, generator=g) / math.sqrt(F)
    return {k: bf16_round(v) for k, v in W.items()}


def rms(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rotate(x, pos, inv_freq, style):
    # x [B, s, h, hd]
    ang = pos[:, None].float() * inv_freq[None, :]  # [s, r]
    cos, sin = torch.cos(ang)[None, :, None, :], torch.sin(ang)[None, :, None, :]
    r = inv_freq.shape[0]
    if style == "half":
        a, b = x[..., :r], x[..., r:2 * r]
        return torch.cat([a * cos - b * sin, b * cos + a * sin, x[..., 2 * r:]], -1)
    a, b = x[..., 0:2 * r:2], x[..., 1:2 * r:2]
    out = x.clone()
    out[..., 0:2 * r:2] = a * cos - b * sin
    out[..., 1:2 * r:2] = a * sin + b * cos
    return out


def forward(W, c, ids):
    B, s = ids.shape
    d, H, K, hd = c["d_model"], c["n_heads"], c["n_kv_heads"], c["head_dim"]
    eps = c["eps"]
    ln_theta = torch.tensor(math.log(c["theta"]), dtype=torch.float32)
    inv_freq = 1.0 / torch.exp(torch.arange(0, hd // 2, dtype=torch.float32) * 2 / hd * ln_theta)
    pos = torch.arange(s)
    x = W["model.embed_tokens.weight"][ids]
    for n in range(c["n_layers"]):
        p = f"model.layers.{n}."
        h = rms(x, W[p + "input_layernorm.weight"], eps)

        def proj(name):
            y = h @ W[p + f"self_attn.{name}_proj.weight"].T
            b = W.get(p + f"self_attn.{name}_proj.bias")
            return y if b is None else y + b

        q, k, v = proj("q").view(B, s, H, hd), proj("k").view(B, s, K, hd), proj("v").view(B, s, K, hd)
        if c["qk_norm"]:
            q = rms(q, W[p + "self_attn.q_norm.weight"], eps)
            k = rms(k, W[p + "self_attn.k_norm.weight"], eps)
        q, k = rotate(q, pos, inv_freq, c["rotary"]), rotate(k, pos, inv_freq, c["rotary"])
        q, k, v = q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2)
        k = k.repeat_interleave(H // K, dim=1)
        v = v.repeat_interleave(H // K, dim=1)
        scores = q @ k.transpose(-1, -2) / math.sqrt(hd)
        i = torch.arange(s)[:, None]
        j = torch.arange(s)[None, :]
        hide = j > i
        if c["window"] > 0:
            hide = hide | (i - j >= c["window"])
        scores = scores.masked_fill(hide, float("-inf"))
        att = torch.softmax(scores, -1) @ v
        att = att.transpose(1, 2).reshape(B, s, H * hd)
        x = x + att @ W[p + "self_attn.o_proj.weight"].T
        h = rms(x, W[p + "post_attention_layernorm.weight"], eps)
        g = h @ W[p + "mlp.gate_proj.weight"].T
        u = h @ W[p + "mlp.up_proj.weight"].T
        x = x + (torch.nn.functional.silu(g) * u) @ W[p + "mlp.down_proj.weight"].T
    return rms(x, W["model.norm.weight"], eps) @ W["lm_head.weight"].T


def ops_cases(out):
    g = torch.Generator().manual_seed(5)
    recs = []
    x = torch.randn(2, 3, 16, generator=g)
    w = 1 + 0.1 * torch.randn(16, generator=g)

    def rms3d(x, w, eps):
        xf = x.float()
        root = torch.sqrt(xf.pow(2).mean(-1, keepdim=True) + eps).to(x.dtype)
        return (x / root) * w

    recs.append(("x", x))
    recs.append(("w", w))
    recs.append(("rms3d", rms3d(x, w, 1e-6)))
    xb = x.to(torch.bfloat16)
    wb = w.to(torch.bfloat16)
    recs.append(("rms3d_bf16", rms3d(xb, wb, 1e-6).float()))
    kv = torch.randn(1, 2, 5, 4, generator=g)
    recs.append(("kv", kv))
    recs.append(("repeat3", kv[:, :, None].expand(1, 2, 3, 5, 4).reshape(1, 6, 5, 4)))
    with open(out, "wb") as f:
        for name, t in recs:
            data = t.contiguous().float().numpy().tobytes()
            nb = name.encode()
            f.write(struct.pack("<I", len(nb)) + nb + struct.pack("<Q", len(data)) + data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--config")
    ap.add_argument("--ids", default="")
    ap.add_argument("--batch", type=int, default=1)
    ap.add_argument("--logits")
    ap.add_argument("--dtype", default="BF16")
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--ops")
    a = ap.parse_args()
    if a.ops:
        ops_cases(a.ops)
        return
    c = json.loads(a.config)
    W = make_weights(c, a.seed)
    write_weights(a.out, W, a.dtype)
    if a.logits:
        flat = [int(t) for t in a.ids.split(",")]
        ids = torch.tensor(flat).view(a.batch, -1)
        with torch.no_grad():
            logits = forward(W, c, ids)
        logits.float().numpy().tofile(a.logits)


if __name__ == "__main__":
    main()
