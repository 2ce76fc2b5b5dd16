/*
 * Classifies code points through ICU's Unicode tables, and changes the case or normalization form
 * of UTF-8 text. Property tests compare the general category or query a binary property, and keep
 * no state. Whole-text case mapping goes through UTF-16, where ICU can see the neighbouring
 * letters, while the per-character version maps each code point alone. The four normalizers return
 * ASCII text at once and share one routine for the rest, differing only in the ICU instance they
 * pass.
 */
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

icu::UnicodeString to_icu(std::string_view s) {
  // fromUTF8 substitutes U+FFFD for ill-formed sequences.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ASCII text is already in all four normalization forms, so the normalizers use this to skip ICU
// entirely. Empty text counts as ASCII.
bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Takes the getter rather than the instance, so that a failure to load ICU's data is handled here,
// by returning the text unchanged.
std::string normalize_with(const icu::Normalizer2* (*get)(UErrorCode&), std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(err);
  if (U_FAILURE(err) || n == nullptr) return std::string(s);
  // The ICU calls below get well-formed bytes only. The repaired copy passes this test, so the
  // recursion goes one level deep at most.
  if (!is_valid_utf8(s)) return normalize_with(get, to_valid_utf8(s));
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  // Most text is already normalized: check first, without converting to UTF-16.
  if (n->isNormalizedUTF8(piece, err) && U_SUCCESS(err)) return std::string(s);
  // ICU functions return at once when handed an error code that already holds a failure, so one
  // left by the check above must be cleared.
  err = U_ZERO_ERROR;
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, piece, sink, nullptr, err);
  // Second try through UTF-16 when the direct UTF-8 route reports an error.
  if (U_FAILURE(err)) {
    err = U_ZERO_ERROR;
    icu::UnicodeString u = n->normalize(to_icu(s), err);
    return from_icu(u);
  }
  return out;
}

inline int8_t category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

}  // namespace

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

// Narrower than is_alphabetic: U+2160, the Roman numeral one, is alphabetic but has category Nl,
// so it is numeric here and not a letter.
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

// Not the same as ASCII punctuation: "$" and "+" have symbol categories and give false here, true
// in is_symbol.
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

// Tab and line feed are control characters by category, so they give false.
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

// The property reaches beyond category Lu: the circled letter U+24B6 is uppercase although its
// category is a symbol.
bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_lowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool is_case_ignorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// Kana and Hangul lie outside these ranges, so U+3042 gives false.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::string to_lower_full(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  // The root locale: no language-specific rules, Final_Sigma applied.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

// The result may be longer in characters than the input, as "ß" becomes "SS".
std::string to_upper_full(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

// ASCII is mapped by hand; anything else is passed to ICU as a string of one character. With no
// letter before it, a capital sigma never meets the final-sigma rule and gives U+03C3.
std::u32string lower_full_char(char32_t c) {
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') c += 32;
    return std::u32string(1, c);
  }
  UChar src[2];
  int32_t n = 0;
  // Writes one UTF-16 unit, or a surrogate pair for code points above U+FFFF, and moves n to
  // match.
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[16];
  UErrorCode err = U_ZERO_ERROR;
  int32_t m = u_strToLower(dst, 16, src, n, "", &err);
  if (U_FAILURE(err)) return std::u32string(1, c);
  std::u32string out;
  // U16_NEXT advances i and joins surrogate pairs, so U+10400 gives the single U+10428, while
  // U+0130 gives two entries, U+0069 and U+0307.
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
    // Moves i past the whole sequence, or past the ill-formed bytes, which come out as U+FFFD.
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
