# Reads hex-encoded JSON documents (one per line) and prints 1 when Python's strict
# json accepts the document as one value, 0 when it rejects it, and - when the
# two readers differ by design (non-finite numbers, lone surrogates).
import json
import math
import sys


def reject_constant(name):
    raise ValueError(name)


def has_nonfinite_or_surrogate(v):
    if isinstance(v, float):
        return not math.isfinite(v)
    if isinstance(v, str):
        try:
            v.encode("utf-8")
        except UnicodeEncodeError:
            return True
        return False
    if isinstance(v, list):
        return any(has_nonfinite_or_surrogate(x) for x in v)
    if isinstance(v, dict):
        return any(has_nonfinite_or_surrogate(k) or has_nonfinite_or_surrogate(x) for k, x in v.items())
    return False


for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    try:
        text = data.decode("utf-8")
        value = json.loads(text, parse_constant=reject_constant)
    except (ValueError, RecursionError):
        print(0)
        continue
    print("-" if has_nonfinite_or_surrogate(value) else 1)
