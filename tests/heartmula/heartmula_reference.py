# A PyTorch reference of the HeartMuLa generator at a tiny size: writes a bf16
# checkpoint with the real tensor names, and runs the frame loop with greedy
# codes, printing the frames and the guided logits as JSON.
#
#   heartmula_reference.py make DIR [--audio-embeddings-rows N] [--drop PATH] [--transpose PATH]
#   heartmula_reference.py run DIR --tags 5,6 --lyrics 7 --bos 1 --eos 2 --empty 3
#       --audio-eos 1000 --frames 4 --cfg 1.5 [--mutate rope|guidance]
import argparse
import json
import math
import os

import cbor2
import torch

CONFIG = {
    "hidden": 64,
    "muq_width": 8,
    "backbone": {"n_layers": 2, "n_heads": 4, "n_kv_heads": 2, "mlp_width": 96},
    "decoder": {"n_layers": 2, "n_heads": 2, "n_kv_heads": 1, "mlp_width": 80},
    "text_vocab": 50,
    "audio_vocab": 40,
}
EPS = 1e-5


def tensor_list(cfg):
    h, tv, av, mw = cfg["hidden"], cfg["text_vocab"], cfg["audio_vocab"], cfg["muq_width"]
    out = [
        ("text_embeddings.weight", [tv, h], "embed"),
        ("audio_embeddings.weight", [8 * av, h], "embed"),
        ("unconditional_text_embedding.weight", [1, h], "embed"),
        ("projection.weight", [h, h], "linear"),
        ("codebook0_head.weight", [av, h], "linear"),
        ("audio_head", [7, h, av], "head"),
        ("muq_linear.weight", [h, mw], "linear"),
        ("muq_linear.bias", [h], "bias"),
    ]
    for name in ("backbone", "decoder"):
        t = cfg[name]
        d = h // t["n_heads"]
        for i in range(t["n_layers"]):
            p = f"{name}.layers.{i}."
            out += [
                (p + "attn.q_proj.weight", [t["n_heads"] * d, h], "linear"),
                (p + "attn.k_proj.weight", [t["n_kv_heads"] * d, h], "linear"),
                (p + "attn.v_proj.weight", [t["n_kv_heads"] * d, h], "linear"),
                (p + "attn.output_proj.weight", [h, h], "linear"),
                (p + "mlp.w1.weight", [t["mlp_width"], h], "linear"),
                (p + "mlp.w2.weight", [h, t["mlp_width"]], "linear"),
                (p + "mlp.w3.weight", [t["mlp_width"], h], "linear"),
                (p + "sa_norm.scale", [h], "scale"),
                (p + "mlp_norm.scale", [h], "scale"),
            ]
        out.append((name + ".norm.scale", [h], "scale"))
    return out


def make(directory, seed, audio_rows, drop, transpose):
    gen = torch.Generator().manual_seed(seed)
    data = bytearray()
    meta = {}
    for path, shape, kind in tensor_list(CONFIG):
        if path == "audio_embeddings.weight" and audio_rows is not None:
            shape = [audio_rows, shape[1]]
        if path in drop:
            continue
        if path in transpose:
            shape = list(reversed(shape))
        if kind == "embed":
            values = torch.randn(shape, generator=gen)
        elif kind == "scale":
            values = 1.0 + 0.2 * torch.randn(shape, generator=gen)
        elif kind == "bias":
            values = 0.5 * torch.randn(shape, generator=gen)
        elif kind == "head":
            values = torch.randn(shape, generator=gen) * (2.0 / math.sqrt(shape[1]))
        else:
            values = torch.randn(shape, generator=gen) * (1.5 / math.sqrt(shape[-1]))
        raw = values.to(torch.bfloat16).view(torch.int16).numpy().astype("<i2").tobytes()
        while len(data) % 64:
            data.append(0)
        start = len(data)
        data += raw
        meta[path] = {"dtype": "BF16", "shape": shape, "data_offsets": [start, len(data)]}
    blob = cbor2.dumps({"tensors": meta})
    header = b"NRUB" + (1).to_bytes(2, "little") + len(blob).to_bytes(4, "little")
    d = (len(blob) + 265) & ~255
    body = header + blob
    body += b"\x00" * (d - len(body))
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "heartmula.bpk"), "wb") as f:
        f.write(body + bytes(data))


def load(directory):
    raw = open(os.path.join(directory, "heartmula.bpk"), "rb").read()
    n = int.from_bytes(raw[6:10], "little")
    meta = cbor2.loads(raw[10:10 + n])["tensors"]
    d = (n + 265) & ~255
    weights = {}
    for path, m in meta.items():
        s, e = m["data_offsets"]
        bits = torch.frombuffer(bytearray(raw[d + s:d + e]), dtype=torch.int16)
        weights[path] = bits.view(torch.bfloat16).to(torch.float32).reshape(m["shape"])
    return weights


def rope_frequencies(head_dim):
    out = []
    for i in range(head_dim // 2):
        e = torch.tensor(-float(2 * i), dtype=torch.float32) / torch.tensor(float(head_dim), dtype=torch.float32)
        f = torch.pow(torch.tensor(500000.0, dtype=torch.float32), e)
        lam = torch.tensor(6.2831855, dtype=torch.float32) / f
        if lam < 2048.0:
            pass
        elif lam > 8192.0:
            f = f * torch.tensor(0.03125, dtype=torch.float32)
        else:
            s = (torch.tensor(8192.0, dtype=torch.float32) / lam - 1.0) / 3.0
            f = s * f + ((1.0 - s) * f) * torch.tensor(0.03125, dtype=torch.float32)
        out.append(f.item())
    return torch.tensor(out, dtype=torch.float32)


def apply_rope(x, positions, mutate):
    # x [B, T, heads, D]
    b, t, heads, d = x.shape
    f = rope_frequencies(d)
    theta = positions.to(torch.float32)[:, None] * f[None, :]  # [T, D/2]
    c = torch.cos(theta)[None, :, None, :]
    s = torch.sin(theta)[None, :, None, :]
    if mutate == "rope":  # the two halves of the head instead of adjacent pairs
        x0, x1 = x[..., : d // 2], x[..., d // 2:]
        return torch.cat([x0 * c - x1 * s, x1 * c + x0 * s], dim=-1)
    pairs = x.reshape(b, t, heads, d // 2, 2)
    x0, x1 = pairs[..., 0], pairs[..., 1]
    out0 = x0 * c - x1 * s
    out1 = x1 * c + x0 * s
    return torch.stack([out0, out1], dim=-1).reshape(b, t, heads, d)


def rms_norm(x, scale):
    m = (x.float() ** 2).mean(dim=-1, keepdim=True)
    r = torch.sqrt(m + torch.tensor(EPS, dtype=torch.float32))
    return (x / r) * scale


class Transformer:
    def __init__(self, w, name, cfg, hidden, mutate):
        self.w, self.name, self.cfg, self.hidden, self.mutate = w, name, cfg, hidden, mutate
        self.cache = None

    def forward(self, x, positions, prefill):
        w, cfg = self.w, self.cfg
        h_heads, kv_heads = cfg["n_heads"], cfg["n_kv_heads"]
        d = self.hidden // h_heads
        if prefill:
            self.cache = [None] * cfg["n_layers"]
        b, t, _ = x.shape
        for i in range(cfg["n_layers"]):
            p = f"{self.name}.layers.{i}."
            n = rms_norm(x, w[p + "sa_norm.scale"])
            q = (n @ w[p + "attn.q_proj.weight"].T).reshape(b, t, h_heads, d)
            k = (n @ w[p + "attn.k_proj.weight"].T).reshape(b, t, kv_heads, d)
            v = (n @ w[p + "attn.v_proj.weight"].T).reshape(b, t, kv_heads, d)
            q = apply_rope(q, positions, self.mutate).transpose(1, 2)
            k = apply_rope(k, positions, self.mutate).transpose(1, 2)
            v = v.transpose(1, 2)
            if not prefill and self.cache[i] is not None:
                k = torch.cat([self.cache[i][0], k], dim=2)
                v = torch.cat([self.cache[i][1], v], dim=2)
            self.cache[i] = (k, v)
            rep = h_heads // kv_heads
            kk = k[:, :, None].expand(-1, -1, rep, -1, -1).reshape(b, h_heads, k.shape[2], d)
            vv = v[:, :, None].expand(-1, -1, rep, -1, -1).reshape(b, h_heads, v.shape[2], d)
            scores = (q @ kk.transpose(-1, -2)) * torch.tensor(1.0 / math.sqrt(float(d)), dtype=torch.float32)
            if prefill:
                mask = torch.triu(torch.ones(t, t, dtype=torch.bool), diagonal=1)
                scores = scores.masked_fill(mask, -1e9)
            probs = torch.softmax(scores, dim=-1)
            a = (probs @ vv).transpose(1, 2).reshape(b, t, self.hidden)
            a = a @ w[p + "attn.output_proj.weight"].T
            hres = x + a
            m = rms_norm(hres, w[p + "mlp_norm.scale"])
            g = m @ w[p + "mlp.w1.weight"].T
            u = m @ w[p + "mlp.w3.weight"].T
            x = hres + (torch.nn.functional.silu(g) * u) @ w[p + "mlp.w2.weight"].T
        y = rms_norm(x, w[self.name + ".norm.scale"])
        return y[:, -1, :]


def ensure_bos_eos(bos, eos, ids):
    out = list(ids)
    if not out or out[0] != bos:
        out = [bos] + out
    if out[-1] != eos:
        out.append(eos)
    return out


def first_argmax(row):
    best, idx = -math.inf, 0
    for i, v in enumerate(row.tolist()):
        if v > best:
            best, idx = v, i
    return idx


def run(directory, args):
    w = load(directory)
    cfg = CONFIG
    h, av = cfg["hidden"], cfg["audio_vocab"]
    guided = args.cfg > 1.0
    tags = ensure_bos_eos(args.bos, args.eos, [int(x) for x in args.tags.split(",") if x])
    lyrics = ensure_bos_eos(args.bos, args.eos, [int(x) for x in args.lyrics.split(",") if x])
    rows = [[0] * 8 + [t] for t in tags] + [[0] * 9] + [[0] * 8 + [l] for l in lyrics]
    p = len(tags)
    tokens = torch.tensor(rows, dtype=torch.int64)[None]
    mask = torch.zeros(tokens.shape, dtype=torch.bool)
    for r in range(len(rows)):
        codes = rows[r][:8]
        for k in range(8):
            mask[0, r, k] = codes[k] != 0
        mask[0, r, 8] = all(c == 0 for c in codes)

    def embed(tok, msk, unconditional):
        b, t = tok.shape[0], tok.shape[1]
        text_ids = tok[:, :, 8]
        offsets = (torch.arange(8) * av).reshape(1, 1, 8)
        audio = w["audio_embeddings.weight"][(tok[:, :, :8] + offsets).reshape(-1)].reshape(b, t, 8, h)
        if unconditional:
            text = w["unconditional_text_embedding.weight"][torch.zeros(b, t, dtype=torch.int64)]
        else:
            text = w["text_embeddings.weight"][text_ids]
        slots = torch.cat([audio, text[:, :, None, :]], dim=2)
        weights = msk.reshape(b, t, 9, 1).to(torch.float32)
        return (slots * weights).sum(dim=2)

    x = embed(tokens, mask, False)
    muq = torch.zeros(1, cfg["muq_width"]) @ w["muq_linear.weight"].T + w["muq_linear.bias"]
    muq = muq.reshape(1, 1, h)
    if guided:
        xu = embed(tokens, mask, True)
        x = torch.cat([x, xu], dim=0)
        u = w["unconditional_text_embedding.weight"][0].reshape(1, 1, h)
        muq = torch.cat([muq, u], dim=0)
    x = x.clone()
    x[:, p:p + 1, :] = muq
    b = x.shape[0]
    t_len = x.shape[1]

    def mix(logits):
        if not guided:
            return logits
        cond, uncond = logits[0:1], logits[1:2]
        if args.mutate == "guidance":  # the scale applied to the wrong side
            return cond + (uncond - cond) * args.cfg
        return uncond + (cond - uncond) * args.cfg

    backbone = Transformer(w, "backbone", cfg["backbone"], h, args.mutate)
    decoder = Transformer(w, "decoder", cfg["decoder"], h, args.mutate)
    hb = backbone.forward(x, torch.arange(t_len), True)
    out = {"prompt_state": hb.reshape(-1).tolist(), "frames": [], "logits": []}
    for i in range(args.frames):
        frame = []
        logits = mix(hb @ w["codebook0_head.weight"].T)
        out["logits"].append(logits.reshape(-1).tolist())
        frame.append(first_argmax(logits[0]))
        e0 = w["audio_embeddings.weight"][frame[0]].reshape(1, 1, h).expand(b, 1, h)
        inp = torch.cat([hb.reshape(b, 1, h), e0], dim=1) @ w["projection.weight"].T
        hd = decoder.forward(inp, torch.arange(2), True)
        for k in range(1, 8):
            if k >= 2:
                e = w["audio_embeddings.weight"][frame[k - 1] + (k - 1) * av].reshape(1, 1, h).expand(b, 1, h)
                hd = decoder.forward(e @ w["projection.weight"].T, torch.tensor([k]), False)
            logits = mix(hd @ w["audio_head"][k - 1])
            out["logits"].append(logits.reshape(-1).tolist())
            frame.append(first_argmax(logits[0]))
        if any(c >= args.audio_eos for c in frame):
            break
        out["frames"].append(frame)
        row = torch.tensor(frame + [args.empty], dtype=torch.int64).reshape(1, 1, 9)
        fmask = torch.tensor([True] * 8 + [False]).reshape(1, 1, 9)
        fed = embed(row, fmask, False).expand(b, 1, h)
        hb = backbone.forward(fed, torch.tensor([t_len + i]), False)
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["make", "run"])
    ap.add_argument("dir")
    ap.add_argument("--seed", type=int, default=13)
    ap.add_argument("--audio-embeddings-rows", type=int, default=None)
    ap.add_argument("--drop", action="append", default=[])
    ap.add_argument("--transpose", action="append", default=[])
    ap.add_argument("--tags", default="")
    ap.add_argument("--lyrics", default="")
    ap.add_argument("--bos", type=int, default=1)
    ap.add_argument("--eos", type=int, default=2)
    ap.add_argument("--empty", type=int, default=3)
    ap.add_argument("--audio-eos", type=int, default=1000)
    ap.add_argument("--frames", type=int, default=3)
    ap.add_argument("--cfg", type=float, default=1.5)
    ap.add_argument("--mutate", default="")
    args = ap.parse_args()
    torch.set_num_threads(1)
    if args.mode == "make":
        make(args.dir, args.seed, args.audio_embeddings_rows, set(args.drop), set(args.transpose))
    else:
        run(args.dir, args)


if __name__ == "__main__":
    main()
