#include "sampling/top_p_sampler.h"

#include <algorithm>
#include <cmath>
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

Result<uint32_t> TopPSampler::sample(const float* probs, size_t n) {
  if (n == 0) return fail("no probabilities to sample from");
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(probs[i]) || probs[i] < 0.0f) return fail("non-finite probabilities (value {} at {})", probs[i], i);
  auto before = [probs](uint32_t a, uint32_t b) { return probs[a] > probs[b] || (probs[a] == probs[b] && a < b); };
  order_.resize(n);
  std::iota(order_.begin(), order_.end(), 0u);
  // Only the kept prefix matters: sort a growing head of the order until the
  // running sum reaches p inside it (the head of a total order is exact).
  size_t head = std::min<size_t>(n, 256), kept = 0;
  for (;;) {
    std::partial_sort(order_.begin(), order_.begin() + long(head), order_.end(), before);
    double sum = 0.0;
    kept = 0;
    bool reached = false;
    for (size_t i = 0; i < head; ++i) {
      if (i > 0 && sum >= p_) {
        reached = true;
        break;
      }
      sum += double(probs[order_[i]]);
      kept = i + 1;
    }
    if (reached || head == n) break;
    head = std::min(n, head * 4);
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
