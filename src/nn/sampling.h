// Token samplers over logits.
//
// Top-p (nucleus): over host probabilities; sorted descending (ties: lower index
// first), the shortest prefix whose running sum reaches p kept (at least one entry),
// one weighted draw over the kept weights in f64, exactly one value drawn per call.
// Top-k: temperature, the k largest logits, softmax over them, and an exponential
// race with uniform numbers from the device's generator.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"
#include "tensor/random.h"
#include "tensor/tensor.h"

namespace velkor::nn {

// Softmax of logits / temperature in f32 (the temperature applies only when it is
// above 0 and not 1: 0, negative and NaN leave the logits as they are).
void softmax_with_temperature(const float* logits, size_t n, float temperature, std::vector<float>& probs);

class TopPSampler {
 public:
  // `next_f64` draws one value in [0, 1).
  TopPSampler(std::function<double()> next_f64, float top_p) : next_f64_(std::move(next_f64)), p_(double(top_p)) {}

  // An index into probs[0..n). Non-finite or negative probabilities, and a kept
  // sum that is not positive, are errors.
  Result<uint32_t> sample(const float* probs, size_t n);

 private:
  void radix_sort_descending(const float* probs, size_t n);

  std::function<double()> next_f64_;
  double p_;
  std::vector<uint32_t> order_, scratch_, keys_;
  std::vector<double> kept_;
};

// The index of the first strict maximum of row 0 of logits [1, V] (NaN never wins;
// all NaN or −inf gives 0). Errors: "failed to get logits for argmax: {}",
// "argmax_token received empty logits".
Result<int64_t> argmax_token(const tensor::Tensor& logits);

// top_k < 2: argmax_token. Else logits [1, V] / temperature, k = max(2, min(top_k, V))
// largest, softmax over them, k uniform numbers from `generator` (u clamped to
// [1.1754944e-38, 1]); the candidate with the largest p / (−ln u) wins (strictly
// greater; the first on ties and NaN). Errors: "failed to get uniform random
// data: {}", "failed to get probability data: {}", "failed to get token: {}".
Result<int64_t> sample_top_k(const tensor::Tensor& logits, uint64_t top_k, float temperature,
                             tensor::Generator& generator);

}  // namespace velkor::nn
