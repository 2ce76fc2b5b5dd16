#!/usr/bin/python3
"""Tiny Llama checkpoints and the Hugging Face Llama forward as reference logits.

Writes model.safetensors (Hugging Face tensor names, bf16 or f32, written with
NumPy) and, for the given ids, the logits of every position as raw little-endian
f32 [len(ids), vocab] computed in PyTorch f32 from the stored weights. With
--window W each position attends to at most the W newest positions (a sliding
key-value cache), still rotated by its absolute position.
"""
import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from safetensors_writer import write_safetensors  # noqa: E402

torch = None  # imported only when reference logits are asked for (it is slow to load)


def llama3_inv_freq(head_dim, theta, factor, low, high, old):
    inv_freq = 1.0 / (theta ** (torch.arange(0, head_dim, 2, dtype=torch.int64).float() / head_dim))
    low_wavelen = old / low
    high_wavelen = old / high
    wavelen = 2 * math.pi / inv_freq
    inv_freq_llama = torch.where(wavelen > low_wavelen, inv_freq / factor, inv_freq)
    smooth = (old / wavelen - low) / (high - low)
    smoothed = (1 - smooth) * inv_freq_llama / factor + smooth * inv_freq_llama
    medium = ~(wavelen < high_wavelen) * ~(wavelen > low_wavelen)
    return torch.where(medium, smoothed, inv_freq_llama)


def rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat((-x[..., half:], x[..., :half]), dim=-1)


def rms_norm(x, w, eps):
    var = x.pow(2).mean(-1, keepdim=True)
    return w * (x * torch.rsqrt(var + eps))


def forward(W, cfg, ids, window):
    d, nh, nkv = cfg["d_model"], cfg["n_heads"], cfg["n_kv_heads"]
    hd = d // nh
    s = len(ids)
    x = W["model.embed_tokens.weight"][torch.tensor(ids)].unsqueeze(0)
    inv = llama3_inv_freq(hd, 500000.0, 32.0, 1.0, 4.0, 8192.0)
    pos = torch.arange(s).float()
    freqs = pos[:, None] * inv[None, :]
    emb = torch.cat((freqs, freqs), dim=-1)
    cos, sin = emb.cos()[None, None], emb.sin()[None, None]
    i = torch.arange(s)[:, None]
    j = torch.arange(s)[None, :]
    allowed = j <= i
    if window:
        allowed &= j > i - window
    mask = torch.zeros(s, s).masked_fill(~allowed, float("-inf"))
    for n in range(cfg["n_layers"]):
        p = f"model.layers.{n}."
        h = rms_norm(x, W[p + "input_layernorm.weight"], 1e-5)
        q = (h @ W[p + "self_attn.q_proj.weight"].T).view(1, s, nh, hd).transpose(1, 2)
        k = (h @ W[p + "self_attn.k_proj.weight"].T).view(1, s, nkv, hd).transpose(1, 2)
        v = (h @ W[p + "self_attn.v_proj.weight"].T).view(1, s, nkv, hd).transpose(1, 2)
        q = q * cos + rotate_half(q) * sin
        k = k * cos + rotate_half(k) * sin
        rep = nh // nkv
        k = k.repeat_interleave(rep, dim=1)
        v = v.repeat_interleave(rep, dim=1)
        sc = (q @ k.transpose(2, 3)) * (hd ** -0.5) + mask
        pr = torch.softmax(sc.float(), dim=-1)
        a = (pr @ v).transpose(1, 2).reshape(1, s, d)
        x = x + a @ W[p + "self_attn.o_proj.weight"].T
        h = rms_norm(x, W[p + "post_attention_layernorm.weight"], 1e-5)
        g = h @ W[p + "mlp.gate_proj.weight"].T
        u = h @ W[p + "mlp.up_proj.weight"].T
        x = x + (torch.nn.functional.silu(g) * u) @ W[p + "mlp.down_proj.weight"].T
    x = rms_norm(x, W["model.norm.weight"], 1e-5)
    return (x @ W["lm_head.weight"].T)[0]


def bf16_round(a):
    """Rounds f32 to the nearest bf16 (ties to even), kept as f32."""
    bits = np.ascontiguousarray(a, dtype="<f4").view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16 << 16
    return bits.astype(np.uint32).view(np.float32)


def make_weights_np(cfg, seed):
    """The same kind of weights as make_weights, without torch (loader tests)."""
    rng = np.random.default_rng(seed)
    W = {}
    for name, shape in weight_shapes(cfg).items():
        if len(shape) == 1:
            t = 1.0 + 0.1 * rng.standard_normal(shape, dtype=np.float32)
        elif name == "model.embed_tokens.weight":
            t = rng.standard_normal(shape, dtype=np.float32)
        else:
            t = rng.standard_normal(shape, dtype=np.float32) / np.float32(math.sqrt(shape[1]))
        W[name] = bf16_round(t)
    return W


def weight_shapes(cfg):
    d, h, v = cfg["d_model"], cfg["hidden_size"], cfg["vocab_size"]
    kv = cfg["n_kv_heads"] * (d // cfg["n_heads"])
    shapes = {"model.embed_tokens.weight": (v, d), "model.norm.weight": (d,), "lm_head.weight": (v, d)}
    for n in range(cfg["n_layers"]):
        p = f"model.layers.{n}."
        shapes.update({
            p + "input_layernorm.weight": (d,), p + "post_attention_layernorm.weight": (d,),
            p + "self_attn.q_proj.weight": (d, d), p + "self_attn.k_proj.weight": (kv, d),
            p + "self_attn.v_proj.weight": (kv, d), p + "self_attn.o_proj.weight": (d, d),
            p + "mlp.gate_proj.weight": (h, d), p + "mlp.up_proj.weight": (h, d),
            p + "mlp.down_proj.weight": (d, h),
        })
    return shapes


def make_weights(cfg, seed):
    g = torch.Generator().manual_seed(seed)
    W = {}
    for name, shape in weight_shapes(cfg).items():
        if len(shape) == 1:
            t = 1.0 + 0.1 * torch.randn(shape, generator=g)
        elif name == "model.embed_tokens.weight":
            t = torch.randn(shape, generator=g)
        else:
            t = torch.randn(shape, generator=g) / math.sqrt(shape[1])
        W[name] = t.to(torch.bfloat16).float()  # representable in bf16 either way
    return W


def main():
    global torch
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True, help="checkpoint path")
    ap.add_argument("--logits", help="reference logits path")
    ap.add_argument("--config", required=True, help="JSON: d_model hidden_size n_layers n_heads n_kv_heads vocab_size")
    ap.add_argument("--ids", default="")
    ap.add_argument("--dtype", default="BF16", choices=["BF16", "F32"])
    ap.add_argument("--window", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--extra", action="store_true", help="add tensors that fill no parameter")
    ap.add_argument("--drop", action="append", default=[], help="leave this tensor out")
    a = ap.parse_args()
    cfg = json.loads(a.config)
    if a.logits:
        import torch as _torch
        torch = _torch
        W = {k: v.numpy() for k, v in make_weights(cfg, a.seed).items()}
    else:
        W = make_weights_np(cfg, a.seed)
    out = {}
    for name, t in W.items():
        t = np.ascontiguousarray(t, dtype="<f4")
        if a.dtype == "BF16":
            out[name] = ("BF16", (t.view(np.uint32) >> 16).astype("<u2"))  # exact: values are bf16
        else:
            out[name] = ("F32", t)
    if a.extra:
        out["model.layers.0.self_attn.rotary_emb.inv_freq"] = ("F32", np.ones(32, dtype="<f4"))
        out["model.layers.0.self_attn.q_proj.bias"] = ("F32", np.zeros(cfg["d_model"], dtype="<f4"))
    for name in a.drop:
        del out[name]
    write_safetensors(a.out, out)
    if a.logits:
        ids = [int(t) for t in a.ids.split(",") if t]
        with torch.no_grad():
            logits = forward({k: torch.from_numpy(v) for k, v in W.items()}, cfg, ids, a.window)
        logits.numpy().astype("<f4").tofile(a.logits)


if __name__ == "__main__":
    main()
