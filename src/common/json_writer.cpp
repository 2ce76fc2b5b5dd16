/*
 * Appends JSON tokens to the caller's string, keeping what it already holds. Finite floats share
 * one path: std::to_chars picks the shortest scientific digits, then layout_shortest rearranges
 * that text without arithmetic on the value, so the layout adds no rounding. The JSON writers and
 * the message formatter differ only in exponent limits, plus sign and non-finite values.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velkor::json {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Unsigned matters: as negative signed chars, UTF-8 bytes from 0x80 up would pass the c < 0x20
  // test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

namespace {

// Lays out the shortest digits of a finite value: sci is to_chars' shortest
// scientific form ("-1.5e+20", "5e-01"). Fixed notation when the decimal
// exponent lies in [min_fixed, max_fixed], else d[.ddd]e[+|-]x.
void layout_shortest(std::string& out, std::string_view sci, int min_fixed, int max_fixed, bool plus_sign) {
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  std::string digits;
  // Relies on an exponent being present; "inf" or "nan" has none, so callers handle non-finite
  // values first.
  size_t epos = sci.find('e', i);
  for (size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (exp >= min_fixed && exp <= max_fixed) {
    // "1.5e-03" has digits "15" and exp -3: two zeros follow the point, giving 0.0015.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (n <= exp + 1) {
      // "1.5e+03" pads "15" with two zeros to 1500.0; zero arrives as "0e+00" and gives 0.0.
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      // "1.234e+01" splits after exp + 1 = 2 digits: 12.34.
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp + 1));
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    if (exp < 0) out += '-';
    else if (plus_sign) out += '+';
    // Printing the parsed integer drops to_chars' zero padding: "1e-07" becomes 1e-7.
    out += std::to_string(exp < 0 ? -exp : exp);
  }
}

// F stays float for 32-bit input; widened to double, 0.1f would print as 0.10000000149011612.
template <typename F>
void append_shortest(std::string& out, F v, int min_fixed, int max_fixed, bool plus_sign) {
  // The longest shortest-form double takes 24 characters, so the conversion cannot run out of
  // room.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_shortest(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), min_fixed, max_fixed, plus_sign);
}

template <typename F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_shortest(out, v, -6, 12, true);
}

}  // namespace

void append_f32(std::string& out, float v) { append_float(out, v); }
void append_f64(std::string& out, double v) { append_float(out, v); }

std::string format_f64_short(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  append_shortest(out, v, -5, 15, false);
  return out;
}

std::string format_f32(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

void append_u64(std::string& out, uint64_t v) { out += std::to_string(v); }
void append_i64(std::string& out, int64_t v) { out += std::to_string(v); }

}  // namespace velkor::json
