#!/usr/bin/python3
"""Times PyTorch's conv1d / conv_transpose1d on the shapes of velkor-bench's conv
benchmarks, in the same run, and prints both figures and their ratio.

Usage: torch_conv_bench.py PATH/TO/velkor-bench [extra benchmark args]
Threads: VELKOR_BENCH_THREADS (default: every core), used by both sides.
"""
import json
import os
import re
import subprocess
import sys
import time

import torch
import torch.nn.functional as F


def best_time(fn, reps=2):
    fn()
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def torch_conv(c, t, d):
    x = torch.randn(1, c, t)
    w = torch.randn(c, c, 7) * 0.01
    b = torch.randn(c)
    with torch.no_grad():
        s = best_time(lambda: F.conv1d(x, w, b, padding=3 * d, dilation=d))
    return 2.0 * c * c * 7 * t / s / 1e9


def torch_convt(ci, co, st, t):
    x = torch.randn(1, ci, t)
    w = torch.randn(ci, co, 2 * st) * 0.01
    b = torch.randn(co)
    with torch.no_grad():
        s = best_time(lambda: F.conv_transpose1d(x, w, b, stride=st, padding=(st + 1) // 2))
    return 2.0 * ci * co * 2 * st * t / s / 1e9


def main():
    bench = sys.argv[1]
    threads = int(os.environ.get("VELKOR_BENCH_THREADS", os.cpu_count()))
    torch.set_num_threads(threads)
    env = dict(os.environ, VELKOR_BENCH_THREADS=str(threads))
    out = subprocess.run([bench, "--benchmark_filter=Conv", "--benchmark_format=json"] + sys.argv[2:],
                         env=env, check=True, capture_output=True, text=True).stdout
    rows = []
    for b in json.loads(out)["benchmarks"]:
        name = b["name"]
        args = [int(v) for v in re.findall(r"/(\d+)", name.split("/real_time")[0])]
        ours = b["GFLOPs"] / 1e9 if b["GFLOPs"] > 1e6 else b["GFLOPs"]
        if name.startswith("BM_Conv1d/"):
            theirs = torch_conv(*args)
        elif name.startswith("BM_ConvTranspose1d/"):
            theirs = torch_convt(*args)
        else:
            continue
        rows.append((name.split("/real_time")[0], ours, theirs))
    print(f"{threads} threads; GFLOP/s")
    print(f"{'benchmark':44} {'velkor':>9} {'pytorch':>9} {'ratio':>7}")
    for name, ours, theirs in rows:
        print(f"{name:44} {ours:9.1f} {theirs:9.1f} {ours / theirs:7.2f}")


if __name__ == "__main__":
    main()
