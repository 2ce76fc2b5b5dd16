// Stored tensor data as the tensor core's tensors.
#pragma once

#include "common/error.h"
#include "tensor/tensor.h"
#include "weights/record.h"
#include "weights/snapshot.h"

namespace velkor::weights {

// F32 and Flex32 -> f32, F16, BF16, I64, I32, U8, Bool (one byte per element);
// other stored types have no tensor type.
Result<tensor::DType> tensor_dtype(ElementType t);

// Shares the data's storage (a mapped view stays mapped): no copy.
Result<tensor::Tensor> to_tensor(const TensorData& data);

// A sink that installs the parameter's data in `*dst` (zero-copy, as above).
ParamSink tensor_sink(tensor::Tensor* dst);

}  // namespace velkor::weights
