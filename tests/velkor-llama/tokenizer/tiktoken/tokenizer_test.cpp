// The Llama 3 rank-file tokenizer: Base64 and rank-line rules, the special ids,
// and encoding checked against the npm `tokenizers` package on the real Llama 3
// tokenizer.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node_oracle.h"
#include "velkor_llama/tokenizer/tiktoken/llama_tokenizer.h"

namespace velkor {
namespace {

using llama::LlamaTokenizer;

// Works from the smallest piece outward: Base64 text, then rank lines, then a tokenizer built from
// an in-memory rank map, and last a tokenizer loaded from a rank file and compared id by id with
// an external encoder. The in-memory cases need no outside tools. The comparison cases share one
// temporary directory, set up once for the suite, and are skipped when the Node packages are
// absent. Results are tested for success before their value is read, and several failures are
// pinned to exact messages, so rewording an error breaks these tests.
TEST(Base64, LinesOfShortTokens) {
  EXPECT_EQ(llama::base64_encode("a"), "YQ==");
  EXPECT_EQ(llama::base64_encode("ab"), "YWI=");
  EXPECT_EQ(llama::base64_encode("abc"), "YWJj");
  EXPECT_EQ(llama::base64_encode(""), "");
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // Dropping 0 to 7 leading bytes gives lengths 256 down to 249, which covers all three remainders
  // modulo 3 and so no padding, one "=" and two.
  for (size_t n = 0; n < 8; ++n) {
    auto back = llama::base64_decode(llama::base64_encode(all.substr(n)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all.substr(n));
  }
  // Besides wrong lengths, misplaced padding and foreign symbols, two entries are refused for
  // non-zero leftover bits. "YQ==" ends in Q = 010000, whose low four bits are unused; R = 010001
  // sets one of them, so "YR==" is not canonical. "YWJ=" fails the same way against "YWI=".
  for (const char* bad : {"YQ", "YQ=", "Y===", "YQ=A", "Y!==", "YR==", "YWJ=", "=QAA"})
    EXPECT_FALSE(llama::base64_decode(bad)) << bad;
}

struct RankCase {
  const char* text;
  bool ok;
  uint32_t rank;        // rank of "a" when ok
  const char* message;  // when not ok ("" = any)
};

TEST(RankFile, LineRules) {
  // "YQ==" has no second field, while "YQ== " has an empty one, hence two different messages.
  // 4294967296 is 2^32, one more than a uint32_t holds.
  const RankCase cases[] = {
      {"YQ== 7", true, 7, ""},
      {"YQ== 7 extra", true, 7, ""},
      {"YQ== +7", true, 7, ""},
      {"YQ== 7\r\n", true, 7, ""},
      {"YQ==", false, 0, "Missing rank"},
      {"", true, 0, ""},  // an empty text has no line at all
      {"\n", false, 0, "Missing rank"},
      {"YQ== -7", false, 0, "invalid digit found in string"},
      {"YQ== ", false, 0, "cannot parse integer from empty string"},
      {"YQ== 4294967296", false, 0, "number too large to fit in target type"},
      {"YQ 7", false, 0, "Invalid input length"},
  };
  for (const RankCase& c : cases) {
    auto r = llama::parse_rank_lines(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    // The empty text parses to a map without "a", so the lookup is guarded; at() would throw on
    // that row.
    if (r && c.ok && r->count("a")) {
      EXPECT_EQ(r->at("a"), c.rank) << c.text;
    }
    if (!r && !c.ok) {
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
  }
  // A line that is not UTF-8 ends the reading quietly.
  auto r = llama::parse_rank_lines("YQ== 0\nYg== 1\n\xff\xfe 2\nYw== 3\n");
  ASSERT_TRUE(r);
  // Only "a" and "b" are kept: the valid "Yw== 3" after the bad line is not read either, and the
  // call still succeeds.
  EXPECT_EQ(r->size(), 2u);
  // "\r\n" ends read like "\n".
  auto crlf = llama::parse_rank_lines("YQ== 0\r\nYg== 1\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->at("b"), 1u);
}

// Builds n tokens with the dense ranks 0 to n-1. Each key is the rank in base 256, low digit
// first, plus one byte for the rank modulo 7: 300 becomes 44, 1, 6. No key is a single byte, so
// these maps suit tests of ids, not of encoding ordinary text.
llama::RankMap byte_ranks(uint32_t n) {
  llama::RankMap m;
  for (uint32_t i = 0; i < n; ++i) {
    std::string b;
    for (uint32_t v = i; ; v /= 256) {
      b += char(v % 256);
      // The test comes after the append so that rank 0 still gets one digit.
      if (v < 256) break;
    }
    b += char(i % 7);  // keep every byte string distinct
    m[b] = i;
  }
  return m;
}

// Special ids are offsets from the number of base ranks, not constants: with 128000 ranks the
// first is 128000 and reserved token 246 is 128000 + 255. The map of 1000 ranks shows the same
// table moving down to 1000.
TEST(LlamaTokenizerIds, SpecialIdsFollowTheBaseRanks) {
  auto t = LlamaTokenizer::from_ranks(byte_ranks(128000));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->bos_id, 128000u);
  EXPECT_EQ(t->eos_id, 128001u);
  EXPECT_EQ(t->eom_id, 128008u);
  EXPECT_EQ(t->eot_id, 128009u);
  auto last = t->encode("<|reserved_special_token_246|>", true);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::vector<uint32_t>{128255});
  auto small = LlamaTokenizer::from_ranks(byte_ranks(1000));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->bos_id, 1000u);
}

TEST(LlamaTokenizerIds, RanksThatCannotMapBackAreRejected) {
  llama::RankMap dup = {{"a", 0}, {"b", 0}};
  auto r = LlamaTokenizer::from_ranks(dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rank 0 belongs to more than one token");
  // Two tokens allow only ranks 0 and 1, so rank 2 is out of range even though it is unique.
  llama::RankMap gap = {{"a", 0}, {"b", 2}};
  r = LlamaTokenizer::from_ranks(gap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rank 2 is outside the 2 base tokens");
}

TEST(LlamaTokenizerIds, ByteWithoutRankAndBadUtf8AreErrors) {
  llama::RankMap m = {{"a", 0}, {"b", 1}};
  auto t = LlamaTokenizer::from_ranks(m);
  ASSERT_TRUE(t);
  auto ok = t->encode("ab", false);
  ASSERT_TRUE(ok);
  // "ab" has no rank of its own, so the two bytes stay separate ids.
  EXPECT_EQ(*ok, (std::vector<uint32_t>{0, 1}));
  auto r = t->encode("abc", false);
  ASSERT_FALSE(r);
  auto u = t->encode("a\xff", false);
  ASSERT_FALSE(u);
  // rfind with position 0 is a prefix test; the text after the prefix is left open.
  EXPECT_EQ(u.error().message().rfind("Regex error while tokenizing: ", 0), 0u) << u.error().message();
}

class Llama3Oracle : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, which is why the state is static. Without the Node
  // packages it returns early and leaves dir_ empty, which teardown relies on. The process id in
  // the name keeps parallel runs apart.
  static void SetUpTestSuite() {
    if (!testing::have_node_oracle()) return;
    dir_ = std::filesystem::temp_directory_path() / ("velkor-llama3-oracle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ranks_ = (dir_ / "tokenizer.model").string();
    ready_ = testing::run_oracle("ranks '" + ranks_ + "'");
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Missing packages skip the test, but an oracle that is present and failed to produce the ranks
  // is a failure.
  void SetUp() override {
    if (!testing::have_node_oracle()) GTEST_SKIP() << "npm test packages not installed";
    ASSERT_TRUE(ready_);
  }
  static inline std::filesystem::path dir_;
  static inline std::string ranks_;
  static inline bool ready_ = false;
};

TEST_F(Llama3Oracle, EncodingMatchesNpmTokenizers) {
  auto t = LlamaTokenizer::from_rank_file(ranks_);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->n_base(), 128000u);
  std::vector<std::string> texts = {
      "You are a world-class composer. Please compose some music according to the following description: jazzy piano trio ",
      "Hello world <|eot_id|> 123456 7890",
      "I'm sure they'll've DONE it, we'D say",
      "   leading spaces\n\n\ttabs\r\nand  double  spaces   ",
      "Ünïcödé — ĉu vi parolas? 日本語のテキスト、中文。 Ελληνικά ﷺ",
      "emoji 🎹🎷🥁 and symbols ++ -- ** ((x)) {y} [z] ... !!!",
      "numbers 1 12 123 1234 12345 3.14159 1e10 ٣٤٥",
      // White space beyond ASCII: next line, no-break, line separator, ideographic,
      // and look-alikes that are not white space (Mongolian vowel separator,
      // zero-width space, byte-order mark, the ASCII information separators).
      "nel\u0085x  \u0085\u0085 y\u00a0z\u2028w\u3000\u3000v\u180eu\u200bt\ufeffs\v\f\x1c\x1d\x1e\x1f r \u0085",
      // (Only the special names this tokenizer.json shares with the Llama 3 table.)
      "<|begin_of_text|><|start_header_id|>user<|end_header_id|> hi<|reserved_special_token_1|><|eot_id|>",
      "<|not_a_special|> <| |> <|eot_id",
      "",
  };
  // Long words: many merges, many pairs of equal rank.
  texts.push_back(std::string(2500, 'a'));
  std::string word;
  // A fixed generator with wrapping 32-bit arithmetic, so each run builds the same 3000 letters.
  // The letter is picked from bits 16 and up because the low bits of such a generator repeat with
  // short periods.
  for (uint32_t v = 12345, i = 0; i < 3000; ++i) {
    v = v * 1103515245u + 12345u;
    word += "etaoinshrdlu"[(v >> 16) % 12];
  }
  texts.push_back(word);
  // The same letters again with shifted neighbours: one letter in front, a digit before the second
  // part and a two-byte character at its end.
  texts.push_back("x" + word + " 0" + word.substr(0, 700) + "ü");
  std::string in = (dir_ / "texts.json").string(), out = (dir_ / "ids.json").string();
  {
    nlohmann::json j = texts;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the oracle opens it.
    std::ofstream(in) << j.dump();
  }
  ASSERT_TRUE(testing::run_oracle("encode '" + in + "' '" + out + "'"));
  std::ifstream f(out);
  auto want = nlohmann::json::parse(f).get<std::vector<std::vector<uint32_t>>>();
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto got = t->encode(texts[i], true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want[i]) << texts[i];
  }
  // Without special tokens allowed, their text is ordinary text.
  auto plain = t->encode("<|eot_id|>", false);
  ASSERT_TRUE(plain);
  // With special tokens allowed the same text would be the single id 128009.
  EXPECT_GT(plain->size(), 1u);
}

TEST_F(Llama3Oracle, IdBytesComeBackFromTheRankFile) {
  auto t = LlamaTokenizer::from_rank_file(ranks_);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->id_bytes(220), " ");
  EXPECT_EQ(*t->id_bytes(128009), "<|eot_id|>");
  // The 256 special ids end at 128255, so this is the first id past the table.
  EXPECT_FALSE(t->id_bytes(128256));
}

}  // namespace
}  // namespace velkor
