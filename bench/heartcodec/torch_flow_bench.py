#!/usr/bin/python3
"""One flow window of the HeartCodec decoder in PyTorch f32, timed.

Usage: torch_flow_bench.py --steps N --threads T

The same shapes as velkor-heartcodec-bench: 24 blocks of width 1536 and 6 of
width 3072 over 744 latent frames, two guidance rows as one batch of 2, N Euler
steps. Weights are random (their values do not change the time). Prints
"seconds=S" for the window (model building excluded).
"""
import argparse
import math
import time

import torch
import torch.nn.functional as F


def hidden_dim(dim):
    h = 8 * dim // 3
    return (h + 255) // 256 * 256


def rand(*shape, fan_in):
    return (torch.rand(*shape) * 2 - 1) / math.sqrt(fan_in)


class Project:
    def __init__(self, din, dout):
        self.w1, self.b1 = rand(dout, din, 3, fan_in=din * 3), rand(dout, fan_in=din * 3)
        self.w2, self.b2 = rand(dout, dout, fan_in=dout), rand(dout, fan_in=dout)

    def __call__(self, x):
        y = F.conv1d(x.transpose(1, 2), self.w1, self.b1, padding=1).transpose(1, 2) * (3.0 ** -0.5)
        return F.linear(y, self.w2, self.b2)


def rms_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


class Block:
    def __init__(self, dim, heads, head_dim):
        inner, hid = heads * head_dim, hidden_dim(dim)
        self.h, self.d = heads, head_dim
        self.q, self.k, self.v = (rand(inner, dim, fan_in=dim) for _ in range(3))
        self.o = rand(dim, inner, fan_in=inner)
        self.gate, self.up = rand(hid, dim, fan_in=dim), rand(hid, dim, fan_in=dim)
        self.down = rand(dim, hid, fan_in=hid)
        self.n1, self.n2 = torch.ones(dim), torch.ones(dim)
        self.table = torch.zeros(6, dim)

    @staticmethod
    def rope(x):
        L, d = x.shape[-2], x.shape[-1]
        inv = 1.0 / torch.pow(10000.0, torch.arange(d // 2, dtype=torch.float32) * 2 / d)
        ang = torch.arange(L, dtype=torch.float32)[:, None] * inv[None]
        cos, sin = torch.cos(ang), torch.sin(ang)
        x1, x2 = x[..., 0::2], x[..., 1::2]
        return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], dim=-1)

    def __call__(self, x, mod):
        B, L, D = x.shape
        m = self.table[None] + mod
        sh1, sc1, g1, sh2, sc2, g2 = m.chunk(6, dim=1)
        a = rms_norm(x, self.n1, 1e-6) * (1 + sc1) + sh1
        q = F.linear(a, self.q).view(B, L, self.h, self.d).transpose(1, 2)
        k = F.linear(a, self.k).view(B, L, self.h, self.d).transpose(1, 2)
        v = F.linear(a, self.v).view(B, L, self.h, self.d).transpose(1, 2)
        q, k = self.rope(q), self.rope(k)
        o = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(self.d), dim=-1) @ v
        h = x + g1 * F.linear(o.transpose(1, 2).reshape(B, L, D), self.o)
        b = rms_norm(h, self.n2, 1e-6) * (1 + sc2) + sh2
        return h + g2 * F.linear(F.silu(F.linear(b, self.gate)) * F.linear(b, self.up), self.down)


class AdaLN:
    def __init__(self, dim):
        self.l1w, self.l1b = rand(dim, 512, fan_in=512), rand(dim, fan_in=512)
        self.l2w, self.l2b = rand(dim, dim, fan_in=dim), rand(dim, fan_in=dim)
        self.lw, self.lb = rand(6 * dim, dim, fan_in=dim), rand(6 * dim, fan_in=dim)
        self.dim = dim

    def __call__(self, t):
        i = torch.arange(256, dtype=torch.float32)
        a = torch.pow(10000.0, i * (-1.0 / 256)) * t * 1000.0
        f = torch.cat([torch.cos(a), torch.sin(a)])[None]
        e = F.linear(F.silu(F.linear(f, self.l1w, self.l1b)), self.l2w, self.l2b)
        return F.linear(F.silu(e), self.lw, self.lb).view(1, 6, self.dim), e


class Estimator:
    def __init__(self):
        self.proj_in, self.conn, self.proj_out = Project(1024, 1536), Project(2560, 3072), Project(3072, 256)
        self.b1 = [Block(1536, 24, 64) for _ in range(24)]
        self.b2 = [Block(3072, 24, 128) for _ in range(6)]
        self.a1, self.a2 = AdaLN(1536), AdaLN(3072)
        self.t1, self.t2 = torch.zeros(2, 1536), torch.zeros(2, 3072)

    def __call__(self, inp, t):
        h = self.proj_in(inp)
        m, e = self.a1(t)
        for b in self.b1:
            h = b(h, m)
        ss = self.t1[None] + e[:, None]
        h = F.layer_norm(h, (1536,), None, None, 1e-6) * (1 + ss[:, 1:2]) + ss[:, 0:1]
        h = self.conn(torch.cat([inp, h], dim=-1))
        m, e = self.a2(t)
        for b in self.b2:
            h = b(h, m)
        ss = self.t2[None] + e[:, None]
        h = F.layer_norm(h, (3072,), None, None, 1e-6) * (1 + ss[:, 1:2]) + ss[:, 0:1]
        return self.proj_out(h)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=10)
    ap.add_argument("--threads", type=int, default=15)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(0)
    est = Estimator()
    L = 744
    x = torch.randn(1, L, 256)
    ctx = torch.zeros(1, L, 256)
    cond = torch.randn(1, L, 512)
    tail = torch.cat([torch.cat([ctx, torch.zeros_like(cond)], -1), torch.cat([ctx, cond], -1)], 0)
    with torch.no_grad():
        t0 = time.perf_counter()
        dt = 1.0 / a.steps
        for i in range(a.steps):
            t = i * dt
            v2 = est(torch.cat([torch.cat([x, x], 0), tail], -1), t)
            v = v2[0:1] + (v2[1:2] - v2[0:1]) * 1.25
            x = x + v * dt
        x.sum().item()
        elapsed = time.perf_counter() - t0
    print(f"seconds={elapsed:.3f}")


if __name__ == "__main__":
    main()
