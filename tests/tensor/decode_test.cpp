// The step-order kernels: SIMD dots equal the scalar order bit for bit (f32, bf16,
// f16 weights, one or two inputs per row), the parallel row products equal the
// row-by-row dots, and the operations check their arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "oracle.h"
#include "tensor/decode.h"
#include "tensor/elementwise.h"

namespace velkor::tensor {
namespace {

using testing::unwrap;

// Compares bit patterns, not values: 0.0f and -0.0f count as different, and a NaN equals a NaN
// with the same payload. With == both answers would be the other way round.
bool same(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

TEST(DecodeKernels, SimdDotsEqualTheScalarOrder) {
  std::mt19937 g(7);
  std::normal_distribution<float> nd;
  // The lengths sit below, at and just past 64: 63 is all remainder for a 64-wide step, 65 and 130
  // leave 1 and 2 elements, and 320, 2048 and 8192 divide evenly.
  for (size_t n : {1u, 7u, 63u, 64u, 65u, 130u, 320u, 2048u, 8192u}) {
    std::vector<float> w(n), x(n), x2(n);
    std::vector<uint16_t> wb(n), wh(n);
    for (size_t i = 0; i < n; ++i) {
      w[i] = nd(g), x[i] = nd(g), x2[i] = nd(g);
      wb[i] = f32_to_bf16(w[i]);
      wh[i] = f32_to_f16(w[i]);
    }
    EXPECT_TRUE(same(kernels::dot_f32(w.data(), x.data(), n), kernels::dot_f32_scalar(w.data(), x.data(), n))) << n;
    EXPECT_TRUE(same(kernels::dot_bf16(wb.data(), x.data(), n), kernels::dot_bf16_scalar(wb.data(), x.data(), n)))
        << n;
    EXPECT_TRUE(same(kernels::dot_f16(wh.data(), x.data(), n), kernels::dot_f16_scalar(wh.data(), x.data(), n))) << n;
    // A widened copy gives the 16-bit weights' bits.
    std::vector<float> wide(n);
    // Every bf16 value is also an f32 value, so widening loses nothing and the two dots below may
    // be compared by bits, not by a tolerance.
    for (size_t i = 0; i < n; ++i) wide[i] = bf16_to_f32(wb[i]);
    EXPECT_TRUE(same(kernels::dot_f32(wide.data(), x.data(), n), kernels::dot_bf16(wb.data(), x.data(), n))) << n;
    // Two inputs in one pass: each the one-input bits.
    for (DType t : {DType::F32, DType::BF16, DType::F16}) {
      // The branches of the conditional have different pointer types, so the casts give them a
      // common one; the kernels learn the element type from `t` alone.
      const void* wp = t == DType::F32 ? static_cast<const void*>(w.data())
                                       : t == DType::BF16 ? static_cast<const void*>(wb.data()) : wh.data();
      float two[2];
      // The weights serve as a matrix of n columns, of which row 0 is read. two[0] belongs to x
      // and two[1] to x2.
      kernels::row_dot2(wp, t, n, 0, x.data(), x2.data(), two);
      EXPECT_TRUE(same(two[0], kernels::row_dot(wp, t, n, 0, x.data()))) << n;
      EXPECT_TRUE(same(two[1], kernels::row_dot(wp, t, n, 0, x2.data()))) << n;
    }
    // Equal bits would also come from two kernels that share a mistake, so a double sum anchors
    // the value. It starts from the rounded bf16 weights, which keeps the conversion error out of
    // the comparison. The tolerance grows with the square root of the length: 8e-4 for n = 64,
    // about 9e-3 for n = 8192.
    double exact = 0;
    for (size_t i = 0; i < n; ++i) exact += double(bf16_to_f32(wb[i])) * x[i];
    EXPECT_NEAR(kernels::dot_bf16(wb.data(), x.data(), n), exact, 1e-4 * std::sqrt(double(n)));
  }
}

TEST(DecodeKernels, RowPairsEqualRowDots) {
  // Widths on both sides of the point where a pair shares its input loads (32 KiB
  // of inputs), with and without a tail past the last 64 columns.
  std::mt19937 g(9);
  std::normal_distribution<float> nd;
  // One input of 8192 floats fills 32 KiB, and so do two inputs of 4096, so the widths lie around
  // both sizes. 64, 4096, 4160 and 8256 are multiples of 64; 100, 4170 and 8200 leave tails of 36,
  // 10 and 8 columns.
  for (size_t cols : {64u, 100u, 4096u, 4160u, 4170u, 8256u, 8200u}) {
    std::vector<float> w(2 * cols), x0(cols), x1(cols);
    std::vector<uint16_t> wb(2 * cols), wh(2 * cols);
    for (size_t i = 0; i < 2 * cols; ++i) {
      w[i] = nd(g);
      wb[i] = f32_to_bf16(w[i]);
      wh[i] = f32_to_f16(w[i]);
    }
    for (size_t i = 0; i < cols; ++i) x0[i] = nd(g), x1[i] = nd(g);
    for (DType t : {DType::F32, DType::BF16, DType::F16}) {
      const void* wp = t == DType::F32 ? static_cast<const void*>(w.data())
                                       : t == DType::BF16 ? static_cast<const void*>(wb.data()) : wh.data();
      for (size_t batch : {1u, 2u}) {
        float out[4];
        // Results are grouped by input, then by row: out[2 * b + j] is input b against row j. A
        // batch of 1 gives out[0] and out[1], and the loop below reads no further, so the
        // uninitialised rest does not matter.
        kernels::row_dot_pair(wp, t, cols, 0, x0.data(), x1.data(), batch, out);
        for (size_t b = 0; b < batch; ++b)
          for (size_t j = 0; j < 2; ++j)
            EXPECT_TRUE(same(out[2 * b + j], kernels::row_dot(wp, t, cols, j, b ? x1.data() : x0.data())))
                << cols << " " << dtype_name(t) << " " << batch << " " << b << " " << j;
      }
    }
  }
}

TEST(DecodeKernels, RowProductsEqualRowByRowDots) {
  std::mt19937 g(3);
  std::normal_distribution<float> nd;
  const int64_t rows = 1000, cols = 320;
  std::vector<float> wf(size_t(rows * cols));
  for (auto& v : wf) v = nd(g);
  Tensor w = unwrap(cast(unwrap(Tensor::from_f32(Shape{rows, cols}, wf)), DType::BF16));
  std::vector<float> bias(rows);
  for (auto& v : bias) v = nd(g);
  Tensor b = unwrap(Tensor::from_f32(Shape{rows}, bias));
  // One, two and three tokens: a single input, a full pair, and a pair with one input left over.
  for (int64_t tokens : {1, 2, 3}) {
    std::vector<float> xv(size_t(tokens * cols));
    for (auto& v : xv) v = nd(g);
    Tensor x = unwrap(Tensor::from_f32(Shape{tokens, cols}, xv));
    // The row range is half-open, so 200 to 900 gives 700 output columns. The bias still has one
    // value for each of the 1000 weight rows, not one per selected row.
    Tensor y = unwrap(rowdot(x, w, 200, 900, b));
    ASSERT_EQ(y.shape(), (Shape{tokens, 700}));
    const float* yp = y.data<float>();
    for (int64_t t = 0; t < tokens; ++t)
      for (int64_t r = 200; r < 900; ++r) {
        // Weight and bias are indexed by the absolute row, the output by the row less 200: token
        // 1, row 205 is yp[705]. The bias is added after the finished dot; adding it earlier could
        // round differently and break the bit comparison.
        float want = kernels::dot_bf16_scalar(w.data<uint16_t>() + r * cols, xv.data() + t * cols, size_t(cols)) +
                     bias[size_t(r)];
        ASSERT_TRUE(same(want, yp[t * 700 + r - 200])) << t << " " << r;
      }
  }
  auto bad = rowdot(unwrap(Tensor::zeros(DType::F32, Shape{2, 7})), w, 0, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "rowdot: input width 7 does not match weight [1000, 320]");
  // The width fits here, so the range alone is at fault: its end, 1001, is one past the 1000 rows.
  EXPECT_FALSE(rowdot(unwrap(Tensor::zeros(DType::F32, Shape{2, 320})), w, 10, 1001));
}

TEST(DecodeKernels, RingAttentionReadsOldestFirst) {
  // A ring that wrapped gives the bits of the same positions stored in order.
  std::mt19937 g(5);
  std::normal_distribution<float> nd;
  const int64_t cap = 5, d = 8;
  // Two query heads with two queries each read the single key and value head built below.
  std::vector<float> kv(size_t(cap * d)), vv(size_t(cap * d)), qv(size_t(2 * 2 * d));
  for (auto* v : {&kv, &vv, &qv})
    for (auto& x : *v) x = nd(g);
  Tensor q = unwrap(Tensor::from_f32(Shape{1, 2, 2, d}, qv));
  Tensor k = unwrap(Tensor::from_f32(Shape{1, 1, cap, d}, kv)), v = unwrap(Tensor::from_f32(Shape{1, 1, cap, d}, vv));
  // The same keys rotated so that the oldest sits at slot 2.
  std::vector<float> kr(kv.size()), vr(vv.size());
  for (int64_t j = 0; j < cap; ++j) {
    // Position j moves to slot (j + 2) % 5: positions 0, 1, 2 land in slots 2, 3, 4, and positions
    // 3 and 4 wrap to slots 0 and 1.
    std::memcpy(kr.data() + ((j + 2) % cap) * d, kv.data() + j * d, size_t(d) * 4);
    std::memcpy(vr.data() + ((j + 2) % cap) * d, vv.data() + j * d, size_t(d) * 4);
  }
  Tensor k2 = unwrap(Tensor::from_f32(Shape{1, 1, cap, d}, kr)), v2 = unwrap(Tensor::from_f32(Shape{1, 1, cap, d}, vr));
  for (int64_t window : {0, 2}) {
    Tensor a = unwrap(ring_attention(q, k, v, {0, cap, window, 0.0f}));
    // The leading 2 names the slot of the oldest position, where the unrotated call has 0.
    // Everything else matches, so a difference in bits can come only from how the ring is walked.
    Tensor b = unwrap(ring_attention(q, k2, v2, {2, cap, window, 0.0f}));
    EXPECT_TRUE(testing::same_bits(a, b)) << window;
  }
  EXPECT_FALSE(ring_attention(q, k, v, {0, 1, 0, 0.0f}));  // fewer positions than queries
}

TEST(DecodeKernels, RingWeightedSumsEqualTheScalarOrder) {
  // Slices narrower than, equal to and between the register widths; rings that
  // wrap; one to four heads at once. Each head also equals ring_attend's sums.
  std::mt19937 g(11);
  std::normal_distribution<float> nd;
  const int64_t cap = 9, stride = 40;
  std::vector<float> v(size_t(cap * stride)), p(4 * cap);
  for (auto& x : v) x = nd(g);
  for (auto& x : p) x = nd(g);
  struct Case {
    size_t width, heads;
    int64_t head, first, last;
  };
  // The fields are width, number of heads, ring start, first and last position, with `last`
  // included. Case{32, 2, 6, 1, 7} starts at slot (6 + 1) % 9 = 7 and visits 7, 8, 0, 1, 2, 3, 4.
  for (const Case& c : {Case{32, 4, 0, 0, 8}, Case{32, 2, 6, 1, 7}, Case{17, 3, 4, 0, 8}, Case{16, 1, 8, 2, 2},
                        Case{7, 4, 3, 0, 5}, Case{1, 2, 0, 3, 8}, Case{32, 3, 5, 0, 0}}) {
    // Both buffers start at -1 and are compared in full, so a write past the slice width or into
    // the row of an unused head shows up as a difference.
    std::vector<float> got(4 * 32, -1.0f), want(4 * 32, -1.0f);
    // Each slice begins 3 floats into its slot; with the greatest width, 32, it ends at 35 and
    // stays inside the stride of 40.
    kernels::ring_weighted_sum(p.data(), cap, c.heads, v.data() + 3, cap, stride, c.head, c.first, c.last, c.width,
                               got.data(), 32);
    kernels::ring_weighted_sum_scalar(p.data(), cap, c.heads, v.data() + 3, cap, stride, c.head, c.first, c.last,
                                      c.width, want.data(), 32);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << c.width << " " << c.heads << " " << i;
    for (size_t r = 0; r < c.heads; ++r)
      for (size_t e = 0; e < c.width; ++e) {
        // The weights are counted from `first` but the slots from the ring start, so weight 0 of a
        // head belongs to position `first`. Positions are added oldest to newest in float, because
        // another order could change the last bits.
        float acc = 0.0f;
        for (int64_t j = c.first; j <= c.last; ++j)
          acc += p[r * cap + size_t(j - c.first)] * v[size_t(((c.head + j) % cap) * stride + 3) + e];
        ASSERT_TRUE(same(acc, got[r * 32 + e])) << c.width << " " << r << " " << e;
      }
  }
}

}  // namespace
}  // namespace velkor::tensor
