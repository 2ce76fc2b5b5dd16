// Character classes of the regular expressions and of the Whitespace pre-tokenizer,
// code point by code point, against the reference.
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include "common/unicode.h"
#include "oracle.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/regex.h"
#include "tokenizer/tokenizer.h"

namespace velkor::tokenizer {
namespace {

using namespace testing;

// Code points both sides' Unicode tables know (PCRE2 here lags ICU by a version).
bool comparable(char32_t c) {
  // Unassigned code points are left out, since a later Unicode version may give them a class on
  // one side only.
  if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) return false;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  // The first field of the age is the major Unicode version that introduced the character; those
  // from version 15 on are skipped.
  return age[0] < 15;
}

TEST(CharClasses, MatchReference) {
  VELKOR_REQUIRE_ORACLE();
  std::vector<uint32_t> cps;
  // Every code point below 0x3400 is tried, and only every 37th above it, which keeps the run
  // short. Surrogates are left out because UTF-8 cannot encode them.
  for (uint32_t c = 0; c < 0x3400; ++c)
    if ((c < 0xD800 || c > 0xDFFF) && comparable(c)) cps.push_back(c);
  for (uint32_t c = 0x3400; c <= 0x10FFFF; c += 37)
    if ((c < 0xD800 || c > 0xDFFF) && comparable(c)) cps.push_back(c);
  // Adds special characters that the stride could step over, such as a variation selector, the
  // byte order mark, full-width forms and emoji.
  for (uint32_t c : {0xFE0Fu, 0xFEFFu, 0xFF10u, 0xFF21u, 0x1F600u, 0x1F3FDu, 0xE0001u, 0xE0100u})
    if (comparable(c)) cps.push_back(c);
  const std::vector<std::string> patterns = {"\\w", "\\W", "\\s", "\\S", "\\d", "\\p{L}", "\\p{N}", "[^\\s\\p{L}\\p{N}]",
                                             "(?i:k)", "(?i:s)"};
  json req;
  req["classes"] = {{"codepoints", cps}, {"patterns", patterns}};
  json ref = run_oracle(qwen3_file(), req);
  // One letter per code point, in the order of cps, so both sides share an index.
  const std::string ws_want = ref["classes"]["whitespace"];

  auto pre = detail::make_pre_tokenizer(json{{"type", "Whitespace"}});
  ASSERT_TRUE(pre);
  // Counts mismatches across both loops. Only the first ones are printed, up to 10 here and until
  // the count reaches 20 in the pattern loop, but all of them count in the final check.
  size_t bad = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    std::string text = "a";
    text += unicode::encode_utf8(cps[i]);  // appended, not "a" + ...: g++ 12 warns falsely on that
    std::vector<detail::Piece> pieces{{std::move(text), true}};
    ASSERT_TRUE((*pre)->pre_tokenize(pieces));
    // The class is read from how "a" plus the character splits. One longer piece means a word
    // character (w), a lone "a" means the character was dropped as white space (s), and anything
    // else means it became a piece of its own (o).
    char got = pieces.size() == 1 && pieces[0].text.size() > 1 ? 'w' : pieces.size() == 1 ? 's' : 'o';
    if (got != ws_want[i] && ++bad <= 10)
      ADD_FAILURE() << fmt::format("Whitespace class of U+{:04X}: ours {}, reference {}", cps[i], got, ws_want[i]);
  }
  for (const std::string& pat : patterns) {
    auto re = Regex::compile(pat);
    ASSERT_TRUE(re) << re.error().message();
    const std::string want = ref["classes"][pat];
    for (size_t i = 0; i < cps.size(); ++i) {
      std::vector<std::pair<size_t, size_t>> m;
      ASSERT_TRUE(re->find_all(unicode::encode_utf8(cps[i]), m));
      char got = m.empty() ? '0' : '1';
      if (got != want[i] && ++bad <= 20)
        ADD_FAILURE() << fmt::format("`{}` on U+{:04X}: ours {}, reference {}", pat, cps[i], got, want[i]);
    }
  }
  EXPECT_EQ(bad, 0u) << "over " << cps.size() << " code points";
}

// Outside brackets \s becomes a whole class and \S its negation. Inside brackets only the members
// are inserted, since the brackets are already there.
TEST(Regex, TranslatesClassesOutsideAndInsideBrackets) {
  EXPECT_EQ(translate_pattern("\\s+(?!\\S)"), "[\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]+(?![^\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}])");
  EXPECT_EQ(translate_pattern("[^\\s\\p{L}]"), "[^\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}\\p{L}]");
  EXPECT_EQ(translate_pattern("[\\]\\s]"), "[\\]\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]");
  EXPECT_EQ(translate_pattern("[]s]\\\\s"), "[]s]\\\\s");  // a leading ] is literal; \\\\ is an escaped backslash
}

TEST(Regex, SkipsAnEmptyMatchRightAfterTheLastMatch) {
  auto re = Regex::compile("a*");
  ASSERT_TRUE(re);
  std::vector<std::pair<size_t, size_t>> m;
  ASSERT_TRUE(re->find_all("baac", m));
  // Oniguruma's iteration: "" at 0, "aa" at 1..3, (the "" at 3 is skipped), "" at 4.
  std::vector<std::pair<size_t, size_t>> want = {{0, 0}, {1, 3}, {4, 4}};
  EXPECT_EQ(m, want);
}

// The message has to quote the pattern, so that a bad expression in a tokenizer file can be found.
TEST(Regex, BadPatternIsAnError) {
  auto re = Regex::compile("(unclosed");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().message().find("(unclosed"), std::string::npos);
}

}  // namespace
}  // namespace velkor::tokenizer
