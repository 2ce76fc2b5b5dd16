/*
 * Chooses between the greedy pick and the top-k draw for one row of logits.
 */
#include "heartmula/sampler.h"

#include "nn/sampling.h"

namespace velkor::heartmula {

Result<int64_t> sample_token(const tensor::Tensor& logits, uint64_t top_k, float temperature,
                             tensor::Generator& gen) {
  // With top_k 0 or 1 the call goes on to sample_top_k even at temperature 0.
  if (top_k >= 2 && temperature == 0.0f) return nn::argmax_token(logits);
  return nn::sample_top_k(logits, top_k, temperature, gen);
}

}  // namespace velkor::heartmula
