#!/usr/bin/python3
"""Independent reference for the seeded latent and its file text.

  latent_oracle.py latent SEED COUNT OUT   the file text for dims [1, COUNT/256, 256]
  latent_oracle.py floats OUT HEX...       one text per line for the f32 bit patterns

Generator: SplitMix64 draws mix(seed + k * G) for k = 1, 2, ..., the top 53 bits
as (q + 0.5) * 2^-53 clamped to [2^-1022, 1 - 2^-52], Box-Muller in double
precision, each value rounded to f32. Texts: NumPy's shortest digits for f32,
plain for decimal exponents -6..12, else d[.ddd]e(+|-)x.
"""
import math
import struct
import sys

import numpy as np

M64 = (1 << 64) - 1
G = 0x9E3779B97F4A7C15


def draw(seed, k):
    z = (seed + k * G) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def uniform(z):
    u = (float(z >> 11) + 0.5) * 2.0 ** -53
    return min(max(u, 2.0 ** -1022), 1.0 - 2.0 ** -52)


def values(seed, count):
    out = []
    for p in range((count + 1) // 2):
        u1 = uniform(draw(seed, 2 * p + 1))
        u2 = uniform(draw(seed, 2 * p + 2))
        r = math.sqrt(-2.0 * math.log(u1))
        a = u2 * 6.283185307179586
        out.append(np.float32(r * math.cos(a)))
        out.append(np.float32(math.sin(a) * r))
    return out[:count]


def text(v):
    v = np.float32(v)
    if not np.isfinite(v):
        return "null"
    sci = np.format_float_scientific(v, unique=True, trim="-")
    mant, exp = sci.split("e")
    exp = int(exp)
    if -6 <= exp <= 12:
        return np.format_float_positional(v, unique=True, trim="0")
    sign = "-" if mant.startswith("-") else ""
    digits = mant.lstrip("-").replace(".", "")
    body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{body}e{'-' if exp < 0 else '+'}{abs(exp)}"


def main():
    if sys.argv[1] == "latent":
        seed, count, out = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
        vals = values(seed, count)
        body = ",".join(text(v) for v in vals)
        with open(out, "w") as f:
            f.write('{"dims":[1,%d,256],"data":[%s]}' % (count // 256, body))
    else:
        out = sys.argv[2]
        lines = []
        for h in sys.argv[3:]:
            (f,) = struct.unpack("<f", struct.pack("<I", int(h, 16)))
            lines.append(text(f))
        with open(out, "w") as fh:
            fh.write("\n".join(lines) + "\n")


main()
