#include "heartcodec/scalar_model.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "heartcodec/flow_loading.h"
#include "scalar_fixture.h"

namespace velkor::heartcodec {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class ScalarModelTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velkor::testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<float> forward(const ScalarModel& m, const std::vector<float>& x, std::vector<uint64_t> shape) {
    auto t = tensor::Tensor::from_f32({int64_t(shape[0]), int64_t(shape[1]), int64_t(shape[2])}, x).value();
    auto y = m.forward(t);
    EXPECT_TRUE(y) << (y ? "" : y.error().message());
    if (!y) return {};
    EXPECT_EQ(y->shape(), (tensor::Shape{int64_t(shape[0]), 1, m.output_length(int64_t(shape[2]))}));
    return y->to_f32_vector();
  }
  std::string dir_;
};

// The record-path load of a full tiny checkpoint against the PyTorch model.
TEST_F(ScalarModelTest, ForwardMatchesTorchByRecordPath) {
  const ScalarModelConfig cfg = tiny_scalar_config();
  auto weights = random_scalar_weights(cfg, 1);
  ASSERT_TRUE(write_burnpack_of(dir_ + "/heartcodec.bpk", weights));
  auto model = load_scalar_model_from(dir_ + "/heartcodec.bpk", cfg);
  ASSERT_TRUE(model) << chain(model.error());
  const std::vector<uint64_t> shape = {2, 4, 3};
  std::vector<float> x = seeded_inputs(24, 77);
  std::vector<float> got = forward(*model, x, shape);
  EXPECT_EQ(got.size(), size_t(2 * 1920 * 3));
  std::vector<float> want = torch_scalar_reference(dir_, cfg, weights, {{shape, x}}, "model");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_LT(relative_error(got, want), 2e-5);
}

std::string checkpoint_name(const std::string& record_path) {
  // decoder_N.rest -> scalar_model.decoder.N.rest
  size_t us = record_path.find('_');
  size_t dot = record_path.find('.');
  return "scalar_model.decoder." + record_path.substr(us + 1, dot - us - 1) + record_path.substr(dot);
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Checkpoint names in both schemes, with layers and biases left out, loaded with
// the production sizes: the stored weights size every default.
TEST_F(ScalarModelTest, ByNameSchemesAndDefaultsMatchTorch) {
  const ScalarModelConfig cfg = tiny_scalar_config();
  auto weights = random_scalar_weights(cfg, 2);
  std::vector<NamedTensor> stored, reference;
  for (const NamedTensor& t : weights) {
    const std::string& p = t.path;
    // Left out: decoder_2's up_conv (a whole layer), a unit's conv1, one PReLU,
    // decoder_7's bias and decoder_6's conv bias.
    if (p.rfind("decoder_2.up_conv.", 0) == 0 || p.rfind("decoder_3.convs.1.conv1.", 0) == 0 ||
        p == "decoder_4.convs.2.activation2.weight" || p == "decoder_7.bias" || p == "decoder_6.conv.bias")
      continue;
    std::string name = checkpoint_name(p);
    bool up_conv = p.find(".up_conv.") != std::string::npos;
    // decoder_1 and decoder_5 and every second unit store the second scheme.
    bool second = p.rfind("decoder_1.", 0) == 0 || p.rfind("decoder_5.", 0) == 0 ||
                  p.find(".convs.1.") != std::string::npos || p.find(".convs.3.") != std::string::npos;
    std::string layer = name.substr(0, name.rfind('.'));
    if (ends_with(p, ".bias") && up_conv) {
      if (p.rfind("decoder_3.", 0) == 0) {
        // Stored under a name the loader does not read: the layer gets a zero bias.
        stored.push_back({layer + ".bias", t.shape, t.values});
        continue;
      }
      name = layer + ".layer.bias";
    } else if (second && ends_with(p, ".weight_g")) {
      name = layer + (up_conv ? ".layer" : "") + ".parametrizations.weight.original0";
      // A lone first-scheme g beside the complete second scheme is not used.
      if (p == "decoder_5.convs.0.conv1.weight_g") stored.push_back({layer + ".weight_g", t.shape, seeded_inputs(t.values.size(), 5)});
    } else if (second && ends_with(p, ".weight_v")) {
      name = layer + (up_conv ? ".layer" : "") + ".parametrizations.weight.original1";
    }
    stored.push_back({name, t.shape, t.values});
    reference.push_back(t);
  }
  ASSERT_TRUE(write_burnpack_of(dir_ + "/heartcodec.bpk", stored));
  auto model = load_scalar_model_from(dir_ + "/heartcodec.bpk", ScalarModelConfig::production());
  ASSERT_TRUE(model) << chain(model.error());
  EXPECT_EQ(model->input_channels(), 4);
  EXPECT_EQ(model->blocks[1].up_conv.out, 6);  // sized from the block's units, not 512
  EXPECT_EQ(model->blocks[1].up_conv.in, 6);
  const std::vector<uint64_t> shape = {2, 4, 2};
  std::vector<float> x = seeded_inputs(16, 78);
  std::vector<float> got = forward(*model, x, shape);
  std::erase_if(reference, [](const NamedTensor& t) { return t.path == "decoder_3.up_conv.bias"; });
  std::vector<float> want = torch_scalar_reference(dir_, cfg, reference, {{shape, x}}, "model");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_LT(relative_error(got, want), 2e-5);
}

// A file that lacks one record tensor falls back to the names silently; with no
// names in it every layer is fresh, and a fresh model decodes to silence.
TEST_F(ScalarModelTest, IncompleteRecordFileAndEmptyFileGiveSilence) {
  const ScalarModelConfig cfg = tiny_scalar_config();
  auto weights = random_scalar_weights(cfg, 3);
  weights.erase(weights.begin() + 5);
  ASSERT_TRUE(write_burnpack_of(dir_ + "/partial.bpk", weights));
  ASSERT_TRUE(write_burnpack_of(dir_ + "/empty.bpk", {}));
  for (const char* f : {"/partial.bpk", "/empty.bpk"}) {
    auto model = load_scalar_model_from(dir_ + f, cfg);
    ASSERT_TRUE(model) << chain(model.error());
    std::vector<float> got = forward(*model, seeded_inputs(2 * 4 * 3, 9), {2, 4, 3});
    for (float v : got) ASSERT_EQ(v, 0.0f) << f;
  }
  // The production sizes from an empty file, without running them.
  auto big = load_scalar_model_from(dir_ + "/empty.bpk", ScalarModelConfig::production());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->input_channels(), 128);
  EXPECT_EQ(big->output_length(744), 1428480);
  EXPECT_EQ(big->blocks[0].up_conv.kernel, 10);
  EXPECT_EQ(big->blocks[4].up_conv.kernel, 6);
  EXPECT_EQ(big->blocks[2].convs[4].conv1.dilation, 9);

  auto missing = load_scalar_model(dir_ + "/nowhere", tensor::Device::cpu());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read burnpack snapshots");
  EXPECT_NE(chain(missing.error()).find("No such file or directory"), std::string::npos) << chain(missing.error());
}

// Weight norm: g · v / (‖v‖ + 1e-12), per output channel, and zero v stays zero.
TEST_F(ScalarModelTest, FoldedWeightNorm) {
  auto g = *tensor::Tensor::from_f32({2, 1, 1}, std::vector<float>{2.0f, -1.0f});
  auto v = *tensor::Tensor::from_f32({2, 1, 2}, std::vector<float>{3.0f, 4.0f, 0.0f, 0.0f});
  auto c = WNConv1d::from_tensors(g, v, tensor::Tensor(), 3, 1, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->padding, 1);
  EXPECT_FALSE(c->weight_v.defined());
  std::vector<float> w = c->weight.to_f32_vector();
  EXPECT_FLOAT_EQ(w[0], 1.2f);
  EXPECT_FLOAT_EQ(w[1], 1.6f);
  EXPECT_EQ(w[2], 0.0f);
  EXPECT_EQ(w[3], 0.0f);
  EXPECT_EQ(c->bias.to_f32_vector(), (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace
}  // namespace velkor::heartcodec

namespace velkor::heartcodec {
namespace {

// The phase forms of the upsampling layers against the plain transposed
// convolution and the repeat-then-convolve they replace.
TEST(ScalarPhaseForms, EqualThePlainLayers) {
  using testing::seeded_inputs;
  for (int64_t stride : {3, 4, 5}) {
    auto g = *tensor::Tensor::from_f32({6, 1, 1}, seeded_inputs(6, 1));
    auto v = *tensor::Tensor::from_f32({6, 5, 2 * stride}, seeded_inputs(size_t(60 * stride), 2));
    auto b = *tensor::Tensor::from_f32({5}, seeded_inputs(5, 3));
    auto up = WNConvTranspose1d::from_tensors(g, v, b, 2 * stride, stride, true).value();
    ASSERT_TRUE(up.prepare());
    ASSERT_TRUE(up.phase_weight.defined());
    auto x = *tensor::Tensor::from_f32({2, 6, 9}, seeded_inputs(108, 4));
    auto fast = up.forward(x).value();
    WNConvTranspose1d plain = up;
    plain.phase_weight = tensor::Tensor();
    auto slow = plain.forward(x).value();
    ASSERT_EQ(fast.shape(), slow.shape());
    EXPECT_EQ(fast.shape(), (tensor::Shape{2, 5, 9 * stride}));
    EXPECT_LT(testing::relative_error(fast.to_f32_vector(), slow.to_f32_vector()), 1e-6) << stride;
  }
  for (int64_t f : {2, 3}) {
    PostProcessor post = PostProcessor::fresh(4, f).value();
    post.conv = PlainConv1d::from_tensors(*tensor::Tensor::from_f32({4, 4, 7}, seeded_inputs(112, 5)),
                                          *tensor::Tensor::from_f32({4}, seeded_inputs(4, 6)))
                    .value();
    post.activation.weight = *tensor::Tensor::from_f32({1}, std::vector<float>{0.1f});
    ASSERT_TRUE(post.prepare());
    auto x = *tensor::Tensor::from_f32({2, 4, 11}, seeded_inputs(88, 7));
    auto fast = post.forward(x).value();
    PostProcessor plain = post;
    plain.phase_weight = tensor::Tensor();
    auto slow = plain.forward(x).value();
    ASSERT_EQ(fast.shape(), slow.shape());
    EXPECT_LT(testing::relative_error(fast.to_f32_vector(), slow.to_f32_vector()), 1e-6) << f;
  }
}

}  // namespace
}  // namespace velkor::heartcodec
