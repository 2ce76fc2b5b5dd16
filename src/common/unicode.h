// Unicode text helpers (on ICU) for the whole system.
//
// All strings are UTF-8. Functions that transform text accept any bytes: an
// ill-formed sequence is treated as U+FFFD when it must be decoded, so nothing here
// fails or aborts on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::unicode {

// ---- UTF-8 -----------------------------------------------------------------------

inline constexpr char32_t kReplacementChar = 0xFFFD;

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes one code point at `pos`, advancing `pos` past it. An ill-formed sequence
// yields U+FFFD and advances by its maximal ill-formed prefix (at least one byte).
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
std::string to_valid_utf8(std::string_view s);

// ---- Character properties -------------------------------------------------------

bool is_white_space(char32_t c);   // Unicode White_Space property
bool is_alphabetic(char32_t c);    // Alphabetic property
bool is_letter(char32_t c);        // general category L*
bool is_numeric(char32_t c);       // general category N*
bool is_digit(char32_t c);         // general category Nd
bool is_alphanumeric(char32_t c);  // Alphabetic or N*
bool is_punctuation(char32_t c);   // general category P*
bool is_connector_punctuation(char32_t c);  // general category Pc
bool is_symbol(char32_t c);        // general category S*
bool is_mark(char32_t c);          // general category M*
bool is_nonspacing_mark(char32_t c);  // general category Mn
bool is_control(char32_t c);       // general category Cc
bool is_format(char32_t c);        // general category Cf
bool is_private_use(char32_t c);   // general category Co
bool is_separator(char32_t c);     // general category Z*
bool is_uppercase(char32_t c);     // Uppercase property
bool is_lowercase(char32_t c);     // Lowercase property
bool is_cased(char32_t c);         // Cased property
bool is_case_ignorable(char32_t c);// Case_Ignorable property
// CJK ideographs in the blocks BERT-style tokenizers treat as single-character words.
bool is_cjk_ideograph(char32_t c);

// ---- Whole-text operations --------------------------------------------------------

// `s` without leading and trailing White_Space characters (a view into `s`).
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// Full lower-casing: the full mappings (UnicodeData plus the unconditional entries of
// SpecialCasing, so U+0130 becomes "i̇"), and the Final_Sigma context rule. No locale.
std::string to_lower_full(std::string_view s);
// Full upper-casing, no locale.
std::string to_upper_full(std::string_view s);

// Lower-case mapping applied one code point at a time with no context (the full
// single-character mapping, so U+0130 still becomes two code points; capital sigma
// always becomes U+03C3).
std::string to_lower_per_char(std::string_view s);
// The full lower-case mapping of one code point, without context.
std::u32string lower_full_char(char32_t c);

// Normalization forms.
std::string normalize_nfc(std::string_view s);
std::string normalize_nfd(std::string_view s);
std::string normalize_nfkc(std::string_view s);
std::string normalize_nfkd(std::string_view s);

}  // namespace velkor::unicode
