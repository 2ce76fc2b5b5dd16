// The MIDI timeline and the Standard MIDI File writer shared by both MIDI models.
//
// Notes come in as `NoteTriple`s (10 ms units); the writer gives every instrument a
// channel, orders note-on/note-off events on a 480-ticks-per-quarter timeline and
// writes a format 0 file with one track.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace velkor::midi {

// One note of either generator. 12 bytes: three unsigned 32-bit fields.
struct NoteTriple {
  uint32_t time = 0;      // onset, 10 ms units from the start of the piece
  uint32_t duration = 0;  // length, 10 ms units
  uint32_t note = 0;      // instrument * 128 + key; instrument 128 is the drum kit

  friend bool operator==(const NoteTriple&, const NoteTriple&) = default;
};
static_assert(sizeof(NoteTriple) == 12);

// (numerator, denominator), both above 0, as `parse_time_signature` gives it.
using TimeSignature = std::pair<uint8_t, uint8_t>;

// One note-on or note-off on the timeline.
struct TimelineEvent {
  uint64_t tick = 0;     // absolute, 480 ticks per quarter note
  uint8_t channel = 0;   // as assigned; only the low four bits are written
  uint8_t key = 0;
  uint8_t velocity = 0;  // 84 on, 0 off
  bool note_off = false;
  // A note-off whose note-on lies on the same tick (a zero-length note): it stays
  // right behind its own note-on instead of moving in front of it.
  bool same_tick_as_on = false;

  friend bool operator==(const TimelineEvent&, const TimelineEvent&) = default;
};

// Microseconds per quarter note for `bpm` (clamped to 20..400; not-a-number counts as 120).
uint32_t midi_tempo_micros(float bpm);

// Channel for each instrument in order of first appearance: drums (128) on 9,
// melodic instruments on 0..8, 10, 11, ... never on a channel whose low four bits are 9.
class ChannelMap {
 public:
  ChannelMap() { channel_of_.fill(-1); }
  uint8_t channel_for(uint8_t instrument);
  // The distinct instruments seen so far, ascending.
  std::vector<uint8_t> instruments() const;

 private:
  std::array<int16_t, 256> channel_of_;
  uint8_t counter_ = 0;
};

// Two events per note (on, then off) in note order, ticks at the given tempo.
std::vector<TimelineEvent> build_timeline(std::span<const NoteTriple> notes, uint32_t tempo_micros,
                                          ChannelMap& channels);

// Stable: by tick; at equal ticks note-offs before note-ons, except that the note-off of a
// zero-length note follows its own note-on directly.
void sort_timeline_events(std::vector<TimelineEvent>& events);

void sort_instrument_numbers(std::vector<uint8_t>& instruments);

// The complete file bytes (header chunk and track chunk).
Result<std::vector<uint8_t>> encode_midi_file(std::span<const NoteTriple> notes, float bpm,
                                              std::optional<TimeSignature> time_signature);

// Writes the file at `path` through a temporary file beside it, renamed into place, so a
// failed write leaves an existing file untouched.
// Errors: "failed to create MIDI output file {}" and "failed to write MIDI file {}", each
// caused by the operating-system error.
Status write_midi_file(const std::string& path, std::span<const NoteTriple> notes, float bpm,
                       std::optional<TimeSignature> time_signature);

}  // namespace velkor::midi
