# Writes the frames file with Python's own json module, as an independent writer.
# Input: line 1 the tag text in hex, line 2 the lyric text in hex, then one frame
# per line as space-separated integers ("-" for an empty frame).
import json
import sys

src, dst = sys.argv[1], sys.argv[2]
with open(src, "r") as f:
    lines = f.read().split("\n")
tags = bytes.fromhex(lines[0]).decode("utf-8")
lyrics = bytes.fromhex(lines[1]).decode("utf-8")
frames = []
for line in lines[2:]:
    if line == "":
        continue
    frames.append([] if line == "-" else [int(x) for x in line.split(" ")])
record = {
    "model": "heartmula",
    "runtime": "burn-token-generator",
    "tags": tags,
    "lyrics": lyrics,
    "frames": frames,
    "frame_count": len(frames),
    "sample_rate_hz": 48000,
}
with open(dst, "wb") as f:
    f.write(json.dumps(record, indent=2, ensure_ascii=False).encode("utf-8"))
