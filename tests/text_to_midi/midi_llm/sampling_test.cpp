// Temperature, the top-p cut and the weighted draw with a stubbed generator;
// music token values to note triples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "nn/sampling.h"
#include "text_to_midi/midi_llm/midi_llm_model.h"

namespace velkor {
namespace {

// A generator that hands out the given values and counts the draws.
struct StubRng {
  std::vector<double> values;
  size_t draws = 0;
  std::function<double()> fn() {
    return [this] { return values[draws++ % values.size()]; };
  }
};

struct DrawCase {
  std::vector<float> probs;
  float top_p;
  double u;
  uint32_t want;
};

TEST(TopPSampler, CutAndDrawTable) {
  const std::vector<float> p3 = {0.1f, 0.5f, 0.4f};
  const DrawCase cases[] = {
      // p = 0 keeps only the likeliest entry, whatever is drawn.
      {p3, 0.0f, 0.0, 1}, {p3, 0.0f, 0.999, 1},
      // p = 0.6: 0.5 < 0.6 keeps the 0.4 too; the 0.1 is cut and never drawn.
      {p3, 0.6f, 0.0, 1}, {p3, 0.6f, 0.55, 1}, {p3, 0.6f, 0.56, 2}, {p3, 0.6f, 0.9999999, 2},
      // p = 1 keeps all three (the sum reaches 1 only with the last).
      {p3, 1.0f, 0.95, 0}, {p3, 1.0f, 0.85, 2},
      // p = 0.5: the first entry alone reaches it.
      {p3, 0.5f, 0.9, 1},
      // Equal probabilities: the lower index sorts first.
      {{0.25f, 0.25f, 0.25f, 0.25f}, 0.3f, 0.9, 1}, {{0.25f, 0.25f, 0.25f, 0.25f}, 0.3f, 0.1, 0},
      // A single candidate.
      {{1.0f}, 0.98f, 0.7, 0},
  };
  for (const DrawCase& c : cases) {
    StubRng rng{{c.u}};
    nn::TopPSampler s(rng.fn(), c.top_p);
    auto got = s.sample(c.probs.data(), c.probs.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << "p=" << c.top_p << " u=" << c.u;
    EXPECT_EQ(rng.draws, 1u);  // exactly one draw per call, also with one entry left
  }
}

// The sampler's rules written out plainly over the full sorted list.
uint32_t reference_draw(const std::vector<float>& probs, double p, double u) {
  std::vector<uint32_t> order(probs.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return probs[a] > probs[b]; });
  std::vector<double> w(order.size());
  double sum = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    double v = probs[order[i]];
    if (i > 0 && sum >= p) v = 0;
    else sum += v;
    w[i] = v;
  }
  std::vector<double> cum;
  double total = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    total += w[i];
    if (i + 1 < w.size()) cum.push_back(total);
  }
  double scale = total;
  while (scale * (1.0 - std::ldexp(1.0, -52)) >= total) scale = std::nextafter(scale, 0.0);
  double x = u * scale;
  size_t pos = size_t(std::upper_bound(cum.begin(), cum.end(), x) - cum.begin());
  return order[pos];
}

TEST(TopPSampler, MatchesTheFullSortOnLargeVocabularies) {
  std::mt19937_64 g(42);
  for (int trial = 0; trial < 12; ++trial) {
    const size_t n = trial < 6 ? 55030 : 3000;
    std::vector<float> logits(n);
    std::normal_distribution<float> nd(0.0f, trial % 3 == 0 ? 0.01f : (trial % 3 == 1 ? 1.0f : 6.0f));
    for (auto& l : logits) l = nd(g);
    if (trial == 4) std::fill(logits.begin(), logits.end(), 0.0f);  // uniform: ties everywhere
    std::vector<float> probs;
    nn::softmax_with_temperature(logits.data(), n, 1.0f, probs);
    for (float p : {0.0f, 0.5f, 0.98f, 1.0f}) {
      std::uniform_real_distribution<double> ud(0.0, 1.0);
      std::vector<double> us = {0.0, 0.9999999999, ud(g), ud(g), ud(g)};
      StubRng rng{us};
      nn::TopPSampler s(rng.fn(), p);
      for (double u : us) {
        auto got = s.sample(probs.data(), n);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, reference_draw(probs, double(p), u)) << "trial " << trial << " p " << p << " u " << u;
      }
    }
  }
}

TEST(TopPSampler, NonFiniteProbabilitiesAreErrors) {
  for (float bad : {NAN, INFINITY, -1.0f}) {
    std::vector<float> probs = {0.5f, bad, 0.5f};
    StubRng rng{{0.5}};
    nn::TopPSampler s(rng.fn(), 0.9f);
    auto r = s.sample(probs.data(), probs.size());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("non-finite probabilities"), std::string::npos);
  }
  std::vector<float> zeros = {0.0f, 0.0f};
  StubRng rng{{0.5}};
  nn::TopPSampler s(rng.fn(), 0.9f);
  EXPECT_FALSE(s.sample(zeros.data(), 2));
}

TEST(Softmax, TemperatureRules) {
  const std::vector<float> logits = {1.0f, 2.0f, -3.0f, 0.5f};
  std::vector<float> one, zero, neg, nan_t, two, halved;
  nn::softmax_with_temperature(logits.data(), 4, 1.0f, one);
  nn::softmax_with_temperature(logits.data(), 4, 0.0f, zero);
  nn::softmax_with_temperature(logits.data(), 4, -2.0f, neg);
  nn::softmax_with_temperature(logits.data(), 4, NAN, nan_t);
  EXPECT_EQ(one, zero);  // 0 is not greedy: it samples like 1
  EXPECT_EQ(one, neg);
  EXPECT_EQ(one, nan_t);
  nn::softmax_with_temperature(logits.data(), 4, 2.0f, two);
  std::vector<float> div = {0.5f, 1.0f, -1.5f, 0.25f};
  nn::softmax_with_temperature(div.data(), 4, 1.0f, halved);
  EXPECT_EQ(two, halved);
  double sum = 0;
  for (float p : one) sum += p;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // -inf logits (masked ids) get exactly 0.
  std::vector<float> masked = {-INFINITY, 0.0f, -INFINITY, 1.0f}, mp;
  nn::softmax_with_temperature(masked.data(), 4, 0.7f, mp);
  EXPECT_EQ(mp[0], 0.0f);
  EXPECT_EQ(mp[2], 0.0f);
}

TEST(AmtTriples, DropRulesWithoutRealignment) {
  using midi::NoteTriple;
  struct Case {
    std::vector<uint32_t> values;
    std::vector<NoteTriple> want;
  };
  const Case cases[] = {
      {{0, 10000, 11000}, {{0, 0, 0}}},
      {{9999, 10999, 27511}, {{9999, 999, 16511}}},
      {{10000, 10050, 11060}, {}},                     // time out of range
      {{100, 9999, 11060}, {}},                        // duration below range
      {{100, 11000, 11060}, {}},                       // duration above range
      {{100, 10050, 10999}, {}},                       // note below range
      {{100, 10050, 27512}, {}},                       // note above range
      {{100, 10050, 11060, 200}, {{100, 50, 60}}},     // a trailing value is dropped
      {{100, 10050, 11060, 200, 10010}, {{100, 50, 60}}},
      // A stray value puts the following groups out of step for good.
      {{5, 100, 10050, 11060, 100, 10050, 11060}, {}},
      {{100, 10050, 11060, 7, 7, 7, 300, 10020, 11000 + 128 * 2 + 64}, {{100, 50, 60}, {300, 20, 320}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(midi::decode_amt_triples(c.values), c.want);
}

}  // namespace
}  // namespace velkor
