// Every operation on the Vulkan device against the CPU backend, on random inputs.
// The shared device has 1 MiB bindings and 64-group grid rows, so small shapes
// cross both limits; each test also checks that the device ran the operation
// itself (no host fallback).
#include <limits>

#include "vk_fixture.h"

namespace velkor::tensor::vulkan::testing {
namespace {

// Checks device operations by running the same call twice, once on CPU tensors and once on
// uploaded copies, and comparing what comes back. Operations that copy, select or round in a fixed
// way must agree bit for bit; those that accumulate rounding get a tolerance, often scaled by the
// number of terms. Most tests use the shared device with its small limits and end by checking that
// no fallback to the host was recorded. Two tests create a device of their own, one for the real
// binding limit and one for kernels without subgroups, and move tensors to it explicitly.
class OpsTest : public VulkanTest {
 protected:
  void expect_native() { EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks()); }
};

// Callers pass CPU tensors, so the 16-bit operands do not depend on the device's own cast.
Tensor as16(const Tensor& x, DType t) { return *tensor::cast(x, t); }

TEST_F(OpsTest, ElementwiseWithBroadcastingAndScalars) {
  struct Case {
    Shape a, b;
  };
  // The second pair broadcasts to [3, 4, 5], the third stretches axes 0, 2 and 4 of its second
  // operand, and the last combines a vector with a tensor of no axes.
  const Case shapes[] = {{Shape{70000}, Shape{70000}},  // 2-D grid
                         {Shape{3, 1, 5}, Shape{4, 5}},
                         {Shape{2, 3, 4, 5, 6}, Shape{1, 3, 1, 5, 1}},
                         {Shape{7}, Shape{}}};
  uint64_t seed = 10;
  for (const Case& c : shapes) {
    // The second operand stays between 0.5 and 2, which keeps the division away from zero.
    Tensor a = rand(c.a, seed++), b = rand(c.b, seed++, 0.5f, 2.0f);
    Tensor da = on(a), db = on(b);
    for (BinaryOp op : {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div, BinaryOp::Max, BinaryOp::Min})
      EXPECT_TRUE(same_bits(back(binary(op, da, db)), *binary(op, a, b))) << int(op) << " " << c.a.to_string();
    for (CompareOp op : {CompareOp::Eq, CompareOp::Ne, CompareOp::Lt, CompareOp::Le, CompareOp::Gt, CompareOp::Ge})
      EXPECT_TRUE(same_bits(back(compare(op, da, db)), *compare(op, a, b))) << int(op);
    EXPECT_TRUE(same_bits(back(binary_scalar(BinaryOp::Sub, da, 0.25, true)), *binary_scalar(BinaryOp::Sub, a, 0.25, true)));
    EXPECT_TRUE(same_bits(back(binary_scalar(BinaryOp::Div, da, 3.0, false)), *binary_scalar(BinaryOp::Div, a, 3.0, false)));
    EXPECT_TRUE(same_bits(back(compare_scalar(CompareOp::Gt, da, 0.1)), *compare_scalar(CompareOp::Gt, a, 0.1)));
  }
  // NaN propagates through max and min as on the CPU.
  Tensor n = *Tensor::from_f32(Shape{3}, std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 1.0f, -2.0f});
  Tensor m = *Tensor::from_f32(Shape{3}, std::vector<float>{0.0f, std::numeric_limits<float>::quiet_NaN(), 5.0f});
  // Elements 0 and 1 each have a NaN on one side, a different side each time, so an implementation
  // that favours one operand is caught. Element 2 is an ordinary max(-2, 5) = 5.
  EXPECT_TRUE(close(back(binary(BinaryOp::Max, on(n), on(m))), *binary(BinaryOp::Max, n, m), 0));
  // In place: the residual add.
  Tensor acc = rand(Shape{5, 33}, 90), add = rand(Shape{5, 33}, 91);
  // The upload must come before the host's add_into changes acc; otherwise the device would start
  // from the finished sum.
  Tensor dacc = on(acc);
  ASSERT_TRUE(add_into(dacc, on(add)));
  ASSERT_TRUE(add_into(acc, add));
  EXPECT_TRUE(same_bits(back(dacc), acc));
  expect_native();
}

TEST_F(OpsTest, UnaryFunctionsWithinTolerance) {
  Tensor x = rand(Shape{20000}, 3, -6.0f, 6.0f);
  // Sqrt and Log take these inputs, as they have no real result for the negative values in x.
  Tensor pos = rand(Shape{20000}, 4, 0.01f, 50.0f);
  struct Case {
    UnaryOp op;
    bool positive;
    double atol, rtol;
  };
  // Zero tolerances ask for the exact value. Sin and Cos get an absolute bound alone, because a
  // relative one would shrink to almost nothing near their zeros.
  const Case cases[] = {{UnaryOp::Neg, false, 0, 0},          {UnaryOp::Square, false, 0, 0},
                        {UnaryOp::Abs, false, 0, 0},          {UnaryOp::Rint, false, 0, 0},
                        {UnaryOp::Sqrt, true, 0, 1e-6},       {UnaryOp::Exp, false, 0, 1e-5},
                        {UnaryOp::Log, true, 1e-6, 1e-6},     {UnaryOp::Sin, false, 2e-6, 0},
                        {UnaryOp::Cos, false, 2e-6, 0},       {UnaryOp::Sigmoid, false, 1e-6, 1e-6},
                        {UnaryOp::Silu, false, 1e-5, 1e-5},   {UnaryOp::Tanh, false, 2e-6, 1e-6}};
  for (const Case& c : cases) {
    const Tensor& in = c.positive ? pos : x;
    EXPECT_TRUE(close(back(unary(c.op, on(in))), *unary(c.op, in), c.atol, c.rtol)) << int(c.op);
  }
  expect_native();
}

TEST_F(OpsTest, SixteenBitWideningAndRoundingAreExact) {
  // Every 16-bit pattern: subnormals, infinities, NaNs included.
  std::vector<uint16_t> all(65536);
  // The index is itself the bit pattern, so the 65,536 elements cover each 16-bit value once.
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint16_t(i);
  for (DType t : {DType::BF16, DType::F16}) {
    Tensor h = *Tensor::from_host(t, Shape{65536}, all.data(), all.size() * 2);
    Tensor got = back(cast(on(h), DType::F32)), want = *tensor::cast(h, DType::F32);
    EXPECT_TRUE(same_bits(got, want)) << dtype_name(t);
    // And back, with round-to-nearest-even on random f32 values.
    Tensor f = rand(Shape{4097}, 5, -70000.0f, 70000.0f);
    // The range runs past the largest finite F16 value, 65504, so this also covers overflow:
    // inputs of 65520 and above round to infinity in F16 but stay finite in BF16.
    EXPECT_TRUE(same_bits(back(cast(on(f), t)), *tensor::cast(f, t))) << dtype_name(t);
    // In F16 these values are all subnormal or zero, as the smallest normal number is about 6.1e-5
    // and the subnormal step about 5.96e-8. For example 5e-7 is 8.39 steps and rounds to 8.
    Tensor tiny = rand(Shape{4097}, 6, -1e-6f, 1e-6f);
    EXPECT_TRUE(same_bits(back(cast(on(tiny), t)), *tensor::cast(tiny, t))) << dtype_name(t);
  }
  expect_native();
}

TEST_F(OpsTest, ShapeOperationsCopyExactly) {
  Tensor x = rand(Shape{3, 4, 5, 6}, 7);
  Tensor dx = on(x);
  const int perm[] = {2, 0, 3, 1};
  EXPECT_TRUE(same_bits(back(permute(dx, perm)), *permute(x, perm)));
  EXPECT_TRUE(same_bits(back(transpose(dx, 1, 3)), *transpose(x, 1, 3)));
  // The end is exclusive and the step is 2, so this takes indices 1 and 3 of axis 2.
  EXPECT_TRUE(same_bits(back(slice(dx, 2, 1, 5, 2)), *slice(x, 2, 1, 5, 2)));
  Tensor y = rand(Shape{3, 2, 5, 6}, 8);
  // The parts differ in length on the joined axis, 4 + 2 + 4 = 10, and the same device tensor
  // serves as two of the inputs.
  std::vector<Tensor> parts = {x, y, x}, dparts = {dx, on(y), dx};
  EXPECT_TRUE(same_bits(back(concat(dparts, 1)), *concat(parts, 1)));
  EXPECT_TRUE(same_bits(back(repeat_interleave(dx, 1, 3)), *repeat_interleave(x, 1, 3)));
  // 16-bit and 64-bit elements keep their bits.
  Tensor b16 = as16(x, DType::BF16);
  EXPECT_TRUE(same_bits(back(permute(on(b16), perm)), *permute(b16, perm)));
  std::vector<int64_t> ids(60);
  // The first value is -7, whose upper 32 bits are all set, so a copy that dropped or cleared the
  // high word would show.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = int64_t(i) * 1000003 - 7;
  Tensor i64 = *Tensor::from_i64(Shape{6, 10}, ids);
  EXPECT_TRUE(same_bits(back(transpose(on(i64), 0, 1)), *transpose(i64, 0, 1)));
  // The key-value cache: appends into capacity, and the shift when full.
  Tensor cache = *Tensor::zeros(DType::F32, Shape{2, 3, 16, 8});
  Tensor dcache = on(cache);
  Tensor step = rand(Shape{2, 3, 5, 8}, 9);
  // Five steps written from slot 4 fill slots 4 to 8 of the 16. The append has to precede the
  // shift on both sides, since the shift moves what it wrote.
  ASSERT_TRUE(assign_slice(dcache, 2, 4, on(step)));
  ASSERT_TRUE(assign_slice(cache, 2, 4, step));
  // Source and target lie 3 slots apart and overlap, so a copy that overwrites slots before
  // reading them would spoil the result.
  ASSERT_TRUE(move_slice(dcache, 2, 3, 0, 9));
  ASSERT_TRUE(move_slice(cache, 2, 3, 0, 9));
  EXPECT_TRUE(same_bits(back(dcache), cache));
  expect_native();
}

TEST_F(OpsTest, RowReductionsSoftmaxAndNorms) {
  const float inf = std::numeric_limits<float>::infinity();
  for (int64_t n : {1, 7, 256, 1000, 5003}) {
    Tensor x = rand(Shape{70, n}, uint64_t(n), -4.0f, 4.0f);  // 70 rows: a 2-D grid
    Tensor dx = on(x);
    // The error of a sum grows with its number of terms: 1e-6 is allowed for n = 1 and about 5e-3
    // for n = 5003. The mean is divided by n again and keeps a fixed bound.
    double tol = 1e-6 * double(n);
    EXPECT_TRUE(close(back(reduce_last(ReduceOp::Sum, dx)), *reduce_last(ReduceOp::Sum, x), tol)) << n;
    EXPECT_TRUE(close(back(reduce_last(ReduceOp::Mean, dx)), *reduce_last(ReduceOp::Mean, x), 1e-6)) << n;
    // Max, min and argmax pick an element without rounding, so they must match in bits even where
    // the sums may not.
    EXPECT_TRUE(same_bits(back(reduce_last(ReduceOp::Max, dx)), *reduce_last(ReduceOp::Max, x))) << n;
    EXPECT_TRUE(same_bits(back(reduce_last(ReduceOp::Min, dx)), *reduce_last(ReduceOp::Min, x))) << n;
    EXPECT_TRUE(same_bits(back(argmax_last(dx)), *argmax_last(x))) << n;
    EXPECT_TRUE(close(back(softmax(dx)), *softmax(x), 1e-7, 1e-5)) << n;
    EXPECT_TRUE(close(back(log_softmax(dx)), *log_softmax(x), 1e-5, 1e-5)) << n;
    Tensor w = rand(Shape{n}, 77, 0.5f, 1.5f), bias = rand(Shape{n}, 78);
    for (DType t : {DType::F32, DType::BF16, DType::F16}) {
      Tensor wt = t == DType::F32 ? w : as16(w, t), bt = t == DType::F32 ? bias : as16(bias, t);
      EXPECT_TRUE(close(back(rms_norm(dx, on(wt), 1e-5f)), *rms_norm(x, wt, 1e-5f), 1e-5, 1e-5)) << n;
      EXPECT_TRUE(close(back(layer_norm(dx, on(wt), on(bt), 1e-5f)), *layer_norm(x, wt, bt, 1e-5f), 1e-5, 1e-5)) << n;
    }
    // An undefined weight selects the norm without a scale.
    EXPECT_TRUE(close(back(rms_norm(dx, Tensor(), 1e-6f)), *rms_norm(x, Tensor(), 1e-6f), 1e-5, 1e-5));
  }
  // Ties give the first index, NaN counts as the largest; masked rows.
  Tensor special = *Tensor::from_f32(
      Shape{3, 4}, std::vector<float>{1, 3, 3, 2, -inf, -inf, -inf, -inf, 0, std::numeric_limits<float>::quiet_NaN(), 5, 5});
  // The expected indices are 1 for the tie of 3s, 0 for the row of equal infinities and 1 for the
  // row with the NaN, although a 5 follows it.
  EXPECT_TRUE(same_bits(back(argmax_last(on(special))), *argmax_last(special)));
  // In the first row everything is masked, leaving no finite score to normalise by, and the device
  // has to agree with the CPU there too. In the second, the scores 0.5 and 1.5 share the weight as
  // about 0.269 and 0.731, and the masked entry gets 0.
  Tensor masked = *Tensor::from_f32(Shape{2, 3}, std::vector<float>{-inf, -inf, -inf, 0.5f, -inf, 1.5f});
  EXPECT_TRUE(close(back(softmax(on(masked))), *softmax(masked), 1e-7, 1e-6));
  EXPECT_TRUE(close(back(log_softmax(on(masked))), *log_softmax(masked), 1e-6, 1e-6));
  expect_native();
}

TEST_F(OpsTest, RotaryBothPairingsAndPartialTables) {
  std::vector<float> inv(24);
  for (size_t i = 0; i < inv.size(); ++i) inv[i] = std::pow(10000.0f, -float(i) / 24.0f);
  // Each pair turns two channels, so 24 pairs span the full width of 48 while 10 pairs span 20
  // channels and exercise a table narrower than the input.
  for (size_t pairs : {size_t(24), size_t(10)}) {
    std::span<const float> f(inv.data(), pairs);
    RotaryTables t = *tensor::rotary_tables(f, 64);
    RotaryTables dt{on(t.cos), on(t.sin)};
    Tensor x = rand(Shape{2, 3, 9, 48}, 20);
    for (RotaryStyle s : {RotaryStyle::AdjacentPairs, RotaryStyle::HalfSplit}) {
      EXPECT_TRUE(close(back(rotary(on(x), dt, 5, s)), *rotary(x, t, 5, s), 1e-6, 1e-6)) << pairs;
      // The sequence on axis 1 ([b, s, h, d] layout).
      EXPECT_TRUE(close(back(rotary(on(x), dt, 2, s, 1)), *rotary(x, t, 2, s, 1), 1e-6, 1e-6)) << pairs;
    }
  }
  expect_native();
}

TEST_F(OpsTest, LinearEveryLayoutTypeAndRowCount) {
  struct Case {
    int64_t m, k, n;
  };
  // One pass over the weight for 1 to 4 rows, tiles past that; odd sizes; the last
  // two weights exceed one 1 MiB binding and are bound in pieces.
  const Case cases[] = {{1, 64, 33}, {2, 129, 70}, {3, 31, 17}, {4, 256, 130}, {7, 100, 65}, {65, 70, 129},
                        {1, 1030, 600}, {6, 1030, 600}};
  uint64_t seed = 100;
  for (const Case& c : cases) {
    Tensor x = rand(Shape{c.m, c.k}, seed++);
    Tensor w32 = rand(Shape{c.n, c.k}, seed++);
    Tensor bias = rand(Shape{c.n}, seed++);
    for (DType t : {DType::F32, DType::BF16, DType::F16}) {
      for (WeightLayout layout : {WeightLayout::OutIn, WeightLayout::InOut}) {
        // The InOut weight is the transpose of the OutIn one, so both layouts describe the same
        // product. The transposition happens in F32, before any narrowing.
        Tensor w = layout == WeightLayout::OutIn ? w32 : *transpose(w32, 0, 1);
        if (t != DType::F32) w = as16(w, t);
        Tensor dw = on(w), dx = on(x);
        // Each output adds k products, so the bound follows k: 1.28e-4 for k = 64 and 2.06e-3 for
        // k = 1030.
        double tol = 2e-6 * double(c.k);
        EXPECT_TRUE(close(back(linear(dx, dw, layout, on(bias))), *linear(x, w, layout, bias), tol))
            << c.m << "x" << c.k << "x" << c.n << " " << dtype_name(t) << " " << int(layout);
        // A part of the output rows, with the end exclusive: n = 33 gives rows 11 to 31, so 21
        // columns. Weight and bias are still passed whole.
        int64_t r0 = c.n / 3, r1 = c.n - 1;
        EXPECT_TRUE(close(back(linear_rows(dx, dw, layout, r0, r1, on(bias))),
                          *linear_rows(x, w, layout, r0, r1, bias), tol));
      }
    }
  }
  // Into a preallocated output.
  Tensor x = rand(Shape{2, 40}, 1), w = as16(rand(Shape{50, 40}, 2), DType::BF16);
  // The output is as wide as the row range used below, 30 - 10 = 20, not as wide as the weight's
  // 50 rows.
  Tensor out = *Tensor::zeros(DType::F32, Shape{2, 20}), dout = on(out);
  ASSERT_TRUE(linear_into(on(x), on(w), WeightLayout::OutIn, 10, 30, Tensor(), dout));
  ASSERT_TRUE(linear_into(x, w, WeightLayout::OutIn, 10, 30, Tensor(), out));
  EXPECT_TRUE(close(back(dout), out, 1e-4));
  expect_native();
}

TEST_F(OpsTest, BatchedMatmulWithBroadcastAndTranspose) {
  Tensor a = rand(Shape{2, 3, 37, 45}, 30);
  // With no leading axis of 2, b is reused for both outer batches, giving [2, 3, 37, 29].
  Tensor b = rand(Shape{3, 45, 29}, 31);
  EXPECT_TRUE(close(back(matmul(on(a), on(b))), *matmul(a, b), 1e-4));
  // Stored as [29, 45] and read transposed, so its 45 columns line up with the last axis of a.
  Tensor bt = as16(rand(Shape{29, 45}, 32), DType::BF16);
  EXPECT_TRUE(close(back(matmul(on(a), on(bt), true)), *matmul(a, bt, true), 1e-4));
  expect_native();
}

TEST_F(OpsTest, AttentionDecodePrefillWindowsAndMasks) {
  struct Case {
    // cap is the number of key slots allocated and kv_len the number in use, with -1 for all of
    // them. The first case attends to 150 of 200 slots.
    int64_t b, hq, hkv, s, cap, d, kv_len, window;
    bool causal;
    int mask;  // 0 none, 1 f32, 2 Bool
    // Cases that leave this out get -1, which differs from 0: the case marked "lookahead 0" sets
    // it explicitly.
    int64_t lookahead = -1;
  };
  const Case cases[] = {
      {1, 4, 2, 1, 200, 64, 150, 0, true, 0},   // decode over a cache, grouped heads
      {2, 4, 4, 1, 70, 80, -1, 0, false, 0},    // odd head width
      {1, 2, 1, 33, 33, 32, -1, 0, true, 0},    // causal prefill
      {1, 2, 2, 40, 64, 16, 40, 8, true, 0},    // sliding window
      {2, 2, 1, 5, 12, 8, -1, 0, false, 1},     // additive mask
      {1, 3, 3, 6, 6, 24, -1, 0, false, 2},     // Bool mask, with a fully hidden row
      {1, 8, 2, 70, 70, 64, -1, 0, true, 0},    // 560 groups: a 2-D grid
      {1, 4, 2, 90, 90, 16, -1, 6, false, 0, 5},  // a band of 5 keys each side
      {1, 2, 1, 3, 20, 8, 12, 0, false, 0, 0},    // lookahead 0 past the last query
      {1, 4, 2, 40, 12, 16, -1, 0, false, 0},     // more queries than keys: cross attention
      {2, 2, 1, 30, 9, 8, -1, 0, false, 1},       // the same under an additive mask
  };
  uint64_t seed = 200;
  for (const Case& c : cases) {
    Tensor q = rand(Shape{c.b, c.hq, c.s, c.d}, seed++);
    Tensor k = rand(Shape{c.b, c.hkv, c.cap, c.d}, seed++);
    Tensor v = rand(Shape{c.b, c.hkv, c.cap, c.d}, seed++);
    AttentionOptions o;
    o.causal = c.causal;
    o.window = c.window;
    o.kv_len = c.kv_len;
    o.lookahead = c.lookahead;
    // Masks are as wide as the keys in use, not as wide as the allocated capacity.
    int64_t T = c.kv_len < 0 ? c.cap : c.kv_len;
    // Copies the scalar options, so the two calls differ in where the mask lives and in nothing
    // else.
    AttentionOptions od = o;
    if (c.mask == 1) {
      Tensor m = rand(Shape{c.b, 1, c.s, T}, seed++, -3.0f, 0.0f);
      std::vector<float> mv = m.to_f32_vector();
      // Hides every third entry. The two cases that use this mask have 12 and 9 keys, so each
      // query loses 4 or 3 of them and still sees the rest.
      for (size_t i = 0; i < mv.size(); i += 3) mv[i] = -std::numeric_limits<float>::infinity();
      o.mask = *Tensor::from_f32(m.shape(), mv);
      od.mask = on(o.mask);
    } else if (c.mask == 2) {
      std::vector<uint8_t> mv(size_t(c.s * T));
      // Zero hides a key. As 7 and 5 share no factor, the entries hidden are those whose index is
      // a multiple of 5: 0, 5, 10 and so on.
      for (size_t i = 0; i < mv.size(); ++i) mv[i] = (i * 7 % 5) != 0;
      // Row 2 exists only if s is at least 3; with s = 6 and T = 6 this clears entries 12 to 17. A
      // query without visible keys has nothing to normalise over, so its output must follow the
      // CPU's handling.
      for (int64_t j = 0; j < T; ++j) mv[size_t(2 * T + j)] = 0;  // query 2 sees nothing
      o.mask = *Tensor::from_host(DType::Bool, Shape{c.s, T}, mv.data(), mv.size());
      od.mask = on(o.mask);
    }
    EXPECT_TRUE(close(back(attention(on(q), on(k), on(v), od)), *attention(q, k, v, o), 2e-6, 1e-5))
        << c.s << "x" << c.cap << " d" << c.d << " mask " << c.mask;
  }
  expect_native();
}

TEST_F(OpsTest, SortAndTopKAreStableInTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Both signs of zero and of NaN are present and repeated values tie, so the order has to be
  // settled for bit patterns that ordinary comparisons treat as equal or unordered.
  std::vector<float> special = {1, -0.0f, 0.0f, nan, -inf, 3, 3, inf, -nan, 1, -2, 0.0f, -0.0f};
  Tensor s = *Tensor::from_f32(Shape{1, int64_t(special.size())}, special);
  auto cpu = *sort_descending(s);
  auto gpu = *sort_descending(on(s));
  EXPECT_TRUE(same_bits(back(gpu.values), cpu.values));
  // The values alone cannot tell apart two equal elements that changed places; the indices can.
  EXPECT_TRUE(same_bits(back(gpu.indices), cpu.indices));
  for (Shape sh : {Shape{70, 37}, Shape{2, 5000}}) {
    // Few distinct values: many ties.
    Tensor x = *unary(UnaryOp::Rint, rand(sh, 40, -5.0f, 5.0f));
    auto c = *sort_descending(x);
    auto g = *sort_descending(on(x));
    EXPECT_TRUE(same_bits(back(g.values), c.values)) << sh.to_string();
    EXPECT_TRUE(same_bits(back(g.indices), c.indices)) << sh.to_string();
    // The cut after 10 can fall inside a run of equal values, so the indices show whether the same
    // ones were kept.
    auto ck = *topk(x, 10);
    auto gk = *topk(on(x), 10);
    EXPECT_TRUE(same_bits(back(gk.values), ck.values));
    EXPECT_TRUE(same_bits(back(gk.indices), ck.indices));
  }
  expect_native();
}

TEST_F(OpsTest, EmbeddingAndIndexSelect) {
  // A bf16 table of 1.3 MiB: more than one binding.
  Tensor table = as16(rand(Shape{650, 1024}, 50), DType::BF16);
  // Rows take 2,048 bytes, so 512 fit in one binding and ids 648 and 649 lie beyond it. The first
  // row, the last row and a repeated id are included.
  std::vector<int64_t> ids = {0, 649, 325, 324, 1, 648, 7, 7};
  Tensor idt = *Tensor::from_i64(Shape{2, 4}, ids);
  EXPECT_TRUE(same_bits(back(embedding(on(table), on(idt))), *embedding(table, idt)));
  Tensor t32 = rand(Shape{90, 33}, 51);
  // Ids such as 649 exceed this table's 90 rows. With the final flag set, the call yields a result
  // to compare, while the call without it further down reports an error for id 90.
  EXPECT_TRUE(same_bits(back(embedding(on(t32), on(idt), true)), *embedding(t32, idt, true)));
  // An id outside the table is the CPU's error.
  std::vector<int64_t> bad = {3, 90};
  // Id 90 is the first one past the end of the 90 rows, which catches a bound that is off by one.
  Tensor badt = *Tensor::from_i64(Shape{2}, bad);
  auto e = embedding(on(t32), on(badt));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), embedding(t32, badt).error().message());
  Tensor x = rand(Shape{4, 9, 5}, 52);
  std::vector<int64_t> sel = {8, 0, 3, 3, 100};
  Tensor selt = *Tensor::from_i64(Shape{5}, sel);
  // Index 100 is far outside the 9 entries of axis 1, so this covers the flag for index_select as
  // well.
  EXPECT_TRUE(same_bits(back(index_select(on(x), 1, on(selt), true)), *index_select(x, 1, selt, true)));
  expect_native();
}

TEST_F(OpsTest, ConvolutionsEveryVariant) {
  struct Case {
    int64_t b, cin, cout, t, k;
    Conv1dOptions o;
  };
  const Case cases[] = {
      {2, 6, 8, 50, 3, {}},
      {1, 4, 6, 41, 5, {.stride = 2, .padding = 2}},
      {1, 8, 8, 30, 3, {.dilation = 3, .groups = 4, .causal = true}},
      {2, 5, 7, 20, 7, {.padding = 3, .channels_last = true}},
      {1, 16, 16, 9000, 3, {.padding = 1, .groups = 16}},  // many groups of work: a 2-D grid
  };
  uint64_t seed = 300;
  for (const Case& c : cases) {
    // Channels-last input swaps the last two axes of x; the weight keeps its [out, in, kernel]
    // order.
    Tensor x = c.o.channels_last ? rand(Shape{c.b, c.t, c.cin}, seed++) : rand(Shape{c.b, c.cin, c.t}, seed++);
    // Each group sees its own share of the input channels: 8 channels in 4 groups give a weight of
    // [8, 2, 3]. The channel counts must therefore divide by groups.
    Tensor w = as16(rand(Shape{c.cout, c.cin / c.o.groups, c.k}, seed++), DType::BF16);
    Tensor bias = rand(Shape{c.cout}, seed++);
    EXPECT_TRUE(close(back(conv1d(on(x), on(w), on(bias), c.o)), *conv1d(x, w, bias, c.o), 1e-5, 1e-5)) << c.t;
  }
  struct TCase {
    int64_t b, cin, cout_g, t, k;
    ConvTranspose1dOptions o;
  };
  const TCase tcases[] = {
      {1, 6, 4, 20, 4, {.stride = 2, .padding = 1}},
      {2, 4, 3, 11, 7, {.stride = 3, .padding = 2, .output_padding = 1, .dilation = 2}},
      {1, 8, 2, 16, 5, {.stride = 2, .groups = 2, .trim_left = 2, .trim_right = 1}},
  };
  for (const TCase& c : tcases) {
    Tensor x = rand(Shape{c.b, c.cin, c.t}, seed++);
    Tensor w = rand(Shape{c.cin, c.cout_g, c.k}, seed++);
    // cout_g counts output channels per group, so the bias needs cout_g * groups entries: 2 * 2 =
    // 4 in the last case.
    Tensor bias = rand(Shape{c.cout_g * c.o.groups}, seed++);
    EXPECT_TRUE(close(back(conv_transpose1d(on(x), on(w), on(bias), c.o)), *conv_transpose1d(x, w, bias, c.o), 1e-5, 1e-5));
  }
  expect_native();
}

// The audio decoders' fused snake and convolution: with and without the snake and
// the residual, and written over its own input where the convolution is pointwise.
TEST_F(OpsTest, SnakeConvolutionRunsOnTheDevice) {
  struct Case {
    const char* what;
    int64_t cin, cout, t, k;
    Conv1dOptions o;
    bool snake, residual, in_place;
  };
  const Case cases[] = {
      {"snake, kernel 7, dilated", 6, 6, 300, 7, {.padding = 9, .dilation = 3}, true, false, false},
      {"pointwise with residual", 6, 6, 300, 1, {}, true, true, false},
      {"no snake, strided", 4, 5, 301, 4, {.stride = 2, .padding = 1}, false, false, false},
      {"pointwise over its input", 6, 6, 200, 1, {}, true, true, true},
  };
  uint64_t seed = 500;
  // Leaves an absent alpha, beta or residual undefined instead of uploading it, so the device call
  // sees the same optional inputs as the CPU call.
  auto on_if = [](const Tensor& t) { return t.defined() ? on(t) : Tensor(); };
  for (const Case& c : cases) {
    Tensor x = rand(Shape{1, c.cin, c.t}, seed++);
    Tensor w = as16(rand(Shape{c.cout, c.cin, c.k}, seed++), DType::BF16);
    Tensor bias = rand(Shape{c.cout}, seed++);
    Tensor alpha = c.snake ? rand(Shape{c.cin}, seed++, 0.5f, 2.0f) : Tensor();
    Tensor beta = c.snake ? rand(Shape{c.cin}, seed++, 0.5f, 2.0f) : Tensor();
    // This run without the residual supplies the output shape, from which a residual of matching
    // size is drawn; the expected result is then computed again with it.
    Tensor want = *snake_conv1d(x, alpha, beta, w, bias, Tensor(), c.o, 64);
    Tensor res;
    if (c.residual) {
      res = rand(want.shape(), seed++);
      want = *snake_conv1d(x, alpha, beta, w, bias, res, c.o, 64);
    }
    Tensor got;
    if (c.in_place) {
      // The same tensor is input and output. That needs equal shapes, which a kernel of 1 without
      // stride or padding and 6 channels on both sides provide.
      got = on(x);
      ASSERT_TRUE(snake_conv1d_into(got, on_if(alpha), on_if(beta), on(w), on(bias), on_if(res), c.o, 64, got)) << c.what;
    } else {
      got = *snake_conv1d(on(x), on_if(alpha), on_if(beta), on(w), on(bias), on_if(res), c.o, 64);
    }
    EXPECT_TRUE(close(back(got), want, 1e-5, 1e-5)) << c.what;
  }
  expect_native();
}

TEST_F(OpsTest, RandomStreamIsTheCpuStream) {
  // One process-wide generator: the same seed draws the same numbers on both.
  EXPECT_EQ(&dev().generator(), &Device::cpu().generator());
  reseed_device_generator(1234);
  Tensor a = *random_normal(dev().generator(), Shape{1001});
  reseed_device_generator(1234);
  Tensor b = *random_normal(Device::cpu().generator(), Shape{1001});
  // back() takes a Result, so the uploaded tensor is wrapped in one.
  EXPECT_TRUE(same_bits(back(Result<Tensor>(on(a))), b));
}

TEST_F(OpsTest, WeightLargerThanTheRealBindingLimit) {
  // On the unrestricted device: an [out, in] bf16 head past maxStorageBufferRange
  // (128 MiB on the software driver), bound in pieces, one and two rows.
  auto real = create_vulkan_device(Options{.validation = true});
  ASSERT_TRUE(real.has_value()) << real.error().message();
  Context& rc = *vulkan_context(*real);
  uint64_t range = rc.limits().max_storage_range;
  // The weight has to be larger than the limit, so a device with a large limit would need more
  // than 600 MiB for it, on the host and again on the device.
  if (range > (600ull << 20)) GTEST_SKIP() << "binding limit " << range << " too large to cross cheaply";
  // A row takes 2048 * 2 = 4,096 bytes. With a limit of 128 MiB, 32,768 rows fit and n becomes
  // 33,068.
  int64_t k = 2048, n = int64_t(range / (uint64_t(k) * 2)) + 300;
  Tensor w = *Tensor::zeros(DType::BF16, Shape{n, k});
  // A few non-zero rows on both sides of the piece boundary.
  std::vector<uint16_t> row(static_cast<size_t>(k));
  // Small whole numbers from -3 to 3, which BF16 holds exactly.
  for (int64_t i = 0; i < k; ++i) row[size_t(i)] = f32_to_bf16(float(i % 7) - 3.0f);
  uint16_t* wp = w.mutable_data<uint16_t>();
  // Gives up one alignment step before dividing, as a piece's offset may have to be rounded to it.
  // With a limit of 128 MiB and an alignment of 256 this is row 32,767.
  int64_t boundary = int64_t((range - rc.limits().storage_offset_align) / (uint64_t(k) * 2));
  // The other rows are zero and must produce zero outputs, so a piece bound at a wrong offset puts
  // non-zero values in the wrong columns or loses them.
  for (int64_t r : {int64_t(0), boundary - 1, boundary, n - 1}) std::memcpy(wp + r * k, row.data(), size_t(k) * 2);
  Tensor x = rand(Shape{2, k}, 60);
  // The fixture's on() and back() serve the shared device, so tensors are moved to this one by
  // hand.
  Tensor dw = *w.to(*real), dx = *x.to(*real);
  Tensor got = *(*linear(dx, dw, WeightLayout::OutIn)).to(Device::cpu());
  Tensor want = *linear(x, w, WeightLayout::OutIn);
  EXPECT_TRUE(close(got, want, 1e-3));
  EXPECT_TRUE(vulkan_fallbacks(*real).empty());
  EXPECT_TRUE(rc.take_validation_messages().empty());
}

}  // namespace
}  // namespace velkor::tensor::vulkan::testing

namespace velkor::tensor::vulkan::testing {
namespace {

// A plain TEST, as the options below need a device of their own instead of the fixture's shared
// one.
TEST(VulkanPlainPath, KernelsWithoutSubgroupsMatchTheCpu) {
  // The shaders' plain and GPU forms (shared-memory reductions, weights through
  // storage buffers, a work group per row), as on GPUs without subgroup arithmetic.
  Options o = small_limit_options();
  o.disable_subgroups = true;
  o.gpu_style_kernels = true;
  auto dev = create_vulkan_device(o);
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  // Confirms that the option took effect; otherwise the test could pass on the subgroup kernels
  // without touching the plain ones.
  ASSERT_EQ(vulkan_context(*dev)->limits().subgroup_size, 0u);
  Tensor x = random_tensor(Shape{3, 777}, 1, -3.0f, 3.0f);
  Tensor w = *tensor::cast(random_tensor(Shape{90, 777}, 2), DType::BF16);
  Tensor g = random_tensor(Shape{777}, 3);
  Tensor dx = *x.to(*dev), dw = *w.to(*dev), dg = *g.to(*dev);
  // Takes the place of the fixture's back() for results that live on this separate device.
  auto host = [](Result<Tensor> r) { return *(*r).to(Device::cpu()); };
  EXPECT_TRUE(close(host(linear(dx, dw, WeightLayout::OutIn)), *linear(x, w, WeightLayout::OutIn), 1e-3));
  EXPECT_TRUE(same_bits(host(rowdot(dx, dw, 0, 90)), *rowdot(x, w, 0, 90)));
  Tensor x7 = random_tensor(Shape{7, 777}, 4);  // the tiled matrix kernel
  EXPECT_TRUE(close(host(linear(*x7.to(*dev), dw, WeightLayout::OutIn)), *linear(x7, w, WeightLayout::OutIn), 1e-3));
  EXPECT_TRUE(close(host(rms_norm(dx, dg, 1e-5f)), *rms_norm(x, g, 1e-5f), 1e-5, 1e-5));
  EXPECT_TRUE(close(host(softmax(dx)), *softmax(x), 1e-7, 1e-5));
  EXPECT_TRUE(same_bits(host(max_last(dx)), *max_last(x)));
  EXPECT_TRUE(close(host(sum_last(dx)), *sum_last(x), 1e-3));
  EXPECT_TRUE(vulkan_fallbacks(*dev).empty());
  EXPECT_TRUE(vulkan_context(*dev)->take_validation_messages().empty());
}

}  // namespace
}  // namespace velkor::tensor::vulkan::testing

namespace velkor::tensor::vulkan::testing {
namespace {

class SelectTest : public VulkanTest {};

TEST_F(SelectTest, WhereMaskedFillPadRepeatAndChannelActivations) {
  // The operands broadcast along different axes: y repeats over the batch and the 33 positions,
  // the condition over the 6 channels.
  Tensor x = rand(Shape{2, 6, 33}, 400, -3.0f, 3.0f), y = rand(Shape{6, 1}, 401);
  Tensor cond = *compare_scalar(CompareOp::Gt, rand(Shape{2, 1, 33}, 402), 0.0);
  EXPECT_TRUE(same_bits(back(where(on(cond), on(x), on(y))), *where(cond, x, y)));
  EXPECT_TRUE(same_bits(back(masked_fill(on(x), on(cond), -1e9)), *masked_fill(x, cond, -1e9)));
  // Adds 3 + 4 = 7 positions filled with 0.5, which makes the last axis 40 long.
  EXPECT_TRUE(same_bits(back(pad(on(x), 2, 3, 4, 0.5)), *pad(x, 2, 3, 4, 0.5)));
  EXPECT_TRUE(same_bits(back(repeat(on(x), 1, 3)), *repeat(x, 1, 3)));
  Tensor alpha = rand(Shape{6}, 403, 0.2f, 2.0f), beta = *tensor::cast(rand(Shape{6}, 404, 0.2f, 2.0f), DType::BF16);
  EXPECT_TRUE(close(back(snake(on(x), on(alpha), on(beta), 1)), *snake(x, alpha, beta, 1), 1e-5, 1e-5));
  // An undefined beta is a separate variant of the activation, so it gets its own comparison.
  EXPECT_TRUE(close(back(snake(on(x), on(alpha), Tensor(), 1)), *snake(x, alpha, Tensor(), 1), 1e-5, 1e-5));
  EXPECT_TRUE(same_bits(back(prelu(on(x), on(alpha), 1)), *prelu(x, alpha, 1)));
  EXPECT_TRUE(new_fallbacks().empty()) << describe(new_fallbacks());
}

}  // namespace
}  // namespace velkor::tensor::vulkan::testing
