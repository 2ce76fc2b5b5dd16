# Writes a safetensors checkpoint with NumPy alone (header JSON, then the arrays'
# bytes), plus each tensor's raw bytes and the expected listing.
import json
import os
import sys

import numpy as np

out_path, expected_dir = sys.argv[1], sys.argv[2]
os.makedirs(expected_dir, exist_ok=True)
rng = np.random.default_rng(11)

f32 = rng.standard_normal((4, 6)).astype("<f4")
tensors = {
    "model.embed_tokens.weight": ("BF16", (f32.view("<u4") >> 16).astype("<u2")),
    "model.layers.0.self_attn.q_proj.weight": ("F32", f32),
    "model.layers.0.input_layernorm.weight": ("F16", rng.standard_normal(6).astype("<f2")),
    "model.norm.weight": ("F64", rng.standard_normal(3).astype("<f8")),
    "ids": ("I64", np.array([1, -2, 3], dtype="<i8")),
    "flags": ("BOOL", np.array([True, False, True], dtype="?")),
    "bytes": ("U8", np.arange(7, dtype="u1")),
    "scalar": ("F32", np.array(1.25, dtype="<f4")),
}
header = {"__metadata__": {"format": "pt"}}
data = bytearray()
for name, (dtype, arr) in tensors.items():
    raw = arr.tobytes()
    header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [len(data), len(data) + len(raw)]}
    data += raw
text = json.dumps(header).encode()
text += b" " * ((8 - len(text) % 8) % 8)
with open(out_path, "wb") as fh:
    fh.write(len(text).to_bytes(8, "little") + text + bytes(data))
base = 8 + len(text)
with open(os.path.join(expected_dir, "listing.txt"), "w") as fh:
    for name in sorted(tensors):
        h = header[name]
        shape = "[" + ", ".join(str(x) for x in h["shape"]) + "]"
        s, e = h["data_offsets"]
        fh.write(f"{name} {h['dtype']} {shape} {base + s} {base + e}\n")
        with open(os.path.join(expected_dir, name + ".bin"), "wb") as raw:
            raw.write(tensors[name][1].tobytes())
