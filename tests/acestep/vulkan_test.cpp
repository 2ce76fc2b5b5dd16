// The whole tiny pipeline on the Vulkan device against the CPU backend, with the
// planner and with given codes: the device sums in other orders, so the audio
// agrees within a tolerance of its RMS; no operation falls back to the host and
// the validation layer reports nothing.
#if defined(VELKOR_HAVE_VULKAN)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "../tensor/vulkan/vk_fixture.h"
#include "acestep/generation.h"
#include "acestep/pipeline.h"
#include "model_set.h"

namespace velkor::acestep {
namespace {

namespace vkt = tensor::vulkan::testing;

class AceStepOnVulkan : public vkt::VulkanTest {
 protected:
  static const std::string& dir() {
    static const std::string d = [] {
      std::string s = velkor::testing::make_temp_dir();
      testing::write_model_set(s, false);
      return s;
    }();
    return d;
  }
  static Result<AceStepPipeline> load(const tensor::Device& device) {
    auto files = resolve_acestep_model_files(dir(), false, shell::AceStepLmSize::Lm0_6B);
    if (!files) return files.error();
    return load_acestep_pipeline(*files, device, [](std::string_view, std::string_view, float) {});
  }
  static std::vector<float> audio(const AceStepPipeline& p) {
    auto out = generate_acestep_audio(p, "dreamy synth pop", {}, 2500, 42, [](std::string_view, std::string_view, float) {});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? out->audio.to_f32_vector() : std::vector<float>();
  }
};

TEST_F(AceStepOnVulkan, MatchesTheCpuWithoutHostFallbacks) {
  if (!testing::can_write_model_set()) GTEST_SKIP() << "tiny model set unavailable";
  auto cpu = load(tensor::Device::cpu());
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  auto gpu = load(dev());
  ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
  for (const char* codes : {"12,7,99,500", ""}) {
    SCOPED_TRACE(*codes ? "given codes" : "planner");
    if (*codes) ::setenv("VELKOR_ACESTEP_CODES", codes, 1);
    else ::unsetenv("VELKOR_ACESTEP_CODES");
    const std::vector<float> want = audio(*cpu), got = audio(*gpu);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    double sq = 0, worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      sq += double(want[i]) * want[i];
      worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])));
    }
    const double rms = std::sqrt(sq / double(want.size()));
    ASSERT_GT(rms, 0.0);
    EXPECT_LE(worst / rms, 1e-3);
  }
  ::unsetenv("VELKOR_ACESTEP_CODES");
  const auto fallbacks = new_fallbacks();
  EXPECT_TRUE(fallbacks.empty()) << "host fallbacks: " << describe(fallbacks);
}

}  // namespace
}  // namespace velkor::acestep

#endif
