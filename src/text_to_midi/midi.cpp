#include "text_to_midi/midi.h"

namespace velkor::midi {

Status write_midi_file(const std::string& path, std::span<const NoteTriple> notes, float bpm,
                       std::optional<TimeSignature> time_signature) {
  return fail("failed to write MIDI file {}: not implemented yet", path);
}

}  // namespace velkor::midi
