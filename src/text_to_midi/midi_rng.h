// The seeded generator of both MIDI models: ChaCha with 12 rounds, keyed from a
// 64-bit seed through the PCG32 output function, 64 words buffered per refill.
#pragma once

#include <array>
#include <cstdint>

namespace velkor::midi {

class MidiRng {
 public:
  static MidiRng from_seed(uint64_t seed);
  // Starts from explicit key words (known-answer checks).
  static MidiRng from_key(const std::array<uint32_t, 8>& key);

  uint32_t next_u32();
  uint64_t next_u64();
  float next_f32();   // [0, 1), 24 random bits
  double next_f64();  // [0, 1), 52 random bits
  // Unbiased integer in [0, n), 1 <= n < 2^32.
  uint32_t next_below(uint32_t n);
  bool next_bool();

  const std::array<uint32_t, 8>& key() const { return key_; }
  uint64_t block_counter() const { return counter_; }

 private:
  MidiRng() = default;
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  std::array<uint32_t, 64> buf_{};
  uint32_t index_ = 64;
};

// The eight key words `from_seed` derives.
std::array<uint32_t, 8> midi_rng_key_from_seed(uint64_t seed);

// ChaCha12 block of (key, counter, nonce 0): 16 words.
std::array<uint32_t, 16> chacha12_block(const std::array<uint32_t, 8>& key, uint64_t counter);

// `next_below` over any word source (tests stub the source).
template <typename NextU32>
uint32_t next_below_from(uint32_t n, NextU32&& next_u32) {
  uint64_t m = uint64_t(next_u32()) * n;
  uint32_t hi = uint32_t(m >> 32);
  uint32_t lo = uint32_t(m);
  if (lo > uint32_t(0) - n) {  // 2^32 - n
    uint64_t m2 = uint64_t(next_u32()) * n;
    uint32_t hi2 = uint32_t(m2 >> 32);
    uint32_t sum = lo + hi2;
    if (sum < lo) hi += 1;
  }
  return hi;
}

}  // namespace velkor::midi
