/*
 * Expands a 64-bit seed, given or drawn from system entropy, into a stream of numbers and fills
 * f32 tensors from it. The samplers all draw through next_u64, which advances the four state
 * words, so results depend on the order of calls on a Generator. One lazily created generator
 * serves the whole process.
 */
#include "tensor/random.h"

#include <cmath>
#include <memory>
#include <numbers>
#include <random>

namespace velkor::tensor {
namespace {

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

Generator Generator::from_entropy() {
  std::random_device rd;
  uint64_t seed = (uint64_t(rd()) << 32) ^ uint64_t(rd());
  return Generator(seed);
}

void Generator::reseed(uint64_t seed) {
  uint64_t x = seed;
  for (auto& s : s_) s = splitmix64(x);
}

uint64_t Generator::next_u64() {
  // The output is taken from the state before it advances, and t saves the shifted s_[1] before
  // the XORs below change that word.
  uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Shifting by 40 leaves 24 bits, which a float holds exactly, so the largest result is 1 − 2^-24
// and never rounds up to 1.
float Generator::uniform() { return float(next_u64() >> 40) * 0x1.0p-24f; }

double Generator::uniform53() { return double(next_u64() >> 11) * 0x1.0p-53; }

void Generator::normal_pair(float& a, float& b) {
  double u1 = 1.0 - uniform53();
  double u2 = uniform53();
  double r = std::sqrt(-2.0 * std::log(u1));
  double th = 2.0 * std::numbers::pi * u2;
  a = float(r * std::cos(th));
  b = float(r * std::sin(th));
}

Result<Tensor> random_uniform(Generator& gen, const Shape& shape, float lo, float hi) {
  // The negated test also rejects NaN bounds; equal finite bounds pass and fill the tensor with
  // lo.
  if (!(hi >= lo)) return fail("random_uniform: bounds [{}, {}) are reversed", lo, hi);
  VELKOR_TRY(out, Tensor::empty(DType::F32, shape));
  float* y = out.mutable_data<float>();
  for (int64_t i = 0; i < out.numel(); ++i) y[i] = lo + (hi - lo) * gen.uniform();
  return out;
}

Result<Tensor> random_normal(Generator& gen, const Shape& shape, float mean, float stddev) {
  if (!(stddev >= 0.0f)) return fail("random_normal: negative standard deviation {}", stddev);
  VELKOR_TRY(out, Tensor::empty(DType::F32, shape));
  float* y = out.mutable_data<float>();
  int64_t n = out.numel();
  // Every call starts on a fresh pair, so n = 5 consumes three pairs, that is six outputs of the
  // stream.
  for (int64_t i = 0; i < n; i += 2) {
    float a, b;
    gen.normal_pair(a, b);
    y[i] = mean + stddev * a;
    if (i + 1 < n) y[i + 1] = mean + stddev * b;
  }
  return out;
}

Result<Tensor> kaiming_uniform(Generator& gen, const Shape& shape, int64_t fan_in, double gain) {
  if (fan_in <= 0) return fail("kaiming_uniform: fan-in must be positive, got {}", fan_in);
  float b = float(gain * std::sqrt(3.0 / double(fan_in)));
  return random_uniform(gen, shape, -b, b);
}

namespace {
std::unique_ptr<Generator>& device_slot() {
  static std::unique_ptr<Generator> g;
  return g;
}
}  // namespace

Generator& device_generator() {
  auto& g = device_slot();
  if (!g) g = std::make_unique<Generator>(Generator::from_entropy());
  return *g;
}

void reseed_device_generator(uint64_t seed) {
  auto& g = device_slot();
  // An existing generator is reseeded in place, so references already returned by device_generator
  // stay valid.
  if (!g) g = std::make_unique<Generator>(seed);
  else g->reseed(seed);
}

}  // namespace velkor::tensor
