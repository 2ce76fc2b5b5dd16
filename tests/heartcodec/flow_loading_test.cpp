// FlowMatching loading: by record path, by checkpoint name with its defaults, and
// an empty file whose estimator gives exactly zero velocity.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture_writer.h"
#include "flow_reference.h"
#include "heartcodec/estimator.h"
#include "heartcodec/flow_loading.h"
#include "support/process.h"
#include "tensor/random.h"
#include "test_util.h"

namespace velkor::heartcodec {
namespace {

namespace fx = weights::fixtures;
using tensor::Shape;
using tensor::Tensor;

// Every parameter of the tree: (path, shape).
std::vector<std::pair<std::string, std::vector<uint64_t>>> record_params(const FlowMatchingConfig& c) {
  // The paths and shapes come from walking a shell built from the config, with no file involved.
  // Walk order is kept, and so are duplicates, which a later test looks for.
  FlowMatching shell = flow_matching_shell(c);
  weights::RecordWalk walk;
  visit_flow_matching(walk, shell);
  std::vector<std::pair<std::string, std::vector<uint64_t>>> out;
  for (const auto& p : walk.params()) out.emplace_back(p.path, p.spec.shape);
  return out;
}

// Recomputes what the fixture writer stores for a fill. Expected values thus come from the seed
// and not from reading the file back. An F32 value takes 4 bytes, hence count * 4.
std::vector<float> fill_values(uint64_t count, const fx::Fill& fill) {
  auto bytes = fx::fill_bytes(weights::ElementType::F32, count, fill);
  std::vector<float> v(count);
  std::memcpy(v.data(), bytes->data(), count * 4);
  return v;
}

// Compares by value: -0.0 counts as zero, and a NaN makes the result false because it differs from
// everything.
bool all_zero(const Tensor& t) {
  for (float v : t.to_f32_vector())
    if (v != 0.0f) return false;
  return true;
}

// A file with no tensors loads without an error. Linears become zero and have no bias, norms
// become ones, and tables and codebooks become zero.
TEST(FlowLoading, EmptyFileTakesEveryDefaultAndGivesZeroVelocity) {
  const FlowMatchingConfig c = testing::tiny_config();
  std::string dir = velkor::testing::make_temp_dir();
  ASSERT_TRUE(fx::write_burnpack(dir + "/heartcodec.bpk", {}).has_value());
  tensor::Generator gen(0);
  auto m = load_flow_matching(dir + "/heartcodec.bpk", c, gen);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const LlamaTransformer& e = m->estimator;
  EXPECT_TRUE(is_shared_zeros(m->cond_feature_emb.weight));
  EXPECT_FALSE(m->cond_feature_emb.has_bias);
  EXPECT_TRUE(is_shared_zeros(e.transformer_blocks[0].attn.qkv.weight));
  EXPECT_TRUE(is_shared_zeros(e.transformer_blocks_2[0].mlp.down.weight));
  EXPECT_EQ(e.transformer_blocks[1].attn_norm.weight.to_f32_vector(), std::vector<float>(16, 1.0f));
  EXPECT_TRUE(all_zero(e.scale_shift_table_2));
  EXPECT_TRUE(all_zero(m->vq_embed.layers[2].embed));
  // The three convolutions are fresh layers drawn from the generator.
  EXPECT_FALSE(all_zero(e.proj_in.ffn_1_taps));
  EXPECT_FALSE(all_zero(e.connection_proj.ffn_1.bias));
  // A second generator with the same seed must give the same fresh layers, so loading depends on
  // nothing random but the generator passed in.
  tensor::Generator again(0);
  auto m2 = load_flow_matching(dir + "/heartcodec.bpk", c, again);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ(m2->estimator.proj_out.ffn_1_taps.to_f32_vector(), e.proj_out.ffn_1_taps.to_f32_vector());

  // The input is random and the convolutions are not zero, so a zero result cannot come from a
  // zero input or from an all-zero model.
  tensor::Generator g(3);
  auto input = tensor::random_normal(g, Shape{2, 6, c.input_dim()});
  auto v = estimator_forward(e, *input, 0.5f);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(all_zero(*v));
}

// Writes one tensor for each path of the tree, under the tree's own names, and expects the loader
// to take them without transposing or replacing anything.
TEST(FlowLoading, RecordPathsLoadTheFileAsIs) {
  const FlowMatchingConfig c = testing::tiny_config();
  std::vector<fx::FixtureTensor> tensors;
  uint64_t seed = 1;
  for (const auto& [path, shape] : record_params(c)) {
    // Each tensor gets its own seed, so values that land in the wrong place would be noticed. The
    // gamma is 2.0 to tell it from the default of ones.
    fx::Fill fill = path == "estimator.norm_out.gamma" ? fx::Fill::constant(2.0) : fx::Fill::random(seed++);
    tensors.emplace_back(path, weights::ElementType::F32, shape, fill);
  }
  // Extra tensors the tree does not hold are ignored.
  tensors.emplace_back("flow_matching.unused", weights::ElementType::F32, std::vector<uint64_t>{3});
  std::string dir = velkor::testing::make_temp_dir();
  ASSERT_TRUE(fx::write_burnpack(dir + "/heartcodec.bpk", tensors).has_value());
  tensor::Generator gen(0);
  auto m = load_flow_matching(dir + "/heartcodec.bpk", c, gen);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->estimator.norm_out.weight.to_f32_vector(), std::vector<float>(16, 2.0f));
  // vq_embed.project_out.weight [4, 12] kept [in, out].
  const Linear& po = m->vq_embed.project_out;
  EXPECT_EQ(po.layout, tensor::WeightLayout::InOut);
  // The seed depends on the walk order, so it is looked up by path. Seeds start at 1, so a 0 left
  // here would mean the path was not found.
  uint64_t po_seed = 0;
  for (size_t i = 0; i < tensors.size(); ++i)
    if (tensors[i].path == "vq_embed.project_out.weight") po_seed = tensors[i].fill.seed;
  EXPECT_EQ(po.weight.to_f32_vector(), fill_values(48, fx::Fill::random(po_seed)));
  // Block linears have no bias in the record's own tree.
  EXPECT_FALSE(m->estimator.transformer_blocks[0].attn.qkv.has_bias);
}

// Uses the checkpoint's names, with the flow_matching. prefix, instead of the record paths. Here
// the loader picks a layout by shape and puts a default in place of what it cannot use, so the
// load as a whole still succeeds.
TEST(FlowLoading, CheckpointNamesFillWhatTheyCanAndDefaultTheRest) {
  const FlowMatchingConfig c = testing::tiny_config();
  const std::string fm = "flow_matching.";
  auto F32 = weights::ElementType::F32;
  // project_out maps 4 to 12 and project_in maps 12 to 4. The same stored shape {12, 4} is
  // therefore [out, in] for the first and [in, out] for the second. A square weight fits both
  // readings, so a fixed rule has to decide.
  std::vector<fx::FixtureTensor> t = {
      // non-square [out, in]: read transposed
      {fm + "vq_embed.project_out.weight", F32, {12, 4}, fx::Fill::random(11)},
      {fm + "vq_embed.project_out.bias", F32, {12}, fx::Fill::random(12)},
      // non-square [in, out]: as is
      {fm + "vq_embed.project_in.weight", F32, {12, 4}, fx::Fill::random(13)},
      // square: always [out, in]
      {fm + "cond_feature_emb.weight", F32, {12, 12}, fx::Fill::random(14)},
      // a bias of the wrong length becomes zeros
      {fm + "cond_feature_emb.bias", F32, {5}, fx::Fill::random(15)},
      // another shape: zeros
      {fm + "estimator.transformer_blocks.0.mlp.gate.weight", F32, {16, 17}, fx::Fill::random(16)},
      // 16-bit: absent
      {fm + "estimator.transformer_blocks.0.mlp.up.weight", weights::ElementType::F16, {16, 256},
       fx::Fill::constant(1.0)},
      // a table taken by its value count
      {fm + "estimator.transformer_blocks.1.scale_shift_table", F32, {1, 6, 16}, fx::Fill::random(17)},
      // a convolution weight without its bias: a fresh layer
      {fm + "estimator.proj_out.ffn_1.weight", F32, {8, 24, 3}, fx::Fill::constant(1.0)},
      // a complete convolution
      {fm + "estimator.proj_in.ffn_1.weight", F32, {16, 28, 3}, fx::Fill::random(18)},
      {fm + "estimator.proj_in.ffn_1.bias", F32, {16}, fx::Fill::random(19)},
      // never read: the final norms are always ones
      {fm + "estimator.norm_out.gamma", F32, {16}, fx::Fill::constant(2.0)},
      {fm + "vq_embed.layers.1._codebook.embed", F32, {1, 10, 4}, fx::Fill::random(20)},
      {fm + "zero_cond_embedding1", F32, {12}, fx::Fill::random(21)},
  };
  std::string dir = velkor::testing::make_temp_dir();
  ASSERT_TRUE(fx::write_burnpack(dir + "/heartcodec.bpk", t).has_value());
  tensor::Generator gen(0);
  auto m = load_flow_matching(dir + "/heartcodec.bpk", c, gen);
  ASSERT_TRUE(m.has_value()) << m.error().message();

  const Linear& po = m->vq_embed.project_out;
  // The values stay in their stored order and shape; the layout field tells linear_forward how to
  // read them.
  EXPECT_EQ(po.layout, tensor::WeightLayout::OutIn);
  EXPECT_EQ(po.weight.shape(), (Shape{12, 4}));
  EXPECT_EQ(po.weight.to_f32_vector(), fill_values(48, fx::Fill::random(11)));
  EXPECT_TRUE(po.has_bias);
  EXPECT_EQ(m->vq_embed.project_in.layout, tensor::WeightLayout::InOut);
  // An absent bias leaves the layer without one, whereas the bias of wrong length (5 instead of
  // 12) further down leaves a bias of zeros.
  EXPECT_FALSE(m->vq_embed.project_in.has_bias);
  EXPECT_EQ(m->cond_feature_emb.layout, tensor::WeightLayout::OutIn);
  EXPECT_TRUE(m->cond_feature_emb.has_bias);
  EXPECT_TRUE(all_zero(m->cond_feature_emb.bias));
  const auto& b0 = m->estimator.transformer_blocks[0];
  EXPECT_TRUE(is_shared_zeros(b0.mlp.gate.weight));
  // The stored F16 tensor holds ones, so zeros here show that it was not converted and used.
  EXPECT_TRUE(is_shared_zeros(b0.mlp.up.weight));
  // {1, 6, 16} and {6, 16} both hold 96 values, so the table is accepted and takes the expected
  // shape.
  EXPECT_EQ(m->estimator.transformer_blocks[1].scale_shift_table.shape(), (Shape{6, 16}));
  EXPECT_EQ(m->estimator.transformer_blocks[1].scale_shift_table.to_f32_vector(), fill_values(96, fx::Fill::random(17)));
  // The file's weight is all ones, so anything else shows that it was dropped along with the
  // missing bias.
  auto fresh = m->estimator.proj_out.ffn_1_taps.to_f32_vector();
  EXPECT_NE(fresh, std::vector<float>(fresh.size(), 1.0f));
  EXPECT_EQ(m->estimator.proj_in.ffn_1.bias.to_f32_vector(), fill_values(16, fx::Fill::random(19)));
  // The file says 2.0, but by checkpoint name the final norm stays at ones. By record path, the
  // test above gets the 2.0.
  EXPECT_EQ(m->estimator.norm_out.weight.to_f32_vector(), std::vector<float>(16, 1.0f));
  EXPECT_EQ(m->vq_embed.layers[1].embed.to_f32_vector(), fill_values(40, fx::Fill::random(20)));
  EXPECT_EQ(m->zero_cond_embedding1.to_f32_vector(), fill_values(12, fx::Fill::random(21)));

  // A stored [out, in] weight computes x · Wᵀ.
  auto x = Tensor::from_f32(Shape{1, 4}, std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f});
  auto y = linear_forward(po, *x);
  ASSERT_TRUE(y.has_value());
  auto w = fill_values(48, fx::Fill::random(11));
  auto b = fill_values(12, fx::Fill::random(12));
  auto yv = y->to_f32_vector();
  for (int o = 0; o < 12; ++o) EXPECT_EQ(yv[size_t(o)], w[size_t(o * 4)] + b[size_t(o)]);
}

// The top message is fixed, and the system's own reason sits in the cause, so the test searches
// the whole chain for it.
TEST(FlowLoading, MissingFileIsTheOnlyError) {
  std::string dir = velkor::testing::make_temp_dir();
  tensor::Generator gen(0);
  auto m = load_flow_matching(dir + "/heartcodec.bpk", testing::tiny_config(), gen);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "failed to read burnpack snapshots");
  ASSERT_NE(m.error().cause(), nullptr);
  EXPECT_NE(testing::chain(m.error()).find("No such file"), std::string::npos) << testing::chain(m.error());
}

TEST(FlowRecords, HiddenWidthsAndPaths) {
  // The width is 8/3 of the input, rounded up to a multiple of 256. 1536 gives exactly 4096; 1000
  // gives 2666.7, which rounds up to 11 · 256 = 2816.
  EXPECT_EQ(mlp_hidden_dim(1536), 4096);
  EXPECT_EQ(mlp_hidden_dim(3072), 8192);
  EXPECT_EQ(mlp_hidden_dim(1000), 2816);
  auto params = record_params(FlowMatchingConfig::production());
  // A map drops repeated keys, so equal sizes prove that no two parameters share a path.
  std::map<std::string, std::vector<uint64_t>> by_path(params.begin(), params.end());
  EXPECT_EQ(by_path.size(), params.size());
  EXPECT_EQ(by_path.at("estimator.proj_in.ffn_1.weight"), (std::vector<uint64_t>{1536, 1024, 3}));
  EXPECT_EQ(by_path.at("estimator.transformer_blocks.23.attn.q_proj.weight"), (std::vector<uint64_t>{1536, 1536}));
  // Linear shapes in this tree are [in, out]: the down projection goes from the hidden width 8192
  // back to 3072.
  EXPECT_EQ(by_path.at("estimator.transformer_blocks_2.5.mlp.down.weight"), (std::vector<uint64_t>{8192, 3072}));
  // 18432 is 6 · 3072, one width for each of a block's six modulation rows.
  EXPECT_EQ(by_path.at("estimator.adaln_single_2.linear.weight"), (std::vector<uint64_t>{3072, 18432}));
  EXPECT_EQ(by_path.at("vq_embed.layers.7._codebook.embed"), (std::vector<uint64_t>{1, 8192, 32}));
  EXPECT_EQ(by_path.at("estimator.scale_shift_table_2"), (std::vector<uint64_t>{2, 3072}));
  // These names must be absent. They fix the upper ends, with blocks 0 to 23 and codebooks 0 to 7,
  // and show that the query projection has no bias and the final norm no beta.
  EXPECT_EQ(by_path.count("estimator.transformer_blocks.24.attn.q_proj.weight"), 0u);
  EXPECT_EQ(by_path.count("estimator.transformer_blocks.0.attn.q_proj.bias"), 0u);
  EXPECT_EQ(by_path.count("estimator.norm_out.beta"), 0u);
  EXPECT_EQ(by_path.count("vq_embed.layers.8._codebook.embed"), 0u);
}

}  // namespace
}  // namespace velkor::heartcodec
