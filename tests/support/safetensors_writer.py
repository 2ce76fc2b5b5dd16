"""A safetensors file from arrays, for the test references (NumPy only, no torch)."""
import json
import struct


def write_safetensors(path, tensors):
    """tensors: name -> (dtype text such as "BF16" or "F32", array with .shape and .tobytes())."""
    header, blobs, offset = {}, [], 0
    for name, (dtype, arr) in tensors.items():
        data = arr.tobytes()
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)
