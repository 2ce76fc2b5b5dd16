// A stored tensor as a reader lists it: path, type, shape, byte range, and a way to
// produce its bytes on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "weights/byte_source.h"
#include "weights/element_type.h"

namespace velkor::weights {

// What reading a tensor yields: its bytes with their type and shape.
struct TensorData {
  ElementType dtype = ElementType::F32;
  std::vector<uint64_t> shape;
  TensorBytes bytes;
};

struct TensorSnapshot {
  std::string path;
  ElementType dtype = ElementType::F32;
  std::vector<uint64_t> shape;
  uint32_t element_bytes = 4;  // 0 for QFloat
  // Absolute byte range in the file ([begin, end)).
  uint64_t begin = 0;
  uint64_t end = 0;

  std::shared_ptr<const ByteSource> source;
  // Set by adapters: produces the (transformed) data instead of the file range.
  std::function<Result<TensorData>(bool prefer_view)> produce;

  // Bytes of the data this snapshot produces: the stored range, or what an
  // adapter's element type and shape make of it.
  uint64_t byte_length() const;

  // Reads the bytes into owned memory (each call reads the file anew).
  Result<TensorData> read() const { return load(false); }
  // Zero-copy where the source and the element alignment allow, else a read.
  Result<TensorData> view() const { return load(true); }

  Result<TensorData> load(bool prefer_view) const;
};

}  // namespace velkor::weights
