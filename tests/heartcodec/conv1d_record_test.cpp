/*
 * Writes a small burnpack file, applies it to a convolution through nested path fields, and
 * compares the layer's output with the reference convolution. The same store is then applied to a
 * layer with another kernel width and to one under a path the file lacks, to see how each mismatch
 * is reported.
 */
#include "nn/conv1d_record.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture_writer.h"
#include "support/process.h"

namespace velkor::nn {
namespace {

namespace fx = weights::fixtures;
using weights::ElementType;

// The record takes "<prefix>.weight" and "<prefix>.bias" and computes with them.
TEST(Conv1dRecord, AppliedByPathUnderPrefix) {
  std::string dir = velkor::testing::make_temp_dir();
  std::string path = dir + "/w.bpk";
  // The weight is [out, in, kernel], so {4, 3, 5} fits Conv1d{3, 4, 5}.
  ASSERT_TRUE(fx::write_burnpack(path, {
                                           {"proj_in.conv.weight", ElementType::F32, {4, 3, 5}, fx::Fill::random(1)},
                                           {"proj_in.conv.bias", ElementType::BF16, {4}, fx::Fill::random(2)},
                                           {"other", ElementType::F32, {2}, fx::Fill::zeros()},
                                       }));
  auto store = weights::WeightStore::open_burnpack(path);
  ASSERT_TRUE(store);
  Conv1d conv{3, 4, 5, {}, {}, {}};
  // Padding 2 with kernel 5 keeps the length: 9 + 2·2 - 5 + 1 = 9, the last dimension checked
  // below.
  conv.options.padding = 2;
  weights::RecordWalk walk;
  // Each nested field adds one segment to the path. The walk refers to conv itself, so conv must
  // outlive the apply call that fills it.
  walk.field("Struct:ProjIn", "proj_in", [&] { walk.field("Struct:ProjIn", "conv", [&] { visit_conv1d_record(walk, conv); }); });
  ASSERT_EQ(walk.params().size(), 2u);
  EXPECT_EQ(walk.params()[0].record_name, "Conv1d");
  auto report = weights::apply(*store, walk);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->applied, (std::vector<std::string>{"proj_in.conv.weight", "proj_in.conv.bias"}));
  EXPECT_EQ(report->unused, std::vector<std::string>{"other"});
  // The stored element type is kept, not widened to F32.
  EXPECT_EQ(conv.bias.dtype(), tensor::DType::BF16);

  std::vector<float> xs(2 * 3 * 9);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = float(i % 7) - 3.0f;
  auto x = *tensor::Tensor::from_f32({2, 3, 9}, xs);
  auto y = conv.forward(x);
  ASSERT_TRUE(y);
  auto want = tensor::conv1d_reference(x, conv.weight, conv.bias, conv.options);
  ASSERT_TRUE(want);
  EXPECT_EQ(y->shape(), (tensor::Shape{2, 4, 9}));
  std::vector<float> a = y->to_f32_vector(), b = want->to_f32_vector();
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5f) << i;

  // Another shape is an import error; an absent bias a missing tensor.
  Conv1d wide{3, 4, 7, {}, {}, {}};
  // Kernel 7 needs a [4, 3, 7] weight, but the file holds [4, 3, 5].
  weights::RecordWalk w2;
  w2.field("Struct:ProjIn", "proj_in", [&] { w2.field("Struct:ProjIn", "conv", [&] { visit_conv1d_record(w2, wide); }); });
  {
    auto r = weights::apply(*store, w2);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("proj_in.conv.weight"), std::string::npos) << r.error().message();
  }
  Conv1d other{3, 4, 5, {}, {}, {}};
  weights::RecordWalk w3;
  w3.field("Struct:X", "missing", [&] { visit_conv1d_record(w3, other); });
  // apply_report hands back the report itself, so the missing names can be listed.
  auto r3 = weights::apply_report(*store, w3);
  EXPECT_EQ(r3.missing, (std::vector<std::string>{"missing.weight", "missing.bias"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkor::nn
