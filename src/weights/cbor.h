// A bounded pull decoder for CBOR (RFC 8949) data items.
//
// Nothing is allocated from a declared length before it is checked against the
// bytes that remain, and nesting is limited, so a hostile item costs at most a
// small multiple of its own size. Tags are skipped over (the tagged item is read);
// floats and simple values are skipped where the caller does not expect them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace velkor::weights::cbor {

enum class Kind : uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Float, Simple, Break };

inline constexpr size_t kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::span<const std::byte> input) : in_(input) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }

  // Kind of the next item (tags in front of it skipped). Fails at end of input.
  Result<Kind> peek();

  Result<uint64_t> read_unsigned();
  Result<std::string> read_text();
  // Element count of an array / map header; nullopt for indefinite length
  // (then call `at_break` before each element and `read_break` at the end).
  Result<std::optional<uint64_t>> read_array_header();
  Result<std::optional<uint64_t>> read_map_header();
  Result<bool> at_break();
  Status read_break();

  // Skips one whole item of any kind (well-formedness checked, nothing kept).
  Status skip();

 private:
  Result<uint8_t> next_byte();
  Result<uint64_t> read_argument(uint8_t info);
  Status skip_tags();
  Result<std::optional<uint64_t>> read_container_header(uint8_t major);

  std::span<const std::byte> in_;
  size_t pos_ = 0;
};

}  // namespace velkor::weights::cbor
