// The estimator and the sampler against the PyTorch reference, at tiny widths
// and at the real widths with one block per stage.
#include <gtest/gtest.h>

#include "flow_reference.h"
#include "heartcodec/estimator.h"
#include "heartcodec/flow_sampling.h"
#include "tensor/shape_ops.h"

namespace velkor::heartcodec {
namespace {

using testing::oracle_records;
using testing::relative_error;

// Looks up the reference records for a config. On failure it records a non-fatal error, since a
// fatal assertion cannot be used in a function that returns a value, and hands back an empty set.
// Callers must test for empty and return. The set is static because a reference to it leaves the
// function.
const testing::Records& need(const std::string& config) {
  const testing::Records* r = oracle_records(config);
  if (r == nullptr) {
    ADD_FAILURE() << "the PyTorch reference could not be produced (needs /usr/bin/python3 with torch)";
    static testing::Records empty;
    return empty;
  }
  return *r;
}

// Runs the estimator on each recorded input and time and compares shape and relative error. Record
// keys have the form estimator/0/input, estimator/0/t and estimator/0/v. A fatal assertion in here
// ends this helper, so the remaining cases are skipped.
void check_estimator(const std::string& config, const FlowMatchingConfig& fc, int cases, double tol) {
  const auto& rec = need(config);
  if (rec.empty()) return;
  FlowMatching model = testing::hashed_model(fc);
  for (int c = 0; c < cases; ++c) {
    std::string p = "estimator/" + std::to_string(c);
    float t = float(rec.at(p + "/t").item());
    auto v = estimator_forward(model.estimator, rec.at(p + "/input"), t);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->shape(), rec.at(p + "/v").shape());
    EXPECT_LT(relative_error(*v, rec.at(p + "/v")), tol) << p << " at t = " << t;
  }
}

TEST(FlowEstimator, MatchesTorchAtTinyWidths) { check_estimator("tiny", testing::tiny_config(), 2, 2e-5); }

TEST(FlowEstimator, MatchesTorchAtRealWidths) { check_estimator("wide", testing::wide_config(), 1, 1e-4); }

// The initial latent comes from the reference records, so no random draw can differ between the
// two implementations.
TEST(FlowSampler, MatchesTorch) {
  const auto& rec = need("tiny");
  if (rec.empty()) return;
  FlowMatching model = testing::hashed_model(testing::tiny_config());
  for (int c = 0; c < 4; ++c) {
    std::string p = "sampler/" + std::to_string(c);
    auto args = rec.at(p + "/args").to_i64_vector();
    auto x = inference_codes(model, {rec.at(p + "/codes")}, rec.at(p + "/true_latents"), uint64_t(args[0]),
                             uint64_t(args[1]), uint64_t(args[2]), rec.at(p + "/initial"));
    ASSERT_TRUE(x.has_value()) << x.error().message();
    EXPECT_LT(relative_error(*x, rec.at(p + "/x")), 5e-5) << p;
    if (args[1] > 0) {
      // In-context frames come back as the known latents, exactly.
      int64_t n = std::min<int64_t>(args[1], x->dim(1));
      auto got = tensor::narrow(*x, 1, 0, n);
      auto want = tensor::narrow(rec.at(p + "/true_latents"), 1, 0, n);
      EXPECT_EQ(got->to_f32_vector(), want->to_f32_vector()) << p;
    }
  }
}

// An empty codes list and an initial latent of 7 frames where 8 are needed must come back as
// errors with a fixed message. Step counts are not refused but clamped to 1..50: 0 becomes 1, 10
// stays and 51 becomes 50.
TEST(FlowSampler, RejectsBadArguments) {
  FlowMatching model = testing::hashed_model(testing::tiny_config());
  auto codes = tensor::Tensor::zeros(tensor::DType::I64, tensor::Shape{1, 3, 4});
  auto lat = tensor::Tensor::zeros(tensor::DType::F32, tensor::Shape{1, 8, 8});
  auto wrong = tensor::Tensor::zeros(tensor::DType::F32, tensor::Shape{1, 7, 8});
  auto none = inference_codes(model, {}, *lat, 8, 0, 1, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "inference_codes expects at least one codes tensor");
  auto bad = inference_codes(model, {*codes}, *lat, 8, 0, 1, *wrong);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "initial latent override shape must match [batch, seq_len_interp, latent_dim]");
  EXPECT_EQ(clamp_ode_steps(0), 1u);
  EXPECT_EQ(clamp_ode_steps(10), 10u);
  EXPECT_EQ(clamp_ode_steps(51), 50u);
}

// At time 0 every angle is 0, so the 256 cosines in the first half are 1 and the 256 sines in the
// second half are 0. This also pins the order, cosines first.
TEST(FlowEstimator, TimeFeaturesAtZero) {
  auto f = timestep_features(512, 0.0f);
  ASSERT_TRUE(f.has_value());
  auto v = f->to_f32_vector();
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(v[size_t(i)], 1.0f);
    EXPECT_EQ(v[size_t(256 + i)], 0.0f);
  }
}

TEST(FlowEstimator, ZeroModulationLeavesTheBlockInput) {
  // A block whose table and modulation are all zero has zero gates.
  FlowMatching model = testing::hashed_model(testing::tiny_config());
  // The block is copied, so replacing its table leaves the model's own block as it was.
  TransformerBlock block = model.estimator.transformer_blocks[0];
  block.scale_shift_table = *tensor::Tensor::zeros(tensor::DType::F32, tensor::Shape{6, 16});
  auto x = tensor::Tensor::full(tensor::DType::F32, tensor::Shape{1, 5, 16}, 0.25);
  auto mod = tensor::Tensor::zeros(tensor::DType::F32, tensor::Shape{1, 6, 16});
  auto y = transformer_block_forward(block, *x, *mod);
  ASSERT_TRUE(y.has_value());
  // With zero gates each residual branch adds nothing, so the output must equal the input exactly
  // and no tolerance is needed.
  EXPECT_EQ(y->to_f32_vector(), x->to_f32_vector());
}

// The tiny config's proj_in takes 28 channels, the last dimension of its input. A width of 7 must
// give an error, not a result.
TEST(FlowEstimator, ProjectLayerRefusesAnotherWidth) {
  FlowMatching model = testing::hashed_model(testing::tiny_config());
  auto x = tensor::Tensor::zeros(tensor::DType::F32, tensor::Shape{1, 4, 7});
  auto y = project_layer_forward(model.estimator.proj_in, *x);
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error().message(), "project conv input channels mismatch");
}

}  // namespace
}  // namespace velkor::heartcodec
