// Internal: the CPU implementations of the dispatched operations. They read and
// write host memory (every tensor argument is host-addressable) and are what the
// CPU backend runs, and what any other backend runs on host copies for an
// operation it does not implement itself. The public, dispatching forms are in
// the op headers (elementwise.h, linear.h, ...), with the same meaning.
#pragma once

#include <span>
#include <vector>

#include "tensor/conv.h"
#include "tensor/decode.h"
#include "tensor/decoder_step.h"
#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/reduce.h"
#include "tensor/shape_ops.h"

namespace velkor::tensor::cpu {

// elementwise
Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b);
Result<Tensor> binary_scalar(BinaryOp op, const Tensor& x, double s, bool scalar_first = false);
Result<Tensor> unary(UnaryOp op, const Tensor& x);
Result<Tensor> compare(CompareOp op, const Tensor& a, const Tensor& b);
Result<Tensor> compare_scalar(CompareOp op, const Tensor& x, double s);
Result<Tensor> logical_and(const Tensor& a, const Tensor& b);
Result<Tensor> logical_not(const Tensor& x);
Result<Tensor> masked_fill(const Tensor& x, const Tensor& mask, double value);
Result<Tensor> where(const Tensor& cond, const Tensor& a, const Tensor& b);
Result<Tensor> masked_select(const Tensor& x, const Tensor& mask);
Result<Tensor> prelu(const Tensor& x, const Tensor& weight, int channel_axis = 1);
// Each element becomes x + sin(alpha · x)² / (beta + 1e-9), with the alpha and beta of its
// channel. With alpha = 1 and beta = 1, x = π/2 gives about π/2 + 1. The default channel axis 1
// fits the [b, c, t] layout of the convolutions.
Result<Tensor> snake(const Tensor& x, const Tensor& alpha, const Tensor& beta = Tensor(), int channel_axis = 1);
Result<Tensor> cast(const Tensor& x, DType dtype);
// Operations that take a non-const Tensor& leave their result in the caller's buffer and return
// just a Status. A backend that runs one on a host copy has to carry that copy back, as
// Backend::rowdot_into does with write_back.
Status add_into(Tensor& dst, const Tensor& src);

// linear
Result<Tensor> linear(const Tensor& x, const Tensor& weight, WeightLayout layout, const Tensor& bias = Tensor());
Result<Tensor> linear_rows(const Tensor& x, const Tensor& weight, WeightLayout layout, int64_t r0, int64_t r1,
                           const Tensor& bias = Tensor());
Status linear_into(const Tensor& x, const Tensor& weight, WeightLayout layout, int64_t r0, int64_t r1,
                   const Tensor& bias, Tensor& out);
Result<Tensor> matmul(const Tensor& a, const Tensor& b, bool transpose_b = false);

// nn
Result<Tensor> embedding(const Tensor& table, const Tensor& ids, bool clamp = false);
Result<Tensor> rms_norm(const Tensor& x, const Tensor& weight, float eps);
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);
Result<Tensor> softmax(const Tensor& x);
Result<Tensor> log_softmax(const Tensor& x);
Result<Tensor> rotary(const Tensor& x, const RotaryTables& tables, int64_t start, RotaryStyle style,
                      int seq_axis = -2);
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& options = {});

// shape and indexing
Result<Tensor> permute(const Tensor& x, std::span<const int> perm);
Result<Tensor> slice(const Tensor& x, int axis, int64_t start, int64_t end, int64_t step = 1);
Result<Tensor> concat(std::span<const Tensor> parts, int axis);
Result<Tensor> pad(const Tensor& x, int axis, int64_t before, int64_t after, double value = 0.0);
Result<Tensor> repeat(const Tensor& x, int axis, int64_t times);
Result<Tensor> repeat_interleave(const Tensor& x, int axis, int64_t times);
Result<Tensor> index_select(const Tensor& x, int axis, const Tensor& index, bool clamp = false);
Result<Tensor> gather(const Tensor& x, int axis, const Tensor& index, bool clamp = false);
Status assign_slice(Tensor& dst, int axis, int64_t start, const Tensor& src);
Status move_slice(Tensor& dst, int axis, int64_t from, int64_t to, int64_t length);

// reductions
Result<Tensor> reduce_last(ReduceOp op, const Tensor& x);
Result<Tensor> argmax_last(const Tensor& x);
Result<ValuesIndices> topk(const Tensor& x, int64_t k);
Result<ValuesIndices> sort_descending(const Tensor& x);
Result<Tensor> cumsum_last(const Tensor& x);

// convolution
Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const Tensor& bias, const Conv1dOptions& o = {});
// The weight's first axis is the input channels here, the reverse of conv1d. For t = 4, stride 2,
// kernel 4, padding 1 and the other options at their defaults, the result has 3 · 2 − 2 + 3 + 1 =
// 8 samples.
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                const ConvTranspose1dOptions& o = {});
// Unlike the public form, `o` and `block` have no defaults here, so a caller must choose the block
// length itself; 0 takes the whole output as one block.
Result<Tensor> snake_conv1d(const Tensor& x, const Tensor& alpha, const Tensor& beta, const Tensor& weight,
                            const Tensor& bias, const Tensor& residual, const Conv1dOptions& o, int64_t block);
// Takes the same inputs as snake_conv1d but allocates no result for the caller: `out` must already
// have the output's shape, be f32 and be writable.
Status snake_conv1d_into(const Tensor& x, const Tensor& alpha, const Tensor& beta, const Tensor& weight,
                         const Tensor& bias, const Tensor& residual, const Conv1dOptions& o, int64_t block,
                         Tensor& out);
// For v = (3, 4) along the normed axes and g = 10, the norm is 5 and the result is (6, 8). With
// the default axis 0 each output channel of a conv1d weight gets its own norm.
Result<Tensor> weight_norm(const Tensor& v, const Tensor& g, int axis = 0);

// step order (decode.h, decoder_step.h)
Status rowdot_into(const Tensor& x, const Tensor& weight, int64_t r0, int64_t r1, const Tensor& bias, Tensor& out);
// Squares are summed in f32 from the first column to the last, so the rounding is fixed by that
// order. An undefined weight means no gain is applied.
Result<Tensor> rms_norm_sequential(const Tensor& x, const Tensor& weight, float eps);
// Computes gate · sigmoid(gate) · up element by element; both inputs must be f32 and of the same
// shape, as nothing is broadcast.
Result<Tensor> swiglu(const Tensor& gate, const Tensor& up);
// The query layout is [b, s, heads, d] while keys and values are [b, heads, capacity, d]. Query
// heads must be a multiple of cache heads: with 8 and 2, query heads 0 to 3 share cache head 0.
Result<Tensor> ring_attention(const Tensor& q, const Tensor& keys, const Tensor& values, const RingAttention& ring);
// CpuBackend::decoder_step forwards straight to this, so the step works on the tensors it is
// handed, with no host copies in between.
Status decoder_step(const DecoderStep& step);

// The plain references (tests).
Result<Tensor> linear_reference(const Tensor& x, const Tensor& weight, WeightLayout layout, int64_t r0, int64_t r1,
                                const Tensor& bias = Tensor());
Result<Tensor> attention_reference(const Tensor& q, const Tensor& k, const Tensor& v,
                                   const AttentionOptions& options = {});
Result<Tensor> conv1d_reference(const Tensor& x, const Tensor& weight, const Tensor& bias, const Conv1dOptions& o = {});
Result<Tensor> conv_transpose1d_reference(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                          const ConvTranspose1dOptions& o = {});

}  // namespace velkor::tensor::cpu
