// The strict JSON reader for the system's typed records.
//
// A pull reader over one byte buffer. Records drive it field by field, so every
// file format and the host request read with the same rules: unknown keys are
// skipped, duplicate and missing fields have fixed texts, nesting is budgeted,
// and every error names the line and column where it was found, in the form
// "{message} at line {L} column {C}" (column = bytes of the line read so far).
//
// Typical record:
//   Reader r(bytes);
//   VELKOR_CHECK(r.begin_object("struct Foo"));
//   while (true) {
//     VELKOR_TRY(key, r.next_key());
//     if (!key) break;
//     if (*key == "a") { if (seen_a) return fail(r.duplicate_field("a")); ... }
//     else VELKOR_CHECK(r.skip_value());
//   }
//   if (!seen_a) return fail(r.missing_field("a"));
//   VELKOR_CHECK(r.finish());
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velkor::json {

inline constexpr int kDefaultDepthBudget = 128;

class Reader {
 public:
  explicit Reader(std::string_view input, int depth_budget = kDefaultDepthBudget);

  // --- structure -------------------------------------------------------------
  // Consumes '{' (one nesting level). Any other value: "invalid type: ..., expected {expected}".
  Status begin_object(std::string_view expected);
  // The next key of the current object, or nullopt once its '}' is consumed.
  // Handles the ',' between entries and the ':' after the key.
  Result<std::optional<std::string>> next_key();
  // Consumes '[' (one nesting level).
  Status begin_array(std::string_view expected);
  // True when another element follows (positioned at it); false once ']' is consumed.
  Result<bool> next_element();
  // Closes an array whose expected elements were all read: ']' must follow;
  // a further element is "trailing characters" (",]" is "trailing comma").
  Status end_array();

  // --- values ----------------------------------------------------------------
  // `expected` names the wanted type in "invalid type" messages ("a string", "u64").
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  // Integers only: a negative integer is an invalid value, a fraction or exponent
  // (or a number beyond the type) an invalid type.
  Result<uint64_t> read_u64(std::string_view expected = "u64");
  Result<int64_t> read_i64(std::string_view expected = "i64");
  Result<uint32_t> read_u32(std::string_view expected = "u32");
  // Any number; integers convert to the nearest value, others read as f64 first.
  Result<double> read_f64(std::string_view expected = "f64");
  Result<float> read_f32(std::string_view expected = "f32");
  // Consumes a `null` and returns true, or leaves any other value in place.
  Result<bool> read_null();
  // Skips one value of any kind (nesting counts against the budget).
  Status skip_value();
  // An enumeration: the variant's text as a string, or an object holding that
  // text as its only key with a null value. Returns the index in `variants`.
  Result<size_t> read_unit_variant(std::span<const std::string_view> variants);

  // After the top-level value only whitespace may follow ("trailing characters").
  Status finish();

  // --- error texts for typed records -------------------------------------------
  Error missing_field(std::string_view name) const;     // "missing field `x`"
  // "duplicate field `x`", placed where the last key ended (before its ':'), as
  // a record notices the repeat before it reads the value.
  Error duplicate_field(std::string_view name) const;
  // "invalid length {n}, expected {expected}"
  Error invalid_length(size_t n, std::string_view expected) const;
  // "{message}" at the position of the last byte read.
  Error error(std::string_view message) const;
  // "{message}" at the position of the next non-whitespace byte.
  Error peek_error(std::string_view message);

  // Next non-whitespace byte (not consumed); nullopt at the end of input.
  std::optional<char> peek();
  // Bytes consumed so far.
  size_t offset() const { return pos_; }

 private:
  struct Number;
  Result<Number> parse_number();
  // A number where `expected` is wanted; any other value is an invalid type.
  Result<Number> read_number(std::string_view expected);
  Result<std::string> parse_string_body();
  Error invalid_type_at_peek(std::string_view expected);
  Error error_at(size_t consumed, std::string_view message) const;
  Status enter();
  // Consumes `bracket` ('{' or '['), taking one nesting level.
  Status open_container(char bracket, std::string_view expected);
  // Consumes the closing bracket at the cursor and gives the level back.
  void close_container();
  void leave() { ++depth_; }
  void skip_ws();

  std::string_view in_;
  size_t pos_ = 0;
  size_t key_end_ = 0;  // after the last key and the whitespace behind it
  int depth_;
  std::vector<bool> first_;  // per open container: no entry read yet
};

// Which fields of a record were seen: the duplicate and missing-field checks of
// typed records. Indices are the record's own field numbers.
class SeenFields {
 public:
  explicit SeenFields(size_t count) : seen_(count, false) {}
  // Marks a field; a second sighting is "duplicate field `name`".
  Status mark(const Reader& r, size_t index, std::string_view name) {
    if (seen_[index]) return fail(r.duplicate_field(name));
    seen_[index] = true;
    return ok();
  }
  bool seen(size_t index) const { return seen_[index]; }
  // "missing field `name`" unless the field was seen.
  Status require(const Reader& r, size_t index, std::string_view name) const {
    if (!seen_[index]) return fail(r.missing_field(name));
    return ok();
  }

 private:
  std::vector<bool> seen_;
};

// One field of a record: its key, and whether the input must give it (an absent
// optional field keeps the record's default).
struct RecordField {
  std::string_view name;
  bool required = true;
  // Other keys the object form accepts for the field.
  std::span<const std::string_view> aliases = {};
};

// Reads a record the way a derived deserializer reads a struct: an object
// (unknown keys skipped, each field at most once, "missing field `x`" for an
// absent required one) or an array of the fields in declaration order, whose
// optional tail may be left out ("invalid length {n}, expected {struct_name}
// with {N} elements"). `read_field(index)` reads the value of field `index` at
// the cursor. Gives which fields the input held.
Result<SeenFields> read_record(Reader& r, std::string_view struct_name, std::span<const RecordField> fields,
                               const std::function<Status(size_t)>& read_field);

// `Some` values: null gives nullopt, anything else goes through `read`.
template <typename F>
auto read_optional(Reader& r, F&& read) -> Result<std::optional<typename decltype(read())::value_type>> {
  using T = typename decltype(read())::value_type;
  VELKOR_TRY(is_null, r.read_null());
  if (is_null) return std::optional<T>();
  VELKOR_TRY(v, read());
  return std::optional<T>(std::move(v));
}

// Parses a whole buffer as one value with `read`, then requires only whitespace.
template <typename F>
auto read_document(std::string_view bytes, F&& read, int depth_budget = kDefaultDepthBudget)
    -> decltype(read(std::declval<Reader&>())) {
  Reader r(bytes, depth_budget);
  auto v = read(r);
  if (!v.has_value()) return v;
  VELKOR_CHECK(r.finish());
  return v;
}

// Rust-style rendering of a string inside an error text: "text" with \" \\ \n \r \t \0
// and other control characters escaped.
std::string debug_quote(std::string_view s);

}  // namespace velkor::json
