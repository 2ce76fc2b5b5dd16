#include "common/unicode.h"

#include <unicode/locid.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace velkor::unicode {

namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at pos, or the negated length of the maximal
// ill-formed prefix (at least 1).
inline long classify(std::string_view s, size_t pos, char32_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  if (b0 < 0xC2 || b0 > 0xF4) return -1;
  if (b0 < 0xE0) {
    if (left < 2 || !is_cont(p[1])) return -1;
    *out = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (left < 2 || p[1] < lo || p[1] > hi) return -1;
    if (left < 3 || !is_cont(p[2])) return -2;
    *out = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (left < 2 || p[1] < lo || p[1] > hi) return -1;
  if (left < 3 || !is_cont(p[2])) return -2;
  if (left < 4 || !is_cont(p[3])) return -3;
  *out = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  return 4;
}

icu::UnicodeString to_icu(std::string_view s) {
  // fromUTF8 substitutes U+FFFD for ill-formed sequences.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string normalize_with(const icu::Normalizer2* (*get)(UErrorCode&), std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(err);
  if (U_FAILURE(err) || n == nullptr) return std::string(s);
  if (!is_valid_utf8(s)) return normalize_with(get, to_valid_utf8(s));
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  // Most text is already normalized: check first, without converting to UTF-16.
  if (n->isNormalizedUTF8(piece, err) && U_SUCCESS(err)) return std::string(s);
  err = U_ZERO_ERROR;
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, piece, sink, nullptr, err);
  if (U_FAILURE(err)) {
    err = U_ZERO_ERROR;
    icu::UnicodeString u = n->normalize(to_icu(s), err);
    return from_icu(u);
  }
  return out;
}

inline int8_t category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    long n = classify(s, i, &c);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

char32_t decode_utf8(std::string_view s, size_t& pos) {
  char32_t c = 0;
  long n = classify(s, pos, &c);
  if (n < 0) {
    pos += static_cast<size_t>(-n);
    return kReplacementChar;
  }
  pos += static_cast<size_t>(n);
  return c;
}

size_t utf8_sequence_length(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  char32_t c;
  long n = classify(s, pos, &c);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out.push_back(decode_utf8(s, i));
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    long n = classify(s, i, &c);
    if (n < 0) {
      append_utf8(out, kReplacementChar);
      i += static_cast<size_t>(-n);
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_letter(char32_t c) {
  switch (category(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_numeric(char32_t c) {
  switch (category(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_digit(char32_t c) { return category(c) == U_DECIMAL_DIGIT_NUMBER; }
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_punctuation(char32_t c) {
  switch (category(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_connector_punctuation(char32_t c) { return category(c) == U_CONNECTOR_PUNCTUATION; }

bool is_symbol(char32_t c) {
  switch (category(c)) {
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool is_mark(char32_t c) {
  switch (category(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

bool is_nonspacing_mark(char32_t c) { return category(c) == U_NON_SPACING_MARK; }

bool is_control(char32_t c) { return category(c) == U_CONTROL_CHAR; }
bool is_format(char32_t c) { return category(c) == U_FORMAT_CHAR; }
bool is_private_use(char32_t c) { return category(c) == U_PRIVATE_USE_CHAR; }

bool is_separator(char32_t c) {
  switch (category(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_lowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool is_case_ignorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::string_view trim_white_space_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    char32_t c = decode_utf8(s, j);
    if (!is_white_space(c)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    size_t j = start;
    char32_t c = decode_utf8(s, j);
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

std::string to_lower_full(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  // The root locale: no language-specific rules, Final_Sigma applied.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_upper_full(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::u32string lower_full_char(char32_t c) {
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') c += 32;
    return std::u32string(1, c);
  }
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[16];
  UErrorCode err = U_ZERO_ERROR;
  int32_t m = u_strToLower(dst, 16, src, n, "", &err);
  if (U_FAILURE(err)) return std::u32string(1, c);
  std::u32string out;
  for (int32_t i = 0; i < m;) {
    UChar32 cp;
    U16_NEXT(dst, i, m, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

std::string to_lower_per_char(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    char32_t c = decode_utf8(s, i);
    for (char32_t l : lower_full_char(c)) append_utf8(out, l);
  }
  return out;
}

std::string normalize_nfc(std::string_view s) {
  if (all_ascii(s)) return std::string(s);
  return normalize_with(&icu::Normalizer2::getNFCInstance, s);
}
std::string normalize_nfd(std::string_view s) {
  if (all_ascii(s)) return std::string(s);
  return normalize_with(&icu::Normalizer2::getNFDInstance, s);
}
std::string normalize_nfkc(std::string_view s) {
  if (all_ascii(s)) return std::string(s);
  return normalize_with(&icu::Normalizer2::getNFKCInstance, s);
}
std::string normalize_nfkd(std::string_view s) {
  if (all_ascii(s)) return std::string(s);
  return normalize_with(&icu::Normalizer2::getNFKDInstance, s);
}

}  // namespace velkor::unicode
