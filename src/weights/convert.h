// Exact element conversions and layout changes of tensor data.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "weights/snapshot.h"

namespace velkor::weights {

// bfloat16 is the upper half of an IEEE single: widening is exact.
inline float bf16_to_f32(uint16_t h) {
  uint32_t bits = uint32_t{h} << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// IEEE half to single, exact for every value (subnormals, infinities, NaN payloads).
float f16_to_f32(uint16_t h);

// Widens F16 / BF16 to F32 exactly; F32 and Flex32 come back as F32 without copying.
// Other types are an error.
Result<TensorData> widen_to_f32(TensorData data);

// [rows, cols] -> [cols, rows] for any element size.
Result<TensorData> transpose_2d(const TensorData& data);

}  // namespace velkor::weights
