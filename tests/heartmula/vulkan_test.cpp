// The tiny model's generation on the Vulkan device against the same run on the
// CPU, under the validation layer, with every operation of the run on the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "heartmula/generate.h"
#include "heartmula/model.h"
#include "tensor/random.h"
#include "tensor/vulkan/vk_fixture.h"
#include "tiny_model.h"

namespace velkor::heartmula {
namespace {

namespace vkt = tensor::vulkan::testing;
using testing::kTinyAudioVocab;
using testing::kTinyTextVocab;
using testing::tiny_config;

// The prompt runs through GEMM, attention and the [in, out] heads in the device's
// summation order, so logits (a few units in size) agree to rounding only.
constexpr double kLogitAbsTol = 1e-3;
constexpr double kLogitRelTol = 1e-4;

struct Generated {
  std::vector<Frame> frames;
  std::vector<std::vector<float>> logits;
};

class HeartmulaOnVulkan : public ::testing::Test {
 protected:
  // The tiny model's tensors are a few KiB: bindings of 8 KiB make its embedding
  // tables, heads and feed-forward weights cross the binding limit.
  static tensor::vulkan::Options tight_options() {
    tensor::vulkan::Options o = vkt::small_limit_options();
    o.max_storage_range = 8 << 10;
    return o;
  }

  static void SetUpTestSuite() {
    auto d = tensor::vulkan::create_vulkan_device(tight_options());
    if (!d) {
      skip_ = new std::string(d.error().message());
      return;
    }
    device_ = new tensor::Device(*d);
    dir_ = new std::string(testing::make_tiny_checkpoint());
    for (const tensor::Device& dev : {tensor::Device::cpu(), *device_}) {
      auto m = load_heartmula_model(*dir_ + "/heartmula.bpk", dev, kTinyTextVocab, kTinyAudioVocab, nullptr,
                                    tiny_config());
      ASSERT_TRUE(m) << m.error().message();
      (dev.is_cpu() ? cpu_ : vk_) = m->release();
    }
  }
  static void TearDownTestSuite() {
    delete cpu_;
    delete vk_;
    delete device_;
    delete dir_;
    delete skip_;
    cpu_ = vk_ = nullptr;
    device_ = nullptr;
    dir_ = skip_ = nullptr;
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "no Vulkan device: " << *skip_;
    ASSERT_NE(vk_, nullptr);
  }
  void TearDown() override {
    if (!device_) return;
    for (const std::string& m : tensor::vulkan::vulkan_context(*device_)->take_validation_messages())
      ADD_FAILURE() << "validation: " << m;
  }

  struct Request {
    const char* name;
    std::vector<int64_t> tags, lyrics;
    uint64_t frames;
    float cfg;
    uint64_t top_k;
    float temperature;
  };

  static Generated generate(const HeartmulaModel& model, const tensor::Device& device, const Request& r, uint64_t seed,
                            bool observe_logits = true) {
    Generated run;
    std::function<void(const tensor::Tensor&)> observe = [&](const tensor::Tensor& l) {
      run.logits.push_back(l.to_f32_vector());
    };
    HeartmulaGenerationInput in;
    in.tags_tokens = r.tags;
    in.lyrics_tokens = r.lyrics;
    in.text_bos_id = 1;
    in.text_eos_id = 2;
    in.empty_id = 3;
    in.audio_eos_id = 1000;
    in.max_frames = r.frames;
    in.top_k = r.top_k;
    in.temperature = r.temperature;
    in.cfg_scale = r.cfg;
    if (observe_logits) in.on_logits = &observe;
    tensor::reseed_device_generator(seed);
    auto f = generate_audio_frames(model, device, in);
    EXPECT_TRUE(f) << f.error().message();
    if (f) run.frames = *f;
    return run;
  }

  // Operations that went through the host since `before`.
  static std::map<std::string, uint64_t> fallbacks_since(const std::map<std::string, uint64_t>& before) {
    std::map<std::string, uint64_t> d;
    for (auto& [k, v] : tensor::vulkan::vulkan_fallbacks(*device_)) {
      uint64_t b = before.count(k) ? before.at(k) : 0;
      if (v > b) d[k] = v - b;
    }
    return d;
  }

  static std::string describe(const std::map<std::string, uint64_t>& m) {
    std::string s;
    for (auto& [k, v] : m) s += k + " x" + std::to_string(v) + " ";
    return s;
  }

  static std::string* skip_;
  static std::string* dir_;
  static tensor::Device* device_;
  static HeartmulaModel* cpu_;
  static HeartmulaModel* vk_;
};
std::string* HeartmulaOnVulkan::skip_ = nullptr;
std::string* HeartmulaOnVulkan::dir_ = nullptr;
tensor::Device* HeartmulaOnVulkan::device_ = nullptr;
HeartmulaModel* HeartmulaOnVulkan::cpu_ = nullptr;
HeartmulaModel* HeartmulaOnVulkan::vk_ = nullptr;

TEST_F(HeartmulaOnVulkan, WeightsLiveOnTheDeviceInTheirStoredType) {
  for (const tensor::Tensor* t : {&vk_->audio_embeddings, &vk_->audio_head, &vk_->codebook0_head.weight,
                                  &vk_->backbone.decoder.layers[0].wq.weight, &vk_->decoder.decoder.norm.weight}) {
    EXPECT_EQ(t->device(), *device_);
  }
  EXPECT_EQ(vk_->audio_head.dtype(), cpu_->audio_head.dtype());
  EXPECT_EQ(vk_->backbone.decoder.layers[1].mlp.down.weight.dtype(),
            cpu_->backbone.decoder.layers[1].mlp.down.weight.dtype());
  EXPECT_EQ(vk_->device, *device_);
  // What the comparisons below rely on to cross the binding limit.
  EXPECT_GT(vk_->audio_embeddings.nbytes(), tight_options().max_storage_range);
  EXPECT_GT(vk_->audio_head.nbytes(), tight_options().max_storage_range);
}

TEST_F(HeartmulaOnVulkan, FramesAndLogitsMatchTheCpuWithoutHostFallbacks) {
  const std::vector<Request> requests = {
      {"guided greedy", {5, 6}, {7, 8, 9}, 4, 1.5f, 1, 1.0f},
      {"unguided greedy", {11}, {12, 13}, 3, 1.0f, 1, 1.0f},
      {"guided top-k 8", {5, 6}, {7, 8, 9}, 4, 3.0f, 8, 1.0f},
      {"unguided top-k 30, temperature 0.7", {20}, {21, 22, 23, 24}, 3, 1.0f, 30, 0.7f},
      {"temperature 0 is greedy", {5}, {7}, 2, 1.5f, 5, 0.0f},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.name);
    const Generated want = generate(*cpu_, tensor::Device::cpu(), r, 77);
    const auto before = tensor::vulkan::vulkan_fallbacks(*device_);
    const Generated got = generate(*vk_, *device_, r, 77);
    EXPECT_TRUE(fallbacks_since(before).empty()) << describe(fallbacks_since(before));

    ASSERT_EQ(want.frames.size(), r.frames);
    EXPECT_EQ(got.frames, want.frames);
    ASSERT_EQ(got.logits.size(), want.logits.size());
    double worst = 0.0;
    for (size_t i = 0; i < want.logits.size(); ++i) {
      ASSERT_EQ(got.logits[i].size(), kTinyAudioVocab);
      ASSERT_EQ(want.logits[i].size(), kTinyAudioVocab);
      for (size_t j = 0; j < kTinyAudioVocab; ++j) {
        const double d = std::fabs(double(got.logits[i][j]) - want.logits[i][j]);
        worst = std::max(worst, d);
        EXPECT_LE(d, kLogitAbsTol + kLogitRelTol * std::fabs(want.logits[i][j])) << "code " << i << " logit " << j;
      }
    }
    RecordProperty(std::string("max_logit_difference_") + std::to_string(&r - requests.data()), std::to_string(worst));
  }
}

}  // namespace
}  // namespace velkor::heartmula

namespace velkor::heartmula {
namespace {

// The host reads back the sampled codes, not the logits: a greedy code is one
// index, a top-k code its k probabilities and ids; the prompt's text ids are read
// once for their range check.
TEST_F(HeartmulaOnVulkan, OnlyTheSamplersInputsComeBack) {
  struct Case {
    Request request;
    uint64_t bytes_per_code;
  };
  const std::vector<Case> cases = {
      {{"guided greedy", {5, 6}, {7, 8, 9}, 3, 1.5f, 1, 1.0f}, 8},
      {{"unguided top-k 4", {5, 6}, {7, 8, 9}, 3, 1.0f, 4, 1.0f}, 4 * (4 + 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.name);
    const Request& r = c.request;
    tensor::vulkan::Context& ctx = *tensor::vulkan::vulkan_context(*device_);
    ASSERT_TRUE(ctx.fused_fma());  // the device's one-time probe reads back its own result
    const uint64_t reads0 = ctx.read_backs(), bytes0 = ctx.read_back_bytes();
    const Generated got = generate(*vk_, *device_, r, 5, /*observe_logits=*/false);
    ASSERT_EQ(got.frames.size(), r.frames);
    const uint64_t prompt = r.tags.size() + r.lyrics.size() + 5;  // bos/eos twice and the MuQ slot
    const uint64_t prompt_bytes = prompt * 8 * (r.cfg > 1.0f ? 2 : 1);
    const uint64_t codes = r.frames * kCodebooks;
    EXPECT_LE(ctx.read_back_bytes() - bytes0, prompt_bytes + codes * c.bytes_per_code);
    EXPECT_LE(ctx.read_backs() - reads0, 2 + codes * (c.bytes_per_code == 8 ? 1 : 2));
  }
}

}  // namespace
}  // namespace velkor::heartmula
