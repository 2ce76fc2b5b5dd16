"""Reads a MIDI file with mido and prints a JSON summary, or fails on a malformed file.

Checks on the way: every note-on is closed by a later note-off of the same channel and
key, and end-of-track is the last message of every track.
"""
import json
import sys

import mido

path = sys.argv[1]
mid = mido.MidiFile(path)
summary = {
    "type": mid.type,
    "ticks_per_beat": mid.ticks_per_beat,
    "tracks": len(mid.tracks),
    "tempos": [],
    "time_signatures": [],
    "programs": [],
    "notes": [],  # [on_tick, off_tick, channel, key]
    "end_of_track_last": True,
    "unpaired": 0,
}
for track in mid.tracks:
    tick = 0
    open_notes = {}
    if not track or track[-1].type != "end_of_track":
        summary["end_of_track_last"] = False
    for i, msg in enumerate(track):
        tick += msg.time
        if msg.type == "end_of_track" and i != len(track) - 1:
            summary["end_of_track_last"] = False
        if msg.type == "set_tempo":
            summary["tempos"].append(msg.tempo)
        elif msg.type == "time_signature":
            summary["time_signatures"].append(
                [msg.numerator, msg.denominator, msg.clocks_per_click, msg.notated_32nd_notes_per_beat])
        elif msg.type == "program_change":
            summary["programs"].append([msg.channel, msg.program])
        elif msg.type == "note_on" and msg.velocity > 0:
            open_notes.setdefault((msg.channel, msg.note), []).append(tick)
        elif msg.type == "note_off" or (msg.type == "note_on" and msg.velocity == 0):
            starts = open_notes.get((msg.channel, msg.note))
            if not starts:
                summary["unpaired"] += 1
                continue
            summary["notes"].append([starts.pop(0), tick, msg.channel, msg.note])
    summary["unpaired"] += sum(len(v) for v in open_notes.values())
summary["notes"].sort(key=lambda n: (n[0], n[2], n[3]))
print(json.dumps(summary))
