// Safetensors checkpoints: u64 little-endian header length N, N bytes of JSON
// ({name: {"dtype", "shape", "data_offsets"}}, optional "__metadata__"), then data.
//
// Open reads and checks the header only; every tensor's range is checked to lie in
// the data section and to match its shape and type. Tensor bytes are mapped
// (zero-copy, `TensorSnapshot::view`) or read into owned memory (`read`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "weights/byte_source.h"
#include "weights/snapshot.h"

namespace velkor::weights::safetensors {

inline constexpr uint64_t kMaxHeaderSize = 100000000;  // the format's usual cap
inline constexpr size_t kMaxHeaderDepth = 8;

struct Checkpoint {
  std::shared_ptr<const ByteSource> source;
  uint64_t data_offset = 0;  // 8 + N
  // In file (header) order is not kept: ordered by name.
  std::vector<TensorSnapshot> tensors;
  std::map<std::string, std::string> metadata;  // "__metadata__"
};

// Element type from a safetensors dtype name ("F32", "BF16", "BOOL", ...).
Result<ElementType> parse_dtype(std::string_view name);
// The safetensors dtype name of a type ("BOOL" for Bool); empty if it has none.
std::string_view dtype_name(ElementType t);

Result<Checkpoint> open(const std::string& path);
Result<Checkpoint> parse(std::shared_ptr<const ByteSource> source);

}  // namespace velkor::weights::safetensors
