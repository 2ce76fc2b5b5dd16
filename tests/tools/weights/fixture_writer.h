// Writes small burnpack and safetensors files for tests: a list of tensors, each
// with a path, element type, shape and fill (zeros, a constant, seeded random).
// Tensors of one `share` group point at one byte range, and zero-filled ranges are
// written as holes, so a file that declares the full shapes of a large model stays
// small on disk (and nothing full-size is built in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "weights/element_type.h"

namespace velkor::weights::fixtures {

enum class FillKind { Zeros, Constant, Random };

struct Fill {
  FillKind kind = FillKind::Zeros;
  double value = 0.0;  // Constant
  uint64_t seed = 0;   // Random
  static Fill zeros() { return {}; }
  static Fill constant(double v) { return {FillKind::Constant, v, 0}; }
  static Fill random(uint64_t seed) { return {FillKind::Random, 0.0, seed}; }
};

struct FixtureTensor {
  FixtureTensor() = default;
  FixtureTensor(std::string p, ElementType t, std::vector<uint64_t> s, Fill f = {}, std::string group = {})
      : path(std::move(p)), dtype(t), shape(std::move(s)), fill(f), share(std::move(group)) {}

  std::string path;
  ElementType dtype = ElementType::F32;
  std::vector<uint64_t> shape;
  Fill fill;
  // Tensors with the same non-empty group share one range (sized for the largest,
  // filled by the first member's fill); each member's range starts at its start.
  std::string share;
};

// The bytes a tensor's fill produces (little-endian). Random floats of F32/F64 are
// uniform in [-1, 1); random F16/BF16 are random finite bit patterns; random
// integers span the type; random Bool is 0/1. Constants are rounded to nearest even.
Result<std::vector<std::byte>> fill_bytes(ElementType dtype, uint64_t count, const Fill& fill);

// f32 -> f16 / bf16 bits, rounding to nearest even.
uint16_t f32_to_f16_bits(float f);
uint16_t f32_to_bf16_bits(float f);

struct BurnpackOptions {
  uint16_t version = 1;
  uint32_t alignment = 64;  // of each tensor's range inside the data section
};

Result<std::vector<std::byte>> burnpack_bytes(const std::vector<FixtureTensor>& tensors,
                                              const BurnpackOptions& options = {});
// The files: zero ranges left as holes.
Status write_burnpack(const std::string& path, const std::vector<FixtureTensor>& tensors,
                      const BurnpackOptions& options = {});

Result<std::vector<std::byte>> safetensors_bytes(const std::vector<FixtureTensor>& tensors);
Status write_safetensors(const std::string& path, const std::vector<FixtureTensor>& tensors);

// ---- raw pieces, for files that break the rules on purpose ----------------------

// A minimal CBOR encoder (definite lengths, shortest argument encoding).
class CborWriter {
 public:
  CborWriter& unsigned_int(uint64_t v) { return head(0, v); }
  CborWriter& negative_int(uint64_t minus_one) { return head(1, minus_one); }
  CborWriter& bytes(std::span<const std::byte> b);
  CborWriter& text(std::string_view s);
  CborWriter& array(uint64_t n) { return head(4, n); }
  CborWriter& map(uint64_t n) { return head(5, n); }
  CborWriter& tag(uint64_t t) { return head(6, t); }
  CborWriter& raw(std::initializer_list<uint8_t> b);
  CborWriter& head(uint8_t major, uint64_t arg);
  const std::vector<std::byte>& data() const { return out_; }

 private:
  std::vector<std::byte> out_;
};

struct RawDescriptor {
  std::string path;
  std::string dtype;  // as written ("F32", "F16", ...)
  std::vector<uint64_t> shape;
  uint64_t start = 0, end = 0;
};

// {"tensors": {...}} plus `extra` top-level text keys mapped to empty maps.
std::vector<std::byte> burnpack_metadata(const std::vector<RawDescriptor>& tensors,
                                         const std::vector<std::string>& extra = {});

// Header (magic, version, length of `metadata`), the metadata, zero padding up to
// the data section, then `data`.
std::vector<std::byte> assemble_burnpack(std::span<const std::byte> metadata, std::span<const std::byte> data,
                                         uint16_t version = 1, uint32_t magic = 0x4255524E);

Status write_file(const std::string& path, std::span<const std::byte> bytes);

}  // namespace velkor::weights::fixtures
