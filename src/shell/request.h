// The request record that describes one run, and its enumerations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::shell {

enum class ModelKind : uint8_t {
  HappyNewYear = 0,  // "happy-new-year"
  RL = 1,            // "RL"
  AceStepTurbo = 2,  // "acestep-turbo"
  AceStepSft = 3,    // "acestep-sft"
  TextToMidi = 4,    // "text-to-midi"
  MidiLlm = 5,       // "midi-llm"
};

enum class BackendKind : uint8_t { Cpu = 0, Vulkan = 1, Metal = 2 };

enum class AceStepLmSize : uint8_t { Lm0_6B = 0, Lm1_7B = 1, Lm4B = 2 };

std::string_view model_kind_text(ModelKind m);
std::string_view backend_kind_text(BackendKind b);
std::string_view acestep_lm_size_text(AceStepLmSize s);

// Paths hold raw file-system bytes (not necessarily UTF-8); texts are UTF-8.
struct GenerateRequest {
  ModelKind model = ModelKind::HappyNewYear;
  std::string prompt;
  std::optional<std::string> model_dir;
  std::string output_path = "output.wav";
  bool inspect_only = false;
  BackendKind backend = BackendKind::Vulkan;
  float cfg_scale = 1.5f;
  uint64_t length = 6000;  // milliseconds
  uint64_t ode_steps = 10;
  std::optional<std::string> lyrics;
  std::optional<std::string> tags;
  uint64_t topk = 50;
  float temperature = 1.0f;
  bool decode_only = false;
  std::optional<std::string> frames_json;
  std::optional<uint64_t> decode_threads;
  uint64_t decoder_seed = 0;
  std::optional<float> bpm;
  std::optional<std::string> key_scale;
  std::optional<std::string> time_signature;
  AceStepLmSize acestep_lm = AceStepLmSize::Lm0_6B;
  float midi_length_seconds = 10.0f;
  uint64_t midi_seed = 0;
  uint64_t midi_max_tokens = 1024;
  float midi_top_p = 0.98f;
  // Set only by the command line (and by a host request that names its output):
  // whether output_path was chosen by the user.
  bool output_path_explicit = false;
};

// The success record of a host-mode run, written as the final frame.
struct GenerateResponse {
  BackendKind backend = BackendKind::Cpu;
  uint64_t channels = 0;
  uint64_t frames = 0;
  float guidance_scale = 0.0f;
  int64_t prompt_tokens = 0;
  uint32_t sample_rate_hz = 0;
  uint64_t length = 0;
  uint64_t steps = 0;
};

}  // namespace velkor::shell
