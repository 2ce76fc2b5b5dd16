/*
 * Expands an eight-word key into a reproducible stream of random numbers. Each draw takes its
 * words from a buffer of 64, and when that is used up, refill runs the block function for four
 * consecutive counter values. A new generator starts with the buffer marked as used up, so the
 * first draw fills it. The result depends on the order of draws: an added, removed or swapped call
 * shifts what later calls return.
 */
#include "text_to_midi/midi_rng.h"

#include <bit>
#include <cstring>

namespace velkor::midi {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = std::rotl(d, 16);
  c += d; b ^= c; b = std::rotl(b, 12);
  a += b; d ^= a; d = std::rotl(d, 8);
  c += d; b ^= c; b = std::rotl(b, 7);
}

void block_into(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t* out) {
  uint32_t in[16];
  std::memcpy(in, kSigma, sizeof kSigma);
  std::memcpy(in + 4, key.data(), 32);
  in[12] = uint32_t(counter);
  in[13] = uint32_t(counter >> 32);
  in[14] = 0;
  in[15] = 0;
  uint32_t x[16];
  std::memcpy(x, in, sizeof in);
  // One pass is a column round followed by a diagonal round, so six passes make the 12 rounds.
  for (int i = 0; i < 6; ++i) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  // The rounds alone can be undone; adding the input back is what stops a block from being run
  // backwards to its key.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

}  // namespace

std::array<uint32_t, 8> midi_rng_key_from_seed(uint64_t seed) {
  constexpr uint64_t kMul = 6364136223846793005ull;
  constexpr uint64_t kInc = 11634580027462260723ull;
  std::array<uint32_t, 8> key{};
  uint64_t s = seed;
  for (auto& word : key) {
    // The state moves before its first output, so seed 0 starts from kInc and not from zero.
    s = s * kMul + kInc;
    uint32_t x = uint32_t(((s >> 18) ^ s) >> 27);
    word = std::rotr(x, int(s >> 59));
  }
  return key;
}

std::array<uint32_t, 16> chacha12_block(const std::array<uint32_t, 8>& key, uint64_t counter) {
  std::array<uint32_t, 16> out{};
  block_into(key, counter, out.data());
  return out;
}

MidiRng MidiRng::from_seed(uint64_t seed) { return from_key(midi_rng_key_from_seed(seed)); }

MidiRng MidiRng::from_key(const std::array<uint32_t, 8>& key) {
  MidiRng rng;
  rng.key_ = key;
  return rng;
}

// Four consecutive blocks per refill; the counter wraps modulo 2^64 like the cipher's.
void MidiRng::refill() {
  for (uint64_t b = 0; b < 4; ++b) block_into(key_, counter_ + b, buf_.data() + 16 * b);
  counter_ += 4;
  index_ = 0;
}

uint32_t MidiRng::next_u32() {
  if (index_ >= 64) refill();
  return buf_[index_++];
}

uint64_t MidiRng::next_u64() {
  if (index_ < 63) {
    uint64_t lo = buf_[index_], hi = buf_[index_ + 1];
    index_ += 2;
    return (hi << 32) | lo;
  }
  if (index_ >= 64) {
    refill();
    index_ = 2;
    return (uint64_t(buf_[1]) << 32) | buf_[0];
  }
  // One word is left: it becomes the low half and the first word of the next refill the high half,
  // so no word is skipped.
  uint64_t lo = buf_[63];
  refill();
  index_ = 1;
  return (uint64_t(buf_[0]) << 32) | lo;
}

// A float holds 24 bits exactly, so nothing rounds up to 1: the largest result is 16777215 /
// 16777216.
float MidiRng::next_f32() { return float(next_u32() >> 8) * (1.0f / 16777216.0f); }

double MidiRng::next_f64() {
  // The top 52 bits become the mantissa under exponent 1023, which gives a value in [1, 2) before
  // 1 is subtracted.
  uint64_t bits = (next_u64() >> 12) | (uint64_t(1023) << 52);
  return std::bit_cast<double>(bits) - 1.0;
}

// Uses a second word when the low half of the first product exceeds 2^32 - n, so the words
// consumed vary with the values drawn.
uint32_t MidiRng::next_below(uint32_t n) {
  return next_below_from(n, [this] { return next_u32(); });
}

bool MidiRng::next_bool() { return (next_u32() & 0x80000000u) != 0; }

}  // namespace velkor::midi
