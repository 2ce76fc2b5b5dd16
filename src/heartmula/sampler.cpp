#include "heartmula/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tensor/elementwise.h"
#include "tensor/nn.h"
#include "tensor/reduce.h"

namespace velkor::heartmula {

namespace {
constexpr float kSmallestNormal = 1.17549435e-38f;
}  // namespace

Result<int64_t> argmax_token(const tensor::Tensor& logits) {
  if (!logits.defined()) return fail("failed to get logits for argmax: no tensor");
  std::vector<float> values = logits.to_f32_vector();
  const int64_t v = logits.rank() >= 2 ? logits.dim(1) : logits.numel();
  if (v == 0 || values.empty()) return fail("argmax_token received empty logits");
  const size_t n = std::min<size_t>(static_cast<size_t>(v), values.size());
  float best = -std::numeric_limits<float>::infinity();
  size_t best_index = 0;
  for (size_t i = 0; i < n; ++i) {
    if (values[i] > best) {
      best = values[i];
      best_index = i;
    }
  }
  return static_cast<int64_t>(best_index);
}

size_t exponential_race(const float* probs, const float* uniforms, size_t n) {
  float best = -std::numeric_limits<float>::infinity();
  size_t chosen = 0;
  for (size_t i = 0; i < n; ++i) {
    float u = std::clamp(uniforms[i], kSmallestNormal, 1.0f);
    float score = probs[i] / (-std::log(u));
    if (score > best) {
      best = score;
      chosen = i;
    }
  }
  return chosen;
}

Result<int64_t> sample_token(const tensor::Tensor& logits, uint64_t top_k, float temperature,
                             tensor::Generator& gen) {
  if (top_k < 2 || temperature == 0.0f) return argmax_token(logits);
  if (logits.rank() < 2) return fail("sample_token needs logits of rank 2, got rank {}", logits.rank());
  const int64_t v = logits.dim(1);
  VELKOR_TRY(scaled, tensor::binary_scalar(tensor::BinaryOp::Div, logits, temperature));
  const int64_t k = std::max<int64_t>(2, static_cast<int64_t>(std::min<uint64_t>(top_k, static_cast<uint64_t>(v))));
  VELKOR_TRY(best, tensor::topk(scaled, k));
  VELKOR_TRY(probs, tensor::softmax(best.values));
  VELKOR_TRY(uniform, tensor::random_uniform(gen, tensor::Shape{1, k}));
  std::vector<float> u = uniform.to_f32_vector();
  std::vector<float> p = probs.to_f32_vector();
  const size_t n = std::min(u.size(), p.size());
  const size_t pos = exponential_race(p.data(), u.data(), n);
  return static_cast<int64_t>(best.indices.item(static_cast<int64_t>(pos)));
}

}  // namespace velkor::heartmula
