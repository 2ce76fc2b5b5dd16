/*
 * Widens 16-bit floats to F32 and transposes matrices, spreading the element work over the worker
 * pool. Both operations check that the byte length suits the element type or shape, allocate the
 * output once, and let tasks fill separate parts of it, so no locking is needed. Input already
 * stored as 4-byte floats skips the copy and only has its type relabelled.
 */
#include "weights/convert.h"

#include <algorithm>

#include "common/worker_pool.h"

namespace velkor::weights {

float f16_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);  // inf / NaN, payload kept
  } else if (exp != 0) {
    // Moves the exponent from bias 15 to bias 127 by adding 112. For 0x3C00, exponent 15 becomes
    // 127 and the result is 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the mantissa.
    int shift = 0;
    // Shifts until the leading one reaches bit 10, where a normal number has its implicit bit.
    // Mantissa 1 needs 10 shifts, so the exponent is 113 - 10 = 103, which is 2^-24. A zero
    // mantissa would loop forever and is handled above.
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      ++shift;
    }
    // Drops the leading one, which the single format implies rather than stores.
    mant &= 0x3FFu;
    bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

namespace {
constexpr size_t kGrain = size_t{1} << 16;

// Copies one tile; E as a compile-time constant gives memcpy a fixed size. Element (r, c) moves
// from r * cols + c to c * rows + r: in a 2 by 3 matrix, (0, 2) goes from index 2 to index 4.
template <size_t E>
void transpose_block(const std::byte* src, std::byte* dst, size_t rows, size_t cols, size_t r0, size_t r1, size_t c0,
                     size_t c1) {
  for (size_t c = c0; c < c1; ++c)
    for (size_t r = r0; r < r1; ++r) std::memcpy(dst + (c * rows + r) * E, src + (r * cols + c) * E, E);
}

void transpose_block_any(size_t e, const std::byte* src, std::byte* dst, size_t rows, size_t cols, size_t r0,
                         size_t r1, size_t c0, size_t c1) {
  switch (e) {
    case 1: return transpose_block<1>(src, dst, rows, cols, r0, r1, c0, c1);
    case 2: return transpose_block<2>(src, dst, rows, cols, r0, r1, c0, c1);
    case 4: return transpose_block<4>(src, dst, rows, cols, r0, r1, c0, c1);
    case 8: return transpose_block<8>(src, dst, rows, cols, r0, r1, c0, c1);
    default:
      for (size_t c = c0; c < c1; ++c)
        for (size_t r = r0; r < r1; ++r) std::memcpy(dst + (c * rows + r) * e, src + (r * cols + c) * e, e);
  }
}
}  // namespace

Result<TensorData> widen_to_f32(TensorData data) {
  if (data.dtype == ElementType::F32 || data.dtype == ElementType::Flex32) {
    data.dtype = ElementType::F32;
    return data;
  }
  if (data.dtype != ElementType::F16 && data.dtype != ElementType::BF16)
    return fail("cannot convert {} to F32 exactly", element_type_name(data.dtype));
  if (data.bytes.size % 2 != 0) return fail("{} data of {} bytes is not whole elements", element_type_name(data.dtype), data.bytes.size);
  const size_t n = data.bytes.size / 2;
  VELKOR_TRY(out, allocate_bytes(n * 4));
  const std::byte* src = data.bytes.data;
  float* dst = reinterpret_cast<float*>(out.data);
  const bool bf16 = data.dtype == ElementType::BF16;
  worker_pool().parallel_for(n, kGrain, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      uint16_t h;
      // memcpy because the source may start at an odd address, as a view into a file can.
      std::memcpy(&h, src + 2 * i, 2);
      dst[i] = bf16 ? bf16_to_f32(h) : f16_to_f32(h);
    }
  });
  const size_t size = out.size;
  return TensorData{ElementType::F32, std::move(data.shape), into_tensor_bytes(std::move(out), size)};
}

Result<TensorData> transpose_2d(const TensorData& data) {
  if (data.shape.size() != 2) return fail("cannot transpose a tensor of rank {}", data.shape.size());
  const uint64_t rows = data.shape[0], cols = data.shape[1];
  auto esize = element_size(data.dtype);
  if (!esize) return fail("cannot transpose a {} tensor", element_type_name(data.dtype));
  const size_t e = *esize;
  uint64_t total;
  // An exact match with the byte length keeps every tile inside both buffers; the overflow checks
  // stop a wrapped product from passing as a match.
  if (__builtin_mul_overflow(rows, cols, &total) || __builtin_mul_overflow(total, uint64_t{e}, &total) ||
      total != data.bytes.size)
    return fail("tensor data of {} bytes does not fit shape {}", data.bytes.size, format_shape(data.shape));
  VELKOR_TRY(out, allocate_bytes(data.bytes.size));
  const std::byte* src = data.bytes.data;
  std::byte* dst = out.data;
  constexpr size_t kBlock = 32;
  // Each task owns a block of output rows (= input columns); results do not depend
  // on the split.
  const size_t col_blocks = static_cast<size_t>((cols + kBlock - 1) / kBlock);
  worker_pool().parallel_for(col_blocks, 1, [&](size_t cb0, size_t cb1) {
    for (size_t cb = cb0; cb < cb1; ++cb) {
      const size_t c0 = cb * kBlock, c1 = std::min<size_t>(cols, c0 + kBlock);
      // Rows are tiled as well, so reads and writes both stay within a few cache lines per tile.
      for (size_t r0 = 0; r0 < rows; r0 += kBlock) {
        const size_t r1 = std::min<size_t>(rows, r0 + kBlock);
        transpose_block_any(e, src, dst, rows, cols, r0, r1, c0, c1);
      }
    }
  });
  const size_t size = out.size;
  return TensorData{data.dtype, {cols, rows}, into_tensor_bytes(std::move(out), size)};
}

}  // namespace velkor::weights
