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

#include "common/utf8.h"
#include "common/white_space.h"

namespace velkor::unicode {

// ---- Character properties -------------------------------------------------------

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
