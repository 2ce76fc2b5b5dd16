// Element types of stored tensors (burnpack and safetensors), their names and sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::weights {

enum class ElementType : uint8_t {
  F64,
  F32,
  Flex32,  // a 4-byte float type of burn; stored exactly like F32
  F16,
  BF16,
  F8E5M2,
  F8E4M3,
  I64,
  I32,
  I16,
  I8,
  U64,
  U32,
  U16,
  U8,
  Bool,
  QFloat,  // quantized; its byte length is not tied to its shape
};

// The burnpack name ("F32", "BF16", "Bool", ...).
std::string_view element_type_name(ElementType t);

// Bytes per element; nullopt for QFloat. Bool is 1 here (burnpack's U32 storage
// kind stores it in 4; a tensor's own `element_bytes` holds the real figure).
std::optional<uint32_t> element_size(ElementType t);

bool is_float(ElementType t);

// "[3072, 8192]"; "[]" for a scalar.
std::string format_shape(const std::vector<uint64_t>& shape);

// Product of the dimensions; nullopt on 64-bit overflow. 1 for a scalar.
std::optional<uint64_t> checked_element_count(const std::vector<uint64_t>& shape);

}  // namespace velkor::weights
