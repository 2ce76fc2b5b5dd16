#include "sampling/top_p_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace velkor::llama {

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

}  // namespace velkor::llama
