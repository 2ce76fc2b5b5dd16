// Unicode helpers: case mapping and normalization against Python's str.lower and
// unicodedata (over every code point both Unicode versions know), plus hand cases.
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstdio>

#include "common/unicode.h"
#include "oracle.h"

namespace velkor::unicode {
namespace {

using tokenizer::testing::json;

// Surrogates go first because they have no UTF-8 form, and the texts must survive a trip through
// JSON. The age test looks only at the major version, so a character added in 13.0 passes and one
// added in 14.0 does not.
bool known_to_both(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) return false;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] < 14;  // Python 3.11 carries Unicode 14
}

// Data travels through files: the script reads its input from argv[1] and writes its result to
// argv[2]. The input must be valid UTF-8, since dump() throws on anything else by default. A
// non-zero exit status also throws, which ends the calling test as a failure.
json python(const std::string& script, const json& input) {
  std::string dir = tokenizer::testing::make_temp_dir();
  tokenizer::testing::write_file(dir + "/in.json", input.dump());
  tokenizer::testing::write_file(dir + "/s.py", script);
  std::string cmd = "/usr/bin/python3 " + dir + "/s.py " + dir + "/in.json " + dir + "/out.json";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python failed");
  json out = json::parse(tokenizer::testing::read_file(dir + "/out.json"));
  std::remove((dir + "/in.json").c_str());
  std::remove((dir + "/s.py").c_str());
  std::remove((dir + "/out.json").c_str());
  return out;
}

TEST(Unicode, CaseAndNormalizationMatchPython) {
  if (std::system("/usr/bin/python3 -c 'import unicodedata' > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  std::vector<std::string> texts;
  std::string chunk;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (!known_to_both(c)) continue;
    // Each character between letters and alone, so context rules get exercised.
    append_utf8(chunk, 'A');
    // For U+0301 the group is "A", the accent, a space, the accent, a space. The first copy can
    // compose with the A under NFC, while the second has only a space before it.
    append_utf8(chunk, c);
    append_utf8(chunk, ' ');
    append_utf8(chunk, c);
    append_utf8(chunk, ' ');
    // The limit is tested after a whole group, so no character is cut in two. The comma keeps both
    // actions under the if, and clear() is needed because a moved-from string has unspecified
    // content.
    if (chunk.size() > 4000) texts.push_back(std::move(chunk)), chunk.clear();
  }
  texts.push_back(chunk);
  // Mostly sigma contexts: a sigma is final when a cased letter comes before it and none follows,
  // looking past case-ignorable characters. So the one in "ΑΣ'" is final, but the one in "ΑΣ'Α" is
  // not.
  for (const char* s : {"ΟΔΟΣ", "ΣΑΣ ΣΑΣ.", "Σ", "ΑΣ'", "ΑΣ'Α", "A.Σ", "ΑΣ\u0301", "İstanbul", "ǅungla", "ΌΣΟΣ, ΣΊΣΥΦΟΣ"})
    texts.emplace_back(s);
  // The keys of the output object are the names passed to check below, and each holds one result
  // per text in input order, so want[what][i] belongs to texts[i].
  const std::string script = R"(
import json, sys, unicodedata
texts = json.load(open(sys.argv[1]))
out = {f: [unicodedata.normalize(f, t) for t in texts] for f in ("NFC", "NFD", "NFKC", "NFKD")}
out["lower"] = [t.lower() for t in texts]
out["upper"] = [t.upper() for t in texts]
json.dump(out, open(sys.argv[2], "w"), ensure_ascii=False)
)";
  json want = python(script, texts);
  size_t bad = 0;
  // The && counts a text only when it differs, and the limit of 10 caps the messages, not the
  // count. The final expectation on bad therefore still shows the full number of mismatches.
  auto check = [&](const char* what, size_t i, const std::string& got) {
    if (got != want[what][i].get<std::string>() && ++bad <= 10) ADD_FAILURE() << what << " differs on text " << i;
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    check("NFC", i, normalize_nfc(texts[i]));
    check("NFD", i, normalize_nfd(texts[i]));
    check("NFKC", i, normalize_nfkc(texts[i]));
    check("NFKD", i, normalize_nfkd(texts[i]));
    check("lower", i, to_lower_full(texts[i]));
    check("upper", i, to_upper_full(texts[i]));
  }
  EXPECT_EQ(bad, 0u);
}

TEST(Unicode, LowerCasing) {
  EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_lower_full("ΟΔΟΣ ΟΔΟΣ."), "οδος οδος.");
  EXPECT_EQ(to_lower_full("Σ"), "σ");  // no cased letter before it
  // One code point becomes two here, so a simple one-to-one mapping would fail.
  EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");
  EXPECT_EQ(to_lower_full("  Hello, WORLD "), "  hello, world ");
  // One character at a time: no final sigma, but full mappings.
  EXPECT_EQ(to_lower_per_char("ΟΔΟΣ"), "οδοσ");
  EXPECT_EQ(to_lower_per_char("\u0130X"), "i\u0307x");
  EXPECT_EQ(lower_full_char(0x0130), (std::u32string{U'i', 0x0307}));
  // The literal is split because a hex escape takes in every hex digit after it, and "\xFFA" would
  // be read as a single escape.
  EXPECT_EQ(to_lower_full("\xFF" "A"), "\xEF\xBF\xBD" "a");  // ill-formed bytes become U+FFFD
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\r\v\f x \t", "x"},
      {"\u00A0\u2003\u3000x y\u2028\u0085", "x y"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {"\u180Ex", "\u180Ex"},
      {"x", "x"},
      {"\xFF x \xFF", "\xFF x \xFF"},  // ill-formed bytes are not white space
  };
  // Trimming hands ill-formed bytes back unchanged, unlike to_lower_full, which replaces them.
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_EQ(trim_white_space_start("  a  "), "a  ");
  EXPECT_EQ(trim_white_space_end("  a  "), "  a");
}

TEST(Unicode, Utf8) {
  // The number of U+FFFD follows the maximal-subpart rule. E2 82 is a correct start of a sequence
  // and counts once, but ED may not be followed by A0, so ED A0 80 gives three. The same holds for
  // F4 90 80 80, which gives four.
  struct Case {
    std::string bytes;
    bool valid;
    std::u32string decoded;
  } cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, U"a\u00E9\u20AC\U0001F600"},
      {"\xC0\x80", false, U"\uFFFD\uFFFD"},              // overlong
      {"\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", false, U"\uFFFD"},                    // truncated: one maximal subpart
      {"\xF0\x9F\x98" "a", false, U"\uFFFDa"},
      {"\x80", false, U"\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_to_u32(c.bytes), c.decoded);
    // For valid input the right side is the input itself, so this also checks that well-formed
    // text passes unchanged.
    EXPECT_EQ(to_valid_utf8(c.bytes), u32_to_utf8(c.decoded));
  }
  EXPECT_EQ(encode_utf8(0x110000), "\xEF\xBF\xBD");
  EXPECT_EQ(encode_utf8(0xD800), "\xEF\xBF\xBD");
}

TEST(Unicode, CharacterClasses) {
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_TRUE(is_alphabetic(U'ß'));
  EXPECT_TRUE(is_alphabetic(0x2160));  // Roman numeral one: Nl and Alphabetic
  // Numeric is wider than digit: ½ has category No, whereas U+0663, an Arabic-Indic digit, is Nd
  // and passes both ideas of a number.
  EXPECT_TRUE(is_numeric(U'½'));
  EXPECT_FALSE(is_digit(U'½'));
  EXPECT_TRUE(is_digit(0x0663));
  EXPECT_TRUE(is_punctuation(U'«'));
  EXPECT_FALSE(is_punctuation(U'$'));
  EXPECT_TRUE(is_symbol(U'$'));
  EXPECT_TRUE(is_mark(0x0301));
  EXPECT_TRUE(is_nonspacing_mark(0x0301));
  EXPECT_TRUE(is_cased(U'A'));
  // The apostrophe being case-ignorable is what the "ΑΣ'" texts above depend on.
  EXPECT_TRUE(is_case_ignorable(U'\''));
  EXPECT_TRUE(is_uppercase(U'Σ'));
  EXPECT_TRUE(is_lowercase(U'ς'));
  EXPECT_TRUE(is_control(0x7F));
  EXPECT_TRUE(is_format(0x200D));
  EXPECT_TRUE(is_private_use(0xE000));
  EXPECT_TRUE(is_separator(0x2028));
  EXPECT_TRUE(is_connector_punctuation(U'_'));
  EXPECT_TRUE(is_letter(U'あ'));
  EXPECT_TRUE(is_alphanumeric(U'7'));
}

}  // namespace
}  // namespace velkor::unicode
