/*
 * Implements contiguous row-major tensors over shared device buffers, with shape validation and
 * bulk 16-bit float conversion. Tensor constructors validate the shape first, obtain or wrap a
 * buffer, then end in Tensor::over, which checks bounds and fills in the fields. Reshaping and row
 * views copy the handle and change its shape or offset, so they share storage, while clone and
 * cross-device copies allocate. Read-back uses base_ directly for host storage and the backend's
 * download otherwise. An invalid Shape is only flagged, so valid() has to be tested before numel()
 * is used for sizes.
 */
#include "tensor/tensor.h"

#include "tensor/backend.h"

#include <cstdlib>
#include <limits>
#include <new>

#include <fmt/ranges.h>

#if defined(__F16C__) || defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velkor::tensor {

size_t dtype_size(DType t) {
  switch (t) {
    case DType::F32: return 4;
    case DType::F16: return 2;
    case DType::BF16: return 2;
    case DType::I64: return 8;
    case DType::I32: return 4;
    case DType::U8: return 1;
    case DType::Bool: return 1;
  }
  // Reached only for a value outside the enum; a nonzero size keeps the alignment modulo in
  // from_external defined.
  return 1;
}

std::string_view dtype_name(DType t) {
  switch (t) {
    case DType::F32: return "f32";
    case DType::F16: return "f16";
    case DType::BF16: return "bf16";
    case DType::I64: return "i64";
    case DType::I32: return "i32";
    case DType::U8: return "u8";
    case DType::Bool: return "bool";
  }
  return "?";
}

// ---- bulk conversions ---------------------------------------------------------------

void bf16_to_f32(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
#if defined(__AVX2__)
  // Takes whole groups of 8 and leaves i at the first unconverted element. With n = 19 this covers
  // 0 to 15 and the scalar loop finishes 16 to 18; without AVX2 the scalar loop does everything.
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // bf16 is the upper half of an f32, so zero-extending and shifting by 16 is exact: 0x3f80
    // becomes 0x3f800000, which is 1.0.
    __m256i w = _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16);
    _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(w));
  }
#endif
  for (; i < n; ++i) dst[i] = bf16_to_f32(src[i]);
}

void f16_to_f32(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
#if defined(__F16C__)
  // Guarded by F16C rather than AVX2, because the half-to-single conversion instruction belongs to
  // that extension.
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
#endif
  for (; i < n; ++i) dst[i] = f16_to_f32(src[i]);
}

void f32_to_bf16(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = f32_to_bf16(src[i]);
}

void f32_to_f16(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = f32_to_f16(src[i]);
}

// ---- shape ----------------------------------------------------------------------------

Shape::Shape(std::initializer_list<int64_t> dims) : Shape(std::span<const int64_t>(dims.begin(), dims.size())) {}

Shape::Shape(std::span<const int64_t> dims) {
  if (dims.size() > size_t(kMaxRank)) {
    // The dimensions are dropped here, so numel() on this shape would return 1 like a scalar; only
    // the flag tells the two apart.
    valid_ = false;
    rank_ = 0;
    return;
  }
  rank_ = int(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    // Negative sizes are stored even though they invalidate the shape, because reshape reads a -1
    // back from such a Shape.
    dims_[i] = dims[i];
    if (dims[i] < 0) valid_ = false;
  }
  if (valid_) {
    // element count must fit comfortably in int64 and in memory sizes
    __int128 n = 1;
    for (int i = 0; i < rank_; ++i) {
      // The 128-bit product cannot overflow: n is at most 2^50 before each step and a dimension is
      // below 2^63. Leaving the loop at the first excess keeps that true. The cap also bounds byte
      // sizes at 2^53 for 8-byte elements. The check runs on partial products, so {2^51, 0} is
      // rejected although it holds no elements.
      n *= dims_[size_t(i)];
      if (n > (__int128(1) << 50)) {
        valid_ = false;
        break;
      }
    }
  }
}

Result<Shape> Shape::make(std::span<const int64_t> dims) {
  // Checked before constructing, since the constructor discards the dimensions of an overlong list
  // and the rank could no longer be reported.
  if (dims.size() > size_t(kMaxRank)) return fail("rank {} exceeds the maximum of {}", dims.size(), kMaxRank);
  Shape s(dims);
  if (!s.valid()) return fail("invalid shape {}", fmt::join(dims, ", "));
  return s;
}

int64_t Shape::numel() const {
  int64_t n = 1;
  // Rank 0 leaves the product at 1, one scalar element; a zero dimension makes it 0.
  for (int i = 0; i < rank_; ++i) n *= dims_[size_t(i)];
  return n;
}

std::array<int64_t, kMaxRank> Shape::strides() const {
  std::array<int64_t, kMaxRank> s{};
  int64_t acc = 1;
  // Walks from the last axis, whose stride is 1, and multiplies outwards: [2, 3, 4] gives 12, 4,
  // 1. Entries past the rank stay 0.
  for (int i = rank_ - 1; i >= 0; --i) {
    s[size_t(i)] = acc;
    acc *= dims_[size_t(i)];
  }
  return s;
}

std::string Shape::to_string() const {
  std::string out = "[";
  for (int i = 0; i < rank_; ++i) {
    if (i) out += ", ";
    out += std::to_string(dims_[size_t(i)]);
  }
  out += "]";
  return out;
}

// ---- tensor ---------------------------------------------------------------------------

namespace {

// Keeps an external region alive; the CPU backend's view of a mapped file.
class ExternalBuffer final : public Buffer {
 public:
  ExternalBuffer(const void* data, size_t bytes, std::shared_ptr<const void> keepalive)
      : Buffer(cpu_backend().shared_from_this(), bytes, const_cast<void*>(data), false),
        keepalive_(std::move(keepalive)) {}

 private:
  // Never read; holding it ties the external region's lifetime to this buffer, and so to the last
  // Tensor sharing it.
  std::shared_ptr<const void> keepalive_;
};

Status check_bytes(DType dtype, const Shape& shape, size_t bytes) {
  if (!shape.valid()) return fail("invalid tensor shape");
  // Relies on the validity test above: a negative dimension would turn into a huge unsigned size
  // here.
  size_t want = size_t(shape.numel()) * dtype_size(dtype);
  if (bytes != want)
    return fail("{} bytes given for a {} tensor of shape {} ({} bytes)", bytes, dtype_name(dtype),
                shape.to_string(), want);
  return ok();
}

}  // namespace

Result<Tensor> Tensor::over(std::shared_ptr<Buffer> buffer, size_t offset, DType dtype, const Shape& shape) {
  if (!buffer) return fail("tensor over a null buffer");
  if (!shape.valid()) return fail("invalid tensor shape");
  size_t bytes = size_t(shape.numel()) * dtype_size(dtype);
  // The offset is compared first so that the subtraction cannot wrap. Subtracting, rather than
  // adding offset and bytes, also avoids overflow on the other side. A zero-byte tensor may start
  // exactly at the end of the buffer.
  if (offset > buffer->size() || bytes > buffer->size() - offset)
    return fail("{} bytes from offset {} exceed a buffer of {} bytes", bytes, offset, buffer->size());
  Tensor t;
  // The host address and the writable flag must be read before the buffer is moved into storage_
  // below. Storage the host cannot address gets a null base_, and its position is then carried by
  // offset_ alone.
  t.host_ = buffer->host() != nullptr;
  t.base_ = t.host_ ? static_cast<const char*>(buffer->host()) + offset : nullptr;
  t.writable_ = buffer->writable();
  t.storage_ = std::move(buffer);
  t.offset_ = offset;
  t.dtype_ = dtype;
  t.shape_ = shape;
  return t;
}

Device Tensor::device() const { return storage_ ? Device(storage_->backend_ptr()) : Device(); }

Result<Tensor> Tensor::empty(DType dtype, const Shape& shape, const Device& device) {
  if (!shape.valid()) return fail("invalid tensor shape");
  size_t bytes = size_t(shape.numel()) * dtype_size(dtype);
  VELKOR_TRY(mem, device.backend().allocate(bytes));
  return over(std::move(mem), 0, dtype, shape);
}

Result<Tensor> Tensor::zeros(DType dtype, const Shape& shape, const Device& device) {
  if (!shape.valid()) return fail("invalid tensor shape");
  size_t bytes = size_t(shape.numel()) * dtype_size(dtype);
  VELKOR_TRY(mem, device.backend().allocate_zeroed(bytes));
  return over(std::move(mem), 0, dtype, shape);
}

Result<Tensor> Tensor::full(DType dtype, const Shape& shape, double value, const Device& device) {
  // Other devices are filled through a CPU tensor that is then copied over, so the typed loops
  // below only ever write host memory.
  if (!device.is_cpu()) {
    VELKOR_TRY(h, full(dtype, shape, value, Device::cpu()));
    return h.to(device);
  }
  VELKOR_TRY(t, empty(dtype, shape));
  size_t n = size_t(t.numel());
  void* p = t.mutable_raw();
  switch (dtype) {
    case DType::F32: { float v = float(value); for (size_t i = 0; i < n; ++i) static_cast<float*>(p)[i] = v; break; }
    case DType::F16: { uint16_t v = f32_to_f16(float(value)); for (size_t i = 0; i < n; ++i) static_cast<uint16_t*>(p)[i] = v; break; }
    case DType::BF16: { uint16_t v = f32_to_bf16(float(value)); for (size_t i = 0; i < n; ++i) static_cast<uint16_t*>(p)[i] = v; break; }
    case DType::I64: { int64_t v = int64_t(value); for (size_t i = 0; i < n; ++i) static_cast<int64_t*>(p)[i] = v; break; }
    case DType::I32: { int32_t v = int32_t(value); for (size_t i = 0; i < n; ++i) static_cast<int32_t*>(p)[i] = v; break; }
    case DType::U8: std::memset(p, int(uint8_t(value)), n); break;
    // Any nonzero value counts as true, so 0.5 stores 1 instead of being truncated to 0.
    case DType::Bool: std::memset(p, value != 0 ? 1 : 0, n); break;
  }
  return t;
}

Result<Tensor> Tensor::from_host(DType dtype, const Shape& shape, const void* data, size_t bytes,
                                 const Device& device) {
  VELKOR_CHECK(check_bytes(dtype, shape, bytes));
  VELKOR_TRY(t, empty(dtype, shape, device));
  // An empty source may come with a null pointer, so neither memcpy nor upload is reached for zero
  // bytes.
  if (bytes == 0) return t;
  if (t.host_) {
    std::memcpy(t.mutable_raw(), data, bytes);
  } else {
    VELKOR_CHECK(device.backend().upload(*t.storage_, 0, data, bytes));
  }
  return t;
}

Result<Tensor> Tensor::from_external(DType dtype, const Shape& shape, const void* data, size_t bytes,
                                     std::shared_ptr<const void> keepalive) {
  VELKOR_CHECK(check_bytes(dtype, shape, bytes));
  if (data == nullptr && bytes != 0) return fail("external tensor data is null");
  // The typed accessors read elements straight through this address, so it must be a multiple of
  // the element size. A null address passes and is replaced below.
  if (reinterpret_cast<uintptr_t>(data) % dtype_size(dtype) != 0)
    return fail("external {} data is not aligned to its element size", dtype_name(dtype));
  // Gives zero-element tensors a real address, because over() treats a null host pointer as
  // storage the host cannot reach.
  static const char empty_region[8] = {};
  if (data == nullptr) data = empty_region;
  return over(std::make_shared<ExternalBuffer>(data, bytes, std::move(keepalive)), 0, dtype, shape);
}

Result<Tensor> Tensor::reshape(const Shape& shape) const {
  if (!defined()) return fail("reshape of an undefined tensor");
  // Works on a copy whose dimensions may include one -1. Its valid flag is therefore not
  // consulted; the explicit checks below take its place.
  Shape s = shape;
  int infer = -1;
  int64_t known = 1;
  for (int i = 0; i < s.rank(); ++i) {
    if (s[i] == -1) {
      if (infer >= 0) return fail("reshape: more than one -1 dimension");
      infer = i;
    } else if (s[i] < 0) {
      return fail("reshape: negative dimension {}", s[i]);
    } else {
      known *= s[i];
    }
  }
  if (infer >= 0) {
    // The zero test must come first, as it guards the modulo. For 24 elements, [-1, 6] has known =
    // 6 and infers 4, while [-1, 5] fails because 24 % 5 is 4.
    if (known == 0 || numel() % known != 0)
      return fail("reshape: cannot infer a dimension of {} for {} elements", s.to_string(), numel());
    s[infer] = numel() / known;
  }
  // Writing through operator[] does not refresh the valid flag, so the finished dimensions go
  // through the constructor again to be validated.
  Shape checked(s.dims());
  if (!checked.valid() || checked.numel() != numel())
    return fail("reshape: shape {} does not hold {} elements of {}", s.to_string(), numel(),
                shape_.to_string());
  // The copied handle keeps storage, offset and base address; contiguous row-major data needs no
  // more than a new shape.
  Tensor t = *this;
  t.shape_ = checked;
  return t;
}

Result<Tensor> Tensor::rows(int64_t begin, int64_t end) const {
  if (!defined() || rank() == 0) return fail("rows of a scalar or undefined tensor");
  if (begin < 0 || end < begin || end > dim(0))
    return fail("rows [{}, {}) out of range for first dimension {}", begin, end, dim(0));
  Tensor t = *this;
  // Bytes in one index of the first axis. For an f32 tensor of shape [4, 3] this is 12 / 4 * 4 =
  // 12, so rows(1, 3) starts 12 bytes further on and has shape [2, 3].
  size_t row_bytes = size_t(numel() / std::max<int64_t>(dim(0), 1)) * dtype_size(dtype_);
  if (dim(0) == 0) row_bytes = 0;
  t.offset_ = offset_ + size_t(begin) * row_bytes;
  // base_ already includes the old offset, so it advances by the same amount as offset_ to keep
  // both pointing at element 0.
  if (host_) t.base_ = static_cast<const char*>(base_) + size_t(begin) * row_bytes;
  t.shape_[0] = end - begin;
  return t;
}

Result<Tensor> Tensor::clone() const {
  if (!defined()) return fail("clone of an undefined tensor");
  if (host_) return from_host(dtype_, shape_, base_, nbytes(), device());
  VELKOR_TRY(t, empty(dtype_, shape_, device()));
  // Reads from this tensor's own offset but writes at 0, so cloning a view copies just the view's
  // bytes.
  VELKOR_CHECK(storage_->backend().copy(*t.storage_, 0, *storage_, offset_, nbytes()));
  return t;
}

Result<Tensor> Tensor::to(const Device& target) const {
  if (!defined()) return fail("copy of an undefined tensor");
  if (device() == target) return *this;
  if (host_) return from_host(dtype_, shape_, base_, nbytes(), target);
  // Source data the host cannot address is staged in host memory, then handed to from_host for the
  // target device.
  std::vector<uint8_t> staging(nbytes());
  VELKOR_CHECK(download(staging.data(), staging.size()));
  return from_host(dtype_, shape_, staging.data(), staging.size(), target);
}

Status Tensor::download(void* dst, size_t bytes) const {
  if (!defined()) return fail("read-back of an undefined tensor");
  if (bytes != nbytes()) return fail("read-back of {} bytes into {} bytes", nbytes(), bytes);
  if (bytes == 0) return ok();
  if (host_) {
    std::memcpy(dst, base_, bytes);
    return ok();
  }
  return storage_->backend().download(*storage_, offset_, dst, bytes);
}

namespace {

double element(const void* p, DType dtype, int64_t i) {
  switch (dtype) {
    case DType::F32: return static_cast<const float*>(p)[i];
    case DType::F16: return f16_to_f32(static_cast<const uint16_t*>(p)[i]);
    case DType::BF16: return bf16_to_f32(static_cast<const uint16_t*>(p)[i]);
    case DType::I64: return double(static_cast<const int64_t*>(p)[i]);
    case DType::I32: return static_cast<const int32_t*>(p)[i];
    case DType::U8: case DType::Bool: return static_cast<const uint8_t*>(p)[i];
  }
  // Reached only for a value outside the enum.
  return 0;
}

// Host bytes of a tensor: its own memory, or a downloaded copy kept in `staging`.
const void* host_bytes(const Tensor& t, std::vector<uint8_t>& staging) {
  if (t.is_host()) return t.raw();
  staging.resize(t.nbytes());
  // A failed download yields zeros, since the callers return plain vectors and have no way to
  // report an error.
  if (!t.download(staging.data(), staging.size())) std::fill(staging.begin(), staging.end(), uint8_t(0));
  // The pointer may refer to the caller's staging vector, which must outlive its use and not be
  // resized meanwhile.
  return staging.data();
}

}  // namespace

double Tensor::item(int64_t i) const {
  if (host_) return element(base_, dtype_, i);
  if (!defined() || i < 0 || i >= numel()) return 0;
  // Eight bytes hold the widest element type, i64, so one element of any type fits.
  uint8_t one[8] = {};
  const size_t es = dtype_size(dtype_);
  if (!storage_->backend().download(*storage_, offset_ + size_t(i) * es, one, es)) return 0;
  return element(one, dtype_, 0);
}

std::vector<float> Tensor::to_f32_vector() const {
  size_t n = defined() ? size_t(numel()) : 0;
  std::vector<float> out(n);
  if (n == 0) return out;
  std::vector<uint8_t> staging;
  const void* p = host_bytes(*this, staging);
  switch (dtype_) {
    case DType::F32: std::memcpy(out.data(), p, n * 4); break;
    case DType::F16: f16_to_f32(static_cast<const uint16_t*>(p), out.data(), n); break;
    case DType::BF16: bf16_to_f32(static_cast<const uint16_t*>(p), out.data(), n); break;
    // The remaining integer and bool types pass through double and are then rounded to float, so
    // large integers can lose low digits.
    default: for (size_t i = 0; i < n; ++i) out[i] = float(element(p, dtype_, int64_t(i)));
  }
  return out;
}

std::vector<int64_t> Tensor::to_i64_vector() const {
  size_t n = defined() ? size_t(numel()) : 0;
  std::vector<int64_t> out(n);
  if (n == 0) return out;
  std::vector<uint8_t> staging;
  const void* p = host_bytes(*this, staging);
  // Copied directly because element() returns a double, which is exact only up to 2^53; 2^53 + 1
  // would come back as 2^53.
  if (dtype_ == DType::I64) {
    std::memcpy(out.data(), p, n * 8);
    return out;
  }
  // Float elements are truncated toward zero by the cast: 2.7 becomes 2 and -2.7 becomes -2.
  for (size_t i = 0; i < n; ++i) out[i] = int64_t(element(p, dtype_, int64_t(i)));
  return out;
}

}  // namespace velkor::tensor
