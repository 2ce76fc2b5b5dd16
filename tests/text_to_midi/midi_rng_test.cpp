#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "chacha12_known_answers.h"
#include "midi_test_util.h"
#include "text_to_midi/midi_rng.h"

namespace velkor::midi {
namespace {

TEST(MidiRng, SeedExpansionAndStreamMatchKnownAnswers) {
  for (const ChaChaSeedAnswer& a : kSeedAnswers) {
    SCOPED_TRACE(::testing::Message() << "seed " << a.seed);
    EXPECT_EQ(midi_rng_key_from_seed(a.seed), a.key);
    MidiRng rng = MidiRng::from_seed(a.seed);
    EXPECT_EQ(rng.key(), a.key);
    for (size_t i = 0; i < a.words.size(); ++i) ASSERT_EQ(rng.next_u32(), a.words[i]) << "word " << i;
    EXPECT_EQ(rng.block_counter(), 8u);
  }
}

TEST(MidiRng, BlockWithHighCounterWord) {
  const auto key = midi_rng_key_from_seed(42);
  auto b0 = chacha12_block(key, uint64_t(1) << 32);
  auto b1 = chacha12_block(key, (uint64_t(1) << 32) + 1);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(b0[i], kHighCounterWords[i]);
    EXPECT_EQ(b1[i], kHighCounterWords[16 + i]);
  }
}

TEST(MidiRng, NextU64TakesLowThenHighAcrossRefills) {
  const auto& w = kSeedAnswers[2].words;
  auto u64 = [](uint32_t lo, uint32_t hi) { return (uint64_t(hi) << 32) | lo; };
  {
    // Fresh generator: refill, words 0 and 1.
    MidiRng rng = MidiRng::from_seed(kSeedAnswers[2].seed);
    EXPECT_EQ(rng.next_u64(), u64(w[0], w[1]));
    EXPECT_EQ(rng.next_u32(), w[2]);
  }
  {
    // One word left: it is the low half, word 0 of the next buffer the high half.
    MidiRng rng = MidiRng::from_seed(kSeedAnswers[2].seed);
    for (int i = 0; i < 63; ++i) rng.next_u32();
    EXPECT_EQ(rng.next_u64(), u64(w[63], w[64]));
    EXPECT_EQ(rng.next_u32(), w[65]);
  }
  {
    // Buffer used up exactly: refill and take words 0 and 1 of the new buffer.
    MidiRng rng = MidiRng::from_seed(kSeedAnswers[2].seed);
    for (int i = 0; i < 32; ++i) rng.next_u64();
    EXPECT_EQ(rng.next_u64(), u64(w[64], w[65]));
    EXPECT_EQ(rng.next_u32(), w[66]);
  }
}

TEST(MidiRng, FloatsAndBoolFromWords) {
  const auto& w = kSeedAnswers[1].words;
  MidiRng rng = MidiRng::from_seed(kSeedAnswers[1].seed);
  EXPECT_EQ(rng.next_f32(), float(w[0] >> 8) / 16777216.0f);
  uint64_t bits = (uint64_t(w[2]) << 32) | w[1];
  EXPECT_EQ(rng.next_f64(), double(bits >> 12) / 4503599627370496.0);
  EXPECT_EQ(rng.next_bool(), (w[3] >> 31) == 1);
  for (int i = 0; i < 1000; ++i) {
    float f = rng.next_f32();
    double d = rng.next_f64();
    ASSERT_TRUE(f >= 0.0f && f < 1.0f);
    ASSERT_TRUE(d >= 0.0 && d < 1.0);
  }
}

// next_below over a stubbed word source: how many words each path takes, and the carry.
TEST(MidiRng, NextBelowPaths) {
  struct Case {
    uint32_t n;
    std::vector<uint32_t> words;
    uint32_t expected;
    size_t consumed;
  };
  // A second word is taken only when the low half of x * n is above 2^32 - n.
  const Case cases[] = {
      {7, {0u}, 0, 1},
      {7, {0x80000000u}, 3, 1},               // 7 * 2^31: high 3, low 2^31
      {7, {0xFFFFFFFFu}, 6, 1},               // low 4294967289 = 2^32 - 7: one word
      {7, {0xB6DB6DB6u, 0u}, 4, 2},           // low 4294967290: a second word, no carry
      {7, {0xB6DB6DB6u, 0x30000000u}, 4, 2},  // + 1 stays below 2^32
      {7, {0xB6DB6DB6u, 0xFFFFFFFFu}, 5, 2},  // + 6 carries
      {7, {0x49249249u, 0x30000000u}, 2, 2},  // low 0xFFFFFFFF + 1 carries
      {3, {0xFFFFFFFFu}, 2, 1},               // low 4294967293 = 2^32 - 3: one word
      {3, {0xAAAAAAAAu, 0xFFFFFFFFu}, 2, 2},  // low 4294967294: second word, + 2 carries
      {3, {0x55555555u, 0u}, 0, 2},
      {1, {0xFFFFFFFFu}, 0, 1},               // n = 1 never takes a second word
  };
  for (const Case& c : cases) {
    size_t used = 0;
    uint32_t got = next_below_from(c.n, [&] { return c.words.at(used++); });
    EXPECT_EQ(got, c.expected) << "n " << c.n << " first word " << c.words[0];
    EXPECT_EQ(used, c.consumed) << "n " << c.n << " first word " << c.words[0];
  }
}

TEST(MidiRng, NextBelowStaysInRange) {
  MidiRng rng = MidiRng::from_seed(9);
  for (uint32_t n : {1u, 2u, 3u, 7u, 1000u, 0xFFFFFFFFu}) {
    for (int i = 0; i < 2000; ++i) ASSERT_LT(rng.next_below(n), n);
  }
}

// Fresh seeds against the live oracle (the committed answers above cover the same path).
TEST(MidiRng, MatchesNobleCiphersLive) {
  const char* env_root = std::getenv("VELKOR_ROOT");
  std::filesystem::path root = env_root ? env_root : VELKOR_SOURCE_ROOT;
  auto modules = root / "tests" / "js" / "node_modules";
  if (!std::filesystem::exists(modules / "@noble" / "ciphers")) {
    if (env_root) FAIL() << "@noble/ciphers missing under " << modules << " (run scripts/setup --test)";
    GTEST_SKIP() << "@noble/ciphers not installed";
  }
  for (uint64_t seed : {7ull, 123456789ull, 0x8000000000000000ull}) {
    auto key = midi_rng_key_from_seed(seed);
    std::ostringstream key_arg;
    for (int i = 0; i < 8; ++i) key_arg << (i ? "," : "") << std::hex << key[i];
    auto [out, status] = velkor::testing::run_shell(std::string("node ") + VELKOR_MIDI_TEST_DIR +
                                                    "/chacha12_stream.mjs '" + modules.string() + "' " +
                                                    key_arg.str() + " 0 8");
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    MidiRng rng = MidiRng::from_seed(seed);
    std::string word;
    size_t count = 0;
    while (in >> word) {
      ASSERT_EQ(rng.next_u32(), uint32_t(std::stoul(word, nullptr, 16))) << "seed " << seed << " word " << count;
      ++count;
    }
    EXPECT_EQ(count, 128u);
  }
}

}  // namespace
}  // namespace velkor::midi
