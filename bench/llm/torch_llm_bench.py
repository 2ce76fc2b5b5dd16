#!/usr/bin/python3
"""PyTorch f32 decode speed on a MIDI-LLM checkpoint, for comparison with
velkor-llm-bench (same default prompt ids, same greedy feedback over music ids).

  torch_llm_bench.py CHECKPOINT [--steps N] [--threads 1,2,4,8] [--modes mv,linear]
                     [--logits FILE]   compare the prefill's last-position logits
                                       with the file velkor-llm-bench --logits wrote

Weights are widened from bf16 to f32 once; the Hugging Face Llama forward with the
Llama-3 rotary rescaling; the cache is preallocated and only the music rows of the
output head are computed per step.
"""
import argparse
import json
import math
import struct
import time

import numpy as np
import torch

D, H, L, NH, NKV, V, MUSIC = 2048, 8192, 16, 32, 8, 183286, 128256
HD = D // NH
PROMPT = [128000, 2675, 527, 264, 1917, 15144, 40550, 13, 5321, 31435, 1063, 4731,
          4184, 311, 279, 2768, 4096, 25, 85693, 27374, 35062, 220, 183282]


def load(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
    raw = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + n)
    W = {}
    for name, meta in header.items():
        if name == "__metadata__":
            continue
        a, b = meta["data_offsets"]
        if meta["dtype"] == "BF16":
            u16 = np.frombuffer(raw[a:b], dtype="<u2").astype(np.uint32) << 16
            t = torch.from_numpy(u16.view(np.float32).reshape(meta["shape"]).copy())
        else:
            t = torch.from_numpy(np.frombuffer(raw[a:b], dtype="<f4").reshape(meta["shape"]).copy())
        W[name] = t
    return W


def inv_freq():
    f = 1.0 / (500000.0 ** (torch.arange(0, HD, 2, dtype=torch.int64).float() / HD))
    wavelen = 2 * math.pi / f
    out = torch.where(wavelen > 8192.0, f / 32.0, f)
    smooth = (8192.0 / wavelen - 1.0) / 3.0
    smoothed = (1 - smooth) * out / 32.0 + smooth * out
    medium = ~(wavelen < 2048.0) * ~(wavelen > 8192.0)
    return torch.where(medium, smoothed, out)


class Decoder:
    def __init__(self, W, mode, cap=4096):
        self.W, self.mode = W, mode
        self.inv = inv_freq()
        self.k = torch.zeros(L, NKV, cap, HD)
        self.v = torch.zeros(L, NKV, cap, HD)
        self.n = 0
        self.head_music = W["lm_head.weight"][MUSIC:]

    def lin(self, w, x):  # x [s, in]
        if self.mode == "mv" and x.shape[0] == 1:
            return torch.mv(w, x[0]).unsqueeze(0)
        return torch.nn.functional.linear(x, w)

    def norm(self, x, w):
        return w * (x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5))

    def rope(self, x, pos):  # x [heads, s, HD]
        f = pos[:, None] * self.inv[None, :]
        emb = torch.cat((f, f), -1)
        c, s = emb.cos(), emb.sin()
        half = HD // 2
        rot = torch.cat((-x[..., half:], x[..., :half]), -1)
        return x * c + rot * s

    def forward(self, ids, full_head=False):
        W, s = self.W, len(ids)
        x = W["model.embed_tokens.weight"][torch.tensor(ids)]
        pos = torch.arange(self.n, self.n + s).float()
        T = self.n + s
        for l in range(L):
            p = f"model.layers.{l}."
            h = self.norm(x, W[p + "input_layernorm.weight"])
            q = self.lin(W[p + "self_attn.q_proj.weight"], h).view(s, NH, HD).transpose(0, 1)
            k = self.lin(W[p + "self_attn.k_proj.weight"], h).view(s, NKV, HD).transpose(0, 1)
            v = self.lin(W[p + "self_attn.v_proj.weight"], h).view(s, NKV, HD).transpose(0, 1)
            q, k = self.rope(q, pos), self.rope(k, pos)
            self.k[l, :, self.n:T] = k
            self.v[l, :, self.n:T] = v
            kk = self.k[l, :, :T].repeat_interleave(NH // NKV, 0)
            vv = self.v[l, :, :T].repeat_interleave(NH // NKV, 0)
            sc = q @ kk.transpose(1, 2) / 8.0
            if s > 1:
                i = torch.arange(s)[:, None]
                j = torch.arange(T)[None, :]
                sc = sc.masked_fill(j > i + (T - s), float("-inf"))
            a = (torch.softmax(sc, -1) @ vv).transpose(0, 1).reshape(s, D)
            x = x + self.lin(W[p + "self_attn.o_proj.weight"], a)
            h = self.norm(x, W[p + "post_attention_layernorm.weight"])
            g = self.lin(W[p + "mlp.gate_proj.weight"], h)
            u = self.lin(W[p + "mlp.up_proj.weight"], h)
            x = x + self.lin(W[p + "mlp.down_proj.weight"], torch.nn.functional.silu(g) * u)
        self.n = T
        y = self.norm(x[-1:], W["model.norm.weight"])
        head = W["lm_head.weight"] if full_head else self.head_music
        return self.lin(head, y)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("--steps", type=int, default=32)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--modes", default="mv,linear")
    ap.add_argument("--logits")
    a = ap.parse_args()
    W = load(a.checkpoint)
    torch.set_grad_enabled(False)
    if a.logits:
        dec = Decoder(W, "linear")
        ref = dec.forward(PROMPT, full_head=True)
        ours = torch.from_numpy(np.fromfile(a.logits, dtype="<f4"))
        err = ((ours - ref).abs() / (1 + ref.abs())).max().item()
        print(f"logits_max_rel_error={err:.3e}")
        print(f"logits_argmax_music_equal={int(ours[MUSIC:].argmax()) == int(ref[MUSIC:].argmax())}")
    best = (0.0, None)
    for mode in a.modes.split(","):
        for t in [int(x) for x in a.threads.split(",")]:
            torch.set_num_threads(t)
            dec = Decoder(W, mode)
            nxt = MUSIC + int(dec.forward(PROMPT).argmax())
            t0 = time.perf_counter()
            for _ in range(a.steps):
                nxt = MUSIC + int(dec.forward([nxt]).argmax())
            tps = a.steps / (time.perf_counter() - t0)
            print(f"mode={mode} threads={t} tokens_per_second={tps:.3f} last_token={nxt}", flush=True)
            if tps > best[0]:
                best = (tps, f"{mode}/{t}")
    print(f"best_tokens_per_second={best[0]:.3f} best_config={best[1]}")


if __name__ == "__main__":
    main()
