// The Unicode White_Space property and the trimming and splitting built on it.
#pragma once

#include <string_view>
#include <vector>

namespace velkor::unicode {

// The 25 characters with the White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` without leading and/or trailing White_Space characters (a view into `s`).
// Ill-formed bytes count as other characters.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// The pieces between runs of White_Space characters; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace velkor::unicode
