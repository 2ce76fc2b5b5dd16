// Temperature and nucleus (top-p) sampling over a block of candidate ids.
//
// Ids outside the block have probability 0 (masked); they would sort behind every
// candidate, add nothing to the running sums and can never be drawn, so leaving
// them out changes no result.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"

namespace velkor::llama {

// Softmax of logits / temperature in f32. The temperature applies only when it is
// above 0 and not 1 (0, negative and NaN leave the logits as they are).
void softmax_with_temperature(const float* logits, size_t n, float temperature, std::vector<float>& probs);

class TopPSampler {
 public:
  // `next_f64` draws one value in [0, 1).
  TopPSampler(std::function<double()> next_f64, float top_p) : next_f64_(std::move(next_f64)), p_(double(top_p)) {}

  // Chooses an index into probs[0..n): sorted descending (ties: lower index
  // first), the shortest prefix whose running sum reaches p is kept (at least one
  // entry), then one weighted draw over the kept weights. Exactly one value is
  // drawn per call. Non-finite or all-zero probabilities are errors.
  Result<uint32_t> sample(const float* probs, size_t n);

 private:
  void radix_sort_descending(const float* probs, size_t n);

  std::function<double()> next_f64_;
  double p_;
  std::vector<uint32_t> order_, scratch_, keys_;
  std::vector<double> kept_;
};

}  // namespace velkor::llama
