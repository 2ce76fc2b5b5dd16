/*
 * Checks, decodes, encodes and repairs UTF-8. One classifier judges the sequence at a position,
 * and the readers here step through text by its result: a positive value is a sequence's length, a
 * negative one the number of ill-formed bytes to skip together. Decoding and repair turn each such
 * run into one U+FFFD, so they agree on where the replacements fall.
 */
#include "common/utf8.h"

namespace velkor::unicode {

namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace


// Needs pos < s.size(), since the first byte is read unchecked. Writes out only on success. For E2
// 82 41 it returns -2: the first two bytes could begin a character, and the 41 is left to be read
// as "A".
long classify_utf8(std::string_view s, size_t pos, char32_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  // Refuses stray continuation bytes, C0 and C1, which could only start overlong forms, and leads
  // whose values would pass U+10FFFF.
  if (b0 < 0xC2 || b0 > 0xF4) return -1;
  if (b0 < 0xE0) {
    if (left < 2 || !is_cont(p[1])) return -1;
    *out = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (left < 2 || p[1] < lo || p[1] > hi) return -1;
    if (left < 3 || !is_cont(p[2])) return -2;
    *out = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  unsigned char lo = 0x80, hi = 0xBF;
  // Likewise F0 needs 90 or more to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (left < 2 || p[1] < lo || p[1] > hi) return -1;
  if (left < 3 || !is_cont(p[2])) return -2;
  if (left < 4 || !is_cont(p[3])) return -3;
  *out = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  return 4;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    long n = classify_utf8(s, i, &c);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// Needs pos inside the text, and moves it by at least one byte even on bad input, so loops over it
// end.
char32_t decode_utf8(std::string_view s, size_t& pos) {
  char32_t c = 0;
  long n = classify_utf8(s, pos, &c);
  if (n < 0) {
    pos += static_cast<size_t>(-n);
    return kReplacementChar;
  }
  pos += static_cast<size_t>(n);
  return c;
}

// Zero means either the end of the text or an ill-formed sequence.
size_t utf8_sequence_length(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  char32_t c;
  long n = classify_utf8(s, pos, &c);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// Surrogates and values above U+10FFFF are written as U+FFFD, so what is appended is well-formed.
// U+20AC becomes E2 82 AC.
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
  // Each code point uses up at least one byte, so this is enough.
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

// Well-formed sequences are copied byte for byte. A single bad byte grows to the three bytes of
// U+FFFD, so the result can be longer than the input.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    long n = classify_utf8(s, i, &c);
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

}  // namespace velkor::unicode
