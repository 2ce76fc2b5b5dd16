// The device random generator.
//
// Algorithm (fixed, so a seed always gives the same tensors): xoshiro256++ whose
// 256-bit state is expanded from the 64-bit seed by four SplitMix64 steps.
//  - uniform f32 in [0, 1): the top 24 bits of one output, times 2^-24;
//  - uniform in [lo, hi): lo + (hi − lo) · u, in f32;
//  - normal: Box-Muller on two outputs taken as u1 = 1 − uniform53 (in (0, 1]) and
//    u2 = uniform53 (53-bit doubles): r = sqrt(−2 ln u1), the pair r·cos(2π u2),
//    r·sin(2π u2) computed in double, rounded to f32, used in that order; an odd
//    count drops the last sine.
// Tensors are filled in row-major order from one stream, whatever the thread count.
// A Generator is not shared between threads without outside locking.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

class Generator {
 public:
  explicit Generator(uint64_t seed) { reseed(seed); }
  // Seeded from the system's entropy source.
  static Generator from_entropy();

  void reseed(uint64_t seed);
  uint64_t next_u64();
  float uniform();      // [0, 1)
  double uniform53();   // [0, 1), 53 bits
  // Two standard normal values (see above).
  void normal_pair(float& a, float& b);

 private:
  uint64_t s_[4];
};

// f32 tensors.
Result<Tensor> random_uniform(Generator& gen, const Shape& shape, float lo = 0.0f, float hi = 1.0f);
Result<Tensor> random_normal(Generator& gen, const Shape& shape, float mean = 0.0f, float stddev = 1.0f);

// Kaiming (He) uniform initialisation: uniform in [−b, b) with
// b = gain · sqrt(3 / fan_in); the default gain 1/√3 gives b = 1 / sqrt(fan_in).
Result<Tensor> kaiming_uniform(Generator& gen, const Shape& shape, int64_t fan_in,
                               double gain = 0.5773502691896258);

// The process-wide generator of the CPU device: seeded from system entropy on first
// use unless reseeded. Used from one thread (the one that runs the model).
Generator& device_generator();
void reseed_device_generator(uint64_t seed);

}  // namespace velkor::tensor
