// The step-order decoder operations and a whole decoder on the Vulkan device: the
// CPU's bits, token after token, and the same sampled tokens.
#include "nn/decoder.h"
#include "nn/sampling.h"
#include "tensor/decode.h"
#include "vk_fixture.h"

namespace velkor::tensor::vulkan::testing {
namespace {

// Runs step-order operations and a two-layer decoder on the CPU and on the Vulkan device and
// compares the outcomes. Inputs are made on the CPU, uploaded with on() and fetched with back(),
// so both sides start from the same values. Where the device lacks float64, the operations whose
// exact bits depend on it are held to a tolerance instead. The decoder test feeds both models the
// same prompt and then the same tokens, so their caches must advance in step.
class StepOrderTest : public VulkanTest {};

TEST_F(StepOrderTest, OperationsGiveTheCpuBits) {
  // rowdot: odd widths, every weight type, 1 to 6 tokens (two passes of 4), a bias,
  // a weight past one 1 MiB binding.
  struct Case {
    int64_t tokens, k, n;
  };
  // The last case has a weight of 300 x 2048 elements: 2,457,600 bytes as F32 and 1,228,800 in the
  // 16-bit types, both above the 1,048,576 of one binding.
  for (Case c : {Case{1, 64, 70}, Case{2, 127, 33}, Case{6, 300, 50}, Case{1, 2048, 300}}) {
    Tensor x = rand(Shape{c.tokens, c.k}, uint64_t(c.k));
    Tensor bias = rand(Shape{c.n}, 2);
    for (DType t : {DType::F32, DType::BF16, DType::F16}) {
      Tensor w = *tensor::cast(rand(Shape{c.n, c.k}, 3), t);
      // The row range is half open and starts off zero: n = 70 gives rows 3 to 67, so 65 outputs
      // per token. The bias still has all n entries.
      int64_t r0 = 3, r1 = c.n - 2;
      EXPECT_TRUE(same_bits(back(rowdot(on(x), on(w), r0, r1, on(bias))), *rowdot(x, w, r0, r1, bias)))
          << c.tokens << "x" << c.k << " " << dtype_name(t);
    }
  }
  Tensor x = rand(Shape{3, 2, 2048}, 5, -3.0f, 3.0f), g = *tensor::cast(rand(Shape{2048}, 6), DType::BF16);
  EXPECT_TRUE(same_bits(back(rms_norm_sequential(on(x), on(g), 1e-5f)), *rms_norm_sequential(x, g, 1e-5f)));
  Tensor gate = rand(Shape{2, 8192}, 7, -12.0f, 12.0f), up = rand(Shape{2, 8192}, 8);
  Tensor sw_gpu = back(swiglu(on(gate), on(up))), sw_cpu = *swiglu(gate, up);
  if (ctx().limits().float64)
    EXPECT_TRUE(same_bits(sw_gpu, sw_cpu));
  else
    EXPECT_TRUE(close(sw_gpu, sw_cpu, 1e-6, 1e-6));
  // A ring of 40 of 48 slots from slot 30 (wrapping), 3 new queries, a window.
  Tensor q = rand(Shape{2, 3, 4, 128}, 9), k = rand(Shape{2, 2, 48, 128}, 10), v = rand(Shape{2, 2, 48, 128}, 11);
  for (int64_t window : {0, 7}) {
    // Starting at slot 30, 40 entries fill slots 30 to 47 (18 of them) and wrap to 0 to 21 (22 of
    // them).
    RingAttention ring{30, 40, window, 0.0f};
    Tensor a = back(ring_attention(on(q), on(k), on(v), ring)), b = *ring_attention(q, k, v, ring);
    if (ctx().limits().float64)
      EXPECT_TRUE(same_bits(a, b)) << window;
    else
      EXPECT_TRUE(close(a, b, 1e-6, 1e-5)) << window;
  }
  EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks());
}

// A tiny decoder of the Qwen3 kind (query/key norms, biases, a head width of its
// own), random bf16 weights, batch 2: the prompt and the decoded tokens.
TEST_F(StepOrderTest, DecoderTokensGiveTheCpuBits) {
  nn::DecoderConfig c;
  c.d_model = 64;
  c.n_layers = 2;
  c.n_heads = 4;
  c.n_kv_heads = 2;
  // Not d_model / n_heads, which would be 16: four heads of 24 make 96 channels, so code that
  // assumes the heads add up to d_model breaks here.
  c.head_dim = 24;
  c.hidden = 96;
  c.vocab = 300;
  c.qk_norm = true;
  c.qkv_bias = true;
  c.rotary_style = RotaryStyle::AdjacentPairs;
  nn::Decoder d = *nn::make_decoder(c);
  // Each fill takes the next seed, so no two weights are drawn from the same seed. Reordering the
  // fills changes the weights.
  uint64_t seed = 1000;
  auto fill = [&](Tensor& t, const Shape& s, bool bf16) {
    Tensor r = rand(s, seed++, -0.3f, 0.3f);
    t = bf16 ? *tensor::cast(r, DType::BF16) : r;
  };
  auto fill_linear = [&](nn::Linear& l, bool bias) {
    fill(l.weight, Shape{l.out, l.in}, true);
    if (bias) fill(l.bias, Shape{l.out}, false);
  };
  auto fill_norm = [&](nn::RmsNorm& n) { fill(n.weight, Shape{n.width}, true); };
  fill(d.embed.weight, Shape{d.embed.rows, d.embed.width}, true);
  fill_norm(d.norm);
  fill_linear(d.head, false);
  for (nn::DecoderLayer& l : d.layers) {
    fill_norm(l.attn_norm);
    fill_norm(l.ffn_norm);
    fill_norm(l.q_norm);
    fill_norm(l.k_norm);
    fill_linear(l.wq, true);
    fill_linear(l.wk, true);
    fill_linear(l.wv, true);
    fill_linear(l.wo, false);
    fill_linear(l.mlp.gate, false);
    fill_linear(l.mlp.up, false);
    fill_linear(l.mlp.down, false);
  }
  nn::Decoder g = d;
  ASSERT_TRUE(nn::move_to(g, dev()));
  auto inv = nn::rotary_inv_freq(c.head_width(), 1000000.0f);
  // The 32 positions must hold the 5 prompt tokens and the 8 decoded ones, 13 in all; the caches
  // below have the same length.
  auto rot = *nn::Rotary::make(inv, 32, c.rotary_style);
  auto grot = *nn::Rotary::make(inv, 32, c.rotary_style, dev());
  auto caches = *nn::make_caches(d, 2, 32);
  auto gcaches = *nn::make_caches(g, 2, 32, true, dev());
  std::vector<int64_t> prompt = {3, 9, 27, 11, 40, 2, 250, 299, 0, 17};  // two rows of 5
  Tensor ids = *Tensor::from_i64(Shape{2, 5}, prompt);
  auto a = nn::decoder_forward_ids(d, caches, rot, ids, {0, 0, true});
  auto b = nn::decoder_forward_ids(g, gcaches, grot, on(ids), {0, 0, true});
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  const bool exact = ctx().limits().float64;
  auto agree = [&](const Tensor& want, const Result<Tensor>& got) {
    Tensor h = back(got);
    return exact ? same_bits(h, want) : close(h, want, 1e-5, 1e-4);
  };
  EXPECT_TRUE(agree(*a, b));
  std::vector<int64_t> next = {5, 6};
  for (int step = 0; step < 8; ++step) {
    Tensor tok = *Tensor::from_i64(Shape{2, 1}, next);
    // The range 10 to 290 yields 280 scores per row, the width that the reshape below relies on.
    auto sa = nn::decoder_forward_ids(d, caches, rot, tok, {10, 290, false});
    auto sb = nn::decoder_forward_ids(g, gcaches, grot, on(tok), {10, 290, false});
    ASSERT_TRUE(sa && sb) << (sa ? sb.error().message() : sa.error().message());
    EXPECT_TRUE(agree(*sa, sb)) << step;
    // The next tokens: seeded top-k sampling on each device from the same seed.
    Tensor la = *tensor::slice(*sa, 0, 0, 1), lb = *tensor::slice(*sb, 0, 0, 1);
    la = *la.reshape(Shape{1, 280});
    lb = *lb.reshape(Shape{1, 280});
    reseed_device_generator(uint64_t(77 + step));
    int64_t ta = *nn::sample_top_k(la, 20, 0.9f, Device::cpu().generator());
    // Both devices draw from one process-wide generator, so without this second reseed the
    // device's draw would continue where the CPU's stopped.
    reseed_device_generator(uint64_t(77 + step));
    int64_t tb = *nn::sample_top_k(lb, 20, 0.9f, dev().generator());
    EXPECT_EQ(ta, tb) << step;
    // A sampled index counts from 10, so adding 10 restores the token id. The second row gets a
    // derived id that stays below the vocabulary of 300: ta = 100 gives 110 and 700 % 290 + 10 =
    // 130. Both models continue from the CPU's token, so one mismatch does not send them down
    // different sequences.
    next = {ta + 10, (ta * 7) % 290 + 10};
  }
  EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks());
}

}  // namespace
}  // namespace velkor::tensor::vulkan::testing
