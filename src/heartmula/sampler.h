// One audio code from one row of guided logits.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/random.h"
#include "tensor/tensor.h"

namespace velkor::heartmula {

// logits [1, V]. top_k 0 or 1: the first highest logit. Otherwise temperature,
// the top k, softmax and a draw from `gen` (nn::sample_top_k). A temperature of 0
// on that road would leave only NaN probabilities (logits / 0); it gives the
// greedy pick instead.
Result<int64_t> sample_token(const tensor::Tensor& logits, uint64_t top_k, float temperature,
                             tensor::Generator& gen);

}  // namespace velkor::heartmula
