#!/usr/bin/python3
"""The HeartCodec scalar model in PyTorch f32 at its real widths, one window
[2, 128, 744], random weights with the weight norm folded once (as ours is).
Prints seconds=<best of --repeats after one warm-up>."""
import argparse
import time

import torch
import torch.nn.functional as F

ap = argparse.ArgumentParser()
ap.add_argument("--threads", type=int, default=15)
ap.add_argument("--repeats", type=int, default=2)
args = ap.parse_args()
torch.set_num_threads(args.threads)
torch.manual_seed(0)


def wn(cout_or_in, shape):
    v = torch.randn(*shape)
    g = torch.randn(shape[0], 1, 1) * 0.5
    return g * v / (v.pow(2).sum(dim=(1, 2), keepdim=True).sqrt() + 1e-12)


CH = [2048, 1024, 512, 256, 128, 64]
ST = [5, 4, 4, 4, 3]
d0 = (wn(0, (2048, 128, 5)), torch.randn(2048) * 0.01)
blocks = []
for i in range(5):
    cin, cout, s = CH[i], CH[i + 1], ST[i]
    up = (wn(0, (cin, cout, 2 * s)), torch.randn(cout) * 0.01, s)
    units = []
    for d in [1, 3, 5, 7, 9]:
        units.append((wn(0, (cout, cout, 7)), torch.randn(cout) * 0.01, d, wn(0, (cout, cout, 1)),
                      torch.randn(cout) * 0.01, torch.tensor([0.25]), torch.tensor([0.25])))
    blocks.append((up, units))
post_w, post_b = torch.randn(64, 64, 7) * 0.05, torch.randn(64) * 0.01
d7 = (wn(0, (1, 64, 7)), torch.randn(1) * 0.01)
a = torch.tensor([0.25])


def causal(x, w, b, d=1):
    return F.conv1d(F.pad(x, ((w.shape[2] - 1) * d, 0)), w, b, dilation=d)


def forward(x):
    x = torch.round(x * 9.0) / 9.0
    y = F.conv1d(x, d0[0], d0[1], padding=2)
    for (w, b, s), units in blocks:
        y = F.conv_transpose1d(y, w, b, stride=s)[:, :, :-s]
        for w1, b1, d, w2, b2, a1, a2 in units:
            h = F.prelu(causal(y, w1, b1, d), a1)
            y = y + F.prelu(causal(h, w2, b2), a2)
    y = y.repeat_interleave(2, dim=2)
    y = F.prelu(causal(y, post_w, post_b), a)
    return causal(y, d7[0], d7[1])[:, 0:1, :1428480]


x = torch.randn(2, 128, 744)
with torch.inference_mode():
    forward(x)
    best = 1e30
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        forward(x)
        best = min(best, time.perf_counter() - t0)
print(f"seconds={best:.3f}")
