// Operations on tensors larger than one binding (the shared device binds 1 MiB):
// copies, per-channel activations, linear layers and (transposed) convolutions run in pieces
// on the device and give the CPU's results; no host fallback.
#include "vk_fixture.h"

namespace velkor::tensor::vulkan::testing {
namespace {

class LargeOpsTest : public VulkanTest {
 protected:
  void expect_native() { EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks()); }
};

// 1 MiB holds 262,144 f32 elements; every case below is larger, or reads a larger span.
TEST_F(LargeOpsTest, CopiesInPiecesKeepTheBits) {
  // [2, 3, 4, 30000]: 2.9 MiB, each [4, 30000] channel block 480 KB.
  Tensor x = rand(Shape{2, 3, 4, 30000}, 1);
  Tensor dx = on(x);
  // Phases interleaved (two long axes swapped), and a row of 120,000 elements
  // whose transposition reads 1.9 MiB per piece of output.
  EXPECT_TRUE(same_bits(back(transpose(dx, 2, 3)), *transpose(x, 2, 3)));
  Tensor wide = rand(Shape{5, 120000}, 2);
  EXPECT_TRUE(same_bits(back(transpose(on(wide), 0, 1)), *transpose(wide, 0, 1)));
  const int perm[] = {3, 0, 2, 1};
  EXPECT_TRUE(same_bits(back(permute(dx, perm)), *permute(x, perm)));
  EXPECT_TRUE(same_bits(back(slice(dx, 3, 7, 29000, 3)), *slice(x, 3, 7, 29000, 3)));
  EXPECT_TRUE(same_bits(back(slice(dx, 0, 1, 2)), *slice(x, 0, 1, 2)));
  EXPECT_TRUE(same_bits(back(pad(dx, 3, 5, 6, -2.0)), *pad(x, 3, 5, 6, -2.0)));
  std::vector<Tensor> parts = {x, x}, dparts = {dx, dx};
  EXPECT_TRUE(same_bits(back(concat(dparts, 3)), *concat(parts, 3)));
  EXPECT_TRUE(same_bits(back(repeat_interleave(dx, 1, 2)), *repeat_interleave(x, 1, 2)));
  // 16-bit elements: pieces start on whole words.
  Tensor h = *tensor::cast(rand(Shape{3, 300000}, 3), DType::BF16);
  EXPECT_TRUE(same_bits(back(slice(on(h), 1, 2, 299998)), *slice(h, 1, 2, 299998)));
  expect_native();
}

TEST_F(LargeOpsTest, ChannelActivationsInPieces) {
  Tensor x = rand(Shape{2, 3, 100000}, 10, -3.0f, 3.0f);
  Tensor one = rand(Shape{1}, 11, 0.1f, 0.5f), per = rand(Shape{3}, 12, 0.1f, 0.5f);
  EXPECT_TRUE(same_bits(back(prelu(on(x), on(one), 1)), *prelu(x, one, 1)));
  EXPECT_TRUE(same_bits(back(prelu(on(x), on(per), 1)), *prelu(x, per, 1)));
  // Channel blocks of 300,000 elements: runs within one channel.
  Tensor beta = *tensor::cast(rand(Shape{3}, 13, 0.2f, 2.0f), DType::BF16);
  EXPECT_TRUE(close(back(snake(on(x), on(per), on(beta), 1)), *snake(x, per, beta, 1), 1e-5, 1e-5));
  expect_native();
}

TEST_F(LargeOpsTest, LinearOverRowsPastOneBinding) {
  struct Case {
    int64_t m, k, n;
    WeightLayout layout;
    bool bias;
  };
  const Case cases[] = {
      {1500, 200, 48, WeightLayout::InOut, true},    // input 1.1 MiB
      {1490, 24, 300, WeightLayout::OutIn, false},   // output 1.7 MiB
      {2100, 160, 160, WeightLayout::InOut, false},  // both
  };
  uint64_t seed = 20;
  for (const Case& c : cases) {
    Tensor x = rand(Shape{2, c.m / 2, c.k}, seed++);
    Tensor w = c.layout == WeightLayout::InOut ? rand(Shape{c.k, c.n}, seed++) : rand(Shape{c.n, c.k}, seed++);
    Tensor b = c.bias ? rand(Shape{c.n}, seed++) : Tensor();
    EXPECT_TRUE(close(back(linear(on(x), on(w), c.layout, c.bias ? on(b) : Tensor())), *linear(x, w, c.layout, b),
                      1e-4, 1e-4))
        << c.m << "x" << c.k << "x" << c.n;
  }
  expect_native();
}

TEST_F(LargeOpsTest, ConvolutionsInPieces) {
  struct Case {
    const char* what;
    int64_t b, cin, cout, t, k;
    Conv1dOptions o;
    DType wt;
  };
  const Case cases[] = {
      {"input rows past a binding, causal", 2, 3, 4, 100000, 7, {.causal = true}, DType::F32},
      {"one input row past a binding", 1, 2, 3, 300000, 5, {.padding = 2}, DType::F32},
      {"dilated, bf16 weight", 1, 4, 4, 80000, 3, {.dilation = 5, .causal = true}, DType::BF16},
      {"strided, padded", 2, 5, 6, 60001, 4, {.stride = 3, .padding = 2}, DType::F32},
      {"weight past a binding", 1, 256, 260, 40, 5, {.padding = 2}, DType::F32},
      {"long output from short input", 1, 300, 8, 900, 2, {.causal = true}, DType::F32},
  };
  uint64_t seed = 40;
  for (const Case& c : cases) {
    Tensor x = rand(Shape{c.b, c.cin, c.t}, seed++);
    Tensor w = *tensor::cast(rand(Shape{c.cout, c.cin, c.k}, seed++), c.wt);
    Tensor bias = rand(Shape{c.cout}, seed++);
    auto want = conv1d(x, w, bias, c.o);
    ASSERT_TRUE(want.has_value()) << c.what;
    EXPECT_TRUE(close(back(conv1d(on(x), on(w), on(bias), c.o)), *want, 1e-4, 1e-4)) << c.what;
  }
  expect_native();
}

// The upsampling convolutions of the audio decoders, with outputs, inputs or
// weights past one binding.
TEST_F(LargeOpsTest, TransposedConvolutionsInPieces) {
  struct Case {
    const char* what;
    int64_t b, cin, cout, t, k;
    ConvTranspose1dOptions o;
    DType wt;
  };
  const Case cases[] = {
      {"output rows past a binding", 2, 4, 3, 30000, 16, {.stride = 8, .padding = 4}, DType::F32},
      {"input and output past a binding, bf16", 1, 3, 2, 140000, 4, {.stride = 2, .padding = 1}, DType::BF16},
      {"dilated, trimmed, output padding", 1, 5, 4, 20001, 7,
       {.stride = 3, .padding = 2, .output_padding = 1, .dilation = 2, .trim_left = 3, .trim_right = 1}, DType::F32},
      {"weight past a binding", 1, 300, 260, 12, 4, {.stride = 2, .padding = 1}, DType::F32},
      {"stride larger than the kernel", 1, 2, 2, 100000, 3, {.stride = 5}, DType::F32},
  };
  uint64_t seed = 70;
  for (const Case& c : cases) {
    Tensor x = rand(Shape{c.b, c.cin, c.t}, seed++);
    Tensor w = *tensor::cast(rand(Shape{c.cin, c.cout, c.k}, seed++), c.wt);
    Tensor bias = rand(Shape{c.cout}, seed++);
    auto want = conv_transpose1d(x, w, bias, c.o);
    ASSERT_TRUE(want.has_value()) << c.what;
    EXPECT_TRUE(close(back(conv_transpose1d(on(x), on(w), on(bias), c.o)), *want, 1e-4, 1e-4)) << c.what;
  }
  expect_native();
}

TEST_F(LargeOpsTest, IndexSelectOfValidIndicesRunsOnTheDevice) {
  Tensor x = rand(Shape{4, 9, 5}, 60);
  std::vector<int64_t> sel = {8, 0, 3, 3, 2};
  Tensor selt = *Tensor::from_i64(Shape{5}, sel);
  EXPECT_TRUE(same_bits(back(index_select(on(x), 1, on(selt))), *index_select(x, 1, selt)));
  expect_native();
  // A bad index is the CPU's error.
  std::vector<int64_t> bad = {1, 9};
  Tensor badt = *Tensor::from_i64(Shape{2}, bad);
  auto e = index_select(on(x), 1, on(badt));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), index_select(x, 1, badt).error().message());
}

}  // namespace
}  // namespace velkor::tensor::vulkan::testing
