// Byte and text helpers of the shell: UTF-8 checks, lossy display, White_Space trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::shell {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences shown as U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);
// The same in place: no second copy of a text that may be as large as a request.
void trim_white_space_in_place(std::string& text);
// Unsigned decimal: one optional leading '+', then one or more ASCII digits
// (leading zeros allowed), value at most `max`; nullopt otherwise.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max);
// Splits at runs of White_Space characters; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace velkor::shell
