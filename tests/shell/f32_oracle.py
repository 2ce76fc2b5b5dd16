# Prints "bits expected" lines: random 32-bit floats and their JSON text, whose
# digits are NumPy's shortest round-trip digits laid out by the frame rule.
import sys
import numpy as np

rng = np.random.default_rng(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
bits = rng.integers(0, 2**32, size=4000, dtype=np.uint64).astype(np.uint32)
specials = np.array([0x00000001, 0x007fffff, 0x00800000, 0x7f7fffff, 0x3f800000, 0x358637bd,
                     0x33d6bf95, 0x5368d4a5, 0x53691000, 0x3dcccccd, 0x80000000], dtype=np.uint32)
bits = np.concatenate([specials, bits])
for b in bits:
    v = np.array([b], dtype=np.uint32).view(np.float32)[0]
    if not np.isfinite(v):
        continue
    s = np.format_float_scientific(v, unique=True, trim='-')
    neg = s.startswith('-')
    if neg:
        s = s[1:]
    mant, exp = s.split('e')
    exp = int(exp)
    digits = mant.replace('.', '')
    digits = digits.rstrip('0') or '0'
    n = len(digits)
    if -6 <= exp <= 12:
        if exp < 0:
            out = '0.' + '0' * (-exp - 1) + digits
        elif n <= exp + 1:
            out = digits + '0' * (exp + 1 - n) + '.0'
        else:
            out = digits[:exp + 1] + '.' + digits[exp + 1:]
    else:
        out = digits[0] + ('.' + digits[1:] if n > 1 else '') + 'e' + ('-' if exp < 0 else '+') + str(abs(exp))
    print(int(b), ('-' if neg else '') + out)
