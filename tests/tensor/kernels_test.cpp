// Fast paths held to their scalar references on random shapes, thread-count
// determinism, into-buffer operations and the error values of bad shapes.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/worker_pool.h"
#include "oracle.h"
#include "tensor/conv.h"
#include "tensor/decode.h"
#include "tensor/elementwise.h"
#include "tensor/reduce.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/shape_ops.h"

namespace velkor::tensor {
namespace {

using testing::close;
using testing::same_bits;
using testing::unwrap;

// Values are drawn as f32 and then cast, so one generator state gives the same underlying numbers
// for every type. The distribution is made anew in each call: it may hold back a spare value
// between draws, and a shared one would make the result depend on earlier calls, not on the
// generator state alone.
Tensor random_tensor(std::mt19937& rng, const Shape& s, DType t = DType::F32, float scale = 1.0f) {
  std::normal_distribution<float> nd(0.0f, scale);
  std::vector<float> v(static_cast<size_t>(s.numel()));
  for (float& x : v) x = nd(rng);
  Tensor f = unwrap(Tensor::from_f32(s, v));
  return t == DType::F32 ? f : unwrap(cast(f, t));
}

TEST(TensorKernels, LinearFastPathMatchesReferenceOnRandomShapes) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> rows(1, 12), dim(1, 300);
  for (int iter = 0; iter < 40; ++iter) {
    int64_t m = rows(rng), k = dim(rng), n = dim(rng);
    // The type repeats every three iterations and the layout every two, so any six in a row cover
    // all six combinations.
    DType wt = std::array{DType::F32, DType::BF16, DType::F16}[size_t(iter % 3)];
    WeightLayout layout = iter % 2 ? WeightLayout::OutIn : WeightLayout::InOut;
    Tensor x = random_tensor(rng, Shape{m, k});
    // The layout decides which axis is the input: OutIn stores [n, k] and InOut stores [k, n]. In
    // both, the row range below selects among the n outputs.
    Tensor w = random_tensor(rng, layout == WeightLayout::OutIn ? Shape{n, k} : Shape{k, n}, wt);
    int64_t r0 = std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
    // Drawing r1 from r0 + 1 upwards keeps the range from being empty. With n = 1 the only
    // possible range is 0..1.
    int64_t r1 = std::uniform_int_distribution<int64_t>(r0 + 1, n)(rng);
    SCOPED_TRACE(::testing::Message() << "m=" << m << " k=" << k << " n=" << n << " rows " << r0 << ".." << r1
                                      << " " << dtype_name(wt));
    Tensor fast = unwrap(linear_rows(x, w, layout, r0, r1));
    Tensor ref = unwrap(linear_reference(x, w, layout, r0, r1));
    // Each output is a sum of k products, and the fast path may add them in another order, so the
    // first tolerance scales with k: 3e-3 at k = 300.
    EXPECT_TRUE(close(fast, ref, 1e-5 * double(k), 1e-5));
  }
}

// Widening 16-bit weights is exact: the result has the bits of an f32 copy's.
TEST(TensorKernels, SixteenBitWeightsGiveTheBitsOfTheirF32Copy) {
  std::mt19937 rng(29);
  // The row counts fall on both sides of 8, the limit of the small-row kernels tested below, so
  // the claim is checked for the few-row and the many-row paths.
  for (int64_t m : {1, 3, 8, 9, 200})
    for (DType wt : {DType::BF16, DType::F16})
      for (WeightLayout layout : {WeightLayout::OutIn, WeightLayout::InOut}) {
        int64_t k = 300, n = 700;
        Tensor x = random_tensor(rng, Shape{m, k});
        Tensor w = random_tensor(rng, layout == WeightLayout::OutIn ? Shape{n, k} : Shape{k, n}, wt);
        Tensor wf = unwrap(cast(w, DType::F32));
        // The range 10..650 leaves out outputs at both ends, so a path that ignores the offset
        // into the weights reads the wrong ones. Only the storage type differs between the two
        // calls.
        EXPECT_TRUE(same_bits(unwrap(linear_rows(x, w, layout, 10, 650)), unwrap(linear_rows(x, wf, layout, 10, 650))))
            << "m=" << m << " " << dtype_name(wt) << (layout == WeightLayout::OutIn ? " out-in" : " in-out");
      }
}

// Up to 8 input rows, both layouts, every weight type: the SIMD kernels give the
// bits of their scalar paths (the same split, the same order of every sum). The
// shapes reach input-row blocks, column blocks, ragged strips and row ranges.
TEST(TensorKernels, SmallRowKernelsGiveTheBitsOfTheirScalarPaths) {
  // m input rows of width k go against n outputs, of which r0 up to but not including r1 are
  // computed.
  struct Case {
    int64_t m, k, n, r0, r1;
  };
  const Case cases[] = {
      {1, 1024, 4096, 0, 4096},  // input rows in many blocks
      {2, 2048, 1000, 0, 1000},
      {1, 37, 20011, 5, 20000},  // wider than one column block; ragged last strip
      {3, 301, 700, 10, 650},
      {8, 130, 2050, 0, 2050},   // several column blocks at eight rows
      {5, 7, 13, 2, 13},         // no full SIMD strip, input shorter than a panel
      {4, 1, 64, 0, 64},
  };
  std::mt19937 rng(31);
  for (const Case& c : cases)
    for (DType wt : {DType::F32, DType::BF16, DType::F16})
      for (WeightLayout layout : {WeightLayout::OutIn, WeightLayout::InOut}) {
        SCOPED_TRACE(::testing::Message() << "m=" << c.m << " k=" << c.k << " n=" << c.n << " " << dtype_name(wt)
                                          << (layout == WeightLayout::OutIn ? " out-in" : " in-out"));
        Tensor x = random_tensor(rng, Shape{c.m, c.k});
        Tensor w = random_tensor(rng, layout == WeightLayout::OutIn ? Shape{c.n, c.k} : Shape{c.k, c.n}, wt);
        const int64_t cols = c.r1 - c.r0;
        std::vector<float> fast(size_t(c.m * cols)), scalar(fast.size());
        // This calls the kernel beneath linear_rows directly, with raw weights and a packed result
        // of m * cols floats, so that its scalar twin can be given exactly the same arguments.
        detail::linear_f32(x.data<float>(), c.m, c.k, w.raw(), wt, layout, c.n, c.r0, c.r1, fast.data(), cols);
        detail::linear_small_scalar(x.data<float>(), c.m, c.k, w.raw(), wt, layout, c.n, c.r0, c.r1, scalar.data(),
                                    cols);
        // The whole buffers are compared as bytes: even a zero of the other sign fails, which a
        // comparison of values would let through.
        EXPECT_EQ(std::memcmp(fast.data(), scalar.data(), fast.size() * sizeof(float)), 0);
        // and the sums are the right ones
        Tensor ref = unwrap(linear_reference(x, w, layout, c.r0, c.r1));
        EXPECT_TRUE(close(unwrap(Tensor::from_f32(Shape{c.m, cols}, fast)), ref, 1e-5 * double(c.k), 1e-5));
      }
}

TEST(TensorKernels, AttentionFastPathMatchesReferenceOnRandomShapes) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 30; ++iter) {
    int64_t hkv = std::uniform_int_distribution<int64_t>(1, 3)(rng);
    // The query heads are a multiple of the key heads, as attention requires: 2 key heads and a
    // factor of 3 give 6 query heads, three to each key head.
    int64_t hq = hkv * std::uniform_int_distribution<int64_t>(1, 4)(rng);
    int64_t s = std::uniform_int_distribution<int64_t>(1, 20)(rng);
    int64_t T = s + std::uniform_int_distribution<int64_t>(0, 600)(rng);
    // The buffers may have up to five slots more than kv_len. Those slots hold ordinary random
    // values, so a path that reads too far moves away from the reference.
    int64_t cap = T + std::uniform_int_distribution<int64_t>(0, 5)(rng);
    int64_t d = std::uniform_int_distribution<int64_t>(1, 40)(rng);
    Tensor q = random_tensor(rng, Shape{1, hq, s, d});
    Tensor k = random_tensor(rng, Shape{1, hkv, cap, d});
    Tensor v = random_tensor(rng, Shape{1, hkv, cap, d});
    AttentionOptions opt;
    opt.kv_len = T;
    opt.causal = iter % 2 == 0;
    // Causal is set on every second iteration and a window on every third, so both occur together
    // (0), causal alone (2), a window alone (3) and neither (1). Zero stands for no window.
    opt.window = iter % 3 == 0 ? std::uniform_int_distribution<int64_t>(1, 50)(rng) : 0;
    SCOPED_TRACE(::testing::Message() << "hq=" << hq << " hkv=" << hkv << " s=" << s << " T=" << T << " d=" << d);
    EXPECT_TRUE(close(unwrap(attention(q, k, v, opt)), unwrap(attention_reference(q, k, v, opt)), 1e-5, 1e-4));
  }
}

// Softmax and the norms (vector exp, vector dot products) against plain double loops.
TEST(TensorKernels, RowKernelsMatchPlainLoopsOnRandomShapes) {
  std::mt19937 rng(23);
  for (int it = 0; it < 30; ++it) {
    int64_t rows = std::uniform_int_distribution<int64_t>(1, 9)(rng);
    int64_t w = std::uniform_int_distribution<int64_t>(1, 3000)(rng);
    Tensor x = random_tensor(rng, Shape{rows, w}, DType::F32, 5.0f);
    Tensor g = random_tensor(rng, Shape{w});
    std::vector<float> xs = x.to_f32_vector(), gs = g.to_f32_vector();
    std::vector<float> sm(xs.size()), rn(xs.size()), ln(xs.size());
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = xs.data() + r * w;
      double mx = -INFINITY, sum = 0, ss = 0, mean = 0, var = 0;
      // The maximum is taken out before exp: every exponent is then at most 0, so nothing
      // overflows, and the largest element adds exactly 1, so the sum cannot be zero.
      for (int64_t i = 0; i < w; ++i) mx = std::max(mx, double(xr[i]));
      for (int64_t i = 0; i < w; ++i) sum += std::exp(double(xr[i]) - mx);
      for (int64_t i = 0; i < w; ++i) ss += double(xr[i]) * xr[i];
      for (int64_t i = 0; i < w; ++i) mean += xr[i];
      mean /= double(w);
      for (int64_t i = 0; i < w; ++i) var += (xr[i] - mean) * (xr[i] - mean);
      // The variance divides by w, not w - 1, so a row of one element is defined: its variance is
      // 0, its centred value is 0, and the epsilon keeps the division below finite.
      var /= double(w);
      for (int64_t i = 0; i < w; ++i) {
        sm[size_t(r * w + i)] = float(std::exp(double(xr[i]) - mx) / sum);
        // The epsilon is added to the mean square under the root, not to the root itself. For
        // small rows the two give clearly different results.
        rn[size_t(r * w + i)] = float(xr[i] / std::sqrt(ss / double(w) + 1e-5) * gs[size_t(i)]);
        ln[size_t(r * w + i)] = float((xr[i] - mean) / std::sqrt(var + 1e-5) * gs[size_t(i)]);
      }
    }
    SCOPED_TRACE(::testing::Message() << rows << " x " << w);
    // Softmax values are small, about 3e-4 on average in a row of 3000, so the first tolerance is
    // a hundred times tighter than for the norms; 1e-5 would hide real errors.
    EXPECT_TRUE(close(unwrap(softmax(x)), unwrap(Tensor::from_f32(x.shape(), sm)), 1e-7, 1e-5));
    EXPECT_TRUE(close(unwrap(rms_norm(x, g, 1e-5f)), unwrap(Tensor::from_f32(x.shape(), rn)), 1e-5, 1e-5));
    // The empty tensor stands for a missing bias, which is why the expected values have a gain and
    // no offset.
    EXPECT_TRUE(close(unwrap(layer_norm(x, g, Tensor(), 1e-5f)), unwrap(Tensor::from_f32(x.shape(), ln)), 1e-5, 1e-5));
  }
}

// A lookahead with a window is the band an explicit mask would give, on the
// few-query and the many-query paths.
TEST(TensorKernels, AttentionBandEqualsItsMask) {
  std::mt19937 rng(11);
  for (int64_t s : {1, 3, 40}) {
    const int64_t T = 40, w = 4;
    Tensor q = random_tensor(rng, Shape{1, 4, s, 16});
    Tensor k = random_tensor(rng, Shape{1, 2, T, 16});
    Tensor v = random_tensor(rng, Shape{1, 2, T, 16});
    AttentionOptions band;
    // The window counts the query's own position and the lookahead does not, so w + 1 and w
    // together reach w keys to each side. A query at position 37 sees keys 33 to 39, where 41 is
    // cut off by the 40 keys.
    band.window = w + 1;
    band.lookahead = w;
    // The offsets are 37, 35 and 0 for 1, 3 and 40 queries. The short runs sit near the end of the
    // keys, so the band is clipped there, while the full run is clipped at both ends.
    band.q_offset = std::max<int64_t>(0, T - s - 2);
    // A float mask is added to the scores: 0 leaves a key as it is and minus infinity removes it.
    std::vector<float> m(size_t(s * T), 0.0f);
    for (int64_t i = 0; i < s; ++i)
      for (int64_t j = 0; j < T; ++j)
        if (std::abs(band.q_offset + i - j) > w) m[size_t(i * T + j)] = -INFINITY;
    // The window and lookahead keep their defaults here, so the mask alone has to produce the
    // band.
    AttentionOptions masked;
    masked.q_offset = band.q_offset;
    masked.mask = unwrap(Tensor::from_f32(Shape{s, T}, m));
    EXPECT_TRUE(close(unwrap(attention(q, k, v, band)), unwrap(attention_reference(q, k, v, masked)), 1e-6, 1e-5))
        << "s=" << s;
  }
  AttentionOptions bad;
  bad.lookahead = -2;
  Tensor x = unwrap(Tensor::zeros(DType::F32, Shape{1, 1, 1, 4}));
  EXPECT_FALSE(attention(x, x, x, bad));
}

TEST(TensorKernels, AttentionSkipsHiddenKeysExactly) {
  // Garbage (NaN) in hidden keys and in slots past kv_len must not leak.
  std::mt19937 rng(3);
  Tensor q = random_tensor(rng, Shape{1, 2, 3, 8});
  Tensor k = random_tensor(rng, Shape{1, 1, 10, 8});
  Tensor v = random_tensor(rng, Shape{1, 1, 10, 8});
  float* kp = k.mutable_data<float>();
  float* vp = v.mutable_data<float>();
  // With a single key head, slot j starts at float j * 8. The NaNs fill slots 6 to 9, exactly
  // those that kv_len = 6 excludes.
  for (int64_t j = 6; j < 10; ++j)
    for (int c = 0; c < 8; ++c) kp[j * 8 + c] = vp[j * 8 + c] = NAN;
  AttentionOptions opt;
  opt.kv_len = 6;
  opt.causal = true;
  Tensor y = unwrap(attention(q, k, v, opt));
  // Hiding a key by giving it weight zero is not enough, because 0 * NaN is NaN. The result is
  // clean only when hidden slots stay out of the sums altogether.
  for (float f : y.to_f32_vector()) ASSERT_FALSE(std::isnan(f));
  // A query whose only visible key is masked gets zeros, not NaN.
  AttentionOptions all_hidden;
  // A false entry in a Bool mask hides its key, and the one row of ten entries applies to every
  // head and query. With no visible key the softmax would divide by a zero sum, so this case needs
  // an answer of its own.
  all_hidden.mask = unwrap(Tensor::zeros(DType::Bool, Shape{1, 1, 1, 10}));
  for (float f : unwrap(attention(q, k, v, all_hidden)).to_f32_vector()) ASSERT_EQ(f, 0.0f);

  // Keys hidden by a mask in the middle of a long cache hold NaN: both the
  // few-query (split keys) and the many-query (matrix product) paths skip them.
  for (int64_t s : {1, 9}) {
    Tensor q2 = random_tensor(rng, Shape{1, 4, s, 16});
    Tensor k2 = random_tensor(rng, Shape{1, 2, 600, 16});
    Tensor v2 = random_tensor(rng, Shape{1, 2, 600, 16});
    Tensor keep = unwrap(Tensor::full(DType::Bool, Shape{1, 1, 1, 600}, 1.0));
    uint8_t* kept = keep.mutable_data<uint8_t>();
    ASSERT_NE(kept, nullptr);
    std::fill(kept + 100, kept + 200, uint8_t(0));
    AttentionOptions opt2;
    opt2.mask = keep;
    // The reference must run before the NaNs are written below: it reads the same tensors, and its
    // result from clean data is what the fast path has to reproduce afterwards.
    Tensor clean = unwrap(attention_reference(q2, k2, v2, opt2));
    float* k2p = k2.mutable_data<float>();
    float* v2p = v2.mutable_data<float>();
    ASSERT_TRUE(k2p != nullptr && v2p != nullptr);
    for (int64_t hk = 0; hk < 2; ++hk) {
      // The offset steps over whole heads first: for head 1 the filled floats run from (600 + 100)
      // * 16 = 11200 up to 12800. They cover the same keys, 100 to 199, that the mask turned off.
      std::fill(k2p + (hk * 600 + 100) * 16, k2p + (hk * 600 + 200) * 16, NAN);
      std::fill(v2p + (hk * 600 + 100) * 16, v2p + (hk * 600 + 200) * 16, NAN);
    }
    EXPECT_TRUE(close(unwrap(attention(q2, k2, v2, opt2)), clean, 1e-6, 1e-5)) << "s=" << s;
  }
}

TEST(TensorKernels, KvCacheAppendAndShift) {
  // Append into a preallocated [1, h, cap, d] buffer; when full, shift by one slot.
  Tensor cache = unwrap(Tensor::zeros(DType::F32, Shape{1, 2, 4, 3}));
  // Values count up from `base` in memory order, head by head, so head 1 starts at base + 3 * s:
  // block(3, 0) gives it 9 to 17, and block(1, 100) gives it 103 to 105.
  auto block = [](int64_t s, float base) {
    std::vector<float> v(static_cast<size_t>(2 * s * 3));
    for (size_t i = 0; i < v.size(); ++i) v[i] = base + float(i);
    return unwrap(Tensor::from_f32(Shape{1, 2, s, 3}, v));
  };
  ASSERT_TRUE(assign_slice(cache, 2, 0, block(3, 0)).has_value());
  ASSERT_TRUE(assign_slice(cache, 2, 3, block(1, 100)).has_value());
  // Slots 1 to 3 move onto 0 to 2 within each head. Source and target overlap, so the move must
  // not overwrite a slot before it is read. Slot 3 keeps its old content until the next append
  // replaces it.
  ASSERT_TRUE(move_slice(cache, 2, 1, 0, 3).has_value());
  ASSERT_TRUE(assign_slice(cache, 2, 3, block(1, 200)).has_value());
  const float* c = cache.data<float>();
  // head 0: slots were [0..2],[3..5],[6..8],[100..102]; after the shift [3..5],[6..8],[100..102],[200..202]
  EXPECT_EQ(c[0], 3.0f);
  // Index 6 is slot 2 of head 0, where the block appended last before the shift must now be.
  EXPECT_EQ(c[6], 100.0f);
  EXPECT_EQ(c[9], 200.0f);
  // head 1 starts at 12: [9..11],[12..14],[15..17],[103..105] -> [12..],[15..],[103..],[203..]
  EXPECT_EQ(c[12], 12.0f);
  EXPECT_EQ(c[18], 103.0f);
  EXPECT_EQ(c[21], 203.0f);
  // Three slots from slot 2 would end at 5, beyond the capacity of 4.
  EXPECT_FALSE(assign_slice(cache, 2, 2, block(3, 0)).has_value());  // past the capacity
  // The tensor wraps the cache's own memory and is given no owner, so it is valid only as long as
  // `cache` lives, which here is to the end of the test.
  Tensor ro = unwrap(Tensor::from_external(DType::F32, Shape{1, 2, 4, 3}, cache.raw(), cache.nbytes(), nullptr));
  EXPECT_FALSE(assign_slice(ro, 2, 0, block(1, 0)).has_value());  // mapped weights stay read-only
}

TEST(TensorKernels, BadShapesAreErrors) {
  Tensor x = unwrap(Tensor::zeros(DType::F32, Shape{2, 5}));
  Tensor w = unwrap(Tensor::zeros(DType::BF16, Shape{7, 4}));
  EXPECT_FALSE(linear(x, w, WeightLayout::OutIn).has_value());
  // The weight fits the input this time, so the error must come from the row range: 9 is past the
  // 7 outputs.
  EXPECT_FALSE(linear_rows(x, unwrap(Tensor::zeros(DType::F32, Shape{7, 5})), WeightLayout::OutIn, 3, 9).has_value());
  EXPECT_FALSE(add(x, unwrap(Tensor::zeros(DType::F32, Shape{3}))).has_value());
  EXPECT_FALSE(x.reshape(Shape{3, 4}).has_value());
  // Index 7 is one past the last of the 7 rows. The next line passes the same index with the extra
  // flag set and must succeed.
  EXPECT_FALSE(embedding(w, unwrap(Tensor::full(DType::I64, Shape{1}, 7))).has_value());
  EXPECT_TRUE(embedding(w, unwrap(Tensor::full(DType::I64, Shape{1}, 7)), true).has_value());
  EXPECT_FALSE(Tensor::zeros(DType::F32, Shape{1, 1, 1, 1, 1, 1}).has_value());
  // An empty input feature axis gives zeros (the bias alone), never stale memory.
  Tensor y0 = unwrap(linear(unwrap(Tensor::zeros(DType::F32, Shape{3, 0})), unwrap(Tensor::zeros(DType::F32, Shape{0, 4})),
                            WeightLayout::InOut, unwrap(Tensor::full(DType::F32, Shape{4}, 2.0))));
  // Three rows of four outputs make twelve values. Each is a sum over no products, so the bias of
  // 2 is left.
  EXPECT_EQ(y0.to_f32_vector(), std::vector<float>(12, 2.0f));
  EXPECT_FALSE(Tensor::from_host(DType::F32, Shape{2}, "abc", 3).has_value());
  Tensor q = unwrap(Tensor::zeros(DType::F32, Shape{1, 3, 1, 4}));
  Tensor kv = unwrap(Tensor::zeros(DType::F32, Shape{1, 2, 5, 4}));
  EXPECT_FALSE(attention(q, kv, kv).has_value());  // 3 heads over 2 kv heads
  RotaryTables t = unwrap(rotary_tables(std::vector<float>{1.0f, 0.5f}, 4));
  // Three positions from 2 would need table rows 2, 3 and 4, but the last row is 3. The width of 4
  // fits the two pairs, so the range alone is wrong.
  EXPECT_FALSE(rotary(unwrap(Tensor::zeros(DType::F32, Shape{1, 1, 3, 4})), t, 2, RotaryStyle::AdjacentPairs).has_value());
}

// Every backend plans rotary the same way: these are the checks and their texts.
TEST(TensorKernels, RotaryChecks) {
  RotaryTables t = unwrap(rotary_tables(std::vector<float>{1.0f, 0.5f}, 4));  // 4 positions, 2 pairs
  // The second table has 3 pairs where the first has 2, so each is a valid tensor and only their
  // disagreement is the error.
  RotaryTables bad{t.cos, unwrap(Tensor::zeros(DType::F32, Shape{4, 3}))};
  struct Case {
    Shape x;
    int seq_axis;
    int64_t start;
    const RotaryTables* tables;
    const char* want;
  };
  // Each case breaks one rule, and the exact text shows which check fired. In a rank-3 input axis
  // 2 holds the features, so it cannot also be the sequence, and -4 lies before the first axis.
  // The ranges in the messages are half-open: start 2 with 3 positions reads 2..5.
  const Case cases[] = {
      {Shape{4}, -2, 0, &t, "rotary: input needs a sequence axis and a feature axis"},
      {Shape{1, 3, 4}, 2, 0, &t, "rotary: sequence axis 2 out of range"},
      {Shape{1, 3, 4}, -4, 0, &t, "rotary: sequence axis -4 out of range"},
      {Shape{1, 3, 4}, -2, 0, &bad, "rotary: tables must be two f32 [positions, pairs] tensors"},
      {Shape{1, 3, 3}, -2, 0, &t, "rotary: 2 pairs do not fit a head width of 3"},
      {Shape{1, 3, 4}, -2, 2, &t, "rotary: positions 2..5 exceed the table of 4"},
      {Shape{1, 3, 4}, -2, -1, &t, "rotary: positions -1..2 exceed the table of 4"},
  };
  for (const Case& c : cases) {
    auto r = rotary(unwrap(Tensor::zeros(DType::F32, c.x)), *c.tables, c.start, RotaryStyle::HalfSplit, c.seq_axis);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The sequence on axis 1 of [2, 3, 5, 4]: positions 1..3 fit, and the axes around it are rows.
  auto p = unwrap(plan_rotary(Shape{2, 3, 5, 4}, true, t.cos.shape(), 1, 1));
  EXPECT_EQ(p.axis, 1);
  EXPECT_EQ(p.seq, 3);
  // The axis before the sequence gives outer = 2 and the one between sequence and features gives
  // inner = 5. The feature axis is kept apart as d, which the r = 2 pairs fill exactly.
  EXPECT_EQ(p.outer, 2);
  EXPECT_EQ(p.inner, 5);
  EXPECT_EQ(p.d, 4);
  EXPECT_EQ(p.r, 2);
}

TEST(TensorKernels, ExternalStorageStaysAliveAndReadOnly) {
  auto block = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4, 5, 6});
  // The vector is passed twice: as the address of its 24 bytes (six floats) and as the owner that
  // keeps them alive.
  Tensor t = unwrap(Tensor::from_external(DType::F32, Shape{2, 3}, block->data(), 24, block));
  std::weak_ptr<std::vector<float>> weak = block;
  // From here the tensor holds the last strong reference, so the weak pointer shows whether the
  // storage is still kept.
  block.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(t.mutable_data<float>(), nullptr);
  Tensor r = unwrap(t.rows(1, 2));
  EXPECT_EQ(r.to_f32_vector(), (std::vector<float>{4, 5, 6}));
  t = Tensor();
  // Both tensors are cleared before the check, since the row taken from `t` may hold the storage
  // as well.
  r = Tensor();
  EXPECT_TRUE(weak.expired());
}

// Every kernel kind with 1, 3, 8 and 15 threads: identical bits.
// snake_conv1d against the unfused ops: snake, then conv1d over each output block's
// own padded window (the same products, so the same bits), plus the residual.
TEST(TensorKernels, SnakeConvGivesTheBitsOfItsBlockwiseParts) {
  struct Case {
    int64_t cin, cout, t, k, padding, dilation, stride, groups, block;
    bool residual;
  };
  const Case cases[] = {
      {16, 24, 700, 7, 3, 1, 1, 1, 0, false},    // one block, im2col
      {16, 24, 700, 7, 9, 3, 1, 1, 128, true},   // dilated, blocks, residual
      {320, 48, 900, 7, 27, 9, 1, 1, 256, true},  // per-tap reduction
      {320, 8, 500, 7, 3, 1, 1, 1, 0, false},    // few output channels
      {64, 200, 3000, 1, 0, 1, 1, 1, 1000, true},  // pointwise, output channels split
      {12, 12, 301, 3, 1, 1, 2, 1, 0, false},    // strided
      {12, 18, 333, 5, 2, 1, 1, 3, 100, false},  // groups
      {8, 8, 40, 7, 27, 9, 1, 1, 7, true},       // halo longer than the signal and the block
  };
  std::mt19937 rng(21);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cin " << c.cin << " k " << c.k << " block " << c.block);
    Tensor x = random_tensor(rng, Shape{2, c.cin, c.t});
    Tensor w = random_tensor(rng, Shape{c.cout, c.cin / c.groups, c.k}, DType::F32, 0.1f);
    Tensor b = random_tensor(rng, Shape{c.cout});
    // The exponential of a normal draw is positive and stays near 1, so no snake parameter is zero
    // or negative.
    Tensor alpha = unwrap(unary(UnaryOp::Exp, random_tensor(rng, Shape{c.cin}, DType::F32, 0.3f)));
    Tensor beta = unwrap(unary(UnaryOp::Exp, random_tensor(rng, Shape{c.cin}, DType::F32, 0.3f)));
    Conv1dOptions o;
    o.padding = c.padding;
    o.dilation = c.dilation;
    o.stride = c.stride;
    o.groups = c.groups;
    const Tensor a = unwrap(snake(x, alpha, beta, 1));
    // The usual output length of a convolution. The strided case gives (301 + 2 - 2 - 1) / 2 + 1 =
    // 151; in the dilated case 2 * 9 of padding cancels 3 * 6 of reach, and the length stays 700.
    const int64_t tout = (c.t + 2 * c.padding - c.dilation * (c.k - 1) - 1) / c.stride + 1;
    Tensor expected;
    if (c.block == 0) {
      expected = unwrap(conv1d(a, w, b, o));
    } else {
      // The windows below take the output index as the index into the padded input, which holds
      // only for stride 1.
      ASSERT_EQ(c.stride, 1);
      const Tensor padded = unwrap(pad(a, 2, c.padding, c.padding));
      expected = unwrap(Tensor::empty(DType::F32, Shape{2, c.cout, tout}));
      Conv1dOptions inner = o;
      // The padding is already in `padded`. Leaving it set would add zeros at every block edge,
      // where the real neighbours belong.
      inner.padding = 0;
      for (int64_t t0 = 0; t0 < tout; t0 += c.block) {
        const int64_t t1 = std::min(tout, t0 + c.block);
        // Outputs t0 to t1 need dilation * (k - 1) more inputs than there are outputs. In the
        // dilated case the first block of 128 outputs reads 0 to 146, and the last, 640 to 700,
        // reads up to 718, the end of the padded signal.
        const Tensor win = unwrap(slice(padded, 2, t0, t1 + c.dilation * (c.k - 1)));
        ASSERT_TRUE(assign_slice(expected, 2, t0, unwrap(conv1d(win, w, b, inner))));
      }
    }
    Tensor r;
    if (c.residual) {
      r = random_tensor(rng, Shape{2, c.cout, tout});
      // The residual goes on after the whole convolution, bias included. The order matters for the
      // bits, since float addition is not associative.
      ASSERT_TRUE(add_into(expected, r));
    }
    EXPECT_TRUE(same_bits(unwrap(snake_conv1d(x, alpha, beta, w, b, r, o, c.block)), expected));
    if (c.k == 1 && c.cin == c.cout) {
      Tensor in_place = unwrap(x.clone());
      ASSERT_TRUE(snake_conv1d_into(in_place, alpha, beta, w, b, r, o, c.block, in_place));
      EXPECT_TRUE(same_bits(in_place, expected)) << "in place";
    }
  }
  // Without snake parameters it is conv1d.
  Tensor x = random_tensor(rng, Shape{1, 16, 400});
  Tensor w = random_tensor(rng, Shape{8, 16, 7});
  Conv1dOptions o;
  o.padding = 3;
  EXPECT_TRUE(same_bits(unwrap(snake_conv1d(x, Tensor(), Tensor(), w, Tensor(), Tensor(), o)),
                        unwrap(conv1d(x, w, Tensor(), o))));
  // Only a pointwise convolution may write over its input; shapes are checked.
  Tensor y = unwrap(x.clone());
  // Sixteen channels in and out with padding 3 keep the shape at [1, 16, 400], so the output would
  // fit the input's memory and the kernel width of 7 is the sole reason to refuse.
  auto e = snake_conv1d_into(y, Tensor(), Tensor(), random_tensor(rng, Shape{16, 16, 7}), Tensor(), Tensor(), o, 0, y);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "snake_conv1d: only a pointwise convolution may overwrite its input");
  auto bad = snake_conv1d(x, random_tensor(rng, Shape{15}), Tensor(), w, Tensor(), Tensor(), o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "snake_conv1d: snake parameters must hold 16 float values");
  auto bad_r = snake_conv1d(x, Tensor(), Tensor(), w, Tensor(), random_tensor(rng, Shape{1, 8, 5}), o);
  ASSERT_FALSE(bad_r);
  EXPECT_EQ(bad_r.error().message(), "snake_conv1d: residual [1, 8, 5] does not match the output [1, 8, 400]");
}

TEST(TensorKernels, IdenticalBitsForAnyThreadCount) {
  std::mt19937 rng(5);
  Tensor x1 = random_tensor(rng, Shape{1, 777});
  Tensor x2 = random_tensor(rng, Shape{2, 777});
  Tensor x40 = random_tensor(rng, Shape{300, 777});
  Tensor w_bf = random_tensor(rng, Shape{1500, 777}, DType::BF16);
  Tensor w_f = random_tensor(rng, Shape{777, 1300});
  Tensor q1 = random_tensor(rng, Shape{1, 8, 1, 64});
  Tensor qn = random_tensor(rng, Shape{1, 8, 50, 64});
  Tensor kc = random_tensor(rng, Shape{1, 2, 2000, 64});
  Tensor vc = random_tensor(rng, Shape{1, 2, 2000, 64});
  Tensor big = random_tensor(rng, Shape{64, 5000});
  Tensor gamma = random_tensor(rng, Shape{5000});
  std::mt19937 rng2(9);  // reseeded before each round so the conv weights repeat
  // The functions capture the inputs by reference and are called once per thread count, so none
  // may change a shared input; otherwise later rounds would compute something else.
  std::vector<std::function<Tensor()>> kernels = {
      [&] { return unwrap(linear(x1, w_bf, WeightLayout::OutIn)); },
      [&] { return unwrap(linear(x2, w_f, WeightLayout::InOut)); },
      [&] { return unwrap(linear(x40, w_bf, WeightLayout::OutIn)); },
      [&] { return unwrap(linear(x40, w_f, WeightLayout::InOut)); },
      [&] { AttentionOptions o; o.kv_len = 1999; return unwrap(attention(q1, kc, vc, o)); },
      [&] { AttentionOptions o; o.kv_len = 1500; o.causal = true; return unwrap(attention(qn, kc, vc, o)); },
      [&] { return unwrap(softmax(big)); },
      [&] { return unwrap(rms_norm(big, gamma, 1e-5f)); },
      [&] { return unwrap(layer_norm(big, gamma, gamma, 1e-5f)); },
      [&] { return unwrap(unary(UnaryOp::Silu, big)); },
      [&] { return unwrap(mul(big, gamma)); },
      [&] { int p[] = {1, 0}; return unwrap(permute(big, p)); },
      [&] { return unwrap(linear(x40, unwrap(cast(w_f, DType::F16)), WeightLayout::InOut)); },
      [&] { return unwrap(linear(x1, unwrap(cast(w_f, DType::BF16)), WeightLayout::InOut)); },
      [&] { return unwrap(linear(x2, unwrap(cast(w_f, DType::F16)), WeightLayout::InOut)); },
      [&] { return unwrap(linear(x2, w_bf, WeightLayout::OutIn)); },
      [&] { return unwrap(rowdot(x1, w_bf, 0, 1500)); },
      [&] { return unwrap(rowdot(x2, w_bf, 3, 1400)); },
      [&] {
        // The sum is written into a fresh tensor, not into `big`, which the other kernels also
        // read.
        Tensor y = unwrap(unary(UnaryOp::Silu, big));
        EXPECT_TRUE(add_into(y, big));
        return y;
      },
      [&] { return unwrap(embedding(w_bf, unwrap(arange(0, 1500, 7)))); },
      [&] {
        // 32 values make 32 pairs, which fill the head width of 64. Positions 3 to 52 lie inside
        // the table of 100.
        RotaryTables t = unwrap(rotary_tables(std::vector<float>(32, 0.01f), 100));
        return unwrap(rotary(qn, t, 3, RotaryStyle::HalfSplit));
      },
      [&] {
        Conv1dOptions o;
        o.padding = 6;
        o.dilation = 2;
        return unwrap(conv1d(unwrap(big.reshape(Shape{2, 32, 5000})), random_tensor(rng2, Shape{24, 32, 7}), Tensor(), o));
      },
      [&] {
        Conv1dOptions o;
        // Padding 9 on both sides cancels the reach of 3 * 6, so the output has the shape of x and
        // x can be its own residual. Blocks of 1200 split the 5000 samples into four full blocks
        // and one of 200.
        o.padding = 9;
        o.dilation = 3;
        const Tensor x = unwrap(big.reshape(Shape{2, 32, 5000}));
        const Tensor a = unwrap(unary(UnaryOp::Exp, random_tensor(rng2, Shape{32}, DType::F32, 0.3f)));
        return unwrap(snake_conv1d(x, a, a, random_tensor(rng2, Shape{32, 32, 7}), Tensor(), x, o, 1200));
      },
      [&] {
        ConvTranspose1dOptions o;
        o.stride = 4;
        o.padding = 2;
        return unwrap(conv_transpose1d(unwrap(big.reshape(Shape{1, 64, 5000})), random_tensor(rng2, Shape{64, 16, 8}),
                                       Tensor(), o));
      },
      [&] { return unwrap(sort_descending(big)).indices; },
      [&] { return unwrap(topk(big, 40)).values; },
      [&] { return unwrap(cumsum_last(big)); },
      [&] { return unwrap(sum_last(big)); },
  };
  std::vector<Tensor> first;
  // One thread has to come first: that round fills `first`, which the later rounds are compared
  // with.
  for (size_t threads : {1, 3, 8, 15}) {
    reset_worker_pool_for_testing(threads);
    ASSERT_EQ(worker_pool().thread_count(), threads);
    // The kernels that draw from rng2 run in the same order each round, so the same seed gives
    // each of them the same weights.
    rng2.seed(9);
    for (size_t i = 0; i < kernels.size(); ++i) {
      Tensor y = kernels[i]();
      if (threads == 1) first.push_back(y);
      else EXPECT_TRUE(same_bits(first[i], y)) << "kernel " << i << " with " << threads << " threads";
    }
  }
  // The pool is shared by the whole process, so it is set back to the machine's thread count for
  // the tests that follow.
  reset_worker_pool_for_testing(std::thread::hardware_concurrency());
}

TEST(WorkerPool, RunsEveryTaskOnceAndNests) {
  for (size_t threads : {1, 4}) {
    reset_worker_pool_for_testing(threads);
    for (int rep = 0; rep < 200; ++rep) {
      std::vector<std::atomic<int>> hits(37);
      // The counters are read and destroyed right after this call, so run() must return only once
      // every task has finished.
      worker_pool().run(hits.size(), [&](size_t i) {
        hits[i].fetch_add(1);
        // The nested call comes from inside a running task. If it waited for workers that are
        // themselves busy with tasks, the pool could lock up; the empty body is enough to show
        // that it returns.
        worker_pool().parallel_for(5, 1, [&](size_t, size_t) {});  // nested: inline
      });
      for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
    // Idle gaps long enough for the workers to fall asleep between jobs.
    for (int rep = 0; rep < 20; ++rep) {
      // Short and long pauses alternate, so a job arrives both while workers may still be spinning
      // and after they may have gone to sleep. A lost wake-up would hang here or leave the count
      // short.
      std::this_thread::sleep_for(std::chrono::microseconds(rep % 2 ? 400 : 5));
      std::atomic<int> n{0};
      worker_pool().run(64, [&](size_t) { n.fetch_add(1); });
      ASSERT_EQ(n.load(), 64);
    }
    // Two threads entering the pool at once: one runs inline, both complete.
    std::atomic<int> total{0};
    std::thread other([&] {
      for (int rep = 0; rep < 100; ++rep) worker_pool().run(16, [&](size_t) { total.fetch_add(1); });
    });
    for (int rep = 0; rep < 100; ++rep) worker_pool().run(16, [&](size_t) { total.fetch_add(1); });
    // The join comes before the total is read, as the second thread may still be adding to it.
    // Each thread makes 100 runs of 16 tasks, 3200 together.
    other.join();
    EXPECT_EQ(total.load(), 2 * 100 * 16);
    std::vector<int> cover(1000, 0);
    // The ranges are half-open, and 1000 is not a multiple of 7 (142 * 7 = 994), so the end needs
    // care. Plain ints suffice because no two ranges may share an index: an overlap would leave a
    // 2, a gap a 0.
    worker_pool().parallel_for(cover.size(), 7, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) cover[i]++;
    });
    for (int c : cover) ASSERT_EQ(c, 1);
  }
  reset_worker_pool_for_testing(std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace velkor::tensor
