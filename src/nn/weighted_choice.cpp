#include "nn/weighted_choice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/worker_pool.h"

namespace velkor::nn {

std::vector<uint32_t> stable_descending_order(std::span<const float> logits) {
  const size_t n = logits.size();
  // (key, position) pairs: the keys sorted stably keep equal keys in position order.
  std::vector<uint64_t> a(n), b(n);
  constexpr int kDigit = 11, kBuckets = 1 << kDigit;
  std::vector<size_t> count(3 * kBuckets, 0);
  for (size_t i = 0; i < n; ++i) {
    uint32_t u;
    std::memcpy(&u, &logits[i], 4);
    // Total order as an unsigned ascending key, inverted for descending.
    const uint32_t ascending = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    const uint32_t key = ~ascending;
    a[i] = (uint64_t(key) << 32) | uint64_t(uint32_t(i));
    for (int p = 0; p < 3; ++p) ++count[size_t(p * kBuckets) + ((key >> (p * kDigit)) & (kBuckets - 1))];
  }
  // Least significant digit first; a digit every key shares moves nothing.
  for (int p = 0; p < 3; ++p) {
    size_t* c = count.data() + p * kBuckets;
    if (std::any_of(c, c + kBuckets, [&](size_t k) { return k == n; })) continue;
    size_t sum = 0;
    for (int d = 0; d < kBuckets; ++d) {
      const size_t k = c[d];
      c[d] = sum;
      sum += k;
    }
    const int shift = 32 + p * kDigit;
    for (size_t i = 0; i < n; ++i) b[c[(a[i] >> shift) & (kBuckets - 1)]++] = a[i];
    a.swap(b);
  }
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = uint32_t(a[i]);
  return order;
}

size_t weighted_choice(std::span<const float> logits, const WeightedChoice& p, tensor::Generator& gen) {
  const std::vector<uint32_t> order = stable_descending_order(logits);
  if (p.temperature < 0.001f || p.top_k == 1) return order[0];
  size_t n = order.size();
  if (p.top_k > 1 && p.top_k < n) n = size_t(p.top_k);
  const float T = std::max(p.temperature, 1.1920929e-7f);
  const float best = logits[order[0]] / T;
  std::vector<float> w(n);
  // Each weight on its own, so the pool's split leaves the bits alone.
  worker_pool().parallel_for(n, 8192, [&](size_t j0, size_t j1) {
    for (size_t j = j0; j < j1; ++j) w[j] = std::exp(logits[order[j]] / T - best);
  });
  if (p.top_p < 1.0f) {
    float total = 0.0f;
    for (size_t j = 0; j < n; ++j) total += w[j];
    float run = 0.0f;
    for (size_t m = 0; m < n; ++m) {
      run += w[m];
      if (run / total >= p.top_p) {
        n = m + 1;
        break;
      }
    }
  }
  float kept = 0.0f;
  for (size_t j = 0; j < n; ++j) kept += w[j];
  const uint64_t r = gen.next_u64();
  float x = float(r >> 40) * 5.9604644775390625e-8f * kept;
  for (size_t j = 0; j < n; ++j) {
    x -= w[j];
    if (x <= 0.0f) return order[j];
  }
  return order[n - 1];
}

}  // namespace velkor::nn
