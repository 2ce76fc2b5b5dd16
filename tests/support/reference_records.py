"""The reference records file the C++ tests read (tests/support/reference_records.h).

Per record: name (u16 length + bytes), dtype code (u8 length + text), rank (u8),
dims (i64 each), data (u64 length + bytes), little-endian.
"""
import struct

import torch

_CODES = {torch.float32: "f32", torch.bfloat16: "bf16", torch.float16: "f16", torch.int64: "i64", torch.bool: "bool"}


class Records:
    def __init__(self):
        self.items = []

    def put(self, name, t):
        t = torch.as_tensor(t).detach().contiguous()
        code = _CODES.get(t.dtype)
        if code is None:
            raise ValueError(t.dtype)
        if t.dtype in (torch.bfloat16, torch.float16):
            raw = t.view(torch.int16).numpy().tobytes()
        elif t.dtype == torch.bool:
            raw = t.to(torch.uint8).numpy().tobytes()
        else:
            raw = t.numpy().tobytes()
        self.items.append((name, code, list(t.shape), raw))

    def write(self, path):
        with open(path, "wb") as f:
            for name, code, shape, raw in self.items:
                nb = name.encode()
                f.write(struct.pack("<H", len(nb)) + nb)
                f.write(struct.pack("<B", len(code)) + code.encode())
                f.write(struct.pack("<B", len(shape)))
                for d in shape:
                    f.write(struct.pack("<q", d))
                f.write(struct.pack("<Q", len(raw)) + raw)
