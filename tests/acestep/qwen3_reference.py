#!/usr/bin/python3
"""Tiny Qwen3 model sets and a PyTorch reference of the Qwen3 forward and the planner.

  qwen3_reference.py model OUT_DIR CONFIG_JSON SEED DTYPE
      writes OUT_DIR/config.json and OUT_DIR/weights.bpk (real tensor names, f32 or
      bf16, written with cbor2 and NumPy), random weights from SEED.
  qwen3_reference.py encode OUT_DIR IDS [--mutate M]
      the text-encoder forward of ids "1,2,3" -> OUT_DIR/encode.f32 ([n, hidden] f32).
  qwen3_reference.py plan OUT_DIR COND_IDS UNCOND_IDS FIRST_CODE_ID MAX_NEW SEED [--mutate M]
      the planner loop (guidance 2.0, temperature 0.85, top-p 0.9, no cache: every
      step reruns the whole sequence) -> OUT_DIR/plan.txt: the chosen ids, one line.
  qwen3_reference.py xoshiro SEED COUNT
      prints COUNT xoshiro256++ draws (seeded by SplitMix64) as decimal.

Mutations (for tests that must see the reference disagree): rope_pairs (adjacent
pairs instead of the half split), eps (1e-6 instead of the configured epsilon),
theta (1e6 instead of the configured rotary base), no_causal.
"""
import json
import math
import os
import struct
import sys

import numpy as np

MASK64 = (1 << 64) - 1


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return state, z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK64


class Xoshiro:
    def __init__(self, seed):
        st, self.s = seed, []
        for _ in range(4):
            st, z = splitmix64(st)
            self.s.append(z)

    def next(self):
        s0, s1, s2, s3 = self.s
        result = (rotl((s0 + s3) & MASK64, 23) + s0) & MASK64
        t = (s1 << 17) & MASK64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result


def head_width(c):
    return c["head_dim"] if c.get("head_dim", 0) else c["hidden_size"] // c["num_attention_heads"]


def tensor_shapes(c):
    D, I, V = c["hidden_size"], c["intermediate_size"], c["vocab_size"]
    H, K, d = c["num_attention_heads"], c["num_key_value_heads"], head_width(c)
    out = [("embed_tokens.weight", (V, D))]
    for n in range(c["num_hidden_layers"]):
        p = f"layers.{n}."
        out += [
            (p + "self_attn.q_proj.weight", (H * d, D)),
            (p + "self_attn.k_proj.weight", (K * d, D)),
            (p + "self_attn.v_proj.weight", (K * d, D)),
            (p + "self_attn.o_proj.weight", (D, H * d)),
            (p + "self_attn.q_norm.weight", (d,)),
            (p + "self_attn.k_norm.weight", (d,)),
            (p + "mlp.gate_proj.weight", (I, D)),
            (p + "mlp.up_proj.weight", (I, D)),
            (p + "mlp.down_proj.weight", (D, I)),
            (p + "input_layernorm.weight", (D,)),
            (p + "post_attention_layernorm.weight", (D,)),
        ]
    out.append(("norm.weight", (D,)))
    return out


def to_bf16_bits(a):
    u = a.astype("<f4").view("<u4").astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) >> 16
    return u.astype("<u2")


def write_burnpack(path, tensors):
    """tensors: list of (name, dtype name, shape, raw bytes)."""
    import cbor2

    data, meta = bytearray(), {}
    for i, (name, dt, shape, raw) in enumerate(tensors):
        while len(data) % 64:
            data.append(0)
        start = len(data)
        data += raw
        meta[name] = {"dtype": dt, "shape": list(shape), "data_offsets": [start, len(data)], "param_id": i}
    blob = cbor2.dumps({"tensors": meta, "metadata": {}})
    head = b"NRUB" + (1).to_bytes(2, "little") + len(blob).to_bytes(4, "little") + blob
    off = (len(blob) + 265) & ~255
    with open(path, "wb") as f:
        f.write(head + b"\x00" * (off - len(head)) + bytes(data))


def make_model(out_dir, config, seed, dtype):
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(seed)
    tensors, values = [], {}
    for name, shape in tensor_shapes(config):
        if name.endswith("norm.weight"):
            a = (1.0 + 0.2 * rng.standard_normal(shape)).astype("<f4")
        elif name == "embed_tokens.weight":
            a = (0.5 * rng.standard_normal(shape)).astype("<f4")
        else:
            a = (rng.standard_normal(shape) / math.sqrt(shape[1])).astype("<f4")
        if name == "embed_tokens.weight" and shape[0] > 151673:
            a[151645] = a[151673]  # the stop id ties with a likely code id: planning stops now and then
        if dtype == "bf16":
            bits = to_bf16_bits(a)
            tensors.append((name, "BF16", shape, bits.tobytes()))
        else:
            tensors.append((name, "F32", shape, a.tobytes()))
    write_burnpack(os.path.join(out_dir, "weights.bpk"), tensors)
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump(config, f)


def read_burnpack(path):
    import cbor2

    with open(path, "rb") as f:
        raw = f.read()
    n = int.from_bytes(raw[6:10], "little")
    meta = cbor2.loads(raw[10 : 10 + n])
    base = (n + 265) & ~255
    out = {}
    for name, m in meta["tensors"].items():
        s, e = m["data_offsets"]
        b = raw[base + s : base + e]
        if m["dtype"] == "BF16":
            a = (np.frombuffer(b, "<u2").astype(np.uint32) << 16).view("<f4")
        else:
            a = np.frombuffer(b, "<f4")
        out[name] = a.reshape(m["shape"]).copy()
    return out


class Reference:
    def __init__(self, out_dir, mutate):
        import torch

        self.torch = torch
        torch.set_num_threads(1)
        with open(os.path.join(out_dir, "config.json")) as f:
            self.c = json.load(f)
        self.W = {k: torch.from_numpy(v) for k, v in read_burnpack(os.path.join(out_dir, "weights.bpk")).items()}
        self.mutate = mutate
        c = self.c
        self.d = head_width(c)
        self.eps = 1e-6 if mutate == "eps" else c.get("rms_norm_eps", 1e-6)
        self.theta = 1e6 if mutate == "theta" else c.get("rope_theta", 1000000.0)

    def rms(self, x, w):
        torch = self.torch
        return x / torch.sqrt((x * x).mean(-1, keepdim=True) + self.eps) * w

    def rope(self, x, start):
        # x [S, heads, d]
        torch = self.torch
        d, half = self.d, self.d // 2
        inv = np.array([np.float32(1.0) / np.float32(self.theta ** (2 * i / d)) for i in range(half)], np.float32)
        pos = np.arange(start, start + x.shape[0], dtype=np.float32)
        ang = torch.from_numpy((pos[:, None] * inv[None, :]).astype(np.float32))
        cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
        if self.mutate == "rope_pairs":
            x1, x2 = x[..., 0::2], x[..., 1::2]
            out = torch.empty_like(x)
            out[..., 0::2] = x1 * cos - x2 * sin
            out[..., 1::2] = x2 * cos + x1 * sin
            return out
        cos, sin = torch.cat([cos, cos], -1), torch.cat([sin, sin], -1)
        rot = torch.cat([-x[..., half:], x[..., :half]], -1)
        return x * cos + rot * sin

    def forward(self, ids):
        """Final-norm hidden states of every position of ids, [S, D]."""
        torch, c, W = self.torch, self.c, self.W
        H, K, d = c["num_attention_heads"], c["num_key_value_heads"], self.d
        x = W["embed_tokens.weight"][torch.tensor(ids)]
        S = len(ids)
        for n in range(c["num_hidden_layers"]):
            p = f"layers.{n}."
            h = self.rms(x, W[p + "input_layernorm.weight"])
            q = (h @ W[p + "self_attn.q_proj.weight"].T).reshape(S, H, d)
            k = (h @ W[p + "self_attn.k_proj.weight"].T).reshape(S, K, d)
            v = (h @ W[p + "self_attn.v_proj.weight"].T).reshape(S, K, d)
            q = self.rope(self.rms(q, W[p + "self_attn.q_norm.weight"]), 0)
            k = self.rope(self.rms(k, W[p + "self_attn.k_norm.weight"]), 0)
            rep = H // K
            k = k.repeat_interleave(rep, dim=1)
            v = v.repeat_interleave(rep, dim=1)
            q, k, v = q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)
            scores = (q @ k.transpose(1, 2)) * np.float32(d) ** np.float32(-0.5)
            if self.mutate != "no_causal":
                mask = torch.arange(S)[None, :] > torch.arange(S)[:, None]
                scores = scores.masked_fill(mask, -1e9)
            a = torch.softmax(scores, -1) @ v
            a = a.transpose(0, 1).reshape(S, H * d)
            x = x + a @ W[p + "self_attn.o_proj.weight"].T
            h2 = self.rms(x, W[p + "post_attention_layernorm.weight"])
            g = h2 @ W[p + "mlp.gate_proj.weight"].T
            u = h2 @ W[p + "mlp.up_proj.weight"].T
            x = x + (torch.nn.functional.silu(g) * u) @ W[p + "mlp.down_proj.weight"].T
        return self.rms(x, W["norm.weight"])

    def last_logits(self, ids):
        h = self.forward(ids)[-1]
        return (self.W["embed_tokens.weight"] @ h).numpy().astype(np.float32)


STOP = 151645


def total_order_key(f):
    i = struct.unpack("<i", struct.pack("<f", f))[0]
    return i if i >= 0 else i ^ 0x7FFFFFFF


def choose(cands, logits, gen, temperature=np.float32(0.85), top_p=np.float32(0.9)):
    order = sorted(range(len(cands)), key=lambda j: -total_order_key(float(logits[j])))  # sorted() is stable
    T = max(temperature, np.float32(1.1920929e-7))
    best = np.float32(logits[order[0]]) / T
    w = [np.float32(np.exp(np.float32(np.float32(logits[j]) / T - best))) for j in order]
    W = np.float32(0)
    for x in w:
        W = np.float32(W + x)
    run, m = np.float32(0), len(w)
    for i, x in enumerate(w):
        run = np.float32(run + x)
        if np.float32(run / W) >= top_p:
            m = i + 1
            break
    w = w[:m]
    Y = np.float32(0)
    for x in w:
        Y = np.float32(Y + x)
    r = gen.next()
    x = np.float32(np.float32(r >> 40) * np.float32(2.0**-24)) * Y
    for i, wi in enumerate(w):
        x = np.float32(x - wi)
        if x <= 0:
            return cands[order[i]]
    return cands[order[m - 1]]


def plan(ref, cond, uncond, first, max_new, seed):
    V = ref.c["vocab_size"]
    cands = [STOP] + list(range(first, V)) if V > STOP else list(range(V))
    gen = Xoshiro(seed)
    chosen = []
    for _ in range(max_new):
        c = ref.last_logits(cond + chosen)[cands]
        u = ref.last_logits(uncond + chosen)[cands]
        l = ((c - u) * np.float32(2.0) + u).astype(np.float32)
        tok = choose(cands, l, gen)
        chosen.append(tok)
        if tok == STOP:
            break
    return chosen


def ids_of(text):
    return [int(x) for x in text.split(",") if x]


def main():
    args = sys.argv[1:]
    mutate = None
    if "--mutate" in args:
        i = args.index("--mutate")
        mutate = args[i + 1]
        del args[i : i + 2]
    mode = args[0]
    if mode == "model":
        make_model(args[1], json.loads(args[2]), int(args[3]), args[4])
    elif mode == "encode":
        ref = Reference(args[1], mutate)
        h = ref.forward(ids_of(args[2])).numpy().astype("<f4")
        h.tofile(os.path.join(args[1], "encode.f32"))
    elif mode == "plan":
        ref = Reference(args[1], mutate)
        out = plan(ref, ids_of(args[2]), ids_of(args[3]), int(args[4]), int(args[5]), int(args[6]))
        with open(os.path.join(args[1], "plan.txt"), "w") as f:
            f.write(" ".join(str(t) for t in out) + "\n")
    elif mode == "xoshiro":
        g = Xoshiro(int(args[1]))
        print(" ".join(str(g.next()) for _ in range(int(args[2]))))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
