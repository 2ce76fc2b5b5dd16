#include "text_to_midi/text_to_midi.h"

namespace velkor::midi {

Status generate_text_to_midi(const std::string& output_path, const std::string& prompt,
                             std::optional<float> bpm, const std::optional<std::string>& key_scale,
                             float midi_length_seconds,
                             const std::optional<std::string>& time_signature, uint64_t midi_seed) {
  return fail("text-to-midi: not implemented yet");
}

Status run_text_to_midi_cli(const shell::GenerateRequest& request) {
  return fail("text-to-midi: not implemented yet");
}

}  // namespace velkor::midi
