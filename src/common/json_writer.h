// Exact JSON text writers: strings with the minimal escape set, shortest
// round-trip floats and plain integers. Frames and files whose bytes are fixed
// are built from these pieces, so no general serializer decides the layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::json {

// Appends `s` as a JSON string: `"` and `\` backslash-escaped; \b \t \n \f \r by
// name; other bytes below 0x20 as \u00xx (lower-case hex); everything else,
// non-ASCII included, as is.
void append_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Appends the shortest decimal that reads back as the same 32-bit float. Fixed
// notation when the first significant digit's decimal exponent lies in [-6, 12]
// (whole values keep ".0"), else d[.ddd]e(+|-)x. NaN and infinities are `null`.
void append_f32(std::string& out, float v);
std::string format_f32(float v);

// The same rule for 64-bit floats (shortest round trip of the double).
void append_f64(std::string& out, double v);

// The shortest round-trip digits of a double as the reader's messages quote
// numbers: fixed for decimal exponents -5..15 ("1000.0", "0.00001"), else
// "1.8446744073709552e19" / "1e-7"; NaN and infinities as "NaN", "inf", "-inf".
std::string format_f64_short(double v);

void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);

}  // namespace velkor::json
