/*
 * Gives the request enumerations their fixed texts; the backend text also goes into the response
 * JSON. The returned views point at string literals, so they stay valid for the whole run.
 */
#include "shell/request.h"

namespace velkor::shell {

std::string_view model_kind_text(ModelKind m) {
  switch (m) {
    case ModelKind::HappyNewYear: return "happy-new-year";
    case ModelKind::RL: return "RL";
    case ModelKind::AceStepTurbo: return "acestep-turbo";
    case ModelKind::AceStepSft: return "acestep-sft";
    case ModelKind::TextToMidi: return "text-to-midi";
    case ModelKind::MidiLlm: return "midi-llm";
  }
  // Reached only for a value outside the enumerators; the answer is then the text of
  // GenerateRequest's default model.
  return "happy-new-year";
}

std::string_view backend_kind_text(BackendKind b) {
  switch (b) {
    case BackendKind::Cpu: return "cpu";
    case BackendKind::Vulkan: return "vulkan";
    case BackendKind::Metal: return "metal";
  }
  return "cpu";
}

std::string_view acestep_lm_size_text(AceStepLmSize s) {
  switch (s) {
    case AceStepLmSize::Lm0_6B: return "0.6B";
    case AceStepLmSize::Lm1_7B: return "1.7B";
    case AceStepLmSize::Lm4B: return "4B";
  }
  return "0.6B";
}

}  // namespace velkor::shell
