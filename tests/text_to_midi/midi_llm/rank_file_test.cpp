// The rank file written from the real Llama 3 tokenizer.json, against the lines
// the npm oracle writes from the bytes `tokenizers` decodes; when it is rewritten.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "midi_llm_fixture.h"
#include "text_to_midi/midi_llm/midi_llm_model.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// Checks the conversion of tokenizer.json into a rank file: which bytes it writes, when it keeps
// an existing file, and what it returns when it cannot write. SetUp gives each test a directory
// with tokenizer.json dated 1000000000 and no tokenizer.model, plus the expected bytes in oracle_.
// A test then arranges files, times or permissions and calls refresh_rank_file, which decides by
// comparing modification times.
class RankFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_node_oracle()) GTEST_SKIP() << "npm test packages not installed";
    json_ = (dir_ / "tokenizer.json").string();
    model_ = (dir_ / "tokenizer.model").string();
    fs::copy_file(testing::llama3_tokenizer_json(), json_);
    testing::set_mtime(json_, 1000000000);
    oracle_ = testing::read_file(testing::oracle_rank_file());
    // If the oracle could not run, the comparisons with oracle_ would mean nothing, so setup stops
    // here.
    ASSERT_FALSE(oracle_.empty());
  }
  velkor::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  std::string json_, model_, oracle_;
};

TEST_F(RankFileTest, WrittenLinesMatchTheOracle) {
  auto rf = midi::refresh_rank_file(json_);
  ASSERT_TRUE(rf) << format_error_report(rf.error());
  EXPECT_EQ(rf->path, model_);
  // `contents` stays unset when the ranks reach the disk; the read-only case below fills it.
  EXPECT_FALSE(rf->contents);
  const std::string written = testing::read_file(model_);
  ASSERT_EQ(written.size(), oracle_.size());
  // A plain == inside EXPECT_TRUE keeps a mismatch from printing both whole files.
  EXPECT_TRUE(written == oracle_);
  for (auto& e : fs::directory_iterator(dir_))  // no temporary file left behind
    EXPECT_TRUE(e.path().filename() == "tokenizer.json" || e.path().filename() == "tokenizer.model") << e.path();
}

TEST_F(RankFileTest, RewrittenOnlyWhenTokenizerJsonIsNewer) {
  std::ofstream(model_) << "YQ== 0\n";
  testing::set_mtime(model_, 1000000000);  // same time: kept
  ASSERT_TRUE(midi::refresh_rank_file(json_));
  EXPECT_EQ(testing::read_file(model_), "YQ== 0\n");
  testing::set_mtime(json_, 1000000001);  // tokenizer.json newer: rewritten
  ASSERT_TRUE(midi::refresh_rank_file(json_));
  EXPECT_TRUE(testing::read_file(model_) == oracle_);
}

TEST_F(RankFileTest, ALinkIntoASharedBlobIsReplacedNotWrittenThrough) {
  fs::create_directories(dir_ / "blobs");
  const std::string blob = (dir_ / "blobs" / "abc123").string();
  std::ofstream(blob) << "shared\n";
  // Older than tokenizer.json, so a rewrite is due and would go through the link if the file were
  // opened in place.
  testing::set_mtime(blob, 900000000);
  fs::create_symlink(blob, model_);
  ASSERT_TRUE(midi::refresh_rank_file(json_));
  EXPECT_EQ(testing::read_file(blob), "shared\n");
  EXPECT_FALSE(fs::is_symlink(model_));
  EXPECT_TRUE(testing::read_file(model_) == oracle_);
}

TEST_F(RankFileTest, AReadOnlyDirectoryGetsTheRanksInMemory) {
  // As a user the directory's permissions bind (root's would not).
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  auto outcome = velkor::testing::run_unprivileged([&] {
    auto rf = midi::refresh_rank_file(json_);
    if (!rf) return 1;
    if (!rf->contents) return 2;
    return *rf->contents == oracle_ ? 0 : 3;
  });
  // Restored before the skip or the checks, so that the temporary directory can be deleted on each
  // path out.
  fs::permissions(dir_, fs::perms::owner_all);
  if (!outcome) GTEST_SKIP() << "cannot drop root, and permissions do not bind root";
  EXPECT_EQ(*outcome, 0) << "1: failed, 2: no ranks in memory, 3: other ranks";
  EXPECT_FALSE(fs::exists(model_));
}

TEST_F(RankFileTest, TokenizerJsonProblems) {
  fs::remove(json_);
  // A good rank file beside it does not make up for a missing tokenizer.json.
  std::ofstream(model_) << oracle_;
  auto r = midi::refresh_rank_file(json_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to load Hugging Face tokenizer via tokenizers: read " + json_, 0), 0u)
      << r.error().message();
  // A vocabulary one token short of the Llama base vocabulary.
  nlohmann::json vocab = nlohmann::json::object();
  for (int i = 0; i < 127999; ++i) vocab[fmt::format("t{}", i)] = i;
  // Captures vocab by reference, so the second call writes the edited vocabulary.
  auto write_vocab = [&] {
    nlohmann::json tj = {{"version", "1.0"},
                         {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
    std::ofstream(json_) << tj.dump();
  };
  write_vocab();
  r = midi::refresh_rank_file(json_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tokenizer vocab size 127999 is smaller than expected Llama base vocab size 128000");
  // Enough tokens, but one base id without a token: nothing is written.
  fs::remove(model_);
  // 127999 - 1 + 2 = 128000 tokens: the size check passes and the gap at id 5 is found only while
  // decoding.
  vocab.erase("t5");
  vocab["t127999"] = 127999;
  vocab["t128000"] = 128000;
  write_vocab();
  r = midi::refresh_rank_file(json_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to decode tokenizer id 5: unknown id 5");
  EXPECT_FALSE(fs::exists(model_));
}

}  // namespace
}  // namespace velkor
