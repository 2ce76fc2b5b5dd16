// One ACE-Step generation: the caption prompt through the text encoder, the
// conditions, the audio codes (planner or VELKOR_ACESTEP_CODES), the context
// latents, a seeded noise latent integrated by the DiT over a fixed Euler schedule,
// and the VAE decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acestep/dit.h"
#include "acestep/lm.h"
#include "common/error.h"
#include "shell/progress.h"
#include "tensor/tensor.h"

namespace velkor::acestep {

struct AceStepPipeline;

struct AceStepOutput {
  tensor::Tensor audio;  // [1, channels, frames], channel-major
  uint64_t channels = 0;
  uint64_t frames = 0;
  uint64_t steps = 0;
  uint64_t prompt_tokens = 0;
  uint32_t sample_rate = 0;
};

// The fixed 8-step turbo schedule (3s / (1 + 2s) for s = 1, 7/8, …, 1/8) and the
// 50-step schedule 1 − i/50, both in 32-bit floats; the time after the last step is 0.
std::vector<float> turbo_schedule();
std::vector<float> linear_schedule();
inline std::vector<float> diffusion_schedule(bool is_turbo) { return is_turbo ? turbo_schedule() : linear_schedule(); }

// `count` standard-normal floats: SplitMix64 uniforms from `seed` into Box-Muller
// pairs (cosine first), in doubles rounded to floats.
std::vector<float> seeded_normal_noise(uint64_t seed, uint64_t count);

// "- bpm: …\n- timesignature: …\n- keyscale: …\n- duration: {secs} seconds\n".
std::string acestep_metadata_text(const AceStepMetadata& metadata, uint64_t secs);
// The text encoder's caption prompt around the caption and the metadata text.
std::string acestep_caption_prompt(std::string_view caption, const AceStepMetadata& metadata, uint64_t secs);
// The fixed instrumental lyric prompt.
std::string_view acestep_lyric_prompt();

// Euler steps x ← x − v(x, t_i)·(t_i − t_{i+1}), reporting ("dit", "diffusing", i/N)
// after each step.
Result<tensor::Tensor> run_diffusion(const AceStepDiT& dit, tensor::Tensor x, const tensor::Tensor& context,
                                     const CrossAttentionCache& cache, std::span<const float> schedule,
                                     const shell::ProgressCallback& progress);

Result<AceStepOutput> generate_acestep_audio(const AceStepPipeline& pipeline, std::string_view caption,
                                             const AceStepMetadata& metadata, uint64_t duration_ms, uint64_t seed,
                                             const shell::ProgressCallback& progress);

}  // namespace velkor::acestep
