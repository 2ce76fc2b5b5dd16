// Kernels against PyTorch references (torch_oracle.py).
#include <gtest/gtest.h>

#include <string>

#include "oracle.h"
#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/shape_ops.h"

namespace velkor::tensor {
namespace {

using testing::close;
using testing::unwrap;

// Runs kernels on recorded inputs and holds the results to recorded outputs. Operations that only
// move, select or round once must match exactly, while sums and approximated functions get small
// tolerances. Cases of one kind share a "kind/index" prefix, and their loops run until the next
// index has no record. Small integer tensors such as args and rows carry the options, so their
// element order must agree with how each test reads them. Linear and attention are also run
// through their _reference versions against the same expected output.
TEST(TensorOracle, ConversionsRoundToNearestEven) {
  VELKOR_NEED_ORACLE(o);
  const Tensor& x = (*o)["convert/x"];
  std::vector<float> xs = x.to_f32_vector();
  // These pointers look into tensors owned by the oracle, so they stay valid throughout the test.
  // Comparing raw 16-bit patterns also checks the sign of zero and NaN encodings.
  const uint16_t* bf = (*o)["convert/bf16"].data<uint16_t>();
  const uint16_t* hf = (*o)["convert/f16"].data<uint16_t>();
  for (size_t i = 0; i < xs.size(); ++i) {
    ASSERT_EQ(f32_to_bf16(xs[i]), bf[i]) << "bf16 of " << xs[i];
    ASSERT_EQ(f32_to_f16(xs[i]), hf[i]) << "f16 of " << xs[i];
  }
  // The array overloads are tested separately because the scalar checks above say nothing about
  // them. The byte count is two per element.
  std::vector<uint16_t> b16(xs.size()), h16(xs.size());
  f32_to_bf16(xs.data(), b16.data(), xs.size());
  f32_to_f16(xs.data(), h16.data(), xs.size());
  EXPECT_EQ(0, std::memcmp(b16.data(), bf, xs.size() * 2));
  EXPECT_EQ(0, std::memcmp(h16.data(), hf, xs.size() * 2));
}

TEST(TensorOracle, LinearAllWeightTypesAndLayouts) {
  VELKOR_NEED_ORACLE(o);
  // Only the f32 input is probed, so every index needs records for all three weight types.
  for (int i = 0; o->has("linear/" + std::to_string(i) + "/f32/x"); ++i) {
    for (std::string wt : {"f32", "bf16", "f16"}) {
      std::string c = "linear/" + std::to_string(i) + "/" + wt;
      SCOPED_TRACE(c);
      const Tensor& x = (*o)[c + "/x"];
      // Bias is optional in the records; an empty Tensor tells the kernel there is none.
      Tensor bias = o->has(c + "/bias") ? (*o)[c + "/bias"] : Tensor();
      // The two row values limit which outputs are computed, and /y holds just that part.
      auto rows = (*o)[c + "/rows"].to_i64_vector();
      // Rounding errors in a dot product grow roughly with the square root of its length, so the
      // tolerance follows the input width: 256 inputs allow 2e-5 * 16 = 3.2e-4.
      double tol = 2e-5 * std::sqrt(double(x.dim(-1)));
      // The same weights are stored in both layouts, and both must lead to the one /y record.
      for (auto [name, layout] : {std::pair{"/w_out_in", WeightLayout::OutIn}, std::pair{"/w_in_out", WeightLayout::InOut}}) {
        const Tensor& w = (*o)[c + name];
        Tensor y = unwrap(linear_rows(x, w, layout, rows[0], rows[1], bias));
        EXPECT_TRUE(close(y, (*o)[c + "/y"], tol, 1e-5)) << name;
        Tensor ref = unwrap(linear_reference(x, w, layout, rows[0], rows[1], bias));
        EXPECT_TRUE(close(ref, (*o)[c + "/y"], tol, 1e-5)) << name << " reference";
      }
    }
  }
}

TEST(TensorOracle, BatchedMatmul) {
  VELKOR_NEED_ORACLE(o);
  for (int i = 0; o->has("matmul/" + std::to_string(i) + "/a"); ++i) {
    std::string c = "matmul/" + std::to_string(i);
    bool tb = (*o)[c + "/t"].item() != 0;
    Tensor y = unwrap(matmul((*o)[c + "/a"], (*o)[c + "/b"], tb));
    EXPECT_TRUE(close(y, (*o)[c + "/y"], 1e-4, 1e-5)) << c;
  }
}

TEST(TensorOracle, EmbeddingNormsSoftmax) {
  VELKOR_NEED_ORACLE(o);
  for (std::string wt : {"f32", "bf16", "f16"}) {
    std::string c = "embedding/" + wt;
    Tensor y = unwrap(embedding((*o)[c + "/table"], (*o)[c + "/ids"]));
    // A lookup copies table rows, and widening bf16 or f16 to f32 loses nothing, so no tolerance
    // is needed.
    EXPECT_TRUE(close(y, (*o)[c + "/y"], 0, 0)) << c;
  }
  for (int i = 0; o->has("norm/" + std::to_string(i) + "/x"); ++i) {
    std::string c = "norm/" + std::to_string(i);
    // Epsilon is read from the record because it changes the result, so both sides must use the
    // same value.
    float eps = float((*o)[c + "/eps"].item());
    Tensor r = unwrap(rms_norm((*o)[c + "/x"], (*o)[c + "/w"], eps));
    EXPECT_TRUE(close(r, (*o)[c + "/rms"], 1e-5, 1e-5)) << c;
    Tensor l = unwrap(layer_norm((*o)[c + "/x"], (*o)[c + "/w"], (*o)[c + "/b"], eps));
    EXPECT_TRUE(close(l, (*o)[c + "/layer"], 1e-5, 1e-5)) << c;
  }
  for (int i = 0; o->has("softmax/" + std::to_string(i) + "/x"); ++i) {
    std::string c = "softmax/" + std::to_string(i);
    // Probabilities never exceed 1, so the absolute tolerance can be tight. Log values can be far
    // larger in magnitude and get a wider one.
    EXPECT_TRUE(close(unwrap(softmax((*o)[c + "/x"])), (*o)[c + "/y"], 1e-7, 1e-5)) << c;
    EXPECT_TRUE(close(unwrap(log_softmax((*o)[c + "/x"])), (*o)[c + "/log"], 1e-5, 1e-5)) << c;
  }
}

TEST(TensorOracle, RotaryBothStyles) {
  VELKOR_NEED_ORACLE(o);
  for (int i = 0; o->has("rotary/" + std::to_string(i) + "/x"); ++i) {
    std::string c = "rotary/" + std::to_string(i);
    // The entries are not in call order: 3 goes to the tables, 1 and 0 are passed to rotary()
    // itself, and 2 picks the style, where 0 means AdjacentPairs and any other value HalfSplit.
    auto args = (*o)[c + "/args"].to_i64_vector();
    std::vector<float> inv = (*o)[c + "/inv"].to_f32_vector();
    RotaryTables t = unwrap(rotary_tables(inv, args[3]));
    Tensor y = unwrap(rotary((*o)[c + "/x"], t, args[1], args[2] == 0 ? RotaryStyle::AdjacentPairs : RotaryStyle::HalfSplit,
                             int(args[0])));
    EXPECT_TRUE(close(y, (*o)[c + "/y"], 1e-6, 1e-6)) << c;
  }
}

TEST(TensorOracle, AttentionMasksAndGroupedHeads) {
  VELKOR_NEED_ORACLE(o);
  for (int i = 0; o->has("attention/" + std::to_string(i) + "/q"); ++i) {
    std::string c = "attention/" + std::to_string(i);
    SCOPED_TRACE(c);
    auto args = (*o)[c + "/args"].to_i64_vector();
    // Options are built anew for each case, so a mask set for one index cannot carry over to a
    // later one that has no mask record.
    AttentionOptions opt;
    opt.kv_len = args[0];
    opt.causal = args[1] != 0;
    opt.window = args[2];
    if (o->has(c + "/mask")) opt.mask = (*o)[c + "/mask"];
    Tensor y = unwrap(attention((*o)[c + "/q"], (*o)[c + "/k"], (*o)[c + "/v"], opt));
    EXPECT_TRUE(close(y, (*o)[c + "/y"], 2e-6, 2e-5));
    Tensor r = unwrap(attention_reference((*o)[c + "/q"], (*o)[c + "/k"], (*o)[c + "/v"], opt));
    EXPECT_TRUE(close(r, (*o)[c + "/y"], 2e-6, 2e-5)) << "reference";
  }
}

TEST(TensorOracle, Elementwise) {
  VELKOR_NEED_ORACLE(o);
  const Tensor& x = (*o)["elementwise/x"];
  const Tensor& y = (*o)["elementwise/y"];
  struct B { const char* name; BinaryOp op; };
  // IEEE addition, subtraction, multiplication and division are correctly rounded and max only
  // selects, so each f32 result has one right value and the tolerance is 0.
  for (B b : {B{"add", BinaryOp::Add}, B{"sub", BinaryOp::Sub}, B{"mul", BinaryOp::Mul}, B{"div", BinaryOp::Div},
              B{"max", BinaryOp::Max}})
    EXPECT_TRUE(close(unwrap(binary(b.op, x, y)), (*o)[std::string("elementwise/") + b.name], 0, 0)) << b.name;
  struct U { const char* name; UnaryOp op; const char* in; double tol; };
  // Each entry names its input record and tolerance. Sqrt and log read xpos because both give NaN
  // for negative input. Square, neg, sqrt and rint are exact or correctly rounded and get 0, while
  // the others are approximations.
  for (U u : {U{"sigmoid", UnaryOp::Sigmoid, "x", 1e-7}, U{"silu", UnaryOp::Silu, "x", 1e-6}, U{"exp", UnaryOp::Exp, "x", 1e-6},
              U{"sin", UnaryOp::Sin, "x", 1e-7}, U{"cos", UnaryOp::Cos, "x", 1e-7}, U{"tanh", UnaryOp::Tanh, "x", 1e-7},
              U{"square", UnaryOp::Square, "x", 0}, U{"neg", UnaryOp::Neg, "x", 0}, U{"sqrt", UnaryOp::Sqrt, "xpos", 0},
              U{"log", UnaryOp::Log, "xpos", 1e-7}, U{"rint", UnaryOp::Rint, "halves", 0}})
    EXPECT_TRUE(close(unwrap(unary(u.op, (*o)[std::string("elementwise/") + u.in])),
                      (*o)[std::string("elementwise/") + u.name], u.tol, u.tol))
        << u.name;
  const Tensor& xc = (*o)["elementwise/xc"];
  const Tensor& alpha = (*o)["elementwise/alpha"];
  // Prelu does at most one multiplication per element and must match exactly. Snake involves a
  // sine, so it gets a tolerance.
  EXPECT_TRUE(close(unwrap(prelu(xc, alpha)), (*o)["elementwise/prelu"], 0, 0));
  EXPECT_TRUE(close(unwrap(snake(xc, alpha)), (*o)["elementwise/snake"], 1e-6, 1e-6));
  const Tensor& mask = (*o)["elementwise/mask"];
  // The fill value -1.25 is exact in binary, so narrowing it to f32 cannot cause a mismatch.
  EXPECT_TRUE(close(unwrap(masked_fill(x, mask, -1.25)), (*o)["elementwise/masked_fill"], 0, 0));
  EXPECT_TRUE(close(unwrap(where(mask, x, y)), (*o)["elementwise/where"], 0, 0));
  EXPECT_TRUE(close(unwrap(masked_select(x, mask)), (*o)["elementwise/masked_select"], 0, 0));
}

TEST(TensorOracle, ShapeAndIndexing) {
  VELKOR_NEED_ORACLE(o);
  const Tensor& x = (*o)["shape/x"];
  // The explicit return type makes the lambda return a reference; plain deduction would return a
  // Tensor by value.
  auto want = [&](const char* n) -> const Tensor& { return (*o)[std::string("shape/") + n]; };
  // Output dimension i takes input dimension perm[i], so sizes (a, b, c, d) become (c, a, d, b).
  int perm[] = {2, 0, 3, 1};
  EXPECT_TRUE(close(unwrap(permute(x, perm)), want("permute"), 0, 0));
  EXPECT_TRUE(close(unwrap(transpose(x, 1, 3)), want("transpose"), 0, 0));
  // Start 1, end 4 and step 2 select positions 1 and 3.
  EXPECT_TRUE(close(unwrap(slice(x, 2, 1, 4, 2)), want("slice"), 0, 0));
  // The second part covers two entries of dimension 1 and is doubled, so swapped or repeated parts
  // would show up in the values.
  Tensor parts[] = {x, unwrap(mul_scalar(unwrap(narrow(x, 1, 0, 2)), 2.0))};
  EXPECT_TRUE(close(unwrap(concat(parts, 1)), want("concat"), 0, 0));
  // The pad amounts 2 and 1 differ, so swapping the two sides would be noticed.
  EXPECT_TRUE(close(unwrap(pad(x, -1, 2, 1, -3.0)), want("pad"), 0, 0));
  // Repeat tiles the whole dimension, turning a, b into a, b, a, b, while repeat_interleave below
  // gives a, a, b, b.
  EXPECT_TRUE(close(unwrap(repeat(x, 2, 3)), want("repeat"), 0, 0));
  EXPECT_TRUE(close(unwrap(repeat_interleave(x, 1, 2)), want("repeat_interleave"), 0, 0));
  EXPECT_TRUE(close(unwrap(index_select(x, 2, want("idx"))), want("index_select"), 0, 0));
  EXPECT_TRUE(close(unwrap(gather(x, 3, want("gidx"))), want("gather"), 0, 0));
  std::vector<Tensor> ch = unwrap(chunk(x, 2, 3));
  // This has to be fatal, since ch[1] is read next.
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_TRUE(close(ch[1], want("chunk1"), 0, 0));
  // Index 4 lies past the end of dimension 2 and must be rejected by default. With true as the
  // last argument the same index has to be accepted; only success is checked there, not the
  // values.
  EXPECT_FALSE(index_select(x, 2, unwrap(Tensor::full(DType::I64, Shape{1}, 4))).has_value());
  EXPECT_TRUE(index_select(x, 2, unwrap(Tensor::full(DType::I64, Shape{1}, 4)), true).has_value());
}

}  // namespace
}  // namespace velkor::tensor
