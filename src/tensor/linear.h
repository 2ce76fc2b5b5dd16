// Linear layers and matrix products.
//
// A linear weight is used as stored: [out, in] computes x·Wᵀ, [in, out] computes
// x·W. Weights may be f32, bf16 or f16; 16-bit weights are widened inside the
// kernel (exact), so results equal those of an f32 copy of the weight. Inputs and
// outputs are f32.
//
// Up to 8 input rows (token-by-token decoding) run in our own SIMD kernels that
// stream the weight once; larger products go through OpenBLAS sgemm, split over
// the worker pool in fixed blocks (16-bit weights widened block by block).
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

enum class WeightLayout : uint8_t {
  OutIn,  // [out, in]: y = x·Wᵀ (the PyTorch nn.Linear layout)
  InOut,  // [in, out]: y = x·W
};

// x [..., in] -> [..., out]; `bias` (optional, [out], any float type) is added.
Result<Tensor> linear(const Tensor& x, const Tensor& weight, WeightLayout layout,
                      const Tensor& bias = Tensor());

// Only output features [r0, r1): x [..., in] -> [..., r1 - r0] (an LM head's
// music rows, say). `bias`, when given, is the full [out] bias.
Result<Tensor> linear_rows(const Tensor& x, const Tensor& weight, WeightLayout layout, int64_t r0,
                           int64_t r1, const Tensor& bias = Tensor());

// Writes linear_rows(x, weight, layout, r0, r1, bias) into `out` (f32, writable,
// shape [..., r1 - r0] with x's leading dimensions).
Status linear_into(const Tensor& x, const Tensor& weight, WeightLayout layout, int64_t r0,
                   int64_t r1, const Tensor& bias, Tensor& out);

// Batched product a [..., m, k] · b [..., k, n] (or bᵀ with b [..., n, k] when
// `transpose_b`), batch dimensions broadcast. a and b f32 (b may be 16-bit).
Result<Tensor> matmul(const Tensor& a, const Tensor& b, bool transpose_b = false);

// The plain scalar reference of linear_rows (one f32 accumulator per output, in
// input order). For tests.
Result<Tensor> linear_reference(const Tensor& x, const Tensor& weight, WeightLayout layout,
                                int64_t r0, int64_t r1, const Tensor& bias = Tensor());

namespace detail {
// y[m, n - r0] (row stride ldy) = sum_k x[m, k] · W(n, k) for n in [r0, r1).
// The pool split is fixed by the shape alone.
void linear_f32(const float* x, int64_t m, int64_t k, const void* w, DType wtype,
                WeightLayout layout, int64_t n_total, int64_t r0, int64_t r1, float* y,
                int64_t ldy);

// linear_f32's path for up to 8 rows with its SIMD switched off: the same split
// and the same order of every sum, so the fast path matches it bit for bit. For tests.
void linear_small_scalar(const float* x, int64_t m, int64_t k, const void* w, DType wtype,
                         WeightLayout layout, int64_t n_total, int64_t r0, int64_t r1, float* y,
                         int64_t ldy);
}  // namespace detail

}  // namespace velkor::tensor
