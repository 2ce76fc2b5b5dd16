/*
 * Text helpers for the shell: most hand over to the shared unicode functions, while in-place
 * trimming and decimal parsing are worked out here.
 */
#include "shell/text.h"

#include <cstdint>

#include "common/utf8.h"
#include "common/white_space.h"

namespace velkor::shell {

bool is_valid_utf8(std::string_view bytes) { return unicode::is_valid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) { return unicode::to_valid_utf8(bytes); }

std::string_view trim_white_space(std::string_view text) { return unicode::trim_white_space(text); }

void trim_white_space_in_place(std::string& text) {
  std::string_view kept = unicode::trim_white_space(text);
  // Both offsets are taken before the first erase, since kept points into text. The tail goes
  // first because begin + length counts from the original start.
  const size_t begin = static_cast<size_t>(kept.data() - text.data());
  const size_t length = kept.size();
  text.erase(begin + length);
  text.erase(0, begin);
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without overflowing. With max 255 and v 25, digit 5 gives 250 / 10 =
    // 25 and passes; digit 6 gives 249 / 10 = 24 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  return unicode::split_white_space(text);
}

}  // namespace velkor::shell
