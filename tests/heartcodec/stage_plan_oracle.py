#!/usr/bin/python3
"""Reference stage-plan bytes: stage_plan_oracle.py OUT TARGET DIMS...

DIMS are windows as AxBxC; window w holds the f32 values
(i * 0.25 - 3.5) * (w + 1) for i = 0 .. A*B*C - 1, row-major.
Layout: b"VHCPLAN1", target u64 twice, window count u64, then per window three
u64 dims, the u64 value count and the values, all little-endian.
"""
import struct
import sys

import numpy as np

out, target = sys.argv[1], int(sys.argv[2])
dims = [tuple(int(d) for d in s.split("x")) for s in sys.argv[3:]]
with open(out, "wb") as f:
    f.write(b"VHCPLAN1" + struct.pack("<QQQ", target, target, len(dims)))
    for w, (a, b, c) in enumerate(dims):
        n = a * b * c
        vals = ((np.arange(n, dtype=np.float64) * 0.25 - 3.5) * (w + 1)).astype("<f4")
        f.write(struct.pack("<QQQQ", a, b, c, n) + vals.tobytes())
