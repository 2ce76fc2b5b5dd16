// From audio codes (5 per second) to the context latents (25 frames per second)
// that steer the diffusion transformer: finite scalar quantization back to six
// values, the quantizer's projection, the detokenizer and the silence fill.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "acestep/condition.h"
#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::acestep {

// Levels of the six FSQ positions; a code is their mixed-radix number (64000 codes).
inline constexpr uint32_t kFsqLevels[kFsqDim] = {8, 8, 8, 5, 5, 5};
inline constexpr int64_t kFsqCodeCount = 64000;

// Comma-separated unsigned 32-bit decimal codes ("+" allowed, White_Space trimmed);
// every other piece is skipped without a message.
std::vector<uint32_t> parse_audio_code_list(std::string_view text);

// The P = 5·secs (at least 1) codes of a generation: the list padded with its last
// code (zeros when empty) or cut.
std::vector<uint32_t> fit_code_count(std::vector<uint32_t> codes, uint64_t secs);

// codes (clamped to 0 … 63999) -> [1, P, 6] values in [−1, 1].
Result<tensor::Tensor> decode_fsq_codes(std::span<const uint32_t> codes,
                                        const tensor::Device& device = tensor::Device());

// latent [B, F, C] repeated along time and cut to n frames;
// "cannot tile an empty latent" when F is 0.
Result<tensor::Tensor> tile_latent(const tensor::Tensor& latent, int64_t n);

// The context latents [1, T, 2C]: decoded codes (or, with VELKOR_ACESTEP_NOCODES
// present, the silence latent) followed by C channels of ones.
Result<tensor::Tensor> codes_to_context_latents(const AceStepCondition& condition,
                                                const tensor::Tensor& silence_latent,
                                                std::vector<uint32_t> codes, uint64_t secs, int64_t t);

}  // namespace velkor::acestep
