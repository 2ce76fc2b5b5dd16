/*
 * Trims and splits text at White_Space characters by walking it one decoded code point at a time.
 * Results are views into the caller's buffer, so that buffer must outlive them. Ill-formed bytes
 * decode to U+FFFD, which stops a trim and belongs to a piece when splitting.
 */
#include "common/white_space.h"

#include "common/utf8.h"

namespace velkor::unicode {

namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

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
    // The step back only guesses where the sequence starts. For a space followed by a stray 0x80,
    // decoding ends one byte short of `end`, so the tail is ill-formed and stays.
    if (j != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    const bool ws = is_white_space(decode_utf8(s, j));  // U+FFFD is no white space
    if (ws) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i = j;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace velkor::unicode
