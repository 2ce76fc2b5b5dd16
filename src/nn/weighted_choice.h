// A seeded choice among candidate tokens by their logits, all in f32: the
// candidates in stable descending order (IEEE total order, so +NaN ranks first and
// +0 above −0; equal logits keep their order), weights exp(l/T − l_best/T), an
// optional top-k cut, a top-p cut (the shortest prefix whose running sum over the
// total reaches p), and one draw: the top 24 bits of one generator output as a
// fraction of the kept sum, walked down the kept weights.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tensor/random.h"

namespace velkor::nn {

struct WeightedChoice {
  float temperature = 1.0f;  // below 0.001: the best candidate, no draw
  uint64_t top_k = 0;        // 0: no cut; 1: the best candidate, no draw
  float top_p = 1.0f;        // 1 or more: no cut
};

// Positions of `logits` in stable descending IEEE total order (a radix sort).
std::vector<uint32_t> stable_descending_order(std::span<const float> logits);

// The position of the chosen candidate in `logits` (not empty).
size_t weighted_choice(std::span<const float> logits, const WeightedChoice& params, tensor::Generator& gen);

}  // namespace velkor::nn
