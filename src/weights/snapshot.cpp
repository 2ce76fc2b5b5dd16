#include "weights/snapshot.h"

namespace velkor::weights {

uint64_t TensorSnapshot::byte_length() const {
  if (!produce || element_bytes == 0) return end - begin;
  auto count = checked_element_count(shape);
  uint64_t n;
  if (!count || __builtin_mul_overflow(*count, uint64_t{element_bytes}, &n)) return UINT64_MAX;
  return n;
}

Result<TensorData> TensorSnapshot::load(bool prefer_view) const {
  if (produce) return produce(prefer_view);
  if (!source) return fail("tensor '{}' has no data source", path);
  const uint64_t length = end - begin;
  TensorData out;
  out.dtype = dtype;
  out.shape = shape;
  // A view is only handed out when its elements are naturally aligned in memory.
  const uint64_t align = element_bytes == 0 ? 1 : element_bytes;
  if (prefer_view && begin % align == 0) {
    auto bytes = source->view(begin, length);
    if (bytes) {
      out.bytes = std::move(*bytes);
      return out;
    }
    // No view (the file is now shorter, or it cannot be mapped): the read below
    // names a short file as the format does, or copies where mapping failed.
  }
  VELKOR_TRY(bytes, source->read(begin, length));
  if (bytes.size != length)
    return fail("Tensor bytes size mismatch: deferred source has inconsistent length (expected {}, got {})", length,
                bytes.size);
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace velkor::weights
