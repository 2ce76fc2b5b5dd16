// The planner's sampler: its order against std::stable_sort under IEEE total order
// (std::strong_order), both independent of the pool's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>
#include <random>
#include <thread>

#include "common/worker_pool.h"
#include "nn/weighted_choice.h"

namespace velkor {
namespace {

// Checks the sampler's sort and its random pick against slow references written with
// std::stable_sort and plain float loops. The sort test compares whole index orders; the choice
// test replays the pick from an equal seed, so a single sum rounded differently can change the
// answer. The pool size is shared state: the two tests that change it set it back to the machine's
// thread count at the end.
std::vector<uint32_t> stable_sorted(const std::vector<float>& x) {
  std::vector<uint32_t> idx(x.size());
  std::iota(idx.begin(), idx.end(), 0u);
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return std::strong_order(x[a], x[b]) > 0; });
  return idx;
}

TEST(WeightedChoice, OrderIsTheStableDescendingTotalOrder) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::mt19937 rng(5);
  std::vector<std::pair<const char*, std::vector<float>>> cases = {
      {"specials", {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, nan, -nan, tiny, -tiny, 1.0f, 0.0f, -0.0f, nan}},
      {"one", {3.5f}},
      {"equal", std::vector<float>(70001, 0.0f)},  // every digit shared: nothing moves
  };
  std::vector<float> ties(70001), spread(70001);
  // rng() % 7 gives 0 to 6, so the values are the seven steps from -1.5 to 1.5.
  for (float& v : ties) v = float(int(rng() % 7) - 3) * 0.5f;  // few values, many ties
  std::uniform_real_distribution<float> u(-40.0f, 40.0f);
  for (float& v : spread) v = u(rng);
  cases.push_back({"ties", ties});
  cases.push_back({"spread", spread});
  // The sort splits its work over the pool: one thread and several give one order.
  for (size_t threads : {size_t(1), size_t(3), size_t(8)}) {
    reset_worker_pool_for_testing(threads);
    for (const auto& [name, x] : cases) {
      SCOPED_TRACE(name);
      EXPECT_EQ(nn::stable_descending_order(x), stable_sorted(x)) << threads << " threads";
    }
  }
  // hardware_concurrency() may return 0, which max lifts to one thread.
  reset_worker_pool_for_testing(std::max(1u, std::thread::hardware_concurrency()));
}

// The choice as its header states it, step by step.
size_t plain_choice(const std::vector<float>& x, const nn::WeightedChoice& p, uint64_t seed) {
  const std::vector<uint32_t> order = stable_sorted(x);
  size_t n = order.size();
  // A top_k of 0, as both choice tests pass, leaves every candidate in.
  if (p.top_k > 1 && p.top_k < n) n = size_t(p.top_k);
  const float T = std::max(p.temperature, 1.1920929e-7f);
  std::vector<float> w(n);
  // Taking off the best score gives the leader weight 1 and the others at most 1, so the finite
  // scores used here cannot overflow exp.
  for (size_t j = 0; j < n; ++j) w[j] = std::exp(x[order[j]] / T - x[order[0]] / T);
  if (p.top_p < 1.0f) {
    float total = 0.0f;
    for (size_t j = 0; j < n; ++j) total += w[j];
    float run = 0.0f;
    for (size_t m = 0; m < n; ++m) {
      run += w[m];
      // With 3000 equal weights and top_p 0.5, run reaches 1500 of 3000 at m = 1499, so n becomes
      // 1500. A NaN total makes this comparison false at each step and n stays whole.
      if (run / total >= p.top_p) {
        n = m + 1;
        break;
      }
    }
  }
  float kept = 0.0f;
  for (size_t j = 0; j < n; ++j) kept += w[j];
  tensor::Generator gen(seed);
  // The shift keeps 24 bits, which a float holds exactly, and the factor is 2^-24, so the draw
  // lies in [0, 1) before it is scaled by kept.
  float r = float(gen.next_u64() >> 40) * 5.9604644775390625e-8f * kept;
  for (size_t j = 0; j < n; ++j) {
    r -= w[j];
    if (r <= 0.0f) return order[j];
  }
  // Reached when rounding leaves r above zero, or when NaN makes r <= 0 false throughout; with_nan
  // returns its index 700 this way.
  return order[n - 1];
}

TEST(WeightedChoice, ChoiceIsTheShortestPrefixReachingTopP) {
  std::mt19937 rng(13);
  std::normal_distribution<float> g(0.0f, 4.0f);
  std::vector<float> spread(64001), ties(5000), flat(3000, 1.0f), with_nan(2000);
  for (float& v : spread) v = g(rng);
  for (float& v : ties) v = float(int(rng() % 5)) * 0.25f;
  for (float& v : with_nan) v = g(rng);
  with_nan[700] = -std::numeric_limits<float>::quiet_NaN();  // ranks last: the sums turn NaN at the end
  for (const std::vector<float>* x : {&spread, &ties, &flat, &with_nan})
    for (float top_p : {0.05f, 0.5f, 0.9f, 0.999f, 1.0f})
      for (uint64_t seed : {1u, 2u, 3u}) {
        const nn::WeightedChoice params{0.85f, 0, top_p};
        tensor::Generator gen(seed);
        EXPECT_EQ(nn::weighted_choice(*x, params, gen), plain_choice(*x, params, seed))
            << x->size() << " " << top_p << " " << seed;
      }
}

TEST(WeightedChoice, ChoiceDoesNotDependOnThePoolSize) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 3.0f);
  std::vector<float> logits(64001);
  for (float& v : logits) v = g(rng);
  const nn::WeightedChoice params{0.85f, 0, 0.9f};
  std::vector<size_t> first;
  for (size_t threads : {size_t(1), size_t(5)}) {
    reset_worker_pool_for_testing(threads);
    std::vector<size_t> picks;
    for (uint64_t seed = 0; seed < 8; ++seed) {
      tensor::Generator gen(seed);
      picks.push_back(nn::weighted_choice(logits, params, gen));
    }
    // The one-thread run comes first and sets the baseline for five threads.
    if (first.empty()) first = picks;
    EXPECT_EQ(picks, first) << threads << " threads";
  }
  reset_worker_pool_for_testing(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace velkor
