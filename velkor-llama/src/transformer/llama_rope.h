// The Llama-3 rescaling of the rotary frequencies, and the rotary table of the
// decoder built from them (the rotation itself is the shared layer's).
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "nn/rotary.h"
#include "velkor_llama/transformer/llama_config.h"

namespace velkor::llama {

// Rescales the unscaled inverse frequencies (one per pair of head dimensions).
std::vector<float> rope_frequency_scaling(const RopeScaling& scaling, const std::vector<float>& freqs);

// cos/sin of p · f(i) for the first `positions` positions with the rescaled
// frequencies of base `theta`. The checkpoint's query and key rows are ordered for
// the half-split rotation: element i pairs with element i + head_dim / 2.
Result<nn::Rotary> new_rotary_table(uint64_t head_dim, float theta, uint64_t positions, const RopeScaling& scaling,
                                    const tensor::Device& device = tensor::Device());

}  // namespace velkor::llama
