// JSON helpers, the byte-level alphabet and the Split/Replace patterns.
#include <array>

#include "common/unicode.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/regex.h"

namespace velkor::tokenizer::detail {

// Returns the article with the noun, ready to follow "found" in a message. Floats and integers are
// kept apart, so 3.0 is reported as a number where an integer was wanted.
std::string type_of(const json& j, std::string_view where) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_float: return "a number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
  }
}

// A null value counts as the wrong type here ("found null"), not as missing. If j is not an
// object, find returns end and the field is reported as missing.
Result<std::string> get_string(const json& j, const char* key, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end()) return fail("{}: missing field `{}`", where, key);
  if (!it->is_string()) return fail("{}: field `{}` must be a string, found {}", where, key, type_of(*it, where));
  return it->get<std::string>();
}

// Missing and null both give an empty optional, while an empty string counts as present. Callers
// rely on the difference when they put in defaults.
Result<std::optional<std::string>> get_opt_string(const json& j, const char* key, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("{}: field `{}` must be a string, found {}", where, key, type_of(*it, where));
  return std::optional<std::string>(it->get<std::string>());
}

// The default covers a missing or null field only; 0 and 1 are refused, not converted.
Result<bool> get_bool(const json& j, const char* key, bool dflt, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return dflt;
  if (!it->is_boolean()) return fail("{}: field `{}` must be a boolean, found {}", where, key, type_of(*it, where));
  return it->get<bool>();
}

Result<uint64_t> get_uint(const json& j, const char* key, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end()) return fail("{}: missing field `{}`", where, key);
  // A parsed non-negative integer is stored as unsigned, but a value built from a signed int is
  // stored as signed, so both forms have to be accepted. 5.0 is a float and is refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    return fail("{}: field `{}` must be a non-negative integer, found {}", where, key, type_of(*it, where));
  return it->get<uint64_t>();
}

// ---- byte level -------------------------------------------------------------------

namespace {
// Pairs each byte value with one printable character, and back. The 188 printable bytes keep their
// own value as code point; the other 68 take 256 upwards in byte order. Byte 0 becomes U+0100, and
// the space, after the 32 control bytes, becomes U+0120. The last one is 323, which fits the 512
// reverse entries.
struct ByteTables {
  std::array<std::string, 256> chars;
  std::array<int16_t, 512> bytes;  // code point -> byte (all alphabet chars are < 512)
  ByteTables() {
    // -1 marks code points outside the alphabet. The plain space is one of them, since byte 0x20
    // is written as U+0120.
    bytes.fill(-1);
    std::array<char32_t, 256> cp{};
    std::array<bool, 256> printable{};
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) cp[b] = printable[b] ? char32_t(b) : next++;
    for (int b = 0; b < 256; ++b) {
      chars[b] = unicode::encode_utf8(cp[b]);
      bytes[cp[b]] = static_cast<int16_t>(b);
    }
  }
};
const ByteTables& tables() {
  // Built on first use; the language guarantees a single construction even if several threads
  // arrive together.
  static const ByteTables t;
  return t;
}
}  // namespace

const std::string& byte_char(unsigned char b) { return tables().chars[b]; }

int char_byte(char32_t c) { return c < 512 ? tables().bytes[c] : -1; }

void byte_level_encode(std::string_view s, std::string& out) {
  const auto& t = tables();
  // No alphabet character is above U+0143, so each takes at most two bytes in UTF-8 and twice the
  // input is enough room.
  out.reserve(out.size() + s.size() * 2);
  for (unsigned char b : s) out.append(t.chars[b]);
}

// Undoes byte_level_encode. When it returns false, the bytes decoded before the foreign character
// are still in `out`, so a caller that goes on must cut `out` back itself.
bool byte_level_decode(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = unicode::decode_utf8(s, i);
    int b = char_byte(c);
    if (b < 0) return false;
    out.push_back(static_cast<char>(b));
  }
  return true;
}

// ---- patterns -------------------------------------------------------------------------

namespace {

class StringPattern final : public Pattern {
 public:
  explicit StringPattern(std::string s) : s_(std::move(s)) {}
  Status for_each_span(std::string_view text, FunctionRef<Status(Span)> fn) const override {
    // An empty needle is found at each position without moving forward, so the loop below would
    // not end; the whole text is reported as one non-match instead.
    if (s_.empty() || text.empty()) return fn({0, text.size(), false});
    size_t prev = 0;
    size_t pos = 0;
    // Matches are taken from left to right without overlap: "aa" in "aaa" gives the match [0, 2)
    // and then the plain span [2, 3).
    while ((pos = text.find(s_, pos)) != std::string_view::npos) {
      if (prev < pos) VELKOR_CHECK(fn({prev, pos, false}));
      VELKOR_CHECK(fn({pos, pos + s_.size(), true}));
      pos += s_.size();
      prev = pos;
    }
    if (prev < text.size()) VELKOR_CHECK(fn({prev, text.size(), false}));
    return ok();
  }

 private:
  std::string s_;
};

class RegexPattern final : public Pattern {
 public:
  explicit RegexPattern(Regex re) : re_(std::move(re)) {}
  Status for_each_span(std::string_view text, FunctionRef<Status(Span)> fn) const override {
    if (text.empty()) return fn({0, 0, false});
    size_t prev = 0;
    VELKOR_CHECK(re_.for_each(text, [&](size_t s, size_t e) -> Status {
      // prev is the end of the last match, so [prev, s) is the text between two matches. Adjacent
      // matches leave no gap and report none.
      if (prev != s) VELKOR_CHECK(fn({prev, s, false}));
      VELKOR_CHECK(fn({s, e, true}));
      prev = e;
      return ok();
    }));
    if (prev != text.size()) VELKOR_CHECK(fn({prev, text.size(), false}));
    return ok();
  }

 private:
  Regex re_;
};

}  // namespace

// `String` is looked up first and wins if both keys are present. A regex that does not compile
// fails here, at load time, not on the first text.
Result<std::unique_ptr<Pattern>> make_pattern(const json& j, std::string_view where) {
  if (!j.is_object()) return fail("{}: `pattern` must be an object with `String` or `Regex`", where);
  if (auto it = j.find("String"); it != j.end()) {
    if (!it->is_string()) return fail("{}: `pattern.String` must be a string", where);
    return std::unique_ptr<Pattern>(new StringPattern(it->get<std::string>()));
  }
  if (auto it = j.find("Regex"); it != j.end()) {
    if (!it->is_string()) return fail("{}: `pattern.Regex` must be a string", where);
    auto re = Regex::compile(it->get<std::string>());
    if (!re) return fail("{}: {}", where, re.error().message());
    return std::unique_ptr<Pattern>(new RegexPattern(std::move(*re)));
  }
  return fail("{}: `pattern` must have `String` or `Regex`", where);
}

}  // namespace velkor::tokenizer::detail
