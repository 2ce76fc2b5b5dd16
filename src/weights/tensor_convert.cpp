/*
 * Wraps loaded weight data as runtime tensors without copying the bytes here. The type, rank,
 * dimensions and byte count are checked before the pointer is handed over, and a sink stores the
 * result in a parameter.
 */
#include "weights/tensor_convert.h"

#include <limits>

namespace velkor::weights {

Result<tensor::DType> tensor_dtype(ElementType t) {
  switch (t) {
    // Flex32 data is taken as plain F32, four bytes per element.
    case ElementType::F32:
    case ElementType::Flex32: return tensor::DType::F32;
    case ElementType::F16: return tensor::DType::F16;
    case ElementType::BF16: return tensor::DType::BF16;
    case ElementType::I64: return tensor::DType::I64;
    case ElementType::I32: return tensor::DType::I32;
    case ElementType::U8: return tensor::DType::U8;
    case ElementType::Bool: return tensor::DType::Bool;
    default: return fail("element type {} has no tensor type", element_type_name(t));
  }
}

Result<tensor::Tensor> to_tensor(const TensorData& data) {
  VELKOR_TRY(dtype, tensor_dtype(data.dtype));
  if (data.shape.size() > static_cast<size_t>(tensor::kMaxRank))
    return fail("tensor of rank {} exceeds the maximum rank {}", data.shape.size(), tensor::kMaxRank);
  std::vector<int64_t> dims;
  for (uint64_t d : data.shape) {
    // Dimensions become signed, so a value above the int64 maximum would turn negative in the
    // cast.
    if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail("dimension {} is too large", d);
    dims.push_back(static_cast<int64_t>(d));
  }
  VELKOR_TRY(shape, tensor::Shape::make(dims));
  auto count = checked_element_count(data.shape);
  if (!count || *count * tensor::dtype_size(dtype) != data.bytes.size)
    return fail("{} bytes do not hold a {} tensor of shape {}", data.bytes.size, element_type_name(data.dtype),
                format_shape(data.shape));
  // Stands in for a null data pointer; being static, it outlives any tensor that refers to it.
  static const std::byte kEmpty[8] = {};
  const void* ptr = data.bytes.data != nullptr ? static_cast<const void*>(data.bytes.data) : kEmpty;
  // The keepalive travels with the pointer, as the tensor refers to memory it did not allocate.
  return tensor::Tensor::from_external(dtype, shape, ptr, data.bytes.size, data.bytes.keepalive);
}

// The destination is captured as a raw pointer and must still exist when the sink runs. It is
// assigned only after a successful conversion, so a failure leaves the old tensor in place.
ParamSink tensor_sink(tensor::Tensor* dst) {
  return [dst](TensorData data) -> Status {
    VELKOR_TRY(t, to_tensor(data));
    *dst = std::move(t);
    return ok();
  };
}

}  // namespace velkor::weights
