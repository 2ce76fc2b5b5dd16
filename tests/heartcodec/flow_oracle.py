#!/usr/bin/python3
"""PyTorch reference of the flow-matching decoder: the estimator and the sampler.

Usage: flow_oracle.py CONFIG OUT_FILE      (CONFIG: tiny or wide)

Weights are not transferred: every parameter is a fixed function of its tensor path
and element index (integer hashing, then one f32 division and one f32 multiply-add),
computed the same way by the C++ test. The file holds records of
  u16 name length, name, u8 dtype length, dtype ("f32" or "i64"), u8 rank,
  rank x i64 dims, u64 byte length, raw little-endian bytes.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(4)

CONFIGS = {
    # latent, cond, codebook dim, codebooks, codebook size, time features,
    # (dim, blocks, heads, head dim) of both stages
    "tiny": dict(latent=8, cond=12, cb_dim=4, cb_count=3, cb_size=10, tf=512,
                 s1=(16, 2, 2, 8), s2=(24, 1, 2, 12)),
    "wide": dict(latent=256, cond=512, cb_dim=32, cb_count=8, cb_size=8192, tf=512,
                 s1=(1536, 1, 24, 64), s2=(3072, 1, 24, 128)),
}


def path_seed(path):
    s = 0
    for b in path.encode():
        s = (s * 131 + b) % 1000003
    return s


def param_scale(path, shape):
    """(scale, offset) of the values u in [-1, 1]: value = u * scale + offset."""
    last = path.rsplit(".", 1)[-1]
    if path.endswith("norm.weight") or last == "gamma":
        return 0.1, 1.0
    if "scale_shift_table" in last:
        return 0.1, 0.0
    if last == "zero_cond_embedding1" or "_codebook" in path:
        return 1.0, 0.0
    if last == "bias":
        return 0.1, 0.0
    if len(shape) == 3:
        return 1.0 / math.sqrt(shape[1] * shape[2]), 0.0
    return 1.0 / math.sqrt(shape[0]), 0.0


def make_param(path, shape):
    n = int(np.prod(shape))
    k = np.arange(n, dtype=np.int64)
    h = ((k + 1) * 2654435761 + path_seed(path) * 40503) % 4294967296
    u = ((h % 2001) - 1000).astype(np.float32) / np.float32(1000.0)
    scale, offset = param_scale(path, shape)
    v = u * np.float32(scale) + np.float32(offset)
    return torch.from_numpy(v.astype(np.float32).reshape(shape))


class Weights:
    def __init__(self):
        self.cache = {}

    def __call__(self, path, shape):
        if path not in self.cache:
            self.cache[path] = make_param(path, tuple(shape))
        return self.cache[path]


def hidden_dim(dim):
    h = 8 * dim // 3
    return (h + 255) // 256 * 256


class Flow:
    def __init__(self, cfg):
        self.c = cfg
        self.W = Weights()

    def linear(self, x, p, din, dout, bias=True):
        y = x @ self.W(p + ".weight", (din, dout))
        if bias:
            y = y + self.W(p + ".bias", (dout,))
        return y

    def project(self, x, p, din, dout):
        w = self.W(p + ".ffn_1.weight", (dout, din, 3))
        b = self.W(p + ".ffn_1.bias", (dout,))
        y = F.conv1d(x.transpose(1, 2), w, b, padding=1).transpose(1, 2)
        y = y * torch.tensor(3.0, dtype=torch.float32).pow(-0.5)
        return self.linear(y, p + ".ffn_2", dout, dout)

    def features(self, t):
        half = self.c["tf"] // 2
        i = torch.arange(half, dtype=torch.float32)
        f = torch.pow(torch.tensor(10000.0), i * (-1.0 / half))
        a = (f * t) * 1000.0
        return torch.cat([torch.cos(a), torch.sin(a)])[None]

    def sinusoid(self, p, t, D):
        tf = self.c["tf"]
        e = self.linear(F.silu(self.linear(self.features(t), p + ".emb.timestep_embedder.linear_1", tf, D)),
                        p + ".emb.timestep_embedder.linear_2", D, D)
        m = self.linear(F.silu(e), p + ".linear", D, 6 * D).reshape(1, 6, D)
        return m, e

    @staticmethod
    def rms(x, w):
        return x / torch.sqrt((x * x).mean(-1, keepdim=True) + 1e-6) * w

    @staticmethod
    def rope(x, r):
        L = x.shape[-2]
        half = r // 2
        inv = 1.0 / torch.pow(torch.tensor(10000.0), torch.arange(half, dtype=torch.float32) * 2 / r)
        ang = torch.arange(L, dtype=torch.float32)[:, None] @ inv[None]
        cos, sin = torch.cos(ang), torch.sin(ang)
        x1, x2 = x[..., 0:r:2], x[..., 1:r:2]
        return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos, x[..., r:]], dim=-1)

    def attention(self, x, p, D, H, d):
        B, L, _ = x.shape
        q = self.linear(x, p + ".q_proj", D, H * d, False).view(B, L, H, d).transpose(1, 2)
        k = self.linear(x, p + ".k_proj", D, H * d, False).view(B, L, H, d).transpose(1, 2)
        v = self.linear(x, p + ".v_proj", D, H * d, False).view(B, L, H, d).transpose(1, 2)
        q, k = self.rope(q, d), self.rope(k, d)
        s = q @ k.transpose(-1, -2) / torch.sqrt(torch.tensor(float(d)))
        o = torch.softmax(s, dim=-1) @ v
        o = o.transpose(1, 2).reshape(B, L, H * d)
        return self.linear(o, p + ".o_proj", H * d, D, False)

    def block(self, x, p, mod, D, H, d):
        hid = hidden_dim(D)
        m = self.W(p + ".scale_shift_table", (6, D))[None] + mod
        sh1, sc1, g1, sh2, sc2, g2 = [m[:, i:i + 1] for i in range(6)]
        a = self.rms(x, self.W(p + ".attn_norm.weight", (D,))) * (1 + sc1) + sh1
        h = x + g1 * self.attention(a, p + ".attn", D, H, d)
        b = self.rms(h, self.W(p + ".mlp_norm.weight", (D,))) * (1 + sc2) + sh2
        mlp = self.linear(F.silu(self.linear(b, p + ".mlp.gate", D, hid, False)) * self.linear(b, p + ".mlp.up", D, hid, False),
                          p + ".mlp.down", hid, D, False)
        return h + g2 * mlp

    def final(self, h, table, norm, e, D):
        ss = self.W(table, (2, D))[None] + e[:, None]
        shift, scale = ss[:, 0:1], ss[:, 1:2]
        n = F.layer_norm(h, (D,), self.W(norm, (D,)), None, 1e-6)
        return n * (1 + scale) + shift

    def estimator(self, inp, t):
        c = self.c
        D1, n1, H1, d1 = c["s1"]
        D2, n2, H2, d2 = c["s2"]
        pre = "estimator."
        IN = 2 * c["latent"] + c["cond"]
        h = self.project(inp, pre + "proj_in", IN, D1)
        m1, e1 = self.sinusoid(pre + "adaln_single", t, D1)
        for i in range(n1):
            h = self.block(h, f"{pre}transformer_blocks.{i}", m1, D1, H1, d1)
        h = self.final(h, pre + "scale_shift_table", pre + "norm_out.gamma", e1, D1)
        h = self.project(torch.cat([inp, h], dim=-1), pre + "connection_proj", IN + D1, D2)
        m2, e2 = self.sinusoid(pre + "adaln_single_2", t, D2)
        for i in range(n2):
            h = self.block(h, f"{pre}transformer_blocks_2.{i}", m2, D2, H2, d2)
        h = self.final(h, pre + "scale_shift_table_2", pre + "norm_out_2.gamma", e2, D2)
        return self.project(h, pre + "proj_out", D2, c["latent"])

    def inference(self, codes, true_latents, latent_len, incontext, steps, x0, guidance=1.25):
        c = self.c
        B, K, T = codes.shape
        L = 2 * T
        acc = torch.zeros(B, T, c["cb_dim"])
        for p in range(min(c["cb_count"], K)):
            emb = self.W(f"vq_embed.layers.{p}._codebook.embed", (1, c["cb_size"], c["cb_dim"]))[0]
            acc = acc + emb[codes[:, p].clamp(0, c["cb_size"] - 1)]
        mu = self.linear(self.linear(acc, "vq_embed.project_out", c["cb_dim"], c["cond"]), "cond_feature_emb",
                         c["cond"], c["cond"])
        s = 1 if steps == 0 else min(steps, 50)
        mu2 = mu.repeat_interleave(2, dim=1)
        mask = torch.zeros(L, dtype=torch.int64)
        mask[:min(latent_len, L)] = 2
        mask[:min(incontext, L)] = 1
        n = min(incontext, L)
        m = (mask > 0).float()[None, :, None]
        z = self.W("zero_cond_embedding1", (c["cond"],)).view(1, 1, -1)
        cond = mu2 * m + z * (1 - m)
        cond_u = torch.zeros_like(cond)
        x = x0.clone()
        ctx = true_latents * (mask == 1).float()[None, :, None]
        dt = torch.tensor(1.0 / s, dtype=torch.float32)
        for i in range(s):
            t = torch.tensor(float(i), dtype=torch.float32) * dt
            if n > 0:
                keep = t * torch.tensor(-0.999999, dtype=torch.float32) + 1
                x = torch.cat([x[:, :n] * keep + ctx[:, :n] * t, x[:, n:]], dim=1)
            v_u = self.estimator(torch.cat([x, ctx, cond_u], dim=-1), t)
            v_c = self.estimator(torch.cat([x, ctx, cond], dim=-1), t)
            v = v_u + (v_c - v_u) * guidance
            x = x + v * dt
        if n > 0:
            x = torch.cat([ctx[:, :n], x[:, n:]], dim=1)
        return x


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from reference_records import Records  # noqa: E402
records = Records()
put = records.put


def main():
    name, out = sys.argv[1], sys.argv[2]
    cfg = CONFIGS[name]
    flow = Flow(cfg)
    g = torch.Generator()
    g.manual_seed(7)
    IN = 2 * cfg["latent"] + cfg["cond"]
    with torch.no_grad():
        if name == "tiny":
            L = 10
            for ci, t in enumerate([0.0, 0.37]):
                inp = torch.randn(2, L, IN, generator=g)
                put(f"estimator/{ci}/input", inp)
                put(f"estimator/{ci}/t", torch.tensor([t]))
                put(f"estimator/{ci}/v", flow.estimator(inp, torch.tensor(t)))
            # (codes frames, latent_len, incontext, steps)
            cases = [(5, 10, 0, 3), (6, 12, 4, 10), (4, 6, 3, 0), (5, 10, 10, 2)]
            for ci, (T, ll, ic, st) in enumerate(cases):
                codes = torch.randint(-3, cfg["cb_size"] + 4, (1, 4, T), generator=g)
                tl = torch.randn(1, 2 * T, cfg["latent"], generator=g)
                x0 = torch.randn(1, 2 * T, cfg["latent"], generator=g)
                pre = f"sampler/{ci}"
                put(pre + "/codes", codes)
                put(pre + "/true_latents", tl)
                put(pre + "/initial", x0)
                put(pre + "/args", torch.tensor([ll, ic, st]))
                put(pre + "/x", flow.inference(codes, tl, ll, ic, st, x0))
        else:
            L = 12
            inp = torch.randn(2, L, IN, generator=g)
            put("estimator/0/input", inp)
            put("estimator/0/t", torch.tensor([0.6]))
            put("estimator/0/v", flow.estimator(inp, torch.tensor(0.6)))
    records.write(out)


if __name__ == "__main__":
    main()
