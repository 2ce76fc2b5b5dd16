#!/usr/bin/python3
"""Prints a JSON summary of a MIDI file read by mido: type, tempos, time
signatures and the notes as [on_tick, off_tick, channel, key]."""
import json
import sys

import mido

mid = mido.MidiFile(sys.argv[1])
out = {"type": mid.type, "tracks": len(mid.tracks), "tempos": [], "time_signatures": [], "notes": []}
for track in mid.tracks:
    tick, open_notes = 0, {}
    for msg in track:
        tick += msg.time
        if msg.type == "set_tempo":
            out["tempos"].append(msg.tempo)
        elif msg.type == "time_signature":
            out["time_signatures"].append([msg.numerator, msg.denominator])
        elif msg.type == "note_on" and msg.velocity > 0:
            open_notes.setdefault((msg.channel, msg.note), []).append(tick)
        elif msg.type in ("note_off", "note_on"):
            starts = open_notes.get((msg.channel, msg.note))
            if starts:
                out["notes"].append([starts.pop(0), tick, msg.channel, msg.note])
out["notes"].sort()
print(json.dumps(out))
