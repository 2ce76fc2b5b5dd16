// MIDI-LLM: a Llama 3.2 1B decoder with music tokens, sampled into notes and
// written as a Standard MIDI File.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "shell/request.h"

namespace velkor::tensor {
class Device;
}

namespace velkor::midi {

// The Hugging Face repository the files come from when no model directory is given.
inline constexpr const char* MIDI_LLM_REPO_ID = "kestrune/MIDI-LLM_Llama-3.2-1B";

struct MidiLlmFiles {
  std::string tokenizer_path;   // tokenizer.json
  std::string checkpoint_path;  // model.safetensors
};

struct MidiLlmOptions {
  std::string tokenizer_path, checkpoint_path;
  uint64_t max_new_tokens = 1024;
  uint64_t seed = 0;
  uint64_t max_seq_len = 4096;  // key-value cache capacity
  float temperature = 1.0f;
  float top_p = 0.98f;
};

// With a directory: checks that both files can be queried there (nothing is
// downloaded). Without: fetches the files of the repository into the hub cache.
Result<MidiLlmFiles> resolve_midi_llm_files(const std::optional<std::string>& model_dir);

// The options of a request: its files, token budget, seed, temperature and top-p,
// and the fixed cache capacity of 4096 positions.
MidiLlmOptions midi_llm_options(MidiLlmFiles files, const shell::GenerateRequest& request);

// Loads the model, samples `max_new_tokens` music tokens for the prompt and writes
// the notes to `output_path`.
Status generate_midi_llm(const MidiLlmOptions& options, const tensor::Device& device,
                         const std::string& prompt,
                         std::optional<std::pair<uint8_t, uint8_t>> time_signature,
                         const std::string& output_path, float bpm);

// The command-line runner: `--inspect` line, or generation and "wrote {}".
Status run_midi_llm_cli(const shell::GenerateRequest& request);

}  // namespace velkor::midi
