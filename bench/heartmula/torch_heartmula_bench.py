#!/usr/bin/python3
"""PyTorch f32 frame speed on a HeartMuLa checkpoint, for comparison with
velkor-heartmula-bench (guidance on: every product runs both rows).

  torch_heartmula_bench.py CHECKPOINT_DIR [--frames N] [--threads 15,8] [--backbone-layers K]

Weights are widened from bf16 to f32 once. A full f32 copy of the model needs
about 13 GB, more than this shared machine can spare, so only the first K
backbone layers are loaded (default 6) and the backbone's time per frame is that
of K layers times 28 / K; the decoder (3 layers, run 7 times per frame), the
projection and every head run whole. Per frame: one backbone step over a
preallocated cache, the decoder over 2 positions, then 6 single steps, each with
its head; the same work as velkor-heartmula-bench's frame loop.
"""
import argparse
import os
import time

import cbor2
import numpy as np
import torch

H = 3072


def tensor_table(path):
    with open(path, "rb") as f:
        head = f.read(10)
        n = int.from_bytes(head[6:10], "little")
        meta = cbor2.loads(f.read(n))["tensors"]
    d = (n + 265) & ~255
    return meta, np.memmap(path, dtype=np.uint8, mode="r", offset=d)


def load(meta, raw, name):
    m = meta[name]
    a, b = m["data_offsets"]
    u16 = np.frombuffer(raw[a:b], dtype="<u2").astype(np.uint32) << 16
    return torch.from_numpy(u16.view(np.float32).reshape(m["shape"]).copy())


def rms(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-5) * w


def layer_weights(meta, raw, prefix):
    names = ["attn.q_proj.weight", "attn.k_proj.weight", "attn.v_proj.weight", "attn.output_proj.weight",
             "mlp.w1.weight", "mlp.w2.weight", "mlp.w3.weight", "sa_norm.scale", "mlp_norm.scale"]
    w = {k: load(meta, raw, prefix + k) for k in names}
    # x @ W.T as a contiguous [in, out] matrix: the faster of the two layouts here
    for k in names[:7]:
        w[k + ".t"] = w[k].t().contiguous()
        del w[k]
    return w


class Layer:
    def __init__(self, w, heads, kv_heads, cap, batch):
        self.w, self.h, self.kv = w, heads, kv_heads
        self.d = H // heads
        self.k = torch.zeros(batch, kv_heads, cap, self.d)
        self.v = torch.zeros(batch, kv_heads, cap, self.d)

    def forward(self, x, pos):
        w, b, t = self.w, x.shape[0], x.shape[1]
        n = rms(x, w["sa_norm.scale"])
        q = (n @ w["attn.q_proj.weight.t"]).view(b, t, self.h, self.d).transpose(1, 2)
        k = (n @ w["attn.k_proj.weight.t"]).view(b, t, self.kv, self.d).transpose(1, 2)
        v = (n @ w["attn.v_proj.weight.t"]).view(b, t, self.kv, self.d).transpose(1, 2)
        self.k[:, :, pos:pos + t] = k
        self.v[:, :, pos:pos + t] = v
        kk = self.k[:, :, :pos + t].repeat_interleave(self.h // self.kv, dim=1)
        vv = self.v[:, :, :pos + t].repeat_interleave(self.h // self.kv, dim=1)
        s = (q @ kk.transpose(-1, -2)) * (1.0 / self.d ** 0.5)
        if t > 1:
            s = s.masked_fill(torch.ones(t, pos + t, dtype=torch.bool).triu(pos + 1), float("-inf"))
        a = torch.softmax(s, dim=-1) @ vv
        x = x + a.transpose(1, 2).reshape(b, t, H) @ w["attn.output_proj.weight.t"]
        m = rms(x, w["mlp_norm.scale"])
        g = m @ w["mlp.w1.weight.t"]
        u = m @ w["mlp.w3.weight.t"]
        return x + (torch.nn.functional.silu(g) * u) @ w["mlp.w2.weight.t"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--frames", type=int, default=8)
    ap.add_argument("--threads", default="15,8")
    ap.add_argument("--backbone-layers", type=int, default=6)
    args = ap.parse_args()
    meta, raw = tensor_table(os.path.join(args.dir, "heartmula.bpk"))
    kb = args.backbone_layers
    batch, cap = 2, 64 + args.frames + 2
    backbone = [layer_weights(meta, raw, f"backbone.layers.{i}.") for i in range(kb)]
    decoder = [layer_weights(meta, raw, f"decoder.layers.{i}.") for i in range(3)]
    projection = load(meta, raw, "projection.weight").t().contiguous()
    cb0 = load(meta, raw, "codebook0_head.weight").t().contiguous()
    audio_head = load(meta, raw, "audio_head")  # [7, H, V]
    norm_b = load(meta, raw, "backbone.norm.scale")
    norm_d = load(meta, raw, "decoder.norm.scale")
    best = None
    with torch.inference_mode():
        for threads in [int(t) for t in args.threads.split(",")]:
            torch.set_num_threads(threads)
            bl = [Layer(w, 24, 8, cap, batch) for w in backbone]
            pos = 32
            x = torch.randn(batch, 1, H) * 0.1
            t_back = t_dec = 0.0
            for f in range(args.frames + 1):
                t0 = time.perf_counter()
                h = x
                for layer in bl:
                    h = layer.forward(h, pos)
                h = rms(h, norm_b)[:, -1]
                t1 = time.perf_counter()
                logits = h @ cb0
                dl = [Layer(w, 8, 4, 8, batch) for w in decoder]
                inp = torch.stack([h, h], dim=1) @ projection
                for k in range(7):
                    y = inp
                    for layer in dl:
                        y = layer.forward(y, 0 if k == 0 else k + 1)
                    hd = rms(y, norm_d)[:, -1]
                    logits = hd @ audio_head[k]
                    inp = (hd[:, None, :] @ projection)
                t2 = time.perf_counter()
                pos += 1
                if f > 0:  # the first frame warms up
                    t_back += t1 - t0
                    t_dec += t2 - t1
            n = args.frames
            frame_s = t_back / n * 28.0 / kb + t_dec / n
            fps = 1.0 / frame_s
            print(f"threads={threads} backbone_layer_ms={t_back / n / kb * 1e3:.2f} decoder_frame_ms={t_dec / n * 1e3:.1f} "
                  f"frames_per_second={fps:.3f}", flush=True)
            best = fps if best is None else max(best, fps)
            del logits
    print(f"torch_f32_best_frames_per_second={best:.3f}")


if __name__ == "__main__":
    main()
