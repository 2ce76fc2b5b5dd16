/*
 * Maps element types to their printed names, byte sizes and float status, and formats and
 * multiplies out shapes. The functions are pure and share no state; a missing size or a product
 * that overflows comes back as nullopt, which callers must test before doing arithmetic.
 */
#include "weights/element_type.h"

#include <fmt/format.h>

namespace velkor::weights {

std::string_view element_type_name(ElementType t) {
  switch (t) {
    case ElementType::F64: return "F64";
    case ElementType::F32: return "F32";
    case ElementType::Flex32: return "Flex32";
    case ElementType::F16: return "F16";
    case ElementType::BF16: return "BF16";
    case ElementType::F8E5M2: return "F8_E5M2";
    case ElementType::F8E4M3: return "F8_E4M3";
    case ElementType::I64: return "I64";
    case ElementType::I32: return "I32";
    case ElementType::I16: return "I16";
    case ElementType::I8: return "I8";
    case ElementType::U64: return "U64";
    case ElementType::U32: return "U32";
    case ElementType::U16: return "U16";
    case ElementType::U8: return "U8";
    case ElementType::Bool: return "Bool";
    case ElementType::QFloat: return "QFloat";
  }
  // Reached only by a value outside the enumerators, such as a bad cast. Without a default case,
  // compilers can warn when a new type is not handled.
  return "?";
}

std::optional<uint32_t> element_size(ElementType t) {
  switch (t) {
    case ElementType::F64:
    case ElementType::I64:
    case ElementType::U64: return 8;
    case ElementType::F32:
    case ElementType::Flex32:
    case ElementType::I32:
    case ElementType::U32: return 4;
    case ElementType::F16:
    case ElementType::BF16:
    case ElementType::I16:
    case ElementType::U16: return 2;
    case ElementType::F8E5M2:
    case ElementType::F8E4M3:
    case ElementType::I8:
    case ElementType::U8:
    case ElementType::Bool: return 1;
    case ElementType::QFloat: return std::nullopt;
  }
  return std::nullopt;
}

bool is_float(ElementType t) {
  switch (t) {
    case ElementType::F64:
    case ElementType::F32:
    case ElementType::Flex32:
    case ElementType::F16:
    case ElementType::BF16:
    case ElementType::F8E5M2:
    case ElementType::F8E4M3: return true;
    // QFloat lands here too, so quantized data does not count as float.
    default: return false;
  }
}

std::string format_shape(const std::vector<uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::optional<uint64_t> checked_element_count(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) {
    // Each step is checked, so a wrapped product is never returned: 2^32 by 2^32 needs 65 bits and
    // gives nullopt.
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

}  // namespace velkor::weights
