// The `text-to-midi` model: a deterministic, model-free generator of MIDI notes from
// the words of the prompt, and its command-line runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "shell/request.h"

namespace velkor::midi {

// Analyses the prompt and the musical fields, draws one part from a generator seeded with
// `midi_seed` and writes the file. The only failure is the writer's, wrapped in
// "failed to write generated MIDI file".
Status generate_text_to_midi(const std::string& output_path, const std::string& prompt,
                             std::optional<float> bpm, const std::optional<std::string>& key_scale,
                             float midi_length_seconds,
                             const std::optional<std::string>& time_signature, uint64_t midi_seed);

// Command-line runner: "--inspect" prints the one-line description; otherwise generates
// and prints "wrote {}" with the output path.
Status run_text_to_midi_cli(const shell::GenerateRequest& request);

// The line `--inspect` prints (without its line feed).
inline constexpr const char* kTextToMidiInspectLine =
    "text-to-MIDI generator (deterministic, model-free)";

}  // namespace velkor::midi
