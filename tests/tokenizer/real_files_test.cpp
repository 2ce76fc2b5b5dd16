// Our ids against the reference package on the Qwen3 and Llama 3 tokenizer files.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/unicode.h"
#include "oracle.h"
#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer {
namespace {

using namespace testing;

class RealFile : public ::testing::TestWithParam<std::string> {};

TEST_P(RealFile, MatchesReferenceOnCorpus) {
  VELKOR_REQUIRE_ORACLE();
  const std::string path = GetParam() == "qwen3" ? qwen3_file() : llama3_file();
  std::vector<std::string> texts = corpus();
  for (auto& t : random_corpus(400, 7)) texts.push_back(std::move(t));
  expect_same_as_reference(path, texts);
}

// The bytes of the ids of a text are the text's bytes.
TEST_P(RealFile, IdBytesRebuildTheText) {
  VELKOR_REQUIRE_ORACLE();
  const std::string path = GetParam() == "qwen3" ? qwen3_file() : llama3_file();
  auto tok = load_tokenizer_file(path);
  ASSERT_TRUE(tok) << tok.error().message();
  for (const std::string& t : corpus()) {
    auto ids = tok->encode(t);
    ASSERT_TRUE(ids);
    std::string rebuilt;
    for (uint32_t id : *ids) {
      auto b = tok->id_bytes(id);
      ASSERT_TRUE(b) << b.error().message();
      rebuilt += *b;
    }
    // The Qwen3 file normalizes to NFC first.
    EXPECT_EQ(rebuilt, GetParam() == "qwen3" ? unicode::normalize_nfc(t) : t);
  }
  auto missing = tok->id_bytes(4000000000u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown id 4000000000");
}

INSTANTIATE_TEST_SUITE_P(Files, RealFile, ::testing::Values("qwen3", "llama3"));

// The bytes of each single id are what the reference decodes it to, before its
// decoding replaces bytes that are not UTF-8 by U+FFFD.
TEST_P(RealFile, IdBytesAgreeWithReferenceDecodingOfEachId) {
  VELKOR_REQUIRE_ORACLE();
  const std::string path = GetParam() == "qwen3" ? qwen3_file() : llama3_file();
  auto tok = load_tokenizer_file(path);
  ASSERT_TRUE(tok) << tok.error().message();
  json ref = run_oracle(path, json{{"decode_each", tok->vocab_size()}});
  const json& each = ref["decoded_each"];
  ASSERT_EQ(each.size(), tok->vocab_size());
  size_t bad = 0, lossy = 0;
  for (uint32_t id = 0; id < each.size(); ++id) {
    auto bytes = tok->id_bytes(id);
    ASSERT_TRUE(bytes) << id;
    if (!unicode::is_valid_utf8(*bytes)) ++lossy;
    auto dec = tok->decode(std::vector<uint32_t>{id});
    ASSERT_TRUE(dec);
    if ((unicode::to_valid_utf8(*bytes) != each[id].get<std::string>() || *dec != each[id].get<std::string>()) &&
        ++bad <= 5)
      ADD_FAILURE() << "id " << id;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(lossy, 0u);
}

TEST(RealFileLlama, BaseTokensGiveRawBytesAndTemplateHasBeginOfText) {
  VELKOR_REQUIRE_ORACLE();
  auto tok = load_tokenizer_file(llama3_file());
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->vocab_size(), 128256u);
  EXPECT_EQ(tok->prefix_ids(), std::vector<uint32_t>{128000});
  EXPECT_TRUE(tok->suffix_ids().empty());
  // "Ġ" is the space byte; the single bytes above 0x7F are not valid UTF-8 alone.
  auto id = tok->token_to_id("Ġ");
  ASSERT_TRUE(id);
  EXPECT_EQ(*tok->id_bytes(*id), " ");
  size_t invalid_utf8 = 0;
  for (uint32_t i = 0; i < 128000; ++i) {
    auto b = tok->id_bytes(i);
    ASSERT_TRUE(b) << i;
    ASSERT_FALSE(b->empty()) << i;
    for (unsigned char c : *b) invalid_utf8 += c >= 0xF5 || c == 0xC0 || c == 0xC1;
  }
  EXPECT_GT(invalid_utf8, 0u);  // raw bytes survive, no U+FFFD substitution
  EXPECT_EQ(*tok->id_bytes(128000), "<|begin_of_text|>");
}

}  // namespace
}  // namespace velkor::tokenizer

namespace velkor::tokenizer {
namespace {

// One tokenizer shared by several threads gives each the same ids as one thread.
TEST(RealFileQwen, SharedAcrossThreads) {
  VELKOR_REQUIRE_ORACLE();
  auto tok = load_tokenizer_file(testing::qwen3_file());
  ASSERT_TRUE(tok) << tok.error().message();
  std::vector<std::string> texts = testing::random_corpus(200, 99);
  std::vector<std::vector<uint32_t>> want;
  for (const auto& t : texts) want.push_back(*tok->encode(t));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      Tokenizer copy = *tok;
      for (size_t i = 0; i < texts.size(); ++i) {
        size_t j = (i + static_cast<size_t>(k) * 17) % texts.size();
        auto ids = copy.encode(texts[j]);
        if (!ids || *ids != want[j]) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velkor::tokenizer
