// Tensor operations on the Vulkan device. Each mirrors the tensor core's CPU
// operation of the same name (same shapes, same element-type rules, same errors
// where the device can tell) and records its work without waiting; reading a
// result back is the explicit `download`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "tensor/conv.h"
#include "tensor/decode.h"
#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/random.h"
#include "tensor/reduce.h"
#include "tensor/tensor.h"
#include "tensor/vulkan/context.h"

namespace velkor::tensor::vulkan {

// A contiguous row-major tensor in device memory: `offset` bytes into `buf`.
struct DTensor {
  Buffer buf;
  uint64_t offset = 0;
  DType dtype = DType::F32;
  Shape shape;

  bool defined() const { return buf != nullptr; }
  int rank() const { return shape.rank(); }
  int64_t dim(int i) const { return shape[i]; }
  int64_t numel() const { return shape.numel(); }
  uint64_t nbytes() const { return uint64_t(numel()) * dtype_size(dtype); }
  // Same storage, new shape of the same element count (one dimension may be -1).
  Result<DTensor> reshape(const Shape& s) const;
  // Rows [begin, end) of the first axis, sharing storage.
  Result<DTensor> rows(int64_t begin, int64_t end) const;
};

Result<DTensor> empty(Context& ctx, DType dtype, const Shape& shape);
Result<DTensor> zeros(Context& ctx, DType dtype, const Shape& shape);
Result<DTensor> full(Context& ctx, DType dtype, const Shape& shape, double value);
Result<DTensor> upload(Context& ctx, const Tensor& host);
// Waits for the work that produced `x`.
Result<Tensor> download(Context& ctx, const DTensor& x);

// ---- shape and copies -----------------------------------------------------------------
Result<DTensor> permute(Context& ctx, const DTensor& x, std::span<const int> perm);
Result<DTensor> transpose(Context& ctx, const DTensor& x, int a, int b);
Result<DTensor> slice(Context& ctx, const DTensor& x, int axis, int64_t start, int64_t end,
                      int64_t step = 1);
Result<DTensor> concat(Context& ctx, std::span<const DTensor> parts, int axis);
// Broadcast to `shape` (NumPy rules), materialised.
Result<DTensor> expand(Context& ctx, const DTensor& x, const Shape& shape);
Result<DTensor> repeat_interleave(Context& ctx, const DTensor& x, int axis, int64_t times);
Result<DTensor> repeat(Context& ctx, const DTensor& x, int axis, int64_t times);
Result<DTensor> pad(Context& ctx, const DTensor& x, int axis, int64_t before, int64_t after, double value);
// Floats to f32/bf16/f16; same type copies.
Result<DTensor> cast(Context& ctx, const DTensor& x, DType dtype);
Status assign_slice(Context& ctx, DTensor& dst, int axis, int64_t start, const DTensor& src);

// ---- elementwise ----------------------------------------------------------------------
Result<DTensor> binary(Context& ctx, BinaryOp op, const DTensor& a, const DTensor& b);
Result<DTensor> binary_scalar(Context& ctx, BinaryOp op, const DTensor& x, double s,
                              bool scalar_first = false);
Result<DTensor> compare(Context& ctx, CompareOp op, const DTensor& a, const DTensor& b);
Result<DTensor> compare_scalar(Context& ctx, CompareOp op, const DTensor& x, double s);
Result<DTensor> unary(Context& ctx, UnaryOp op, const DTensor& x);
Status add_into(Context& ctx, DTensor& dst, const DTensor& src);
// 32-bit branches (f32, i32); cond Bool.
Result<DTensor> where(Context& ctx, const DTensor& cond, const DTensor& a, const DTensor& b);
Result<DTensor> masked_fill(Context& ctx, const DTensor& x, const DTensor& mask, double value);
Result<DTensor> prelu(Context& ctx, const DTensor& x, const DTensor& weight, int channel_axis);
Result<DTensor> snake(Context& ctx, const DTensor& x, const DTensor& alpha, const DTensor& beta,
                      int channel_axis);

// ---- rows of the last axis -----------------------------------------------------------
Result<DTensor> reduce_last(Context& ctx, ReduceOp op, const DTensor& x);
Result<DTensor> argmax_last(Context& ctx, const DTensor& x);
Result<DTensor> softmax(Context& ctx, const DTensor& x);
Result<DTensor> log_softmax(Context& ctx, const DTensor& x);
Result<DTensor> rms_norm(Context& ctx, const DTensor& x, const DTensor& weight, float eps);
Result<DTensor> layer_norm(Context& ctx, const DTensor& x, const DTensor& weight,
                           const DTensor& bias, float eps);

// ---- rotary, linear, attention --------------------------------------------------------
struct DRotaryTables {
  DTensor cos, sin;
};
Result<DRotaryTables> rotary_tables(Context& ctx, std::span<const float> inv_freq, int64_t positions);
Result<DTensor> rotary(Context& ctx, const DTensor& x, const DRotaryTables& t, int64_t start,
                       RotaryStyle style, int seq_axis = -2);

Result<DTensor> linear(Context& ctx, const DTensor& x, const DTensor& weight, WeightLayout layout,
                       const DTensor& bias = {});
Result<DTensor> linear_rows(Context& ctx, const DTensor& x, const DTensor& weight,
                            WeightLayout layout, int64_t r0, int64_t r1, const DTensor& bias = {});
Status linear_into(Context& ctx, const DTensor& x, const DTensor& weight, WeightLayout layout,
                   int64_t r0, int64_t r1, const DTensor& bias, DTensor& out);
Result<DTensor> matmul(Context& ctx, const DTensor& a, const DTensor& b, bool transpose_b = false);

struct DAttentionOptions {
  float scale = 0.0f;
  bool causal = false;
  int64_t window = 0;
  int64_t kv_len = -1;
  int64_t q_offset = -1;
  DTensor mask;  // f32 (added) or Bool (kept where true), broadcastable to [b, hq, s, kv_len]
  int64_t lookahead = -1;
};
Result<DTensor> attention(Context& ctx, const DTensor& q, const DTensor& k, const DTensor& v,
                          const DAttentionOptions& o = {});

// ---- the step-order decoder operations (tensor/decode.h), bit for bit where the
// device's arithmetic is IEEE (fused multiply-add, division, square root) ----------
Status rowdot_into(Context& ctx, const DTensor& x, const DTensor& weight, int64_t r0, int64_t r1,
                   const DTensor& bias, DTensor& out);
Result<DTensor> rms_norm_sequential(Context& ctx, const DTensor& x, const DTensor& weight, float eps);
Result<DTensor> swiglu(Context& ctx, const DTensor& gate, const DTensor& up);
Result<DTensor> ring_attention(Context& ctx, const DTensor& q, const DTensor& keys, const DTensor& values,
                               const RingAttention& ring);

// ---- sorting, indexing ----------------------------------------------------------------
struct DValuesIndices {
  DTensor values, indices;
};
Result<DValuesIndices> sort_descending(Context& ctx, const DTensor& x);
Result<DValuesIndices> topk(Context& ctx, const DTensor& x, int64_t k);
// Ids must lie in [0, vocab) unless `clamp`; the device cannot report a bad id, so
// an id outside the table gives a zero row (callers check host ids first).
Result<DTensor> embedding(Context& ctx, const DTensor& table, const DTensor& ids, bool clamp = false);
Result<DTensor> index_select(Context& ctx, const DTensor& x, int axis, const DTensor& index,
                             bool clamp = false);

// ---- convolution ----------------------------------------------------------------------
Result<DTensor> conv1d(Context& ctx, const DTensor& x, const DTensor& weight, const DTensor& bias,
                       const Conv1dOptions& o = {});
Result<DTensor> conv_transpose1d(Context& ctx, const DTensor& x, const DTensor& weight,
                                 const DTensor& bias, const ConvTranspose1dOptions& o = {});

// ---- random ---------------------------------------------------------------------------
// Drawn from `gen` in the same stream as the CPU backend, then uploaded.
Result<DTensor> random_uniform(Context& ctx, Generator& gen, const Shape& shape, float lo = 0.0f,
                               float hi = 1.0f);
Result<DTensor> random_normal(Context& ctx, Generator& gen, const Shape& shape, float mean = 0.0f,
                              float stddev = 1.0f);

}  // namespace velkor::tensor::vulkan
