// Our ids against the reference package on the Qwen3 and Llama 3 tokenizer files.
#include <gtest/gtest.h>

#include "common/unicode.h"
#include "oracle.h"
#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer {
namespace {

using namespace testing;

std::string show(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 120)) {
    if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02X}", c);
    else out.push_back(static_cast<char>(c));
  }
  return s.size() > 120 ? out + "..." : out;
}

class RealFile : public ::testing::TestWithParam<std::string> {};

TEST_P(RealFile, MatchesReferenceOnCorpus) {
  VELKOR_REQUIRE_ORACLE();
  const std::string path = GetParam() == "qwen3" ? qwen3_file() : llama3_file();
  auto tok = load_tokenizer_file(path);
  ASSERT_TRUE(tok) << tok.error().message();

  std::vector<std::string> texts = corpus();
  for (auto& t : random_corpus(400, 7)) texts.push_back(std::move(t));
  json req;
  req["texts"] = texts;
  std::vector<std::vector<uint32_t>> ours;
  for (const auto& t : texts) {
    auto ids = tok->encode(t);
    ASSERT_TRUE(ids) << ids.error().message();
    ours.push_back(*ids);
  }
  req["decode"] = ours;
  json ref = run_oracle(path, req);
  ASSERT_FALSE(ref.contains("error")) << ref["error"];

  EXPECT_EQ(tok->vocab_size(), ref["vocab_size"].get<size_t>());
  EXPECT_EQ(tok->model_vocab_size(), ref["model_vocab_size"].get<size_t>());
  size_t mismatches = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto want = ref["ids"][i].get<std::vector<uint32_t>>();
    if (ours[i] != want && ++mismatches <= 10)
      ADD_FAILURE() << "text " << i << " «" << show(texts[i]) << "»: ids differ\n ours: "
                    << ::testing::PrintToString(ours[i]) << "\n want: " << ::testing::PrintToString(want);
    // The template: prefix + ids + suffix is what the reference adds with special tokens.
    std::vector<uint32_t> framed = tok->prefix_ids();
    framed.insert(framed.end(), ours[i].begin(), ours[i].end());
    framed.insert(framed.end(), tok->suffix_ids().begin(), tok->suffix_ids().end());
    EXPECT_EQ(framed, ref["with_special"][i].get<std::vector<uint32_t>>()) << "text " << i;
    auto dec = tok->decode(ours[i]);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, ref["decoded"][i].get<std::string>()) << "decode of text " << i;
    auto dec_skip = tok->decode(ours[i], true);
    ASSERT_TRUE(dec_skip);
    EXPECT_EQ(*dec_skip, ref["decoded_skip"][i].get<std::string>()) << "decode (skip) of text " << i;
  }
  EXPECT_EQ(mismatches, 0u);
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
