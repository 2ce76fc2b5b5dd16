// Tensors: an element type, a shape of rank <= 5, and contiguous row-major data in
// shared storage. Storage is a buffer of one device (tensor/backend.h): memory
// owned by the tensor library, or on the CPU also a read-only external region (a
// mapped weight file) kept alive by a keepalive handle. Copies of a Tensor share
// their storage; `clone` makes a private copy, `to` a copy on another device.
// Host pointers (`data`, `raw`) exist only for host-addressable storage; model
// code reads back through the explicit calls (`to_f32_vector`, `item`, `download`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "tensor/device.h"

namespace velkor::tensor {

enum class DType : uint8_t { F32, F16, BF16, I64, I32, U8, Bool };

// Bytes per element.
size_t dtype_size(DType t);
// "f32", "f16", "bf16", "i64", "i32", "u8", "bool".
std::string_view dtype_name(DType t);
inline bool is_float(DType t) { return t == DType::F32 || t == DType::F16 || t == DType::BF16; }

// The element type of a C++ type (uint16_t is not mapped: f16 and bf16 share it).
template <typename T>
constexpr bool dtype_matches(DType t) {
  if constexpr (std::is_same_v<T, float>) return t == DType::F32;
  else if constexpr (std::is_same_v<T, int64_t>) return t == DType::I64;
  else if constexpr (std::is_same_v<T, int32_t>) return t == DType::I32;
  else if constexpr (std::is_same_v<T, uint8_t>) return t == DType::U8 || t == DType::Bool;
  else if constexpr (std::is_same_v<T, uint16_t>) return t == DType::F16 || t == DType::BF16;
  else return false;
}

// ---- exact 16-bit float conversions ------------------------------------------------

inline float bf16_to_f32(uint16_t h) {
  uint32_t u = uint32_t(h) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Round to nearest, ties to even; NaN stays NaN (quiet), infinities stay.
inline uint16_t f32_to_bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  if ((u & 0x7fffffffu) > 0x7f800000u) return uint16_t((u >> 16) | 0x0040u);
  u += 0x7fffu + ((u >> 16) & 1u);
  return uint16_t(u >> 16);
}

inline float f16_to_f32(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t man = h & 0x3ffu;
  uint32_t u;
  if (exp == 0x1f) {
    u = sign | 0x7f800000u | (man << 13);
  } else if (exp != 0) {
    u = sign | ((exp + 112u) << 23) | (man << 13);
  } else if (man == 0) {
    u = sign;
  } else {  // subnormal: normalise
    int e = -1;
    do {
      ++e;
      man <<= 1;
    } while ((man & 0x400u) == 0);
    u = sign | (uint32_t(112 - e) << 23) | ((man & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Round to nearest, ties to even; overflow goes to infinity; NaN stays NaN.
inline uint16_t f32_to_f16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  uint32_t sign = (u >> 16) & 0x8000u;
  uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return uint16_t(sign | 0x7e00u | ((a >> 13) & 0x3ffu));
  if (a >= 0x477ff000u) return uint16_t(sign | 0x7c00u);  // rounds to >= 65520: inf
  if (a >= 0x38800000u) {                                   // normal f16
    uint32_t r = a - 0x38000000u;                           // rebias exponent 127 -> 15
    r += 0xfffu + ((r >> 13) & 1u);
    return uint16_t(sign | (r >> 13));
  }
  if (a < 0x33000000u) return uint16_t(sign);  // below half the smallest subnormal
  // subnormal f16: shift the full mantissa into place with round-to-even
  uint32_t e = a >> 23;
  uint32_t m = (a & 0x7fffffu) | 0x800000u;
  uint32_t shift = 126u - e;  // 14..24
  uint32_t q = m >> shift;
  uint32_t rem = m & ((1u << shift) - 1u);
  uint32_t half = 1u << (shift - 1u);
  if (rem > half || (rem == half && (q & 1u))) ++q;
  return uint16_t(sign | q);
}

// Bulk forms (SIMD where available); exact, same results as the scalar forms.
void bf16_to_f32(const uint16_t* src, float* dst, size_t n);
void f16_to_f32(const uint16_t* src, float* dst, size_t n);
void f32_to_bf16(const float* src, uint16_t* dst, size_t n);
void f32_to_f16(const float* src, uint16_t* dst, size_t n);

// ---- shape ------------------------------------------------------------------------

inline constexpr int kMaxRank = 5;

class Shape {
 public:
  Shape() = default;  // rank 0: a scalar with one element
  // Aborts nothing: extra dimensions beyond kMaxRank or negative sizes make the
  // shape invalid (`valid()` false), which every constructor of Tensor rejects.
  Shape(std::initializer_list<int64_t> dims);
  explicit Shape(std::span<const int64_t> dims);

  static Result<Shape> make(std::span<const int64_t> dims);

  int rank() const { return rank_; }
  bool valid() const { return valid_; }
  // Dimension i; negative i counts from the end. Undefined outside the rank.
  int64_t operator[](int i) const { return dims_[size_t(i < 0 ? i + rank_ : i)]; }
  int64_t& operator[](int i) { return dims_[size_t(i < 0 ? i + rank_ : i)]; }
  std::span<const int64_t> dims() const { return {dims_.data(), size_t(rank_)}; }
  std::vector<int64_t> to_vector() const { return {dims_.begin(), dims_.begin() + rank_}; }
  int64_t numel() const;
  // Row-major strides in elements.
  std::array<int64_t, kMaxRank> strides() const;
  // "[2, 3, 4]"
  std::string to_string() const;

  friend bool operator==(const Shape& a, const Shape& b) {
    if (a.rank_ != b.rank_ || a.valid_ != b.valid_) return false;
    for (int i = 0; i < a.rank_; ++i)
      if (a.dims_[size_t(i)] != b.dims_[size_t(i)]) return false;
    return true;
  }

 private:
  std::array<int64_t, kMaxRank> dims_{};
  int rank_ = 0;
  bool valid_ = true;
};

// ---- tensor -----------------------------------------------------------------------

class Buffer;

class Tensor {
 public:
  // An empty tensor (no storage); `defined()` is false.
  Tensor() = default;

  // Owned, zero-filled, on `device` (the CPU unless given).
  static Result<Tensor> zeros(DType dtype, const Shape& shape, const Device& device = Device());
  // Owned, contents unspecified (for outputs that are fully written).
  static Result<Tensor> empty(DType dtype, const Shape& shape, const Device& device = Device());
  // Owned, filled with one value converted to the element type.
  static Result<Tensor> full(DType dtype, const Shape& shape, double value, const Device& device = Device());
  // Owned copy of host bytes; `bytes` must equal numel * dtype_size.
  static Result<Tensor> from_host(DType dtype, const Shape& shape, const void* data, size_t bytes,
                                  const Device& device = Device());
  template <typename T>
  static Result<Tensor> from_vector(const Shape& shape, std::span<const T> values, DType dtype,
                                    const Device& device = Device());
  static Result<Tensor> from_f32(const Shape& shape, std::span<const float> values, const Device& device = Device()) {
    return from_host(DType::F32, shape, values.data(), values.size_bytes(), device);
  }
  static Result<Tensor> from_i64(const Shape& shape, std::span<const int64_t> values,
                                 const Device& device = Device()) {
    return from_host(DType::I64, shape, values.data(), values.size_bytes(), device);
  }
  // A tensor over `buffer` from byte `offset` (for backends: views of their own
  // buffers). The buffer must hold the tensor's bytes.
  static Result<Tensor> over(std::shared_ptr<Buffer> buffer, size_t offset, DType dtype, const Shape& shape);
  // A read-only view of external bytes, kept alive by `keepalive` (a mapped file
  // region, say). `data` must be aligned to the element size.
  static Result<Tensor> from_external(DType dtype, const Shape& shape, const void* data,
                                      size_t bytes, std::shared_ptr<const void> keepalive);

  bool defined() const { return storage_ != nullptr; }
  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  int rank() const { return shape_.rank(); }
  int64_t dim(int i) const { return shape_[i]; }
  int64_t numel() const { return shape_.numel(); }
  size_t nbytes() const { return size_t(numel()) * dtype_size(dtype_); }
  // The device of the storage (the CPU for an undefined tensor).
  Device device() const;
  // Whether the host can address the data (`raw`/`data` give pointers).
  bool is_host() const { return storage_ == nullptr || host_; }
  // False for external (mapped) storage: into-buffer operations refuse to write it.
  bool writable() const { return writable_; }
  // The storage buffer and the byte offset of element 0 in it (for backends).
  Buffer* buffer() const { return storage_.get(); }
  const std::shared_ptr<Buffer>& buffer_ptr() const { return storage_; }
  size_t byte_offset() const { return offset_; }

  const void* raw() const { return base_; }
  void* mutable_raw() const { return writable_ ? const_cast<void*>(base_) : nullptr; }

  // Typed element pointer; nullptr when T does not match the element type.
  template <typename T>
  const T* data() const {
    return dtype_matches<T>(dtype_) ? static_cast<const T*>(base_) : nullptr;
  }
  // Writable typed pointer; nullptr when T does not match or the storage is read-only.
  template <typename T>
  T* mutable_data() const {
    return (dtype_matches<T>(dtype_) && writable_) ? static_cast<T*>(const_cast<void*>(base_))
                                                   : nullptr;
  }

  // Same storage, new shape of the same element count. One dimension may be -1.
  Result<Tensor> reshape(const Shape& shape) const;
  // A view of rows [begin, end) of the first axis (shares storage).
  Result<Tensor> rows(int64_t begin, int64_t end) const;
  // A private owned copy on the same device.
  Result<Tensor> clone() const;
  // This tensor on `device`: itself (shared storage) when it is there already,
  // else a copy (an upload, a download, or both through the host).
  Result<Tensor> to(const Device& device) const;
  // Copies the data to host memory; `bytes` must equal nbytes(). Waits for the
  // device.
  Status download(void* dst, size_t bytes) const;
  // Host read-back converted to f32 / i64 (any element type).
  std::vector<float> to_f32_vector() const;
  std::vector<int64_t> to_i64_vector() const;
  // Scalar read-back of element `flat` (row-major index) as double.
  double item(int64_t flat = 0) const;

  // Whether two tensors share their storage block.
  bool shares_storage_with(const Tensor& other) const { return storage_ == other.storage_; }

 private:
  std::shared_ptr<Buffer> storage_;
  size_t offset_ = 0;
  // Host address of element 0 for host-addressable storage, else nullptr.
  const void* base_ = nullptr;
  bool host_ = false;
  DType dtype_ = DType::F32;
  Shape shape_;
  bool writable_ = false;
};

template <typename T>
Result<Tensor> Tensor::from_vector(const Shape& shape, std::span<const T> values, DType dtype,
                                   const Device& device) {
  if (!dtype_matches<T>(dtype))
    return fail("element type {} does not match the host values", dtype_name(dtype));
  return from_host(dtype, shape, values.data(), values.size_bytes(), device);
}

}  // namespace velkor::tensor
