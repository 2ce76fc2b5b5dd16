/*
 * Reads JSON text on demand in one forward pass, without building a tree: the caller asks for the
 * value it expects and gets that value or an Error with line and column. Everything shares one
 * cursor, `pos_`, which scalar readers leave just past their token. Containers are driven by a
 * begin call, then `next_key` or `next_element` until it reports the end, with exactly one value
 * read after each key or element. `depth_` limits nesting, and `first_` holds one flag per
 * container opened that way, telling whether a comma is due. `read_record` builds on these calls
 * to fill a struct from an object or a positional array. A failed call does not rewind the cursor,
 * so reading should stop at the first error.
 */
#include "common/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace velkor::json {

namespace {

// Just the four whitespace bytes JSON allows. `std::isspace` would also let vertical tab and form
// feed through.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Words the tail of an unknown-variant message by count: "expected `a`", "expected `a` or `b`",
// and from three on "expected one of `a`, `b`, `c`".
std::string variant_list(std::span<const std::string_view> variants) {
  if (variants.empty()) return "there are no variants";
  auto tick = [](std::string_view v) { return fmt::format("`{}`", v); };
  if (variants.size() == 1) return "expected " + tick(variants[0]);
  if (variants.size() == 2) return "expected " + tick(variants[0]) + " or " + tick(variants[1]);
  std::string out = "expected one of ";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += tick(variants[i]);
  }
  return out;
}

}  // namespace

// Quotes a string for an error message so that control characters show as escapes. It works on
// bytes, and those from 0x80 up are copied unchanged, which keeps multi-byte UTF-8 characters
// whole.
std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The bytes must be unsigned here: with a signed char, UTF-8 bytes would be negative and satisfy
  // `c < 0x20`.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 16) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A parsed number tagged with its form. Only the member matching `kind` holds the value: `u` for
// Positive, `i` for Negative, `f` for Float. The form matters because the integer readers refuse a
// Float even when it is whole, such as 1.0.
struct Reader::Number {
  enum Kind { Positive, Negative, Float } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;

  std::string unexpected() const {
    switch (kind) {
      case Positive: return "integer `" + std::to_string(u) + "`";
      case Negative: return "integer `" + std::to_string(i) + "`";
      case Float: break;
    }
    return "floating point `" + format_f64_short(f) + "`";
  }
};

Reader::Reader(std::string_view input, int depth_budget) : in_(input), depth_(depth_budget) {}

Error Reader::error_at(size_t consumed, std::string_view message) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t k = 0; k < consumed && k < in_.size(); ++k) {
    if (in_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, consumed - line_start));
}

Error Reader::error(std::string_view message) const { return error_at(pos_, message); }

// Blames the next byte that is not whitespace, without consuming it: the position is one past the
// cursor. At the end of input there is no such byte, so the position stays at the end.
Error Reader::peek_error(std::string_view message) {
  skip_ws();
  return error_at(pos_ < in_.size() ? pos_ + 1 : pos_, message);
}

void Reader::skip_ws() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
}

// Skips whitespace, then looks at the next byte without taking it; callers advance `pos_`
// themselves. An empty result means the end of input.
std::optional<char> Reader::peek() {
  skip_ws();
  if (pos_ >= in_.size()) return std::nullopt;
  return in_[pos_];
}

// The budget is lowered before the test, so a budget of 3 admits two nested containers and refuses
// the third.
Status Reader::enter() {
  if (--depth_ <= 0) return fail(peek_error("recursion limit exceeded"));
  return ok();
}

Error Reader::missing_field(std::string_view name) const {
  return error(fmt::format("missing field `{}`", name));
}
// Reports at the end of the key rather than at the cursor. `next_key` overwrites `key_end_`, so
// this must be called before the value is read, as a nested object there would move it.
Error Reader::duplicate_field(std::string_view name) const {
  return error_at(key_end_, fmt::format("duplicate field `{}`", name));
}
Error Reader::invalid_length(size_t n, std::string_view expected) const {
  return error(fmt::format("invalid length {}, expected {}", n, expected));
}

// Consumes the literal `word` (the first byte is already known to match).
#define VELKOR_JSON_IDENT(word)                                                  \
  do {                                                                           \
    constexpr std::string_view w_ = word;                                        \
    for (size_t k_ = 0; k_ < w_.size(); ++k_) {                                  \
      if (pos_ >= in_.size()) return fail(error("EOF while parsing a value"));   \
      if (in_[pos_] != w_[k_]) return fail(error_at(pos_ + 1, "expected ident")); \
      ++pos_;                                                                    \
    }                                                                            \
  } while (0)

// Describes (and consumes, for scalars) the value at the cursor for an
// "invalid type" message.
Error Reader::invalid_type_at_peek(std::string_view expected) {
  auto c = peek();
  if (!c) return error("EOF while parsing a value");
  // Uses the cursor as it stands when called: scalars have been consumed by then, so the column is
  // that of their last byte.
  auto type_error = [&](const std::string& what) {
    return error(fmt::format("invalid type: {}, expected {}", what, expected));
  };
  switch (*c) {
    case 'n': {
      // The literal macro returns a failed Status from the enclosing function, while this method
      // returns a plain Error, hence the lambda around it.
      auto r = [&]() -> Status { VELKOR_JSON_IDENT("null"); return ok(); }();
      if (!r) return std::move(r).error();
      return type_error("null");
    }
    case 't': {
      auto r = [&]() -> Status { VELKOR_JSON_IDENT("true"); return ok(); }();
      if (!r) return std::move(r).error();
      return type_error("boolean `true`");
    }
    case 'f': {
      auto r = [&]() -> Status { VELKOR_JSON_IDENT("false"); return ok(); }();
      if (!r) return std::move(r).error();
      return type_error("boolean `false`");
    }
    case '"': {
      ++pos_;
      // A malformed string or number reports its own syntax error, which takes precedence over the
      // type mismatch.
      auto s = parse_string_body();
      if (!s) return std::move(s).error();
      return type_error("string " + debug_quote(*s));
    }
    // The bracket is looked at, not consumed.
    case '[': return type_error("sequence");
    case '{': return type_error("map");
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return std::move(n).error();
        return type_error(n->unexpected());
      }
      return peek_error("expected value");
  }
}

// The cursor must be on a minus sign or a digit, as the first byte is read without a bounds check.
// The token is checked against the JSON grammar by hand while an integer magnitude is gathered;
// the floating-point conversion runs only if no integer form fits.
Result<Reader::Number> Reader::parse_number() {
  const size_t start = pos_;
  bool negative = false;
  if (in_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto at_digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  if (pos_ >= in_.size()) return fail(error("EOF while parsing a value"));
  if (!at_digit()) return fail(error_at(pos_ + 1, "invalid number"));
  bool is_int = true;
  bool overflow = false;
  uint64_t mag = 0;
  // A leading zero must stand alone in the integer part: 0 and 0.5 are accepted, 01 is not.
  if (in_[pos_] == '0') {
    ++pos_;
    if (at_digit()) return fail(error_at(pos_ + 1, "invalid number"));
  } else {
    while (at_digit()) {
      unsigned d = static_cast<unsigned>(in_[pos_] - '0');
      // Tests whether `mag * 10 + d` would exceed the 64-bit maximum, without computing it. With
      // `mag` at 1844674407370955161, the digit 5 still fits (18446744073709551615) and 6 does
      // not. The remaining digits are consumed even after an overflow, so that the conversion to
      // double sees the whole token.
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      else mag = mag * 10 + d;
      ++pos_;
    }
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    // A fraction or an exponent makes the number a Float whatever its value, so 1.0 and 1e2 are
    // not integers.
    is_int = false;
    ++pos_;
    if (pos_ >= in_.size()) return fail(error("EOF while parsing a value"));
    if (!at_digit()) return fail(error_at(pos_ + 1, "invalid number"));
    while (at_digit()) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_int = false;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size()) return fail(error("EOF while parsing a value"));
    if (!at_digit()) return fail(error_at(pos_ + 1, "invalid number"));
    while (at_digit()) ++pos_;
  }
  Number n{};
  // Integers outside the 64-bit ranges skip this branch and become doubles: 18446744073709551616
  // is read as a Float.
  if (is_int && !overflow) {
    if (!negative) {
      n.kind = Number::Positive;
      n.u = mag;
      return n;
    }
    // The magnitude may be one above the int64 maximum, because -9223372036854775808 is
    // representable while its positive counterpart is not.
    if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      n.kind = Number::Negative;
      // Negating in unsigned arithmetic wraps by definition: 5 becomes 2^64 - 5, which converts to
      // -5. Negating a signed value would overflow for the smallest int64.
      n.i = mag == 0 ? 0 : static_cast<int64_t>(0 - mag);
      if (mag == 0) {  // "-0" is a float zero with its sign
        n.kind = Number::Float;
        n.f = -0.0;
      }
      return n;
    }
  }
  double v = 0.0;
  auto r = std::from_chars(in_.data() + start, in_.data() + pos_, v);
  // `from_chars` leaves `v` untouched and gives the same code for numbers too small and too large.
  // The second conversion tells them apart: 1e-400 becomes zero and is accepted, 1e400 becomes
  // infinity and is refused below. It needs the copy because `strtod` expects a terminated string.
  if (r.ec == std::errc::result_out_of_range) {
    // strtod gives the correctly rounded subnormal or zero, or infinity on overflow.
    std::string text(in_.substr(start, pos_ - start));
    v = std::strtod(text.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return fail(error("invalid number"));
  }
  if (std::isinf(v)) return fail(error("number out of range"));
  n.kind = Number::Float;
  n.f = v;
  return n;
}

// Expects the opening quote to be consumed already, and on success leaves the cursor just past the
// closing one. Returns the text with its escapes decoded.
Result<std::string> Reader::parse_string_body() {
  std::string out;
  // Bytes that are not UTF-8 are reported once the string has closed, so an
  // earlier syntax error inside it (or its end of input) wins.
  bool bad_utf8 = false;
  // Four hex digits are taken as one piece: a bad digit is reported after all four.
  auto hex4 = [&]() -> Result<uint32_t> {
    if (in_.size() - pos_ < 4) {
      // Too few bytes left for four digits: the cursor moves to the end so that the error is
      // placed there.
      pos_ = in_.size();
      return fail(error("EOF while parsing a string"));
    }
    uint32_t v = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      char c = in_[pos_ + static_cast<size_t>(k)];
      int d = 0;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else valid = false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    pos_ += 4;
    if (!valid) return fail(error("invalid escape"));
    return v;
  };
  // The bytes up to the first quote or backslash are copied as they are: room for
  // them at once, so a long text is not held twice while the string grows.
  if (size_t stop = in_.find_first_of("\"\\", pos_); stop != std::string_view::npos) out.reserve(stop - pos_);
  while (true) {
    if (pos_ >= in_.size()) return fail(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      if (bad_utf8) return fail(error("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= in_.size()) return fail(error("EOF while parsing a string"));
      char e = in_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          VELKOR_TRY(cp, hex4());
          // A low surrogate is valid only as the second half of a pair, so one that comes first is
          // refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by the \u escape of a low one.
            for (char want : {'\\', 'u'}) {
              if (pos_ >= in_.size()) return fail(error("EOF while parsing a string"));
              if (in_[pos_++] != want) return fail(error("unexpected end of hex escape"));
            }
            VELKOR_TRY(lo, hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          unicode::append_utf8(out, cp);
          break;
        }
        default: return fail(error("invalid escape"));
      }
      continue;
    }
    // Control characters must be written as escapes, so a raw line feed inside a string is an
    // error. 0x7F is not in this range and passes.
    if (c < 0x20) return fail(error_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    size_t len = unicode::utf8_sequence_length(in_, pos_);
    if (len == 0) {
      // Skips one byte and goes on, leaving it out of `out`. The incomplete text does not reach
      // the caller, since the flag turns the closing quote into an error.
      bad_utf8 = true;
      ++pos_;
      continue;
    }
    out.append(in_.data() + pos_, len);
    pos_ += len;
  }
}

// Shared start of objects and arrays. The type is checked first, so a mismatch costs no depth, and
// `enter` runs before the bracket is consumed, so a recursion error points at the bracket.
Status Reader::open_container(char bracket, std::string_view expected) {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c != bracket) return fail(invalid_type_at_peek(expected));
  VELKOR_CHECK(enter());
  ++pos_;
  first_.push_back(true);
  return ok();
}

// The cursor must be on the closing bracket. Undoes what `open_container` set up, so the flag on
// top of `first_` is again that of the enclosing container.
void Reader::close_container() {
  ++pos_;
  first_.pop_back();
  leave();
}

Status Reader::begin_object(std::string_view expected) { return open_container('{', expected); }

// Returns the next key with the cursor past its colon, or an empty optional once the closing brace
// has been consumed. After the empty result the object is closed and must not be asked again,
// since `first_.back()` would then belong to the enclosing container.
Result<std::optional<std::string>> Reader::next_key() {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing an object"));
  if (*c == '}') {
    close_container();
    return std::optional<std::string>();
  }
  if (!first_.back()) {
    if (*c != ',') return fail(peek_error("expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (!c) return fail(error("EOF while parsing a value"));
    // The brace test above ran before the comma was taken, so a brace found here can only follow a
    // comma, as in {"a":1,}.
    if (*c == '}') return fail(peek_error("trailing comma"));
  }
  if (*c != '"') return fail(peek_error("key must be a string"));
  ++pos_;
  VELKOR_TRY(key, parse_string_body());
  c = peek();
  // Taken after `peek`, so the position includes whitespace between the key and its colon.
  key_end_ = pos_;
  if (!c) return fail(error("EOF while parsing an object"));
  if (*c != ':') return fail(peek_error("expected `:`"));
  ++pos_;
  first_.back() = false;
  return std::optional<std::string>(std::move(key));
}

Status Reader::begin_array(std::string_view expected) { return open_container('[', expected); }

// True means that an element should follow, with the cursor in front of it; whether one really
// does is left to the value reader. False means the closing bracket has been consumed.
Result<bool> Reader::next_element() {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing a list"));
  if (*c == ']') {
    close_container();
    return false;
  }
  if (!first_.back()) {
    if (*c != ',') return fail(peek_error("expected `,` or `]`"));
    ++pos_;
    c = peek();
    if (!c) return fail(error("EOF while parsing a value"));
    if (*c == ']') return fail(peek_error("trailing comma"));
  }
  first_.back() = false;
  return true;
}

// Closes an array whose expected elements have all been read. Further elements are an error: after
// two elements of [1,2,3], the comma is taken and the 3 is reported as trailing characters, while
// [1,2,] gets the trailing comma message.
Status Reader::end_array() {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing a list"));
  if (*c == ']') {
    close_container();
    return ok();
  }
  if (*c == ',') {
    ++pos_;
    auto d = peek();
    if (d && *d == ']') return fail(peek_error("trailing comma"));
  }
  return fail(peek_error("trailing characters"));
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c != '"') return fail(invalid_type_at_peek(expected));
  ++pos_;
  return parse_string_body();
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c == 't') {
    VELKOR_JSON_IDENT("true");
    return true;
  }
  if (*c == 'f') {
    VELKOR_JSON_IDENT("false");
    return false;
  }
  return fail(invalid_type_at_peek(expected));
}

// Probes for null. False is not an error and consumes nothing but whitespace, so the caller can go
// on to read the value as another type. The end of input also gives false and is left for that
// next read to report.
Result<bool> Reader::read_null() {
  auto c = peek();
  if (!c || *c != 'n') return false;
  VELKOR_JSON_IDENT("null");
  return true;
}

Result<Reader::Number> Reader::read_number(std::string_view expected) {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c != '-' && !(*c >= '0' && *c <= '9')) return fail(invalid_type_at_peek(expected));
  return parse_number();
}

// A negative integer has the right type but the wrong range, so it is an "invalid value"; a Float
// is an "invalid type". The other integer readers draw the same distinction.
Result<uint64_t> Reader::read_u64(std::string_view expected) {
  VELKOR_TRY(n, read_number(expected));
  switch (n.kind) {
    case Number::Positive: return n.u;
    case Number::Negative:
      return fail(error(fmt::format("invalid value: {}, expected {}", n.unexpected(), expected)));
    case Number::Float: break;
  }
  return fail(error(fmt::format("invalid type: {}, expected {}", n.unexpected(), expected)));
}

Result<uint32_t> Reader::read_u32(std::string_view expected) {
  VELKOR_TRY(n, read_number(expected));
  if (n.kind == Number::Positive && n.u <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(n.u);
  if (n.kind == Number::Float)
    return fail(error(fmt::format("invalid type: {}, expected {}", n.unexpected(), expected)));
  return fail(error(fmt::format("invalid value: {}, expected {}", n.unexpected(), expected)));
}

Result<int64_t> Reader::read_i64(std::string_view expected) {
  VELKOR_TRY(n, read_number(expected));
  switch (n.kind) {
    case Number::Negative: return n.i;
    case Number::Positive:
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n.u);
      return fail(error(fmt::format("invalid value: {}, expected {}", n.unexpected(), expected)));
    case Number::Float: break;
  }
  return fail(error(fmt::format("invalid type: {}, expected {}", n.unexpected(), expected)));
}

// Accepts integers as well as floats. Integers beyond 2^53 are rounded to a nearby double.
Result<double> Reader::read_f64(std::string_view expected) {
  VELKOR_TRY(n, read_number(expected));
  switch (n.kind) {
    case Number::Positive: return static_cast<double>(n.u);
    case Number::Negative: return static_cast<double>(n.i);
    case Number::Float: break;
  }
  return n.f;
}

Result<float> Reader::read_f32(std::string_view expected) {
  VELKOR_TRY(n, read_number(expected));
  switch (n.kind) {
    // Integers convert straight to float and are rounded once; going through double could round
    // them twice.
    case Number::Positive: return static_cast<float>(n.u);
    case Number::Negative: return static_cast<float>(n.i);
    case Number::Float: break;
  }
  // Round to nearest; at or beyond FLT_MAX plus half an ulp the result is infinite.
  constexpr double kOverflow = 0x1.ffffffp127;
  // Handled before the cast because converting a double beyond the float range is undefined
  // behaviour. 1e39 therefore reads as infinity, while 1e400 has already failed in `parse_number`.
  if (n.f >= kOverflow) return std::numeric_limits<float>::infinity();
  if (n.f <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(n.f);
}

// Discards one value of any type but still checks its syntax, so malformed text under an ignored
// key is an error. The recursion is bounded by the depth budget, which the begin calls charge for
// each container.
Status Reader::skip_value() {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing a value"));
  switch (*c) {
    case 'n': VELKOR_JSON_IDENT("null"); return ok();
    case 't': VELKOR_JSON_IDENT("true"); return ok();
    case 'f': VELKOR_JSON_IDENT("false"); return ok();
    case '"': {
      ++pos_;
      VELKOR_CHECK(parse_string_body());
      return ok();
    }
    case '[': {
      // The bracket has already been matched, so the expected text passed here does not appear in
      // a message.
      VELKOR_CHECK(begin_array("any value"));
      while (true) {
        VELKOR_TRY(more, next_element());
        if (!more) return ok();
        VELKOR_CHECK(skip_value());
      }
    }
    case '{': {
      VELKOR_CHECK(begin_object("any value"));
      while (true) {
        VELKOR_TRY(key, next_key());
        if (!key) return ok();
        VELKOR_CHECK(skip_value());
      }
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        VELKOR_CHECK(parse_number());
        return ok();
      }
      return fail(peek_error("expected value"));
  }
}

// Reads an enum value without data, written either as "name" or as {"name": null}, and returns its
// index in `variants`. Names must match exactly.
Result<size_t> Reader::read_unit_variant(std::span<const std::string_view> variants) {
  auto lookup = [&](const std::string& text) -> Result<size_t> {
    for (size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == text) return i;
    return fail(error(fmt::format("unknown variant `{}`, {}", text, variant_list(variants))));
  };
  auto c = peek();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c == '"') {
    ++pos_;
    VELKOR_TRY(text, parse_string_body());
    return lookup(text);
  }
  if (*c != '{') return fail(peek_error("expected value"));
  // The brace is charged to the depth budget by hand. Nothing is pushed on `first_`, because this
  // object holds exactly one entry and does not go through `next_key`.
  VELKOR_CHECK(enter());
  ++pos_;
  auto k = peek();
  if (!k) return fail(error("EOF while parsing a value"));
  // The variant's name is read as a value, not as a map key.
  if (*k != '"') return fail(invalid_type_at_peek("variant identifier"));
  ++pos_;
  VELKOR_TRY(text, parse_string_body());
  VELKOR_TRY(index, lookup(text));
  auto colon = peek();
  if (!colon) return fail(error("EOF while parsing an object"));
  if (*colon != ':') return fail(peek_error("expected `:`"));
  ++pos_;
  VELKOR_TRY(is_null, read_null());
  if (!is_null) return fail(invalid_type_at_peek("unit"));
  // Pairs with the `enter` above. `close_container` would not do here, as it would also pop a flag
  // belonging to the enclosing container.
  leave();
  auto close = peek();
  if (!close) return fail(error("EOF while parsing an object"));
  if (*close != '}') return fail(error("expected value"));
  ++pos_;
  return index;
}

// Call after the top-level value: anything but whitespace left in the input is an error.
Status Reader::finish() {
  if (peek()) return fail(peek_error("trailing characters"));
  return ok();
}

#undef VELKOR_JSON_IDENT

namespace {

bool names_field(const RecordField& field, std::string_view key) {
  if (field.name == key) return true;
  for (std::string_view alias : field.aliases)
    if (alias == key) return true;
  return false;
}

// The positional form: element i fills field i, so the order of `fields` is part of the format.
// `read_field` must consume exactly one value for the index it is given.
Result<SeenFields> read_record_array(Reader& r, std::string_view struct_name, std::span<const RecordField> fields,
                                     const std::function<Status(size_t)>& read_field) {
  VELKOR_CHECK(r.begin_array(struct_name));
  SeenFields seen(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) {
    VELKOR_TRY(more, r.next_element());
    if (!more) {
      // A short array is accepted if every field left over is optional. Otherwise the length
      // reported is the index of the first required field without an element: with three required
      // fields and one element, "invalid length 1".
      for (size_t rest = f; rest < fields.size(); ++rest)
        if (fields[rest].required)
          return fail(r.invalid_length(rest, fmt::format("{} with {} elements", struct_name, fields.size())));
      return seen;
    }
    VELKOR_CHECK(seen.mark(r, f, fields[f].name));
    VELKOR_CHECK(read_field(f));
  }
  // Elements beyond the last field are refused, unlike unknown keys in the object form, which are
  // skipped.
  VELKOR_CHECK(r.end_array());
  return seen;
}

// The keyed form: keys may come in any order, and a name and its aliases lead to the same field
// index.
Result<SeenFields> read_record_object(Reader& r, std::string_view struct_name, std::span<const RecordField> fields,
                                      const std::function<Status(size_t)>& read_field) {
  VELKOR_CHECK(r.begin_object(struct_name));
  SeenFields seen(fields.size());
  while (true) {
    VELKOR_TRY(key, r.next_key());
    if (!key) break;
    size_t f = 0;
    while (f < fields.size() && !names_field(fields[f], *key)) ++f;
    if (f == fields.size()) {
      VELKOR_CHECK(r.skip_value());
      continue;
    }
    // Marked before the value is read, while `key_end_` still refers to this key.
    VELKOR_CHECK(seen.mark(r, f, fields[f].name));
    VELKOR_CHECK(read_field(f));
  }
  // Checked after the closing brace, in the order of `fields`, so with several required fields
  // missing the first one in that order is reported.
  for (size_t f = 0; f < fields.size(); ++f)
    if (fields[f].required) VELKOR_CHECK(seen.require(r, f, fields[f].name));
  return seen;
}

}  // namespace

// Chooses the form by the first byte. Everything but an opening square bracket takes the object
// path, where `begin_object` reports a wrong type or the end of input.
Result<SeenFields> read_record(Reader& r, std::string_view struct_name, std::span<const RecordField> fields,
                               const std::function<Status(size_t)>& read_field) {
  auto c = r.peek();
  if (c && *c == '[') return read_record_array(r, struct_name, fields, read_field);
  return read_record_object(r, struct_name, fields, read_field);
}

}  // namespace velkor::json
