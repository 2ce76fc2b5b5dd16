// Elementwise operations with broadcasting (NumPy rules, trailing axes aligned).
// Float inputs of any float type compute in f32 and give f32; integer inputs
// (i64/i32) are accepted by the arithmetic ops and keep their type.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

enum class BinaryOp : uint8_t { Add, Sub, Mul, Div, Max, Min };
enum class UnaryOp : uint8_t { Neg, Sqrt, Exp, Log, Sin, Cos, Square, Sigmoid, Silu, Rint, Abs, Tanh };
enum class CompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b);
inline Result<Tensor> add(const Tensor& a, const Tensor& b) { return binary(BinaryOp::Add, a, b); }
inline Result<Tensor> sub(const Tensor& a, const Tensor& b) { return binary(BinaryOp::Sub, a, b); }
inline Result<Tensor> mul(const Tensor& a, const Tensor& b) { return binary(BinaryOp::Mul, a, b); }
inline Result<Tensor> div(const Tensor& a, const Tensor& b) { return binary(BinaryOp::Div, a, b); }

// x op s, or s op x when `scalar_first` (for sub and div).
Result<Tensor> binary_scalar(BinaryOp op, const Tensor& x, double s, bool scalar_first = false);
inline Result<Tensor> add_scalar(const Tensor& x, double s) { return binary_scalar(BinaryOp::Add, x, s); }
inline Result<Tensor> mul_scalar(const Tensor& x, double s) { return binary_scalar(BinaryOp::Mul, x, s); }

// Float ops (integer inputs are converted to f32 first). Rint rounds half to even.
Result<Tensor> unary(UnaryOp op, const Tensor& x);
inline Result<Tensor> neg(const Tensor& x) { return unary(UnaryOp::Neg, x); }
inline Result<Tensor> silu(const Tensor& x) { return unary(UnaryOp::Silu, x); }
inline Result<Tensor> sigmoid(const Tensor& x) { return unary(UnaryOp::Sigmoid, x); }

// Bool results.
Result<Tensor> compare(CompareOp op, const Tensor& a, const Tensor& b);
Result<Tensor> compare_scalar(CompareOp op, const Tensor& x, double s);
Result<Tensor> logical_and(const Tensor& a, const Tensor& b);
Result<Tensor> logical_not(const Tensor& x);

// x where mask is false, `value` where true (mask Bool, broadcast to x).
Result<Tensor> masked_fill(const Tensor& x, const Tensor& mask, double value);
// a where cond, else b (cond Bool; all three broadcast). a and b of one type.
Result<Tensor> where(const Tensor& cond, const Tensor& a, const Tensor& b);

// The elements of x where mask (Bool, broadcast to x) is true, in row-major order: 1-D.
Result<Tensor> masked_select(const Tensor& x, const Tensor& mask);

// PReLU: x where x >= 0, else weight[c] · x; weight [1] or [channels] along
// `channel_axis`.
Result<Tensor> prelu(const Tensor& x, const Tensor& weight, int channel_axis = 1);
// Snake: x + 1 / (beta[c] + 1e-9) · sin²(alpha[c] · x), beta = alpha when undefined;
// alpha/beta [channels] along `channel_axis`.
Result<Tensor> snake(const Tensor& x, const Tensor& alpha, const Tensor& beta = Tensor(),
                     int channel_axis = 1);

// Element type conversion (floats round to nearest even; float -> int truncates).
Result<Tensor> cast(const Tensor& x, DType dtype);

// In place into a writable f32 tensor: dst += src (same shape). For residual adds.
Status add_into(Tensor& dst, const Tensor& src);

}  // namespace velkor::tensor
