// Both decode stages, and the whole decode to a WAV, on the Vulkan device
// against the CPU backend, on tiny models: the device sums in other orders, so
// the results agree within a tolerance of their RMS; no host fallback runs and
// the validation layer reports nothing.
#if defined(VELKOR_HAVE_VULKAN)

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "../tensor/vulkan/vk_fixture.h"
#include "flow_reference.h"
#include "heartcodec/decoder.h"
#include "heartcodec/flow_stage.h"
#include "heartcodec/latent_file.h"
#include "heartcodec/scalar_stage.h"
#include "heartcodec/stage_plan.h"
#include "heartmula/frames_json.h"
#include "scalar_fixture.h"
#include "test_util.h"

namespace velkor::heartcodec {
namespace {

namespace fs = std::filesystem;
using tensor::Device;
using tensor::Shape;
using tensor::Tensor;
namespace vkt = tensor::vulkan::testing;

// max |got − want| over the RMS of want.
double error_over_rms(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size() || want.empty()) return INFINITY;
  double sq = 0, worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    sq += double(want[i]) * want[i];
    const double d = std::fabs(double(got[i]) - double(want[i]));
    worst = std::isnan(d) ? INFINITY : std::max(worst, d);
  }
  const double rms = std::sqrt(sq / double(want.size()));
  return rms > 0 ? worst / rms : INFINITY;
}

// The samples after the writer's 80-byte header.
std::vector<float> wav_samples(const std::string& path) {
  const std::string bytes = velkor::testing::read_file(path);
  std::vector<float> v(bytes.size() > 80 ? (bytes.size() - 80) / 4 : 0);
  if (!v.empty()) std::memcpy(v.data(), bytes.data() + 80, v.size() * 4);
  return v;
}

std::string describe(const std::map<std::string, uint64_t>& m) {
  std::string s;
  for (auto& [k, v] : m) s += k + " x" + std::to_string(v) + " ";
  return s;
}

class HeartcodecVulkan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vkt::shared_device_slot()) {
      auto d = tensor::vulkan::create_vulkan_device(vkt::small_limit_options());
      if (d) vkt::shared_device_slot() = *d;
      else skip_reason() = d.error().message();
    }
  }
  void SetUp() override {
    if (!vkt::shared_device_slot()) GTEST_SKIP() << "no Vulkan device: " << skip_reason();
    dir_ = velkor::testing::make_temp_dir();
    before_ = tensor::vulkan::vulkan_fallbacks(gpu());
  }
  void TearDown() override {
    if (!vkt::shared_device_slot()) return;
    for (auto& m : tensor::vulkan::vulkan_context(gpu())->take_validation_messages())
      ADD_FAILURE() << "validation: " << m;
    fs::remove_all(dir_);
  }
  static std::string& skip_reason() {
    static std::string s;
    return s;
  }
  static const Device& gpu() { return *vkt::shared_device_slot(); }
  // Operations that ran on the host since the test began.
  std::map<std::string, uint64_t> new_fallbacks() const {
    std::map<std::string, uint64_t> d;
    for (auto& [k, v] : tensor::vulkan::vulkan_fallbacks(gpu())) {
      const uint64_t was = before_.count(k) ? before_.at(k) : 0;
      if (v > was) d[k] = v - was;
    }
    return d;
  }

  // A frames file of `count` frames and the latent file of seed 7.
  void write_inputs(int64_t count) {
    std::vector<heartmula::Frame> frames;
    for (int64_t t = 0; t < count; ++t) {
      heartmula::Frame fr;
      for (int64_t k = 0; k < 8; ++k) fr.push_back((t * 131 + k * 977) % 8192);
      frames.push_back(fr);
    }
    velkor::testing::write_file(frames_, heartmula::serialize_frames_json(heartmula::frames_json_record("", "", frames)));
    const std::array<uint64_t, 3> dims = {1, 744, 256};
    velkor::testing::write_file(latent_, serialize_latent(dims, seeded_normal_values(7, 744 * 256)));
  }

  static FlowMatchingConfig flow_config() {
    FlowMatchingConfig c = testing::tiny_config();
    c.latent_dim = 256;  // the latent file's channels
    return c;
  }

  std::string dir_, frames_ = "", latent_ = "";
  std::map<std::string, uint64_t> before_;
};

// Two windows (the second continues the first and draws noise from the
// generator, seeded alike on both devices), two Euler steps each.
TEST_F(HeartcodecVulkan, FlowStageMatchesTheCpu) {
  frames_ = dir_ + "/song.frames.json";
  latent_ = dir_ + "/latent.json";
  write_inputs(373);
  const FlowMatching cpu_model = testing::hashed_model(flow_config());
  std::vector<float> plans[2];
  for (int run = 0; run < 2; ++run) {
    const Device device = run == 0 ? Device::cpu() : gpu();
    const std::string plan = dir_ + "/plan" + std::to_string(run) + ".bin";
    testing::ScopedEnv env(kStagePlanEnv, plan);
    FlowModelLoader load = [&](const Device& d) -> Result<FlowMatching> {
      FlowMatching m = cpu_model;
      VELKOR_CHECK(move_to_device(m, d));
      return m;
    };
    auto st = run_flow_stage_with(load, frames_, device, 2, latent_);
    ASSERT_TRUE(st.has_value()) << testing::chain(st.error());
    auto p = read_stage_plan(plan);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->windows.size(), 2u);
    for (const auto& w : p->windows) plans[run].insert(plans[run].end(), w.values.begin(), w.values.end());
  }
  EXPECT_LE(error_over_rms(plans[1], plans[0]), 1e-4);
  EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks());
}

// The scalar stage on windows whose activations are larger than one binding
// (the test device binds 1 MiB at most).
TEST_F(HeartcodecVulkan, ScalarStageMatchesTheCpu) {
  const ScalarModelConfig cfg = testing::tiny_scalar_config();
  std::vector<testing::NamedTensor> weights = testing::random_scalar_weights(cfg, 5);
  ASSERT_TRUE(testing::write_burnpack_of(dir_ + "/heartcodec.bpk", weights));
  auto model = load_scalar_model_from(dir_ + "/heartcodec.bpk", cfg);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  StagePlan plan;
  plan.target_samples = 100000;
  for (uint64_t i = 0; i < 2; ++i)
    plan.windows.push_back({{2, 4, 40}, testing::seeded_inputs(2 * 4 * 40, 70 + i, 3.0f)});
  ASSERT_TRUE(decode_stage_plan(plan, *model, dir_ + "/cpu.wav"));
  ScalarModel on_gpu = *model;
  ASSERT_TRUE(on_gpu.to_device(gpu()));
  Status s = decode_stage_plan(plan, on_gpu, dir_ + "/gpu.wav");
  ASSERT_TRUE(s) << testing::chain(s.error());
  const std::vector<float> a = wav_samples(dir_ + "/cpu.wav"), b = wav_samples(dir_ + "/gpu.wav");
  ASSERT_EQ(a.size(), 2u * 100000u);
  EXPECT_LE(error_over_rms(b, a), 1e-4);
  EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks());
}

// The whole decode, frames file to WAV, with both tiny stages on either device.
TEST_F(HeartcodecVulkan, DecodeToWavMatchesTheCpu) {
  frames_ = dir_ + "/song.frames.json";
  latent_ = dir_ + "/unused-latent.json";
  write_inputs(6);
  testing::ScopedEnv tmp("TMPDIR", dir_);
  testing::ScopedEnv stage(kStageEnv, std::nullopt);
  testing::ScopedEnv plan_env(kStagePlanEnv, std::nullopt);
  const FlowMatching flow = testing::hashed_model(flow_config());
  ScalarModelConfig scfg = testing::tiny_scalar_config();
  scfg.latent_channels = 128;       // the flow latent's halves
  scfg.strides = {2, 2, 2, 2, 2};  // 64 samples a frame: enough for the plan's target, far less work
  ASSERT_TRUE(testing::write_burnpack_of(dir_ + "/heartcodec.bpk", testing::random_scalar_weights(scfg, 9)));
  auto scalar = load_scalar_model_from(dir_ + "/heartcodec.bpk", scfg);
  ASSERT_TRUE(scalar.has_value()) << scalar.error().message();

  DecodeStages stages;
  stages.flow = [&](const std::string&, const std::string& frames, const Device& d, uint64_t steps,
                    const std::string& latent) {
    FlowModelLoader load = [&](const Device& dev) -> Result<FlowMatching> {
      FlowMatching m = flow;
      VELKOR_CHECK(move_to_device(m, dev));
      return m;
    };
    return run_flow_stage_with(load, frames, d, steps, latent);
  };
  stages.scalar = [&](const std::string&, const std::string& out, const Device& d) -> Status {
    VELKOR_TRY(path, stage_plan_path_from_env());
    VELKOR_TRY(p, read_stage_plan(path));
    ScalarModel m = *scalar;
    VELKOR_CHECK(m.to_device(d));
    return decode_stage_plan(p, m, out);
  };
  for (int run = 0; run < 2; ++run) {
    const std::string out = dir_ + (run == 0 ? "/cpu.wav" : "/gpu.wav");
    Status s = decode_frames_to_wav_with(stages, dir_, frames_, out, run == 0 ? Device::cpu() : gpu(), 1, 3);
    ASSERT_TRUE(s) << testing::chain(s.error());
  }
  const std::vector<float> a = wav_samples(dir_ + "/cpu.wav"), b = wav_samples(dir_ + "/gpu.wav");
  ASSERT_EQ(a.size(), 2u * flow_target_samples(6));
  EXPECT_LE(error_over_rms(b, a), 1e-4);
  EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks());
}

}  // namespace
}  // namespace velkor::heartcodec

#endif
