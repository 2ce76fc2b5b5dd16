// The sgemm prefill against the step-order decoder: the same outputs to f32
// rounding, and caches that later steps read alike.
#include <gtest/gtest.h>

#include <cmath>

#include "nn/decoder.h"
#include "nn/decoder_prefill.h"
#include "tensor/random.h"
#include "tensor/shape_ops.h"

namespace velkor {
namespace {

using tensor::Tensor;

// Runs one randomly filled decoder over the same input by two prefill routes, decoder_forward_gemm
// and decoder_forward_composed, and compares the outputs within a tolerance. Each route has its
// own caches and rotary table. One more decoder_forward step then reads both sets of caches, which
// shows that the stored keys and values agree and not just the prefill outputs.
Tensor random(tensor::Generator& g, tensor::Shape s, float scale) {
  Tensor t = *tensor::random_normal(g, s, 0.0f, scale);
  return t;
}

// Weights are drawn from one generator in a fixed order, so a seed gives the same decoder again;
// changing the order changes the weights. The embedding and output head are not filled, so the
// config has to switch them off.
nn::Decoder random_decoder(const nn::DecoderConfig& c, uint64_t seed) {
  tensor::Generator g(seed);
  nn::Decoder d = *nn::make_decoder(c);
  // A deviation of 1 / sqrt(in), 0.125 for 64 inputs, keeps the outputs at about the scale of the
  // inputs through the layers.
  auto fill = [&](nn::Linear& l) { l.weight = random(g, tensor::Shape{l.out, l.in}, 1.0f / std::sqrt(float(l.in))); };
  auto norm = [&](nn::RmsNorm& n) { n.weight = *tensor::random_uniform(g, tensor::Shape{n.width}, 0.9f, 1.1f); };
  for (nn::DecoderLayer& l : d.layers) {
    norm(l.attn_norm);
    norm(l.ffn_norm);
    for (nn::Linear* w : {&l.wq, &l.wk, &l.wv, &l.wo, &l.mlp.gate, &l.mlp.up, &l.mlp.down}) fill(*w);
  }
  norm(d.norm);
  return d;
}

void expect_close(const Tensor& a, const Tensor& b, float tol) {
  std::vector<float> x = a.to_f32_vector(), y = b.to_f32_vector();
  ASSERT_EQ(x.size(), y.size());
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], tol * (1.0f + std::fabs(y[i]))) << i;
}

TEST(DecoderPrefill, GemmPrefillMatchesTheStepOrderAndStepsContinueAlike) {
  for (auto style : {tensor::RotaryStyle::AdjacentPairs, tensor::RotaryStyle::HalfSplit}) {
    nn::DecoderConfig c;
    c.d_model = 64;
    c.n_layers = 2;
    c.n_heads = 4;
    c.n_kv_heads = 2;
    c.hidden = 96;
    // Without an embedding or a head the decoder takes and returns vectors of width 64, so random
    // input can be fed in directly.
    c.embedding = false;
    c.output_head = false;
    c.rotary_style = style;
    nn::Decoder d = random_decoder(c, 3);
    tensor::Generator g(9);
    Tensor x = random(g, tensor::Shape{2, 11, 64}, 1.0f);
    Tensor next = random(g, tensor::Shape{2, 1, 64}, 1.0f);
    // The width 16 is d_model / n_heads = 64 / 4.
    auto rot_a = *nn::Rotary::make(nn::rotary_inv_freq(16, 10000.0f), 4, style);
    auto rot_b = *nn::Rotary::make(nn::rotary_inv_freq(16, 10000.0f), 4, style);
    // 16 slots hold the 11 prompt positions and the later step, so these caches need not slide.
    auto caches_a = *nn::make_caches(d, 2, 16, false);
    auto caches_b = *nn::make_caches(d, 2, 16, false);
    auto a = nn::decoder_forward_gemm(d, caches_a, rot_a, x, {0, 0, true});
    auto b = nn::decoder_forward_composed(d, caches_b, rot_b, x, {0, 0, true});
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    expect_close(*a, *b, 2e-5f);
    EXPECT_EQ(caches_a[0].len(), 11);
    auto sa = nn::decoder_forward(d, caches_a, rot_a, next);
    auto sb = nn::decoder_forward(d, caches_b, rot_b, next);
    ASSERT_TRUE(sa && sb);
    expect_close(*sa, *sb, 2e-5f);
  }
}

}  // namespace
}  // namespace velkor
