// The model runners main dispatches to. Runners whose model is not part of this
// build fail with a message naming the model; none pretends to succeed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "shell/backend.h"
#include "shell/ipc.h"
#include "shell/progress.h"
#include "shell/request.h"

namespace velkor::app {

// The success record of an ACE-Step run.
struct AceStepRunSummary {
  uint64_t channels = 0;
  uint64_t frames = 0;
  uint64_t steps = 0;
  int64_t prompt_tokens = 0;
  uint32_t sample_rate_hz = 0;
};

Result<AceStepRunSummary> run_acestep(const shell::GenerateRequest& request, const tensor::Device& device,
                                      const shell::ProgressCallback& progress);

Result<shell::GenerateResponse> run_heartmula_pipeline(const shell::GenerateRequest& request,
                                                       const tensor::Device& device, shell::BackendKind backend,
                                                       const shell::IpcBufferHandle& buffer);
Status run_heartmula_generator(const shell::GenerateRequest& request);
Status spawn_heartmula_generator(const shell::GenerateRequest& request);
Status run_heartmula_decode_only(const shell::GenerateRequest& request, const std::string& frames_json);

// MIDI generation.
Status generate_text_to_midi(const shell::GenerateRequest& request);
Status run_text_to_midi_cli(const shell::GenerateRequest& request);
Status run_midi_llm_cli(const shell::GenerateRequest& request);
// The host-mode MIDI-LLM sequence (frames "Loading MIDI-LLM", "Generating MIDI tokens").
Status run_midi_llm_host(const shell::GenerateRequest& request, const shell::IpcBufferHandle& buffer);

// The snapshot directory of a repository holding `files` (downloads what is missing).
Result<std::string> resolve_snapshot(std::string_view repo_id, const std::vector<std::string>& files);

}  // namespace velkor::app
