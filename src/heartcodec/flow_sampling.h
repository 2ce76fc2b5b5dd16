// Flow-matching sampling of one window: the codes embedded through the residual
// codebooks into a conditioning at twice the code frame rate, then Euler steps of
// the estimator's velocity from noise (or a given start) to the latent, with
// classifier-free guidance at a fixed scale and optional leading frames held to
// known latents.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "heartcodec/flow_records.h"
#include "tensor/tensor.h"

namespace velkor::heartcodec {

inline constexpr float kGuidanceScale = 1.25f;
inline constexpr float kInContextBlend = 0.999999f;
inline constexpr uint64_t kMaxOdeSteps = 50;

// 0 -> 1, above 50 -> 50.
uint64_t clamp_ode_steps(uint64_t steps);

// codes: at least one i64 tensor [B, K, T] (only the first is used); true_latents
// [B, 2T, latent] (only the in-context frames matter); the result [B, 2T, latent].
Result<tensor::Tensor> inference_codes(const FlowMatching& model, std::vector<tensor::Tensor> codes,
                                       const tensor::Tensor& true_latents, uint64_t latent_len, uint64_t incontext,
                                       uint64_t steps, std::optional<tensor::Tensor> initial_latent);

// The conditioning at the code rate: cond_feature_emb(project_out(Σ codebook rows)),
// codes clamped to each codebook's rows. codes [B, K, T] -> [B, T, cond].
Result<tensor::Tensor> embed_codes(const FlowMatching& model, const tensor::Tensor& codes);

}  // namespace velkor::heartcodec
