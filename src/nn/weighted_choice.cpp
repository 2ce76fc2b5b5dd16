/*
 * Ranks the logits with a radix sort, turns a prefix of that ranking into unnormalized weights and
 * walks one random number down them. The top-k and top-p cuts only shorten n, so every later loop
 * reads order[0..n).
 */
#include "nn/weighted_choice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velkor::nn {

std::vector<uint32_t> stable_descending_order(std::span<const float> logits) {
  const size_t n = logits.size();
  std::vector<uint32_t> keys(n), order(n), tmp(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t u;
    std::memcpy(&u, &logits[i], 4);
    // Total order as an unsigned ascending key, inverted for descending.
    const uint32_t ascending = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    // A smaller key ranks first: 1.0f (0x3F800000) gets 0x407FFFFF and -1.0f (0xBF800000) gets
    // 0xBF800000.
    keys[i] = ~ascending;
    order[i] = uint32_t(i);
  }
  for (int shift = 0; shift < 32; shift += 8) {
    // Counts sit one slot up, so after the running sum count[b] is the first output slot of byte
    // b.
    size_t count[257] = {};
    for (size_t i = 0; i < n; ++i) ++count[((keys[order[i]] >> shift) & 0xFF) + 1];
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (size_t i = 0; i < n; ++i) tmp[count[(keys[order[i]] >> shift) & 0xFF]++] = order[i];
    order.swap(tmp);
  }
  return order;
}

size_t weighted_choice(std::span<const float> logits, const WeightedChoice& p, tensor::Generator& gen) {
  const std::vector<uint32_t> order = stable_descending_order(logits);
  // Reads order[0], hence the need for at least one logit.
  if (p.temperature < 0.001f || p.top_k == 1) return order[0];
  size_t n = order.size();
  if (p.top_k > 1 && p.top_k < n) n = size_t(p.top_k);
  const float T = std::max(p.temperature, 1.1920929e-7f);
  const float best = logits[order[0]] / T;
  std::vector<float> w(n);
  // With finite logits the best weight is exp(0) = 1, so large logits cannot overflow.
  for (size_t j = 0; j < n; ++j) w[j] = std::exp(logits[order[j]] / T - best);
  if (p.top_p < 1.0f) {
    float total = 0.0f;
    for (size_t j = 0; j < n; ++j) total += w[j];
    float run = 0.0f;
    // Weights 1, 0.5, 0.25 with top_p 0.8: 1/1.75 = 0.57, then 1.5/1.75 = 0.86, so n becomes 2.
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
  // Rounding in the subtractions can leave x just above zero after the last weight.
  return order[n - 1];
}

}  // namespace velkor::nn
