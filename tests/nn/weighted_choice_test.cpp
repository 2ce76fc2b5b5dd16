// The planner's sampler: its order against std::stable_sort under IEEE total order
// (std::strong_order), and its choice independent of the pool's size.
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
  for (float& v : ties) v = float(int(rng() % 7) - 3) * 0.5f;  // few values, many ties
  std::uniform_real_distribution<float> u(-40.0f, 40.0f);
  for (float& v : spread) v = u(rng);
  cases.push_back({"ties", ties});
  cases.push_back({"spread", spread});
  for (const auto& [name, x] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nn::stable_descending_order(x), stable_sorted(x));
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
    if (first.empty()) first = picks;
    EXPECT_EQ(picks, first) << threads << " threads";
  }
  reset_worker_pool_for_testing(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace velkor
