#!/usr/bin/python3
"""PyTorch reference of the HeartCodec ScalarModel and the scalar stage.

  scalar_reference.py SPEC OUT

SPEC (JSON): "config" {latent_channels, channels[6], strides[5], upsample_factor},
"weights" file of little-endian f32 and "tensors" {record path: [offset, shape]}
(a layer whose tensors are absent takes the construction values: zero convolution
weight and bias, PReLU 0.25), "windows" [[file offset, [B, C, L]], ...] in the
"inputs" file, "target" samples, "mode" "model" (decoder forward of window 0, no
quantisation) or "stage" (quantise, decode, cut, crossfade join, trim).
OUT: the result as little-endian f32, row-major [B, 1, n] ("model") or planar
[c, n] ("stage").
"""
import json
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)
spec = json.load(open(sys.argv[1]))
cfg = spec["config"]
raw = np.fromfile(spec["weights"], dtype="<f4") if spec["tensors"] else np.zeros(0, "<f4")
P = {}
for name, (off, shape) in spec["tensors"].items():
    n = int(np.prod(shape))
    P[name] = torch.from_numpy(raw[off : off + n].copy()).reshape(shape)


def wn(p):
    g, v = P[p + ".weight_g"], P[p + ".weight_v"]
    norm = v.pow(2).sum(dim=2, keepdim=True).sum(dim=1, keepdim=True).sqrt()
    return (g * v) / (norm + 1e-12)


def bias(p, n):
    return P.get(p + ".bias", torch.zeros(n))


def wnconv(x, p, out, kernel, dilation, causal, padding):
    if p + ".weight_v" not in P:
        w = torch.zeros(out, x.shape[1], kernel)
    else:
        w = wn(p)
    b = bias(p, w.shape[0])
    if causal:
        x = F.pad(x, ((w.shape[2] - 1) * dilation, 0))
        return F.conv1d(x, w, b, dilation=dilation)
    return F.conv1d(x, w, b, padding=padding, dilation=dilation)


def upconv(x, p, out, stride):
    k = 2 * stride
    w = wn(p) if p + ".weight_v" in P else torch.zeros(x.shape[1], out, k)
    y = F.conv_transpose1d(x, w, bias(p, w.shape[1]), stride=stride)
    return y[:, :, : y.shape[2] - min(stride, y.shape[2])]


def prelu(x, p):
    a = P.get(p + ".weight", torch.tensor([0.25]))
    return F.relu(x) + a.view(1, 1, 1) * (-F.relu(-x))


def forward(x):
    ch, st = cfg["channels"], cfg["strides"]
    y = wnconv(x, "decoder_0", ch[0], 5, 1, False, 2)
    for i in range(5):
        p = f"decoder_{i + 1}"
        c = ch[i + 1]
        y = upconv(y, p + ".up_conv", c, st[i])
        for u, d in enumerate([1, 3, 5, 7, 9]):
            q = f"{p}.convs.{u}"
            h = wnconv(y, q + ".conv1", c, 7, d, True, 3 * d)
            h = prelu(h, q + ".activation1")
            h = wnconv(h, q + ".conv2", c, 1, 1, True, 0)
            y = y + prelu(h, q + ".activation2")
    f = cfg["upsample_factor"]
    if f >= 2:
        y = y.repeat_interleave(f, dim=2)
    w = P.get("decoder_6.conv.weight", torch.zeros(ch[5], ch[5], 7))
    y = F.conv1d(F.pad(y, (w.shape[2] - 1, 0)), w, P.get("decoder_6.conv.bias", torch.zeros(w.shape[0])))
    y = prelu(y, "decoder_6.activation")
    return wnconv(y, "decoder_7", 1, 7, 1, True, 3)


inputs = np.fromfile(spec["inputs"], dtype="<f4")
windows = []
for off, shape in spec["windows"]:
    n = int(np.prod(shape))
    windows.append(torch.from_numpy(inputs[off : off + n].copy()).reshape(shape))

with torch.no_grad():
    if spec["mode"] == "model":
        out = forward(windows[0])
    else:
        L0 = windows[0].shape[2]
        W = L0 * 48000 // 25
        H = max(W // 93 * 80, 1)
        O = W - H if W > H else 0
        D = np.float32(max(O - 1, 1))
        acc = None
        for x in windows:
            q = torch.round(x * 9.0) / 9.0
            y = forward(q)
            cur = y[:, 0:1, : min(y.shape[2], W)]
            if acc is None:
                acc = cur
            elif W > H:
                a = acc[:, :, acc.shape[2] - O :]
                b = cur[:, :, :O]
                r = torch.from_numpy(np.arange(O, dtype=np.float32) / D).view(1, 1, O)
                g = 0.5 * (r + b * b / (a * a + b * b + 1e-8))
                m = a * (torch.ones(1, 1, O) - g) + b * g
                acc = torch.cat([acc[:, :, : acc.shape[2] - O], m, cur[:, :, O:]], dim=2)
            else:
                acc = torch.cat([acc, cur], dim=2)
        out = acc[: min(acc.shape[0], 2), 0, : spec["target"]]
    out.contiguous().numpy().astype("<f4").tofile(sys.argv[2])
