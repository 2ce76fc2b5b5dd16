#include "nn/sampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "tensor/elementwise.h"
#include "tensor/nn.h"
#include "tensor/reduce.h"
#include "tensor/shape_ops.h"

namespace velkor::nn {

void softmax_with_temperature(const float* logits, size_t n, float temperature, std::vector<float>& probs) {
  probs.resize(n);
  const bool scale = temperature > 0.0f && temperature != 1.0f;
  float mx = -INFINITY;
  for (size_t i = 0; i < n; ++i) {
    probs[i] = scale ? logits[i] / temperature : logits[i];
    mx = std::max(mx, probs[i]);
  }
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    probs[i] = std::exp(probs[i] - mx);
    sum += probs[i];
  }
  for (size_t i = 0; i < n; ++i) probs[i] = probs[i] / sum;
}

// Stable sort of order_ by descending probability: non-negative floats order
// like their bit patterns, so three counting passes over the complemented bits
// sort them, ties keeping the lower index first.
void TopPSampler::radix_sort_descending(const float* probs, size_t n) {
  keys_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &probs[i], 4);
    keys_[i] = bits == 0x80000000u ? ~0u : ~bits;  // -0 sorts as 0
  }
  scratch_.resize(n);
  uint32_t* src = order_.data();
  uint32_t* dst = scratch_.data();
  for (int shift : {0, 11, 22}) {
    uint32_t count[2049] = {};
    for (size_t i = 0; i < n; ++i) ++count[((keys_[src[i]] >> shift) & 2047) + 1];
    for (int b = 0; b < 2048; ++b) count[b + 1] += count[b];
    for (size_t i = 0; i < n; ++i) dst[count[(keys_[src[i]] >> shift) & 2047]++] = src[i];
    std::swap(src, dst);
  }
  if (src != order_.data()) std::copy(src, src + n, order_.data());
}

Result<uint32_t> TopPSampler::sample(const float* probs, size_t n) {
  if (n == 0) return fail("no probabilities to sample from");
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(probs[i]) || probs[i] < 0.0f) return fail("non-finite probabilities (value {} at {})", probs[i], i);
  auto before = [probs](uint32_t a, uint32_t b) { return probs[a] > probs[b] || (probs[a] == probs[b] && a < b); };
  order_.resize(n);
  std::iota(order_.begin(), order_.end(), 0u);
  // Only the kept prefix matters. A peaked distribution reaches p within a short
  // head (partial sort); a flat one needs nearly everything (radix sort).
  auto kept_prefix = [&](size_t head, size_t* kept) {
    double sum = 0.0;
    *kept = 0;
    for (size_t i = 0; i < head; ++i) {
      if (i > 0 && sum >= p_) return true;
      sum += double(probs[order_[i]]);
      *kept = i + 1;
    }
    return head == n;
  };
  size_t kept = 0;
  const size_t head = std::min<size_t>(n, 256);
  std::partial_sort(order_.begin(), order_.begin() + long(head), order_.end(), before);
  if (!kept_prefix(head, &kept)) {
    std::iota(order_.begin(), order_.end(), 0u);
    radix_sort_descending(probs, n);
    kept_prefix(n, &kept);
  }
  // Weighted draw: cumulative weights, a uniform value below the total, and the
  // count of cumulative weights not above it. Zero weights past the kept prefix
  // leave the cumulative sum and the total unchanged and are never reached.
  kept_.resize(kept);
  double total = 0.0;
  for (size_t i = 0; i < kept; ++i) {
    total += double(probs[order_[i]]);
    kept_[i] = total;
  }
  if (!(total > 0.0) || !std::isfinite(total)) return fail("probabilities sum to {}", total);
  double scale = total;
  const double max_u = 1.0 - std::ldexp(1.0, -52);
  while (scale * max_u >= total) scale = std::nextafter(scale, 0.0);
  const double x = next_f64_() * scale;
  // The cumulative list of the draw has one entry less than the weights.
  size_t pos = size_t(std::upper_bound(kept_.begin(), kept_.begin() + long(kept - 1), x) - kept_.begin());
  return order_[pos];
}

Result<int64_t> argmax_token(const tensor::Tensor& logits) {
  if (!logits.defined() || logits.rank() < 2) return fail("failed to get logits for argmax: logits must be [1, V]");
  const int64_t v = logits.dim(-1);
  if (v == 0 || logits.numel() == 0) return fail("argmax_token received empty logits");
  if (!logits.is_host()) {
    // On a device only the index comes back. NaN turned into −inf never wins, and
    // the first of equal maxima (index 0 when all are −inf) is the host loop's pick.
    VELKOR_TRY(row0, tensor::slice(logits, 0, 0, 1));
    VELKOR_TRY(flat, row0.reshape(tensor::Shape{1, v}));
    VELKOR_TRY(nan, tensor::compare(tensor::CompareOp::Ne, flat, flat));
    VELKOR_TRY(clean, tensor::masked_fill(flat, nan, -std::numeric_limits<double>::infinity()));
    VELKOR_TRY(at, tensor::argmax_last(clean));
    std::vector<int64_t> index = at.to_i64_vector();
    if (index.empty()) return fail("failed to get logits for argmax: no index");
    return index[0];
  }
  std::vector<float> row = logits.to_f32_vector();
  if (row.empty()) return fail("argmax_token received empty logits");
  float best = -std::numeric_limits<float>::infinity();
  int64_t at = 0;
  for (int64_t i = 0; i < v && i < int64_t(row.size()); ++i)
    if (row[size_t(i)] > best) best = row[size_t(i)], at = i;
  return at;
}

Result<int64_t> sample_top_k(const tensor::Tensor& logits, uint64_t top_k, float temperature,
                             tensor::Generator& generator) {
  if (top_k < 2) return argmax_token(logits);
  if (!logits.defined() || logits.rank() < 2) return fail("failed to get token: logits must be [1, V]");
  VELKOR_TRY(row, tensor::slice(logits, 0, 0, 1));
  VELKOR_TRY(scaled, tensor::binary_scalar(tensor::BinaryOp::Div, row, double(temperature)));
  const int64_t v = logits.dim(-1);
  const int64_t k = std::max<int64_t>(2, std::min<int64_t>(int64_t(std::min<uint64_t>(top_k, uint64_t(INT64_MAX))), v));
  VELKOR_TRY(top, tensor::topk(scaled, k));
  VELKOR_TRY(probs, tensor::softmax(top.values));
  auto uniform = tensor::random_uniform(generator, tensor::Shape{1, k});
  if (!uniform) return fail("failed to get uniform random data: {}", uniform.error().message());
  std::vector<float> u = uniform->to_f32_vector();
  std::vector<float> p = probs.to_f32_vector();
  float best = -std::numeric_limits<float>::infinity();
  size_t chosen = 0;
  for (size_t i = 0; i < std::min(u.size(), p.size()); ++i) {
    const float ui = std::clamp(u[i], 1.1754944e-38f, 1.0f);
    const float score = p[i] / -std::log(ui);
    if (score > best) best = score, chosen = i;
  }
  std::vector<int64_t> ids = top.indices.to_i64_vector();
  if (chosen >= ids.size()) return fail("failed to get token: no candidate at {}", chosen);
  return ids[chosen];
}

}  // namespace velkor::nn
