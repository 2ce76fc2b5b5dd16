/*
 * Checks how sample_token picks an index from one row of logits: the greedy choice, the
 * restriction to the top_k highest values and the frequencies of random draws. Each test seeds its
 * own generator, so its draws repeat from run to run and the statistical limits do not fail by
 * chance.
 */
#include "heartmula/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor::heartmula {
namespace {

tensor::Tensor row(std::vector<float> v) {
  auto t = tensor::Tensor::from_f32(tensor::Shape{1, static_cast<int64_t>(v.size())}, v);
  EXPECT_TRUE(t);
  return *t;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(HeartmulaSampler, GreedyRoad) {
  tensor::Generator gen(1);
  // Of equal maxima the lowest index wins, so {1, 3, 3, 2} gives 1. NaN loses even against -5, and
  // a row with nothing but NaN or minus infinity falls back to index 0. A top_k of 0 or 1 is
  // greedy at every temperature tried, negative ones included.
  const std::vector<std::pair<std::vector<float>, int64_t>> cases = {
      {{1, 3, 3, 2}, 1}, {{kNaN, kNaN}, 0}, {{kNaN, -5}, 1}, {{-kInf, -kInf, -kInf}, 0}, {{-1, -0.5f}, 1}};
  for (const auto& [logits, want] : cases)
    for (uint64_t k : {0u, 1u})
      for (float temp : {1.0f, 0.0f, -2.0f}) {
        auto t = sample_token(row(logits), k, temp, gen);
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(*t, want);
      }
  auto empty = tensor::Tensor::zeros(tensor::DType::F32, tensor::Shape{1, 0});
  ASSERT_TRUE(empty);
  auto e = sample_token(*empty, 0, 1.0f, gen);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "argmax_token received empty logits");
}

TEST(HeartmulaSampler, TemperatureZeroOnTheSamplingRoadIsGreedy) {
  tensor::Generator gen(2);
  for (int i = 0; i < 20; ++i) {
    // The maximum 4 stands at indexes 2 and 3, so a random draw between the two would show up
    // within the 20 rounds.
    auto t = sample_token(row({0.5f, -1, 4, 4, 0, 3.9f}), 50, 0.0f, gen);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, 2);
  }
}

TEST(HeartmulaSampler, DrawsOnlyAmongTheTopK) {
  tensor::Generator gen(3);
  std::vector<float> logits = {0, 5, 1, 4.9f, 2, 0, 0, 0, 0, 0};
  for (int i = 0; i < 200; ++i) {
    auto t = sample_token(row(logits), 2, 1.0f, gen);
    ASSERT_TRUE(t);
    EXPECT_TRUE(*t == 1 || *t == 3) << *t;
  }
  // top_k beyond V uses all V; every index can come up.
  std::vector<int> seen(10, 0);
  for (int i = 0; i < 4000; ++i) {
    auto t = sample_token(row(std::vector<float>(10, 0.0f)), 1000, 1.0f, gen);
    ASSERT_TRUE(t);
    ASSERT_GE(*t, 0);
    ASSERT_LT(*t, 10);
    ++seen[size_t(*t)];
  }
  // 4000 draws over 10 equal logits give 400 per index on average with a deviation of about 19, so
  // 300 lies more than five deviations below.
  for (int c : seen) EXPECT_GT(c, 300);
}

TEST(HeartmulaSampler, FrequenciesFollowTheTemperedSoftmax) {
  tensor::Generator gen(4);
  const std::vector<float> logits = {2.0f, 1.0f, 0.0f, -1.0f};
  const float temperature = 0.7f;
  std::vector<double> p(4);
  double z = 0;
  // At temperature 0.7 the first index gets about 0.76, against 0.64 at temperature 1, so a
  // temperature that is ignored misses the limit of 0.015 by far. Over 20000 draws the deviation
  // is at most about 0.003.
  for (size_t i = 0; i < 4; ++i) z += std::exp(logits[i] / temperature);
  for (size_t i = 0; i < 4; ++i) p[i] = std::exp(logits[i] / temperature) / z;
  const int n = 20000;
  std::vector<int> count(4, 0);
  for (int i = 0; i < n; ++i) {
    auto t = sample_token(row(logits), 4, temperature, gen);
    ASSERT_TRUE(t);
    ++count[size_t(*t)];
  }
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(count[i] / double(n), p[i], 0.015) << i;
}

}  // namespace
}  // namespace velkor::heartmula
