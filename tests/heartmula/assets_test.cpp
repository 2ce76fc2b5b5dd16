/*
 * Checks how a model directory, or a pair of fetched snapshots, becomes a set of asset paths, and
 * how the two weight files are then checked by tensor name and rank. The tests write small
 * burnpack files to a temporary directory, run resolve_heartmula_assets on it and hand the result
 * to validate_heartmula_assets, mostly changing one thing in a complete directory. The resolver
 * passed in takes the place of the network: one kind fails the test when it is called, the others
 * record their calls.
 */
#include "heartmula/assets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "fixture_writer.h"
#include "support/process.h"

namespace velkor::heartmula {
namespace {

using weights::ElementType;
using weights::fixtures::FixtureTensor;
using weights::fixtures::write_burnpack;
using velkor::testing::make_temp_dir;
using velkor::testing::write_file;

// The vocabulary sizes are present only as shapes: with 11 and 5 the text table is 11 by 4, the
// audio table 8 * 5 = 40 by 4 and audio_head 7 by 4 by 5. Keep the order of the list, since
// WeightFileChecks changes entries 0 and 4 by index.
std::vector<FixtureTensor> heartmula_tensors(uint64_t text_vocab, uint64_t audio_vocab) {
  return {
      {"text_embeddings.weight", ElementType::BF16, {text_vocab, 4}},
      {"audio_embeddings.weight", ElementType::BF16, {8 * audio_vocab, 4}},
      {"projection.weight", ElementType::BF16, {4, 4}},
      {"codebook0_head.weight", ElementType::BF16, {audio_vocab, 4}},
      {"audio_head", ElementType::BF16, {7, 4, audio_vocab}},
      {"muq_linear.weight", ElementType::BF16, {4, 2}},
      {"backbone.norm.scale", ElementType::BF16, {4}},
      {"decoder.norm.scale", ElementType::BF16, {4}},
  };
}

std::vector<FixtureTensor> heartcodec_tensors() {
  return {
      {"flow_matching.cond_feature_emb.weight", ElementType::F32, {3, 2}},
      {"flow_matching.estimator.proj_in.ffn_1.weight", ElementType::F32, {2, 2}},
      {"flow_matching.estimator.proj_out.ffn_2.weight", ElementType::F32, {2, 2}},
      {"scalar_model.decoder.0.bias", ElementType::F32, {2}},
  };
}

// Takes the list by value, so the caller's list stays whole. A name in drop that matches no tensor
// is passed over silently and leaves the file complete.
std::vector<FixtureTensor> without(std::vector<FixtureTensor> t, const std::vector<std::string>& drop) {
  std::erase_if(t, [&](const FixtureTensor& x) { return std::find(drop.begin(), drop.end(), x.path) != drop.end(); });
  return t;
}

// EXPECT is used because gtest's ASSERT macros need a function that returns void. A failed write
// therefore marks the test as failed but still returns the directory.
std::string full_dir() {
  std::string d = make_temp_dir();
  EXPECT_TRUE(write_burnpack(d + "/heartmula.bpk", heartmula_tensors(11, 5)));
  EXPECT_TRUE(write_burnpack(d + "/heartcodec.bpk", heartcodec_tensors()));
  write_file(d + "/tokenizer.json", "{}");
  write_file(d + "/gen_config.json", "[1, 2, 3, 4]");
  return d;
}

// ADD_FAILURE fails the test even if the caller drops the returned error, so a fetch made despite
// a given model directory cannot pass unnoticed.
SnapshotResolver no_network() {
  return [](std::string_view repo, const std::vector<std::string>&) -> Result<std::string> {
    ADD_FAILURE() << "fetched " << repo;
    return fail("no network");
  };
}

TEST(HeartmulaAssets, ModelDirHoldsEverything) {
  std::string d = full_dir();
  auto a = resolve_heartmula_assets(d, shell::ModelKind::RL, no_network());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->model_dir, d);
  EXPECT_EQ(a->codec_dir, d);
  EXPECT_EQ(a->heartmula_bpk, d + "/heartmula.bpk");
  EXPECT_EQ(a->heartcodec_bpk, d + "/heartcodec.bpk");
  EXPECT_EQ(a->tokenizer_json, d + "/tokenizer.json");
  EXPECT_EQ(a->gen_config_json, d + "/gen_config.json");
  auto v = validate_heartmula_assets(*a);
  ASSERT_TRUE(v) << v.error().message();
  // 11 and 5 are the arguments full_dir passed to heartmula_tensors, so these values can only come
  // from the tensor shapes.
  EXPECT_EQ(v->vocab.text_vocab, 11u);
  EXPECT_EQ(v->vocab.audio_vocab, 5u);
  EXPECT_EQ(v->heartmula_snapshots.size(), 8u);
}

TEST(HeartmulaAssets, MissingFilesAreNamedInOrder) {
  std::string d = make_temp_dir();
  // An empty file counts as present: resolution does not look at the contents, so heartmula.bpk is
  // not in the list of missing names.
  write_file(d + "/heartmula.bpk", "");
  auto a = resolve_heartmula_assets(d, shell::ModelKind::HappyNewYear, no_network());
  ASSERT_FALSE(a);
  // The directory is named twice because it serves as both the model and the codec directory.
  EXPECT_EQ(a.error().message(), "HeartMula assets are incomplete in " + d + " and " + d +
                                     ". Missing: heartcodec.bpk, tokenizer.json, gen_config.json");
  // A link whose target is gone counts as missing.
  std::string e = full_dir();
  ::unlink((e + "/tokenizer.json").c_str());
  // If the link could not be made, the file would simply be absent and the same message would
  // appear, so the call itself has to be checked.
  ASSERT_EQ(::symlink((e + "/gone.json").c_str(), (e + "/tokenizer.json").c_str()), 0);
  auto b = resolve_heartmula_assets(e, shell::ModelKind::RL, no_network());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "HeartMula assets are incomplete in " + e + " and " + e + ". Missing: tokenizer.json");
}

TEST(HeartmulaAssets, SnapshotsComeFromTheModelAndCodecRepositories) {
  // Two separate directories, so that a path taken from the wrong snapshot shows.
  std::string model = full_dir(), codec = full_dir();
  std::vector<std::string> calls;
  SnapshotResolver r = [&](std::string_view repo, const std::vector<std::string>& files) -> Result<std::string> {
    std::string call(repo);
    for (const auto& f : files) call += " " + f;
    calls.push_back(call);
    // Any repository but the codec's gets the model directory. A wrong model repository would
    // still resolve here; the comparison of the recorded calls is what catches it.
    return std::string(repo == heartcodec_repo ? codec : model);
  };
  auto a = resolve_heartmula_assets(std::nullopt, shell::ModelKind::HappyNewYear, r);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->model_dir, model);
  EXPECT_EQ(a->codec_dir, codec);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       std::string(heartmula_happy_new_year_repo) + " heartmula.bpk tokenizer.json gen_config.json",
                       std::string(heartcodec_repo) + " heartcodec.bpk"}));
  calls.clear();
  ASSERT_TRUE(resolve_heartmula_assets(std::nullopt, shell::ModelKind::RL, r));
  // Only the start is compared, since a recorded call goes on with the file names.
  EXPECT_EQ(calls.front().substr(0, heartmula_rl_repo.size()), heartmula_rl_repo);
  EXPECT_EQ(heartmula_model_repo(shell::ModelKind::TextToMidi), "");
  // A failed first fetch ends it; the codec is not tried.
  calls.clear();
  SnapshotResolver failing = [&](std::string_view repo, const std::vector<std::string>&) -> Result<std::string> {
    calls.emplace_back(repo);
    return fail("invalid Hugging Face repo id: {}", repo);
  };
  auto m = resolve_heartmula_assets(std::nullopt, shell::ModelKind::MidiLlm, failing);
  ASSERT_FALSE(m);
  // The resolver's own message comes back as it was, with no context put in front.
  EXPECT_EQ(m.error().message(), "invalid Hugging Face repo id: ");
  EXPECT_EQ(calls.size(), 1u);
}

TEST(HeartmulaAssets, WeightFileChecks) {
  struct Case {
    const char* name;
    std::vector<FixtureTensor> heartmula;
    std::vector<FixtureTensor> heartcodec;
    std::string want;  // with {H} and {C} for the two paths
  };
  auto rank3 = heartmula_tensors(11, 5);
  // 11 * 4 * 1 is still 44 elements, so only the rank is wrong, not the amount of data.
  rank3[0].shape = {11, 4, 1};
  auto head2 = heartmula_tensors(11, 5);
  // 7 * 20 equals 7 * 4 * 5 = 140, so again only the rank differs.
  head2[4].shape = {7, 20};
  const std::vector<Case> cases = {
      {"tensors missing", without(heartmula_tensors(11, 5), {"projection.weight", "decoder.norm.scale"}),
       heartcodec_tensors(), "burnpack {H} is missing required tensors: projection.weight, decoder.norm.scale"},
      {"codec tensor missing", heartmula_tensors(11, 5), without(heartcodec_tensors(), {"scalar_model.decoder.0.bias"}),
       "burnpack {C} is missing required tensors: scalar_model.decoder.0.bias"},
      {"text embeddings of rank 3", rank3, heartcodec_tensors(),
       "HeartMula text embeddings tensor text_embeddings.weight has rank 3, expected 2"},
      {"audio head of rank 2", head2, heartcodec_tensors(),
       "HeartMula audio head tensor audio_head has rank 2, expected 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = full_dir();
    ASSERT_TRUE(write_burnpack(d + "/heartmula.bpk", c.heartmula));
    ASSERT_TRUE(write_burnpack(d + "/heartcodec.bpk", c.heartcodec));
    // Resolution succeeds for every case, so missing tensors and wrong ranks are reported by
    // validation alone.
    auto a = resolve_heartmula_assets(d, shell::ModelKind::RL, no_network());
    ASSERT_TRUE(a);
    auto v = validate_heartmula_assets(*a);
    ASSERT_FALSE(v);
    std::string want = c.want;
    // The directory is new in each round, so the real path can only be put in here; 3 is the
    // length of the placeholder.
    if (auto p = want.find("{H}"); p != std::string::npos) want.replace(p, 3, d + "/heartmula.bpk");
    if (auto p = want.find("{C}"); p != std::string::npos) want.replace(p, 3, d + "/heartcodec.bpk");
    EXPECT_EQ(v.error().message(), want);
  }
  // An unreadable weight file.
  std::string d = full_dir();
  write_file(d + "/heartcodec.bpk", "not a burnpack");
  // The resolved value is used without a check, which holds only while all four files exist in the
  // directory.
  auto v = validate_heartmula_assets(*resolve_heartmula_assets(d, shell::ModelKind::RL, no_network()));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "failed to read snapshots from " + d + "/heartcodec.bpk");
  // The message names the file, and the reader's reason is kept as the cause.
  ASSERT_NE(v.error().cause(), nullptr);
}

TEST(HeartmulaAssets, ShapeHelpers) {
  ShapeMap shapes = {{"a", {3, 4}}};
  auto missing = require_tensor_rank(shapes, "b", 2, "L");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "L tensor b is missing");
  auto dims = require_tensor_rank(shapes, "a", 2, "L");
  ASSERT_TRUE(dims);
  EXPECT_EQ(*dims, (std::vector<uint64_t>{3, 4}));
  SnapshotMap none;
  // No file f.bpk is written: the name only goes into the message, and the empty map decides the
  // result.
  auto m = materialize_tensors("f.bpk", none, {"x.weight"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "burnpack f.bpk is missing required tensor x.weight");
}

}  // namespace
}  // namespace velkor::heartmula
