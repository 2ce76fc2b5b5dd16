// Grouped-query attention over tensors: causal, sliding-window or full; key-value
// head h / n_rep serves query head h, read in place (never repeated).
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"

namespace velkor::nn {

using tensor::Tensor;

// Band: not causal, key j hidden when |query position − j| > window (no mask is
// stored, so long sequences cost nothing extra).
enum class MaskKind : uint8_t { Full, Causal, SlidingWindow, Band };

struct AttentionMask {
  MaskKind kind = MaskKind::Causal;
  int64_t window = 0;  // SlidingWindow: key j hidden when query position − j >= window; Band: see above
};

// q [b, hq, s, d], k and v [b, hkv, T, d] -> [b, hq, s, d]. Query row 0 sits at
// position q_offset among the keys (−1: T − s, the newest s positions). `scale` 0
// means 1 / sqrt(d).
Result<Tensor> grouped_query_attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionMask& mask,
                                       int64_t q_offset = -1, float scale = 0.0f);

}  // namespace velkor::nn
