#!/usr/bin/python3
"""MIDI-LLM checkpoints for tests and benchmarks (Hugging Face tensor names).

  zeros OUT [--shared]   full-size bf16, all zeros, written sparse; --shared points
                         every tensor at one byte range, so a run touches little memory
  random OUT [--seed S]  full-size bf16 with N(0, 0.02) weights and unit norms
  bigram OUT --config C --chain ID,ID,... --start ID
                         layers all zero (the residual stream is the embedding), so
                         the logits depend only on the last id: the ids of each chain
                         entry (alternatives joined by '|') make the next entry by far
                         the likeliest, the last entry leads back to the first, and
                         the --start id leads to the first
"""
import argparse
import json
import struct

import numpy as np

FULL = {"d_model": 2048, "hidden_size": 8192, "n_layers": 16, "n_heads": 32, "n_kv_heads": 8, "vocab_size": 183286}


def shapes(cfg):
    d, h, v = cfg["d_model"], cfg["hidden_size"], cfg["vocab_size"]
    kv = cfg["n_kv_heads"] * (d // cfg["n_heads"])
    out = [("model.embed_tokens.weight", (v, d))]
    for n in range(cfg["n_layers"]):
        p = f"model.layers.{n}."
        out += [(p + "input_layernorm.weight", (d,)), (p + "mlp.down_proj.weight", (d, h)),
                (p + "mlp.gate_proj.weight", (h, d)), (p + "mlp.up_proj.weight", (h, d)),
                (p + "post_attention_layernorm.weight", (d,)), (p + "self_attn.k_proj.weight", (kv, d)),
                (p + "self_attn.o_proj.weight", (d, d)), (p + "self_attn.q_proj.weight", (d, d)),
                (p + "self_attn.v_proj.weight", (kv, d))]
    out += [("model.norm.weight", (d,)), ("lm_head.weight", (v, d))]
    return out


def header_bytes(entries, shared):
    header, offset, biggest = {}, 0, 0
    for name, shape in entries:
        n = int(np.prod(shape)) * 2
        if shared:
            header[name] = {"dtype": "BF16", "shape": list(shape), "data_offsets": [0, n]}
            biggest = max(biggest, n)
        else:
            header[name] = {"dtype": "BF16", "shape": list(shape), "data_offsets": [offset, offset + n]}
            offset += n
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text, (biggest if shared else offset)


def bf16(a):
    a = np.ascontiguousarray(a, dtype="<f4")
    return (a.view(np.uint32) >> 16).astype("<u2")  # the test values are exact in bf16


def zeros(out, shared):
    head, size = header_bytes(shapes(FULL), shared)
    with open(out, "wb") as f:
        f.write(head)
        f.truncate(len(head) + size)


def random(out, seed):
    rng = np.random.default_rng(seed)
    entries = shapes(FULL)
    head, _ = header_bytes(entries, False)
    with open(out, "wb") as f:
        f.write(head)
        for name, shape in entries:
            if len(shape) == 1:
                f.write(bf16(np.ones(shape, dtype=np.float32)).tobytes())
                continue
            rows = shape[0]
            step = max(1, (1 << 24) // shape[1])
            for r in range(0, rows, step):
                block = rng.standard_normal((min(step, rows - r), shape[1]), dtype=np.float32) * 0.02
                f.write(bf16(block).tobytes())


def bigram(out, cfg, chain, start):
    d, v = cfg["d_model"], cfg["vocab_size"]
    entries = shapes(cfg)
    steps = [[int(x) for x in s.split("|")] for s in chain.split(",")]
    emb = np.zeros((v, d), dtype=np.float32)
    lm = np.zeros((v, d), dtype=np.float32)
    # Chain step k owns basis vector k (mod d): ids of step k have embedding e_k;
    # ids of step k + 1 have output row 4 * e_k.
    emb[start, (len(steps) - 1) % d] = 1.0
    for k, ids in enumerate(steps):
        for i in ids:
            emb[i, k % d] = 1.0
        for i in steps[(k + 1) % len(steps)]:
            lm[i, k % d] = 4.0
    head, _ = header_bytes(entries, False)
    with open(out, "wb") as f:
        f.write(head)
        for name, shape in entries:
            if name == "model.embed_tokens.weight":
                f.write(bf16(emb).tobytes())
            elif name == "lm_head.weight":
                f.write(bf16(lm).tobytes())
            elif len(shape) == 1:
                f.write(bf16(np.ones(shape, dtype=np.float32)).tobytes())
            else:
                f.write(np.zeros(shape, dtype="<u2").tobytes())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["zeros", "random", "bigram"])
    ap.add_argument("out")
    ap.add_argument("--shared", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--config")
    ap.add_argument("--chain")
    ap.add_argument("--start", type=int, default=0)
    a = ap.parse_args()
    if a.mode == "zeros":
        zeros(a.out, a.shared)
    elif a.mode == "random":
        random(a.out, a.seed)
    else:
        bigram(a.out, json.loads(a.config), a.chain, a.start)


if __name__ == "__main__":
    main()
