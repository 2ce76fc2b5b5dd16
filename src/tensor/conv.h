// 1-D convolution and transposed convolution, computed blockwise over time with
// OpenBLAS sgemm (an im2col of one time block at a time, never of the whole
// signal), and weight normalisation.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

struct Conv1dOptions {
  int64_t stride = 1;
  int64_t padding = 0;   // zeros on both sides (ignored when causal)
  int64_t dilation = 1;
  int64_t groups = 1;
  bool causal = false;   // (kernel − 1) · dilation zeros on the left only
  bool channels_last = false;  // x [b, t, c] and result [b, t', c'] instead of [b, c, t]
};

// x [b, cin, t] f32, weight [cout, cin / groups, k] (f32/bf16/f16), bias [cout]
// optional -> [b, cout, t'] with t' = (t + pads − dilation · (k − 1) − 1) / stride + 1.
Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const Tensor& bias, const Conv1dOptions& o = {});

// conv1d(snake(x)) + residual, the snake fused into the convolution's input
// (x + sin(alpha·x)² / (beta + 1e-9) per input channel, as tensor::snake; no snake
// when alpha is undefined; residual optional, of the output's shape). The output is
// taken in blocks of `block` samples (0: one block), each with the products conv1d
// would compute over that block alone, so the bits equal a block-by-block conv1d.
// Channels-first only.
Result<Tensor> snake_conv1d(const Tensor& x, const Tensor& alpha, const Tensor& beta, const Tensor& weight,
                            const Tensor& bias, const Tensor& residual, const Conv1dOptions& o = {},
                            int64_t block = 0);
// The same into `out` (writable f32 of the output's shape), which may be x itself
// for a pointwise convolution (kernel 1, stride 1, no padding).
Status snake_conv1d_into(const Tensor& x, const Tensor& alpha, const Tensor& beta, const Tensor& weight,
                         const Tensor& bias, const Tensor& residual, const Conv1dOptions& o, int64_t block,
                         Tensor& out);

struct ConvTranspose1dOptions {
  int64_t stride = 1;
  int64_t padding = 0;          // removed from both ends, as in PyTorch
  int64_t output_padding = 0;   // extra samples at the end
  int64_t dilation = 1;
  int64_t groups = 1;
  int64_t trim_left = 0;        // further samples cut after that (causal decoders)
  int64_t trim_right = 0;
};

// x [b, cin, t], weight [cin, cout / groups, k], bias [cout] optional ->
// [b, cout, (t − 1) · stride − 2 · padding + dilation · (k − 1) + output_padding + 1
//  − trim_left − trim_right].
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                const ConvTranspose1dOptions& o = {});

// Direct loops, for tests.
Result<Tensor> conv1d_reference(const Tensor& x, const Tensor& weight, const Tensor& bias, const Conv1dOptions& o = {});
Result<Tensor> conv_transpose1d_reference(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                          const ConvTranspose1dOptions& o = {});

// w = g · v / ‖v‖, the norm taken over every axis but `axis` (g has v's rank with
// size 1 outside `axis`, or is 1-D of v.dim(axis)).
Result<Tensor> weight_norm(const Tensor& v, const Tensor& g, int axis = 0);

}  // namespace velkor::tensor
