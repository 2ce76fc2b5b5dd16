#include "weights/snapshot.h"

namespace velkor::weights {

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
    VELKOR_TRY(bytes, source->view(begin, length));
    out.bytes = std::move(bytes);
    return out;
  }
  VELKOR_TRY(bytes, source->read(begin, length));
  if (bytes.size != length)
    return fail("Tensor bytes size mismatch: deferred source has inconsistent length (expected {}, got {})", length,
                bytes.size);
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace velkor::weights
