// The LM planner's figures for velkor-acestep-bench: decode tokens per second with
// both guidance rows, against the memory read bandwidth measured in the same run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "shell/request.h"
#include "tensor/device.h"

namespace velkor::acestep::bench {

struct LmBenchFigures {
  double tokens_per_second = 0;       // planning steps (one token, both rows) per second
  double weight_bytes_per_token = 0;  // weight bytes one step reads
  double read_bandwidth = 0;          // bytes per second, all pool threads, probed before the best run
  double bandwidth_ratio = 0;         // tokens_per_second · weight_bytes_per_token / read_bandwidth
  std::vector<double> ratio_per_run;  // each run against its own probe
  uint64_t probe_bytes = 0;           // the probe's resident buffer, part of the process's peak
  double prefill_seconds = 0;
  // One choice among the step's candidates with spread logits (the zero weights
  // of a fixture give equal ones, which sort without moving anything).
  double sampler_seconds = 0;
};

// Loads the planner of `dir` (variant and size as the model set names them) on
// `device` and times `steps` guided decode steps after a prompt of `prompt_tokens`
// ids; the best of `repeat` runs, each against a bandwidth probe taken just before it.
Result<LmBenchFigures> bench_lm_planner(const std::string& dir, shell::AceStepLmSize size, bool sft, int steps,
                                        int prompt_tokens, int repeat,
                                        const tensor::Device& device = tensor::Device::cpu());

// Prints "lm_tokens_per_second=... lm_weight_bytes_per_token=... read_bandwidth_bytes_per_second=...
// bandwidth_ratio=... lm_prefill_seconds=... lm_sampler_seconds=..." on one line.
void print_lm_figures(const LmBenchFigures& f, std::string_view size_text);

}  // namespace velkor::acestep::bench
