// The Oobleck VAE decoder against the PyTorch reference of the tiny set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "acestep/config.h"
#include "acestep/vae.h"
#include "audio_reference.h"
#include "support/process.h"
#include "weights/fixture_writer.h"

namespace velkor::acestep {
namespace {

using tensor::Shape;
using tensor::Tensor;
using testing::AudioReference;
using testing::error_of;

// Returns a reference, so each test indexes records and builds fixture paths on the object that
// need() hands out, without a copy.
const AudioReference& reference() { return AudioReference::need(); }

// Parses the file again on each call and returns by value, so a test may edit its copy without
// touching what the others see.
OobleckVaeConfig tiny_config() { return *read_oobleck_vae_config(reference().path("vae_config.json")); }

TEST(AceStepVae, DecodeMatchesReference) {
  const auto& ref = reference();
  auto vae = load_oobleck_decoder(tiny_config(), ref.path("acestep-vae.bpk"));
  ASSERT_TRUE(vae.has_value()) << vae.error().message();
  EXPECT_EQ(vae->hop_length, 6u);
  EXPECT_EQ(vae->decoder_input_channels, 4u);
  auto audio = vae_decode(*vae, ref["vae/latent"]);
  ASSERT_TRUE(audio.has_value()) << audio.error().message();
  // The layout is batch, audio channel, sample: 36 samples are six hops of 6.
  EXPECT_EQ(audio->shape(), (Shape{1, 2, 36}));
  EXPECT_LT(error_of(*audio, ref["vae/audio"]), 2e-5);
}

// Decoding block by block (blocks far shorter than the halos of the dilated units)
// gives the whole-signal result.
TEST(AceStepVae, BlockedDecodeMatchesWholeSignal) {
  const auto& ref = reference();
  auto vae = load_oobleck_decoder(tiny_config(), ref.path("acestep-vae.bpk"));
  ASSERT_TRUE(vae.has_value());
  // A block size of 0 asks for the whole signal in one pass, the baseline for the loop below.
  auto whole = vae_decode(*vae, ref["vae/latent"], 0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_LT(error_of(*whole, ref["vae/audio"]), 2e-5);
  for (int64_t block : {1, 2, 5, 7, 13}) {
    auto blocked = vae_decode(*vae, ref["vae/latent"], block);
    ASSERT_TRUE(blocked.has_value()) << block;
    // Compared with the whole decode, not the PyTorch record, so the bound can be tighter than
    // 2e-5 and covers only what the block seams add.
    EXPECT_LT(error_of(*blocked, *whole), 1e-6) << block;
  }
}

TEST(AceStepVae, RejectsOtherLatentChannels) {
  auto vae = load_oobleck_decoder(tiny_config(), reference().path("acestep-vae.bpk"));
  ASSERT_TRUE(vae.has_value());
  // Latents are laid out batch, frame, channel. The 5 in the message is therefore the last
  // dimension, and the 6 is the frame count.
  auto audio = vae_decode(*vae, *Tensor::zeros(tensor::DType::F32, Shape{1, 6, 5}));
  ASSERT_FALSE(audio.has_value());
  EXPECT_EQ(audio.error().message(), "expected 4 latent channels, got 5");
}

TEST(AceStepVae, LoadErrorsAreOneMessage) {
  // A checkpoint of another model is a readable file with the wrong tensor names, so the failure
  // comes from matching names and not from opening the file.
  const std::string path = reference().path("acestep-dit.bpk");
  auto vae = load_oobleck_decoder(tiny_config(), path);
  ASSERT_FALSE(vae.has_value());
  const std::string& m = vae.error().message();
  // With a start position of 0, rfind can match only at index 0, which makes this a prefix test.
  EXPECT_EQ(m.rfind("failed to load VAE decoder from " + path + ": ", 0), 0u) << m;
  EXPECT_NE(m.find("Missing tensors: "), std::string::npos) << m;
  EXPECT_EQ(vae.error().cause(), nullptr);
}

TEST(AceStepVae, RejectsConfigurationsItCannotBuild) {
  OobleckVaeConfig c = tiny_config();
  c.channel_multiples = {1};
  EXPECT_FALSE(new_oobleck_decoder(c).has_value());
  c = tiny_config();
  c.downsampling_ratios = {2, 0};
  EXPECT_FALSE(new_oobleck_decoder(c).has_value());
  c = tiny_config();
  // The product is 18446744065119617025. It still fits an unsigned 64-bit integer but not a signed
  // one, so a test for unsigned wraparound alone would let it through.
  c.downsampling_ratios = {4294967295ull, 4294967295ull};
  EXPECT_FALSE(new_oobleck_decoder(c).has_value());
}

// All-zero parameters: zero effective weights (the 1e-12 keeps the division
// finite), so the audio is exactly zero; Snake with alpha = beta = 0 is
// x + sin(x)² / (1 + 1e-9).
TEST(AceStepVae, ZeroWeightsStayFinite) {
  const OobleckVaeConfig c = tiny_config();
  auto built = new_oobleck_decoder(c);
  ASSERT_TRUE(built.has_value());
  // The built decoder serves only as a source of parameter paths and shapes; the one that decodes
  // is loaded from the file written below.
  weights::RecordWalk walk;
  visit_oobleck_decoder(walk, *built);
  std::vector<weights::fixtures::FixtureTensor> tensors;
  for (const auto& p : walk.params()) tensors.emplace_back(p.path, weights::ElementType::F32, p.spec.shape);
  const std::string path = velkor::testing::make_temp_dir() + "/zero-vae.bpk";
  ASSERT_TRUE(weights::fixtures::write_burnpack(path, tensors).has_value());
  auto vae = load_oobleck_decoder(c, path);
  ASSERT_TRUE(vae.has_value()) << vae.error().message();
  auto audio = vae_decode(*vae, reference()["vae/latent"]);
  ASSERT_TRUE(audio.has_value());
  // NaN compares unequal to everything, so this exact test also catches a zero divided by zero.
  for (float v : audio->to_f32_vector()) ASSERT_EQ(v, 0.0f);

  // Snake takes batch, channel, time, unlike the channel-last latent: the first input has one
  // channel and is refused, the second has three.
  std::vector<float> xs = {0.5f, -2.0f};
  auto y = snake_forward(vae->snake1, *Tensor::from_f32(Shape{1, 1, 2}, xs));
  ASSERT_FALSE(y.has_value());  // 3 channels expected
  auto y3 = snake_forward(vae->snake1, *Tensor::from_f32(Shape{1, 3, 1}, std::vector<float>{0.5f, -2.0f, 1.0f}));
  ASSERT_TRUE(y3.has_value());
  auto v = y3->to_f32_vector();
  const float in[] = {0.5f, -2.0f, 1.0f};
  // For 0.5 the sine squared is about 0.2298, giving 0.7298; for -2 it is about 0.8268, giving
  // -1.1732.
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(v[i], in[i] + std::sin(in[i]) * std::sin(in[i]) / (1.0 + 1e-9), 1e-6);
}

}  // namespace
}  // namespace velkor::acestep
