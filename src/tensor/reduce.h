// Reductions over the last axis (fixed summation order), top-k, stable sort and
// cumulative sums. Float inputs give f32 results; indices are i64.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

enum class ReduceOp : uint8_t { Sum, Mean, Max, Min };

// [..., n] -> [...]. Sum and mean add left to right in f32 (integers: exact in i64).
// Max/min propagate NaN.
Result<Tensor> reduce_last(ReduceOp op, const Tensor& x);
inline Result<Tensor> sum_last(const Tensor& x) { return reduce_last(ReduceOp::Sum, x); }
inline Result<Tensor> mean_last(const Tensor& x) { return reduce_last(ReduceOp::Mean, x); }
inline Result<Tensor> max_last(const Tensor& x) { return reduce_last(ReduceOp::Max, x); }
// Index of the first maximum over the last axis (NaN counts as the largest).
Result<Tensor> argmax_last(const Tensor& x);

struct ValuesIndices {
  Tensor values;   // f32 (or the input's integer type)
  Tensor indices;  // i64
};

// The k largest of the last axis in descending order; equal values keep their
// input order (lower index first).
Result<ValuesIndices> topk(const Tensor& x, int64_t k);

// Stable descending sort of the last axis in IEEE total order: +NaN first, then
// +inf, ..., +0 before −0, ..., −inf, −NaN last. Equal keys keep their input order.
Result<ValuesIndices> sort_descending(const Tensor& x);

// Running sums along the last axis, left to right (f32, or i64 for integers).
Result<Tensor> cumsum_last(const Tensor& x);

}  // namespace velkor::tensor
