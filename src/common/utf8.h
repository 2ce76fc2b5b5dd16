// The one UTF-8 decoder of the system (no ICU needed).
//
// Well-formed means RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF. Where ill-formed bytes must be decoded they count as U+FFFD, one per
// maximal ill-formed subpart, so nothing here fails on bad input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::unicode {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The sequence at `pos` (pos < s.size()): its length when well-formed, with the
// code point in `cp`; otherwise the negated length of its maximal ill-formed
// subpart (at least 1).
long classify_utf8(std::string_view s, size_t pos, char32_t* cp);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Decodes one code point at `pos`, advancing `pos` past it. An ill-formed sequence
// yields U+FFFD and advances by its maximal ill-formed subpart.
// Precondition: pos < s.size().
char32_t decode_utf8(std::string_view s, size_t& pos);

// Length in bytes of the well-formed sequence starting at `pos`, or 0 when ill-formed.
size_t utf8_sequence_length(std::string_view s, size_t pos);

// Appends the UTF-8 form of `c` (a value above U+10FFFF or a surrogate appends U+FFFD).
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(char32_t c);

// Decodes all of `s` (ill-formed sequences become U+FFFD).
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);

// Ill-formed sequences replaced by U+FFFD; well-formed text comes back unchanged.
// Also the form in which paths and other bytes are shown in messages.
std::string to_valid_utf8(std::string_view s);

}  // namespace velkor::unicode
