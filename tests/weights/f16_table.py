# Writes the f32 bits of every f16 bit pattern, widened by NumPy (little-endian u32).
import sys

import numpy as np

patterns = np.arange(65536, dtype=np.uint32).astype(np.uint16)
widened = patterns.view(np.float16).astype(np.float32)
with open(sys.argv[1], "wb") as fh:
    fh.write(widened.view("<u4").tobytes())
