# Writes a burnpack file with cbor2 (metadata) and NumPy (data), plus the expected
# listing and each tensor's raw bytes, as an oracle independent of our writer.
import os
import sys

import cbor2
import numpy as np

out_path, expected_dir = sys.argv[1], sys.argv[2]
os.makedirs(expected_dir, exist_ok=True)
rng = np.random.default_rng(7)

f32 = rng.standard_normal((3, 5)).astype("<f4")
f16 = rng.standard_normal((2, 3)).astype("<f2")
bf16 = (rng.standard_normal((4, 2)).astype("<f4").view("<u4") >> 16).astype("<u2")
i64 = np.array([-5, 7, 1 << 40], dtype="<i8")
u8 = np.arange(5, dtype="u1")
scalar = np.array(2.5, dtype="<f4")

blobs = []  # (path, dtype name, shape, bytes, share_with)
tensors = [
    ("layers.0.attn.q_proj.weight", "F32", [3, 5], f32.tobytes()),
    ("layers.0.norm.scale", "F16", [2, 3], f16.tobytes()),
    ("embed.weight", "BF16", [4, 2], bf16.tobytes()),
    ("ids", "I64", [3], i64.tobytes()),
    ("mask", "U8", [5], u8.tobytes()),
    ("scale", "F32", [], scalar.tobytes()),
    ("empty", "F32", [0, 7], b""),
]
data = bytearray()
meta_tensors = {}
ranges = {}
for i, (path, dtype, shape, raw) in enumerate(tensors):
    while len(data) % 32:
        data.append(0xAB)
    start = len(data)
    data += raw
    ranges[path] = (start, len(data))
    meta_tensors[path] = {"dtype": dtype, "shape": shape, "data_offsets": [start, len(data)], "param_id": i}
# A second name for the same bytes (legal: ranges may be shared).
meta_tensors["tied.weight"] = dict(meta_tensors["layers.0.attn.q_proj.weight"])
meta_tensors["tied.weight"]["param_id"] = 99
meta = cbor2.dumps({"tensors": meta_tensors, "metadata": {"format": "test", "n": 3}, "notes": [1.5, None, True]})
header = b"NRUB" + (1).to_bytes(2, "little") + len(meta).to_bytes(4, "little")
d = (len(meta) + 265) & ~255
body = header + meta
body += b"\x00" * (d - len(body))
with open(out_path, "wb") as fh:
    fh.write(body + bytes(data))

raws = {p: r for p, _, _, r in tensors}
raws["tied.weight"] = raws["layers.0.attn.q_proj.weight"]
with open(os.path.join(expected_dir, "listing.txt"), "w") as fh:
    for path in sorted(meta_tensors):
        m = meta_tensors[path]
        s, e = m["data_offsets"]
        shape = "[" + ", ".join(str(x) for x in m["shape"]) + "]"
        fh.write(f"{path} {m['dtype']} {shape} {d + s} {d + e}\n")
        with open(os.path.join(expected_dir, path + ".bin"), "wb") as raw:
            raw.write(raws[path])
