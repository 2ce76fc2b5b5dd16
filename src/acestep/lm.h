// The LM planner: a Qwen3 language model that continues a chat prompt describing
// the request and samples audio codes (5 per second of audio), with
// classifier-free guidance against an unconditional prompt.
//
// Both prompts run as their own prefill; every step after that feeds the chosen
// token to both rows in one pass over the weights (the 16-bit weights read as
// stored), over key-value caches preallocated for the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acestep/files.h"
#include "acestep/qwen3.h"
#include "common/error.h"
#include "shell/progress.h"
#include "tensor/device.h"
#include "tensor/random.h"

namespace velkor::acestep {

// The end-of-turn token: sampling it ends planning.
inline constexpr uint32_t kLmStopId = 151645;
// The first audio-code id assumed when the tokenizer has no token for code 0.
inline constexpr uint32_t kLmFirstCodeIdFallback = 151646;

// The two maps between audio codes and planner token ids ("<|audio_code_N|>").
struct AudioCodeTokens {
  std::unordered_map<uint32_t, uint32_t> code_to_id;
  std::unordered_map<uint32_t, uint32_t> id_to_code;
};

// Reads the added tokens of a tokenizer.json file: "failed to read tokenizer from
// {}", "failed to parse tokenizer from {}", "token id out of range for {}".
// Malformed or unrelated entries are skipped.
Result<AudioCodeTokens> load_audio_code_tokens(const std::string& path);

// The musical metadata of a request.
struct AceStepMetadata {
  std::optional<float> bpm;
  std::optional<std::string> key_scale;
  std::optional<std::string> time_signature;
};

struct LmSamplingParams {
  uint64_t max_new_tokens = 0;
  uint64_t top_k = 0;  // 0: no cut
  uint64_t seed = 0;
  float temperature = 0.85f;
  float top_p = 0.9f;
  float cfg_scale = 2.0f;
};

// The planner prompts: the think block ("<think>\n...\n</think>"), the
// conditional prompt around caption and think block, the fixed unconditional one.
std::string lm_think_block(std::string_view caption, const AceStepMetadata& metadata, uint64_t duration_ms);
std::string lm_conditional_prompt(std::string_view caption, const AceStepMetadata& metadata, uint64_t duration_ms);
extern const std::string_view kLmUnconditionalPrompt;

// The settings of a run for a duration and seed (30 tokens per whole second).
LmSamplingParams lm_sampling_params(uint64_t duration_ms, uint64_t seed);

// The planning loop. Guidance is on when `uncond_ids` is given and cfg_scale > 1.
// Reports ("lm", "planning audio codes", step / max_new_tokens) before every step
// and once more at the end (repeating the last fraction). Fails only on a model
// error or on prompt ids outside the planner vocabulary.
Result<std::vector<uint32_t>> plan_audio_codes(const Qwen3Model& model, const std::vector<uint32_t>& cond_ids,
                                               const std::optional<std::vector<uint32_t>>& uncond_ids,
                                               const AudioCodeTokens& tokens, const LmSamplingParams& params,
                                               const shell::ProgressCallback& progress);

// The planner step of a generation: prompts through the planner tokenizer file,
// ("loading", "lm planner config", 0.0), ("loading", "lm planner weights", 0.05),
// planning, then the model is dropped and the device's cached memory released.
// Refuses an audio-code mapping onto a text id or the stop id.
Result<std::vector<uint32_t>> run_lm_planner(const AceStepModelFiles& files, const AudioCodeTokens& tokens,
                                             const tensor::Device& device, std::string_view caption,
                                             const AceStepMetadata& metadata, uint64_t duration_ms, uint64_t seed,
                                             const shell::ProgressCallback& progress);

// ---- pieces, for tests and the benchmark ------------------------------------------

// Candidate ids of one step for a vocabulary of `vocab` logits: the stop id, then
// first_code_id .. vocab-1 (only the stop id when first_code_id >= vocab); every id
// when vocab <= the stop id.
std::vector<uint32_t> lm_candidates(uint64_t vocab, uint32_t first_code_id);

// The choice among candidates with logits `logits` (aligned with `candidates`):
// stable descending sort in IEEE total order, temperature weights relative to the
// best, top-k and top-p cuts, one draw of `gen` (none when greedy).
uint32_t lm_choose(const std::vector<uint32_t>& candidates, const std::vector<float>& logits,
                   const LmSamplingParams& params, tensor::Generator& gen);

// Logits of rows [r0, r1) of the token table for hidden [R, hidden]: R · (r1 - r0)
// floats, row-major.
Result<std::vector<float>> lm_head_logits(const Qwen3Model& model, const tensor::Tensor& hidden, int64_t r0,
                                          int64_t r1);

}  // namespace velkor::acestep
