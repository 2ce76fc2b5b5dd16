// Reductions, sorting, convolutions and weight norm against PyTorch; the random
// generator against its documented definition.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "oracle.h"
#include "tensor/conv.h"
#include "tensor/random.h"
#include "tensor/reduce.h"
#include "tensor/shape_ops.h"

namespace velkor::tensor {
namespace {

using testing::close;
using testing::unwrap;

// Checks reductions, convolutions and random draws in three ways: against recorded outputs,
// against a _reference twin of the same kernel, and against values worked out by hand. Tests that
// use records first call VELKOR_NEED_ORACLE, which ends the test when there are none, then look up
// inputs and expected outputs by slash-separated names. unwrap() turns an error result into a
// recorded failure plus a default value, so the test carries on to its other checks. Convolution
// records are grouped by a running index, and each loop stops at the first index with no input.
TEST(TensorOracle, ReductionsTopkSortCumsum) {
  VELKOR_NEED_ORACLE(o);
  const Tensor& x = (*o)["reduce/x"];
  EXPECT_TRUE(close(unwrap(sum_last(x)), (*o)["reduce/sum"], 1e-5, 1e-5));
  EXPECT_TRUE(close(unwrap(mean_last(x)), (*o)["reduce/mean"], 1e-6, 1e-5));
  // Max picks an existing element and does no arithmetic, so unlike the sums above it must match
  // exactly.
  EXPECT_TRUE(close(unwrap(max_last(x)), (*o)["reduce/max"], 0, 0));
  EXPECT_EQ(unwrap(argmax_last(x)).to_i64_vector(), (*o)["reduce/argmax"].to_i64_vector());
  EXPECT_TRUE(close(unwrap(cumsum_last(x)), (*o)["reduce/cumsum"], 1e-5, 1e-5));
  EXPECT_EQ(unwrap(cumsum_last((*o)["reduce/xi"])).to_i64_vector(), (*o)["reduce/cumsum_i"].to_i64_vector());
  ValuesIndices t = unwrap(topk(x, 5));
  EXPECT_TRUE(close(t.values, (*o)["reduce/topk_v"], 0, 0));
  // Indices are compared as a sequence, so the order of the five entries counts and not just which
  // elements were chosen.
  EXPECT_EQ(t.indices.to_i64_vector(), (*o)["reduce/topk_i"].to_i64_vector());
  ValuesIndices s = unwrap(sort_descending((*o)["reduce/xs"]));
  EXPECT_TRUE(close(s.values, (*o)["reduce/sort_v"], 0, 0));
  EXPECT_EQ(s.indices.to_i64_vector(), (*o)["reduce/sort_i"].to_i64_vector());
}

TEST(TensorOps, SortUsesIeeeTotalOrderAndIsStable) {
  // The repeated 1.0f and -0.0f values show whether equal keys keep their input order. Negating
  // NAN flips its sign bit, which total order places below -inf, while ordinary < leaves both NaNs
  // unordered.
  std::vector<float> v = {-0.0f, 1.0f, NAN, 0.0f, -INFINITY, -NAN, INFINITY, 1.0f, -0.0f};
  ValuesIndices s = unwrap(sort_descending(unwrap(Tensor::from_f32(Shape{9}, v))));
  // +NaN, +inf, 1 (index 1), 1 (index 7), +0, -0 (index 0), -0 (index 8), -inf, -NaN
  EXPECT_EQ(s.indices.to_i64_vector(), (std::vector<int64_t>{2, 6, 1, 7, 3, 0, 8, 4, 5}));
  // topk must agree with the first entries of the full sort, here with the cut just after the tied
  // pair at 1 and 7.
  ValuesIndices t = unwrap(topk(unwrap(Tensor::from_f32(Shape{9}, v)), 4));
  EXPECT_EQ(t.indices.to_i64_vector(), (std::vector<int64_t>{2, 6, 1, 7}));
  // Asking for 10 of 9 elements must return an error, not a shorter result.
  EXPECT_FALSE(topk(unwrap(Tensor::from_f32(Shape{9}, v)), 10).has_value());
}

TEST(TensorOracle, Conv1dStridesDilationsGroupsCausal) {
  VELKOR_NEED_ORACLE(o);
  // Records have to be numbered from 0 without gaps, since the first missing index ends the loop.
  for (int i = 0; o->has("conv/" + std::to_string(i) + "/x"); ++i) {
    std::string c = "conv/" + std::to_string(i);
    SCOPED_TRACE(c);
    auto a = (*o)[c + "/args"].to_i64_vector();
    Conv1dOptions opt;
    // The args record holds stride, padding, dilation, groups and causal in this order. The
    // transposed case below uses another order, with output_padding third.
    opt.stride = a[0];
    opt.padding = a[1];
    opt.dilation = a[2];
    opt.groups = a[3];
    opt.causal = a[4] != 0;
    const Tensor &x = (*o)[c + "/x"], &w = (*o)[c + "/w"], &b = (*o)[c + "/bias"];
    EXPECT_TRUE(close(unwrap(conv1d(x, w, b, opt)), (*o)[c + "/y"], 1e-5, 1e-5));
    // Holding the reference to the same record is what lets the random-shape test below use it as
    // the yardstick.
    EXPECT_TRUE(close(unwrap(conv1d_reference(x, w, b, opt)), (*o)[c + "/y"], 1e-5, 1e-5)) << "reference";
    // The same data channels-last.
    opt.channels_last = true;
    // Only the data swaps channels and time; weight and bias keep their layout. Swapping the
    // result back lets the same /y record serve both layouts.
    Tensor xl = unwrap(transpose(x, 1, 2));
    EXPECT_TRUE(close(unwrap(transpose(unwrap(conv1d(xl, w, b, opt)), 1, 2)), (*o)[c + "/y"], 1e-5, 1e-5)) << "channels last";
  }
}

TEST(TensorOracle, ConvTranspose1dStridesPaddingGroups) {
  VELKOR_NEED_ORACLE(o);
  for (int i = 0; o->has("convt/" + std::to_string(i) + "/x"); ++i) {
    std::string c = "convt/" + std::to_string(i);
    SCOPED_TRACE(c);
    auto a = (*o)[c + "/args"].to_i64_vector();
    ConvTranspose1dOptions opt;
    opt.stride = a[0];
    opt.padding = a[1];
    opt.output_padding = a[2];
    opt.dilation = a[3];
    opt.groups = a[4];
    const Tensor &x = (*o)[c + "/x"], &w = (*o)[c + "/w"], &b = (*o)[c + "/bias"];
    const Tensor& want = (*o)[c + "/y"];
    EXPECT_TRUE(close(unwrap(conv_transpose1d(x, w, b, opt)), want, 1e-5, 1e-5));
    EXPECT_TRUE(close(unwrap(conv_transpose1d_reference(x, w, b, opt)), want, 1e-5, 1e-5)) << "reference";
    // Trimming must equal cutting samples off the untrimmed output. With a length of 10, one off
    // the left and two off the right leave positions 1 to 7. close() also compares shapes, so a
    // wrong length fails too.
    opt.trim_left = 1;
    opt.trim_right = 2;
    EXPECT_TRUE(close(unwrap(conv_transpose1d(x, w, b, opt)), unwrap(slice(want, 2, 1, want.dim(2) - 2)), 1e-5, 1e-5))
        << "trimmed";
  }
}

TEST(TensorOracle, WeightNorm) {
  VELKOR_NEED_ORACLE(o);
  EXPECT_TRUE(close(unwrap(weight_norm((*o)["weight_norm/v"], (*o)["weight_norm/g"], 0)), (*o)["weight_norm/w"], 1e-6, 1e-6));
}

TEST(TensorKernels, ConvFastPathsMatchReferenceOnRandomShapes) {
  // All shapes and values come from this one fixed-seed engine in program order, so adding or
  // moving a draw changes every case after it.
  std::mt19937 rng(17);
  auto rnd = [&](const Shape& s) {
    // A new distribution per tensor keeps a spare sample held inside it from carrying over into
    // the next tensor.
    std::normal_distribution<float> nd;
    std::vector<float> v(static_cast<size_t>(s.numel()));
    for (float& f : v) f = nd(rng);
    return unwrap(Tensor::from_f32(s, v));
  };
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  for (int it = 0; it < 25; ++it) {
    // Channel counts are built as multiples of groups so that the divisions in the weight shapes
    // are exact: groups 3 and a pick of 2 give cin 6 and 2 channels per group.
    int64_t groups = pick(1, 3), cin = groups * pick(1, 5), cout = groups * pick(1, 5), k = pick(1, 8);
    Conv1dOptions c;
    c.stride = pick(1, 4);
    c.dilation = pick(1, 3);
    c.padding = pick(0, 4);
    c.groups = groups;
    c.causal = it % 4 == 0;
    // The length is at least the dilated kernel span, so one output exists even with padding 0.
    // For k 8 and dilation 3 the minimum is 7 * 3 + 1 = 22.
    int64_t t = (k - 1) * c.dilation + 1 + pick(0, 700);
    Tensor x = rnd(Shape{pick(1, 2), cin, t}), w = rnd(Shape{cout, cin / groups, k}), b = rnd(Shape{cout});
    SCOPED_TRACE(::testing::Message() << "conv it " << it);
    EXPECT_TRUE(close(unwrap(conv1d(x, w, b, c)), unwrap(conv1d_reference(x, w, b, c)), 1e-4, 1e-4));
    ConvTranspose1dOptions ct;
    ct.stride = pick(1, 10);
    ct.dilation = pick(1, 2);
    ct.groups = groups;
    // Padding removes samples from both ends, so it is capped at half of (k - 1) * dilation to
    // keep the output from vanishing. For k 8 and dilation 2 the cap is 14 / 2 = 7.
    ct.padding = pick(0, (k - 1) * ct.dilation / 2);
    // Follows PyTorch's rule that output padding must be smaller than the stride or the dilation;
    // with both at 1 only 0 is left.
    ct.output_padding = pick(0, std::max(ct.stride, ct.dilation) - 1);
    // Transposed weights put input channels first and output channels per group second, the
    // reverse of conv1d. The bias has cout entries in both cases and is reused.
    Tensor wt = rnd(Shape{cin, cout / groups, k});
    Tensor xt = rnd(Shape{1, cin, pick(1, 300)});
    auto fast = conv_transpose1d(xt, wt, b, ct);
    auto ref = conv_transpose1d_reference(xt, wt, b, ct);
    // Both versions must accept or reject the same options. Stopping here on a mismatch also makes
    // it valid to dereference ref after testing only fast.
    ASSERT_EQ(fast.has_value(), ref.has_value());
    if (fast) {
      EXPECT_TRUE(close(*fast, *ref, 1e-4, 1e-4)) << "transposed";
    }
  }
  // A long signal with many channels takes the per-tap path.
  Conv1dOptions c;
  c.padding = 3;
  Tensor x = rnd(Shape{1, 320, 700}), w = rnd(Shape{16, 320, 7});
  // An empty Tensor stands for no bias. Each output adds 320 * 7 = 2240 products, so rounding can
  // build up further and the absolute tolerance is ten times that of the loop.
  EXPECT_TRUE(close(unwrap(conv1d(x, w, Tensor(), c)), unwrap(conv1d_reference(x, w, Tensor(), c)), 1e-3, 1e-4));
}

TEST(TensorRandom, DocumentedGeneratorIsReproducible) {
  // The state is expanded by SplitMix64: its published first outputs for seed 0.
  Generator g(0);
  Generator h(0);
  uint64_t first = g.next_u64();
  EXPECT_EQ(first, h.next_u64());
  // xoshiro256++ output = rotl(s0 + s3, 23) + s0 with s0, s3 the 1st and 4th SplitMix64 outputs.
  uint64_t s0 = 0xe220a8397b1dcdafull, s3 = 0;
  {
    uint64_t x = 0;
    auto sm = [&] {
      // The increment comes before the mixing, so seed 0 does not produce 0 as its first output.
      uint64_t z = (x += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return z ^ (z >> 31);
    };
    EXPECT_EQ(sm(), s0);
    EXPECT_EQ(sm(), 0x6e789e6aa1b965f4ull);
    EXPECT_EQ(sm(), 0x06c45d188009454full);
    s3 = sm();
  }
  uint64_t sum = s0 + s3;
  // The two shifts, 23 and 64 - 23 = 41, form the rotation. The additions rely on unsigned
  // wraparound modulo 2^64.
  EXPECT_EQ(first, ((sum << 23) | (sum >> 41)) + s0);

  Tensor a = unwrap(random_normal(g, Shape{100001}));
  // The first draw of a came after one next_u64() call, so the replay has to reseed and discard
  // one output to reach the same state.
  g.reseed(0);
  g.next_u64();
  EXPECT_TRUE(testing::same_bits(a, unwrap(random_normal(g, Shape{100001}))));
  double m = 0, v = 0;
  for (float f : a.to_f32_vector()) m += f;
  m /= double(a.numel());
  for (float f : a.to_f32_vector()) v += (f - m) * (f - m);
  v /= double(a.numel());
  // For 100001 samples the standard error of the mean is about 0.003 and that of the variance
  // about 0.0045, so these bounds leave room for chance but catch a wrong scale.
  EXPECT_NEAR(m, 0.0, 0.01);
  EXPECT_NEAR(v, 1.0, 0.02);
  Tensor u = unwrap(random_uniform(g, Shape{100000}, -2.0f, 3.0f));
  double um = 0;
  for (float f : u.to_f32_vector()) {
    ASSERT_GE(f, -2.0f);
    ASSERT_LT(f, 3.0f);
    um += f;
  }
  // The midpoint of [-2, 3) is 0.5. The spread of 5 gives a standard error near 0.005 over 100000
  // samples.
  EXPECT_NEAR(um / 1e5, 0.5, 0.02);
  // The fan-in is passed in and not derived from the shape: 27 gives a bound of 1 / sqrt(27),
  // about 0.192, with the upper end excluded.
  Tensor kaiming = unwrap(kaiming_uniform(g, Shape{64, 9}, 9 * 3));
  for (float f : kaiming.to_f32_vector()) {
    ASSERT_GE(f, -1.0f / std::sqrt(27.0f));
    ASSERT_LT(f, 1.0f / std::sqrt(27.0f));
  }
  // A fan-in of 0 would mean dividing by zero in the bound, so an error is expected.
  EXPECT_FALSE(kaiming_uniform(g, Shape{2}, 0).has_value());
  reseed_device_generator(42);
  Tensor d1 = unwrap(random_uniform(device_generator(), Shape{8}));
  // The device generator is shared state that the first draw has advanced, so it needs the same
  // seed again before the second draw.
  reseed_device_generator(42);
  EXPECT_TRUE(testing::same_bits(d1, unwrap(random_uniform(device_generator(), Shape{8}))));
}

}  // namespace
}  // namespace velkor::tensor
