// One ACE-Step request from start to end: the variant's twelve files (downloaded
// unless the request names a model directory), the pipeline, one generation, and
// the WAV file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/progress.h"
#include "shell/request.h"
#include "tensor/device.h"

namespace velkor::acestep {

struct AceStepRunSummary {
  uint64_t channels = 0;
  uint64_t frames = 0;  // samples per channel
  uint64_t steps = 0;
  uint64_t prompt_tokens = 0;
  uint32_t sample_rate = 0;
};

// (repository id, file names) -> the snapshot directory holding them.
using SnapshotResolver = std::function<Result<std::string>(std::string_view, const std::vector<std::string>&)>;

Result<AceStepRunSummary> run_acestep(const shell::GenerateRequest& request, const tensor::Device& device,
                                      const shell::ProgressCallback& progress, const SnapshotResolver& resolve);

}  // namespace velkor::acestep
