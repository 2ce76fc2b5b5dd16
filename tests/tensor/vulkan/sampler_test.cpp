// The samplers on device logits: the greedy pick brings back only the index and
// is the host loop's pick for every row, NaN and infinities included; a seeded
// top-k draw is the host's draw.
#include <limits>

#include "nn/sampling.h"
#include "vk_fixture.h"

namespace velkor::tensor::vulkan::testing {
namespace {

class DeviceSamplerTest : public VulkanTest {};

TEST_F(DeviceSamplerTest, DeviceArgmaxIsTheHostPick) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> row;
  };
  std::vector<Case> cases = {
      {"plain", {0.5f, 2.0f, -1.0f, 1.5f}},
      {"ties keep the first", {1.0f, 3.0f, 3.0f, 3.0f}},
      {"NaN never wins", {nan, 1.0f, nan, 0.5f}},
      {"all NaN", {nan, nan, nan}},
      {"all -inf", {-inf, -inf, -inf}},
      {"NaN and -inf", {-inf, nan, -inf}},
      {"+inf", {1.0f, inf, nan, inf}},
  };
  // A row wider than one work group, its maximum near the end.
  std::vector<float> wide(5000);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = float(i % 97) * 0.01f;
  wide[4990] = 7.0f;
  wide[17] = nan;
  cases.push_back({"wide", wide});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = Tensor::from_f32(Shape{1, int64_t(c.row.size())}, c.row);
    ASSERT_TRUE(host);
    auto want = nn::argmax_token(*host);
    auto got = nn::argmax_token(on(*host));
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
  }
  // A guided pair [2, V]: row 0 is the one that counts.
  auto pair = Tensor::from_f32(Shape{2, 3}, std::vector<float>{0.0f, 1.0f, 0.0f, 9.0f, 0.0f, 0.0f});
  ASSERT_TRUE(pair);
  auto got = nn::argmax_token(on(*pair));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks());
}

// Top-k at the audio vocabulary's real width (8197 codes): the device's top-k and
// softmax feed the same race as the host's, from the same seeded stream.
TEST_F(DeviceSamplerTest, SeededTopKDrawsTheHostCode) {
  struct Case {
    uint64_t k;
    float temperature;
  };
  const std::vector<Case> cases = {{50, 1.0f}, {2, 1.0f}, {250, 0.7f}, {8197, 1.3f}, {9000, 1.0f}};
  const Tensor logits = rand(Shape{1, 8197}, 41, -4.0f, 4.0f);
  const Tensor dl = on(logits);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << c.k << " temperature " << c.temperature);
    for (uint64_t seed : {1u, 2u, 3u}) {
      Generator a(seed), b(seed);
      auto want = nn::sample_top_k(logits, c.k, c.temperature, a);
      auto got = nn::sample_top_k(dl, c.k, c.temperature, b);
      ASSERT_TRUE(want && got) << (want ? got.error().message() : want.error().message());
      EXPECT_EQ(*got, *want) << "seed " << seed;
    }
  }
  EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks());
}

}  // namespace
}  // namespace velkor::tensor::vulkan::testing
