// One audio code from one row of logits: greedy, or top-k with temperature and a
// random draw among the candidates.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/random.h"
#include "tensor/tensor.h"

namespace velkor::heartmula {

// The index of the first maximum of the logits (NaN never wins; a row of only NaN
// or −inf gives 0). "argmax_token received empty logits" for no values.
Result<int64_t> argmax_token(const tensor::Tensor& logits);

// logits [1, V]. top_k 0 or 1: `argmax_token`. Otherwise the logits are divided
// by the temperature, the k = max(2, min(top_k, V)) largest kept, softmaxed, and
// candidate i wins the race p_i / −ln(u_i) over uniform draws u_i from `gen`.
// A temperature of 0 (whose division leaves no usable probability) is the greedy
// pick.
Result<int64_t> sample_token(const tensor::Tensor& logits, uint64_t top_k, float temperature,
                             tensor::Generator& gen);

// The race over host values: the position of the best p_i / −ln(clamp(u_i)).
size_t exponential_race(const float* probs, const float* uniforms, size_t n);

}  // namespace velkor::heartmula
