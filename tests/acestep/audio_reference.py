#!/usr/bin/python3
"""A tiny ACE-Step audio model set and PyTorch reference outputs of its condition
encoder, codes-to-context step, diffusion transformer, sampling loop and Oobleck VAE.

Usage: audio_reference.py OUT_DIR

Writes into OUT_DIR: dit_config.json, vae_config.json, acestep-condition.bpk,
acestep-dit.bpk, acestep-vae.bpk, silence_latent.bpk (burnpack files written here
with cbor2, real tensor names) and reference.bin: records of (name, dtype, shape,
bytes) as u16 name length, name, u8 dtype length, dtype ("f32" or "i64"), u8 rank,
rank x i64 dims, u64 byte length, little-endian bytes.

The forward passes are written from the model description, in float32, without
any of the C++ code.
"""
import json
import math
import os
import struct
import sys

import cbor2
import numpy as np
import torch

torch.set_num_threads(1)
OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from reference_records import Records  # noqa: E402
records = Records()
put = records.put


def write_burnpack(path, tensors):
    descs, blobs, offset = {}, [], 0
    for i, (name, t) in enumerate(tensors.items()):
        raw = t.detach().contiguous().float().numpy().tobytes()
        pad = (-offset) % 64
        blobs.append(b"\0" * pad)
        offset += pad
        descs[name] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [offset, offset + len(raw)],
                       "param_id": i}
        blobs.append(raw)
        offset += len(raw)
    meta = cbor2.dumps({"tensors": descs, "metadata": {}})
    head = b"NRUB" + struct.pack("<HI", 1, len(meta)) + meta
    start = (len(meta) + 265) & ~255
    with open(path, "wb") as f:
        f.write(head + b"\0" * (start - len(head)))
        for b in blobs:
            f.write(b)


g = torch.Generator()
g.manual_seed(20260)


def randn(*shape, scale=1.0):
    return torch.randn(*shape, generator=g) * scale


# ---- configuration ---------------------------------------------------------------------
C = 4
CFG = {
    "hidden_size": 32, "intermediate_size": 48, "num_hidden_layers": 3, "num_attention_heads": 4,
    "num_key_value_heads": 2, "head_dim": 8, "rms_norm_eps": 1e-6, "rope_theta": 10000.0, "sliding_window": 2,
    "in_channels": 3 * C, "audio_acoustic_hidden_dim": C, "patch_size": 2, "text_hidden_dim": 24,
    "num_lyric_encoder_hidden_layers": 2, "num_timbre_encoder_hidden_layers": 2, "timbre_fix_frame": 750,
    "pool_window_size": 5, "num_attention_pooler_hidden_layers": 2, "fsq_dim": 2048,
    "fsq_input_levels": [8, 8, 8, 5, 5, 5], "vocab_size": 64000,
    # layer 1 of every encoder: exact-case check ("Sliding_attention" is full attention)
    "layer_types": ["sliding_attention", "Sliding_attention", "sliding_attention"], "is_turbo": True,
}
VAE = {"decoder_input_channels": C, "decoder_channels": 3, "channel_multiples": [1, 2, 3],
       "downsampling_ratios": [2, 3], "audio_channels": 2, "sampling_rate": 48000}
H, I, NH, NKV, HD = 32, 48, 4, 2, 8
EPS = CFG["rms_norm_eps"]
THETA = CFG["rope_theta"]
with open(os.path.join(OUT, "dit_config.json"), "w") as f:
    json.dump(CFG, f)
with open(os.path.join(OUT, "vae_config.json"), "w") as f:
    json.dump(VAE, f)


# ---- weights ---------------------------------------------------------------------------
def lin(W, name, i, o, bias):
    W[name + ".weight"] = randn(o, i, scale=i ** -0.5)
    if bias:
        W[name + ".bias"] = randn(o, scale=0.1)


def norm_w(W, name, n):
    W[name + ".weight"] = 1.0 + randn(n, scale=0.1)


def enc_layer(W, p):
    lin(W, p + ".self_attn.q_proj", H, NH * HD, False)
    lin(W, p + ".self_attn.k_proj", H, NKV * HD, False)
    lin(W, p + ".self_attn.v_proj", H, NKV * HD, False)
    lin(W, p + ".self_attn.o_proj", NH * HD, H, False)
    norm_w(W, p + ".self_attn.q_norm", HD)
    norm_w(W, p + ".self_attn.k_norm", HD)
    lin(W, p + ".mlp.gate_proj", H, I, False)
    lin(W, p + ".mlp.up_proj", H, I, False)
    lin(W, p + ".mlp.down_proj", I, H, False)
    norm_w(W, p + ".input_layernorm", H)
    norm_w(W, p + ".post_attention_layernorm", H)


COND = {}
lin(COND, "text_projector", 24, H, False)
lin(COND, "lyric_encoder.embed_tokens", 24, H, True)
for i in range(2):
    enc_layer(COND, f"lyric_encoder.layers.{i}")
norm_w(COND, "lyric_encoder.norm", H)
lin(COND, "timbre_encoder.embed_tokens", C, H, True)
for i in range(2):
    enc_layer(COND, f"timbre_encoder.layers.{i}")
norm_w(COND, "timbre_encoder.norm", H)
lin(COND, "detokenizer.embed_tokens", H, H, True)
COND["detokenizer.special_tokens"] = randn(1, 5, H)
for i in range(2):
    enc_layer(COND, f"detokenizer.layers.{i}")
norm_w(COND, "detokenizer.norm", H)
lin(COND, "detokenizer.proj_out", H, C, True)
lin(COND, "quantizer.project_in", H, 6, True)
lin(COND, "quantizer.project_out", 6, H, True)
write_burnpack(os.path.join(OUT, "acestep-condition.bpk"), COND)

DIT = {}
DIT["proj_in.conv.weight"] = randn(H, 3 * C, 2, scale=(6 * C) ** -0.5)
DIT["proj_in.conv.bias"] = randn(H, scale=0.1)
for te in ("time_embed", "time_embed_r"):
    lin(DIT, te + ".linear_1", 256, H, True)
    lin(DIT, te + ".linear_2", H, H, True)
    lin(DIT, te + ".time_proj", H, 6 * H, True)
lin(DIT, "condition_embedder", H, H, True)
for i in range(3):
    p = f"layers.{i}"
    norm_w(DIT, p + ".self_attn_norm", H)
    for a in ("self_attn", "cross_attn"):
        lin(DIT, f"{p}.{a}.q_proj", H, NH * HD, False)
        lin(DIT, f"{p}.{a}.k_proj", H, NKV * HD, False)
        lin(DIT, f"{p}.{a}.v_proj", H, NKV * HD, False)
        lin(DIT, f"{p}.{a}.o_proj", NH * HD, H, False)
        norm_w(DIT, f"{p}.{a}.q_norm", HD)
        norm_w(DIT, f"{p}.{a}.k_norm", HD)
    norm_w(DIT, p + ".cross_attn_norm", H)
    norm_w(DIT, p + ".mlp_norm", H)
    lin(DIT, p + ".mlp.gate_proj", H, I, False)
    lin(DIT, p + ".mlp.up_proj", H, I, False)
    lin(DIT, p + ".mlp.down_proj", I, H, False)
    DIT[p + ".scale_shift_table"] = randn(1, 6, H, scale=H ** -0.5)
norm_w(DIT, "norm_out", H)
DIT["proj_out.conv.weight"] = randn(H, C, 2, scale=H ** -0.5)
DIT["proj_out.conv.bias"] = randn(C, scale=0.1)
DIT["scale_shift_table"] = randn(1, 2, H, scale=H ** -0.5)
DIT["unused.extra"] = randn(3)  # a tensor no parameter takes is ignored
write_burnpack(os.path.join(OUT, "acestep-dit.bpk"), DIT)

VW = {}


def wn(prefix, o, i, k, bias, transposed=False):
    shape = (i, o, k) if transposed else (o, i, k)
    VW[prefix + ".weight_v"] = randn(*shape)
    VW[prefix + ".weight_g"] = (0.5 + torch.rand(shape[0], 1, 1, generator=g)) * (1.0 / math.sqrt(2.0))
    if bias:
        VW[prefix + ".bias"] = randn(o, scale=0.1)


def snake_w(prefix, c):
    VW[prefix + ".alpha"] = randn(1, c, 1, scale=0.3)
    VW[prefix + ".beta"] = randn(1, c, 1, scale=0.3)


ch = VAE["decoder_channels"]
M = [1] + VAE["channel_multiples"]
ratios = VAE["downsampling_ratios"]
n = len(ratios)
wn("conv1", ch * M[n], C, 7, True)
for bi in range(n):
    a, b, s = ch * M[n - bi], ch * M[n - bi - 1], ratios[n - bi - 1]
    snake_w(f"block.{bi}.snake1", a)
    wn(f"block.{bi}.conv_t1", b, a, 2 * s, True, transposed=True)
    for k in (1, 2, 3):
        p = f"block.{bi}.res_unit{k}"
        snake_w(p + ".snake1", b)
        wn(p + ".conv1", b, b, 7, True)
        snake_w(p + ".snake2", b)
        wn(p + ".conv2", b, b, 1, True)
snake_w("snake1", ch)
wn("conv2", VAE["audio_channels"], ch, 7, False)
write_burnpack(os.path.join(OUT, "acestep-vae.bpk"), VW)

SILENCE = randn(1, 15, C)
write_burnpack(os.path.join(OUT, "silence_latent.bpk"), {"silence_latent": SILENCE})


# ---- reference forward passes ----------------------------------------------------------
def rms(x, w, eps=EPS):
    var = x.pow(2).mean(-1, keepdim=True)
    return x / torch.sqrt(var + eps) * w


def linear(x, W, name):
    y = x @ W[name + ".weight"].t()
    if name + ".bias" in W:
        y = y + W[name + ".bias"]
    return y


def rope(n, hd, theta):
    half = hd // 2
    inv = torch.tensor([1.0 / np.float32(theta ** (2 * i / hd)) for i in range(half)], dtype=torch.float32)
    ang = torch.arange(n, dtype=torch.float32)[:, None] * inv[None, :]
    cos = torch.cat([ang.cos(), ang.cos()], -1)[None, :, None, :]
    sin = torch.cat([ang.sin(), ang.sin()], -1)[None, :, None, :]
    return cos, sin


def rotate_half(x, cos, sin):
    half = x.shape[-1] // 2
    rot = torch.cat([-x[..., half:], x[..., :half]], -1)
    return x * cos + rot * sin


def repeat_kv(x, n):
    if n == 1:
        return x
    b, k, t, d = x.shape
    return x[:, :, None].expand(b, k, n, t, d).reshape(b, k * n, t, d)


def sliding(i, types):
    return i < len(types) and types[i] == "sliding_attention"


def encoder_layer(W, p, idx, h, cos, sin, pad_mask=None):
    B, T, _ = h.shape
    use_sw = sliding(idx, CFG["layer_types"])
    mask = None
    if pad_mask is not None or use_sw:
        lo = torch.finfo(torch.float32).min
        mask = torch.full((B, 1, T, T), lo)
        qpos = torch.arange(T)[:, None]
        kpos = torch.arange(T)[None, :]
        ok = torch.ones(T, T, dtype=torch.bool)
        if use_sw:
            ok = (qpos - kpos).abs() <= CFG["sliding_window"]
        for b in range(B):
            okb = ok.clone()
            if pad_mask is not None:
                okb = okb & (pad_mask[b][None, :] != 0)
            mask[b, 0][okb] = 0.0
    res = h
    x = rms(h, W[p + ".input_layernorm.weight"])
    q = linear(x, W, p + ".self_attn.q_proj").view(B, T, NH, HD)
    k = linear(x, W, p + ".self_attn.k_proj").view(B, T, NKV, HD)
    v = linear(x, W, p + ".self_attn.v_proj").view(B, T, NKV, HD)
    q = rotate_half(rms(q, W[p + ".self_attn.q_norm.weight"]), cos, sin).transpose(1, 2)
    k = rotate_half(rms(k, W[p + ".self_attn.k_norm.weight"]), cos, sin).transpose(1, 2)
    v = v.transpose(1, 2)
    k, v = repeat_kv(k, NH // NKV), repeat_kv(v, NH // NKV)
    s = (q @ k.transpose(-1, -2)) * np.float32(HD ** -0.5)
    if mask is not None:
        s = s + mask
    a = torch.softmax(s, -1) @ v
    a = a.transpose(1, 2).reshape(B, T, NH * HD)
    x1 = res + linear(a, W, p + ".self_attn.o_proj")
    h2 = rms(x1, W[p + ".post_attention_layernorm.weight"])
    m = linear(torch.nn.functional.silu(linear(h2, W, p + ".mlp.gate_proj")) * linear(h2, W, p + ".mlp.up_proj"),
               W, p + ".mlp.down_proj")
    return x1 + m


def run_encoder(W, prefix, layers, h, pad_mask=None):
    cos, sin = rope(h.shape[1], HD, THETA)
    h = linear(h, W, prefix + ".embed_tokens")
    for i in range(layers):
        h = encoder_layer(W, f"{prefix}.layers.{i}", i, h, cos, sin, pad_mask)
    return rms(h, W[prefix + ".norm.weight"])


def encode(caption_hidden, lyric_emb, timbre_latent):
    lyric = run_encoder(COND, "lyric_encoder", 2, lyric_emb)
    timbre = run_encoder(COND, "timbre_encoder", 2, timbre_latent)[:, :1, :]
    text = linear(caption_hidden, COND, "text_projector")
    return torch.cat([lyric, timbre, text], 1)


def fsq_values(codes):
    levels = [8, 8, 8, 5, 5, 5]
    out = []
    for c in codes:
        c = min(max(int(c), 0), 63999)
        base = 1
        for L in levels:
            d = (c // base) % L
            out.append(np.float32(2 * d) / np.float32(L - 1) - np.float32(1.0))
            base *= L
    return torch.tensor(out, dtype=torch.float32).view(1, len(codes), 6)


def tile(lat, n):
    F = lat.shape[1]
    r = -(-n // F)
    return lat.repeat(1, r, 1)[:, :n]


def detokenize(z):
    B, P, D = z.shape
    cos, sin = rope(5, HD, THETA)
    h = linear(z, COND, "detokenizer.embed_tokens")
    h = h[:, :, None, :].repeat(1, 1, 5, 1) + COND["detokenizer.special_tokens"][:, None]
    h = h.reshape(B * P, 5, D)
    for i in range(2):
        h = encoder_layer(COND, f"detokenizer.layers.{i}", i, h, cos, sin)
    h = linear(rms(h, COND["detokenizer.norm.weight"]), COND, "detokenizer.proj_out")
    return h.reshape(B, P * 5, -1)


def context_latents(codes, secs, T, nocodes=False):
    P = max(1, 5 * secs)
    codes = list(codes)[:P]
    codes = codes + [codes[-1] if codes else 0] * (P - len(codes))
    dec = detokenize(linear(fsq_values(codes), COND, "quantizer.project_out"))
    if T > dec.shape[1]:
        dec = torch.cat([dec, tile(SILENCE, T - dec.shape[1])], 1)
    else:
        dec = dec[:, :T]
    src = tile(SILENCE, T) if nocodes else dec
    return torch.cat([src, torch.ones(1, T, C)], 2)


def timestep(prefix, t):
    t = np.float32(t) * np.float32(1000.0)
    f = torch.tensor([np.exp(np.float32(i * np.float32(-9.2103405)) / np.float32(128)) for i in range(128)],
                     dtype=torch.float32)
    arg = f * torch.tensor(t, dtype=torch.float32)
    feats = torch.cat([arg.cos(), arg.sin()])[None]
    emb = linear(torch.nn.functional.silu(linear(feats, DIT, prefix + ".linear_1")), DIT, prefix + ".linear_2")
    proj = linear(torch.nn.functional.silu(emb), DIT, prefix + ".time_proj").view(1, 6, H)
    return emb, proj


def attn(q, k, v, mask):
    s = (q @ k.transpose(-1, -2)) * np.float32(HD ** -0.5)
    if mask is not None:
        s = s + mask
    return torch.softmax(s, -1) @ v


def dit_forward(x, t, ctx, enc):
    B, T, _ = x.shape
    h = torch.cat([ctx, x], 2)
    p = CFG["patch_size"]
    if T % p:
        h = torch.cat([h, torch.zeros(B, p - T % p, h.shape[2])], 1)
    h = torch.nn.functional.conv1d(h.transpose(1, 2), DIT["proj_in.conv.weight"], DIT["proj_in.conv.bias"],
                                   stride=p).transpose(1, 2)
    S = h.shape[1]
    cos, sin = rope(S, HD, THETA)
    pos = torch.arange(S)
    smask = torch.where((pos[:, None] - pos[None, :]).abs() > CFG["sliding_window"], torch.tensor(-1e30),
                        torch.tensor(0.0))
    e1, m1 = timestep("time_embed", t)
    e2, m2 = timestep("time_embed_r", 0.0)
    temb, tproj = e1 + e2, m1 + m2
    e = linear(enc, DIT, "condition_embedder")
    L = e.shape[1]
    for j in range(3):
        pf = f"layers.{j}"
        mod = DIT[pf + ".scale_shift_table"] + tproj
        sh_msa, sc_msa, g_msa, sh_mlp, sc_mlp, g_mlp = mod.chunk(6, 1)
        nrm = rms(h, DIT[pf + ".self_attn_norm.weight"]) * (1 + sc_msa) + sh_msa
        a = pf + ".self_attn"
        q = rotate_half(rms(linear(nrm, DIT, a + ".q_proj").view(B, S, NH, HD), DIT[a + ".q_norm.weight"]), cos, sin)
        k = rotate_half(rms(linear(nrm, DIT, a + ".k_proj").view(B, S, NKV, HD), DIT[a + ".k_norm.weight"]), cos, sin)
        v = linear(nrm, DIT, a + ".v_proj").view(B, S, NKV, HD)
        q, k, v = q.transpose(1, 2), repeat_kv(k.transpose(1, 2), 2), repeat_kv(v.transpose(1, 2), 2)
        o = attn(q, k, v, smask if sliding(j, CFG["layer_types"]) else None)
        h = h + linear(o.transpose(1, 2).reshape(B, S, NH * HD), DIT, a + ".o_proj") * g_msa
        a = pf + ".cross_attn"
        c = rms(h, DIT[pf + ".cross_attn_norm.weight"])
        q = rms(linear(c, DIT, a + ".q_proj").view(B, S, NH, HD), DIT[a + ".q_norm.weight"]).transpose(1, 2)
        k = rms(linear(e, DIT, a + ".k_proj").view(B, L, NKV, HD), DIT[a + ".k_norm.weight"]).transpose(1, 2)
        v = linear(e, DIT, a + ".v_proj").view(B, L, NKV, HD).transpose(1, 2)
        o = attn(q, repeat_kv(k, 2), repeat_kv(v, 2), None)
        h = h + linear(o.transpose(1, 2).reshape(B, S, NH * HD), DIT, a + ".o_proj")
        mm = rms(h, DIT[pf + ".mlp_norm.weight"]) * (1 + sc_mlp) + sh_mlp
        y = linear(torch.nn.functional.silu(linear(mm, DIT, pf + ".mlp.gate_proj")) * linear(mm, DIT, pf + ".mlp.up_proj"),
                   DIT, pf + ".mlp.down_proj")
        h = h + y * g_mlp
    om = DIT["scale_shift_table"] + temb[:, None]
    shift, scale = om[:, 0:1], om[:, 1:2]
    h = rms(h, DIT["norm_out.weight"]) * (1 + scale) + shift
    out = torch.nn.functional.conv_transpose1d(h.transpose(1, 2), DIT["proj_out.conv.weight"],
                                               DIT["proj_out.conv.bias"], stride=p).transpose(1, 2)
    return out[:, :T]


def splitmix_normal(seed, count):
    """SplitMix64 uniforms into Box-Muller pairs, in plain Python integers and floats."""
    mask = (1 << 64) - 1
    state = seed & mask
    out = []

    def nxt():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        return z ^ (z >> 31)

    def uni():
        u = (float(nxt() >> 11) + 0.5) * 2.0 ** -53
        return min(max(u, 2.2250738585072014e-308), 0.9999999999999998)

    while len(out) < count:
        u1, u2 = uni(), uni()
        r = math.sqrt(-2.0 * math.log(u1))
        th = 6.283185307179586 * u2
        out.append(np.float32(r * math.cos(th)))
        if len(out) < count:
            out.append(np.float32(r * math.sin(th)))
    return torch.tensor(np.array(out, dtype=np.float32))


def vae_decode(lat):
    def wconv(x, p, pad, dil, bias=True):
        v, gg = VW[p + ".weight_v"], VW[p + ".weight_g"]
        nrm = v.pow(2).sum(2, keepdim=True).sum(1, keepdim=True).sqrt()
        w = gg * v / (nrm + 1e-12)
        return torch.nn.functional.conv1d(x, w, VW.get(p + ".bias") if bias else None, padding=pad, dilation=dil)

    def wconvt(x, p, s):
        v, gg = VW[p + ".weight_v"], VW[p + ".weight_g"]
        nrm = v.pow(2).sum(2, keepdim=True).sum(1, keepdim=True).sqrt()
        w = gg * v / (nrm + 1e-12)
        return torch.nn.functional.conv_transpose1d(x, w, VW[p + ".bias"], stride=s, padding=s - s // 2)

    def snake(x, p):
        a, b = VW[p + ".alpha"].exp(), VW[p + ".beta"].exp()
        return x + torch.sin(a * x).pow(2) / (b + 1e-9)

    T = lat.shape[1]
    x = wconv(lat.transpose(1, 2), "conv1", 3, 1)
    for bi in range(n):
        s = ratios[n - bi - 1]
        x = wconvt(snake(x, f"block.{bi}.snake1"), f"block.{bi}.conv_t1", s)
        for k, d in ((1, 1), (2, 3), (3, 9)):
            p = f"block.{bi}.res_unit{k}"
            y = wconv(snake(wconv(snake(x, p + ".snake1"), p + ".conv1", 3 * d, d), p + ".snake2"), p + ".conv2", 0, 1)
            x = x + y
    x = wconv(snake(x, "snake1"), "conv2", 3, 1, bias=False)
    target = T * 6
    if x.shape[2] > target:
        x = x[:, :, :target]
    elif x.shape[2] < target:
        x = torch.cat([x, torch.zeros(x.shape[0], x.shape[1], target - x.shape[2])], 2)
    return x


with torch.no_grad():
    # condition encoder
    cap = randn(1, 7, 24)
    lyr = randn(1, 9, 24)
    tim = tile(SILENCE, 20)
    put("encode/caption", cap)
    put("encode/lyric", lyr)
    put("encode/timbre", tim)
    enc = encode(cap, lyr, tim)
    put("encode/out", enc)
    # lyric encoder with padding (positions 2 and 6 of batch 1 masked) over two rows
    lyr2 = randn(2, 8, 24)
    pm = torch.ones(2, 8, dtype=torch.int64)
    pm[1, 2] = 0
    pm[1, 6] = 0
    put("lyric_pad/in", lyr2)
    put("lyric_pad/mask", pm)
    put("lyric_pad/out", run_encoder(COND, "lyric_encoder", 2, lyr2, pm))

    # codes to context latents: secs = 2 (10 codes), T = 63 (13 frames of silence)
    codes = [12, 7, 99, 63999, 70000, 0, 12345]
    put("context/codes", torch.tensor(codes, dtype=torch.int64))
    put("context/out", context_latents(codes, 2, 63))
    put("context/nocodes", context_latents(codes, 2, 63, nocodes=True))
    put("context/short", context_latents([5, 9], 1, 20))  # T < P·pool: cut

    # DiT: one forward at t = 0.75 over T = 9 (one padding frame)
    T = 9
    x = randn(1, T, C)
    ctx = context_latents(codes, 1, T)
    put("dit/x", x)
    put("dit/context", ctx)
    put("dit/v", dit_forward(x, 0.75, ctx, enc))

    # seeded noise and the turbo and linear sampling loops from it
    noise = splitmix_normal(42, T * C)
    put("noise/seed42", noise)
    put("noise/odd", splitmix_normal(0xFFFFFFFFFFFFFFFF, 7))
    turbo = [np.float32(3 * s / (1 + 2 * s)) for s in [1.0, 7 / 8, 6 / 8, 5 / 8, 4 / 8, 3 / 8, 2 / 8, 1 / 8]]
    linear_sched = [np.float32(np.float32(1.0) - np.float32(i / 50)) for i in range(50)]
    put("schedule/turbo", torch.tensor(turbo))
    put("schedule/linear", torch.tensor(linear_sched))
    for name, sched in (("turbo", turbo), ("linear", linear_sched)):
        xx = noise.view(1, T, C).clone()
        for i, ti in enumerate(sched):
            nxt = sched[i + 1] if i + 1 < len(sched) else np.float32(0.0)
            vv = dit_forward(xx, float(ti), ctx, enc)
            xx = xx - vv * torch.tensor(np.float32(ti - nxt))
        put(f"loop/{name}", xx)

    # VAE: 6 latent frames (hop 6: strides 3 then 2, the odd stride cuts one sample)
    lat = randn(1, 6, C)
    put("vae/latent", lat)
    put("vae/audio", vae_decode(lat))

records.write(os.path.join(OUT, "reference.bin.tmp"))
os.replace(os.path.join(OUT, "reference.bin.tmp"), os.path.join(OUT, "reference.bin"))
