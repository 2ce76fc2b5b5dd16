// Decoder operations in the fixed step order: the arithmetic of token-by-token
// decoding, offered for any number of tokens so that a prompt run through them
// gives the bits of the same tokens run one at a time.
//
// The order: every dot product runs over 64 lanes (lane = index mod 64) with fused
// multiply-adds, the lanes summed in a fixed tree, whatever the instruction set,
// the number of input rows and the thread count. 16-bit weights are widened
// exactly, so a bf16 matrix and its f32 copy give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

// Output features [r0, r1) of [out, in] weights (f32, bf16 or f16), x [..., in]
// f32 -> [..., r1 - r0]: each output the step-order dot of its weight row and the
// input row, plus bias[r] when a bias ([out], any float type) is given.
Result<Tensor> rowdot(const Tensor& x, const Tensor& weight, int64_t r0, int64_t r1,
                      const Tensor& bias = Tensor());
// The same into `out` (f32, writable, [..., r1 - r0]).
Status rowdot_into(const Tensor& x, const Tensor& weight, int64_t r0, int64_t r1, const Tensor& bias,
                   Tensor& out);

// Over the last axis: x / sqrt(s / n + eps) · weight, s the sum of squares added
// left to right in f32 (weight optional, [n], any float type).
Result<Tensor> rms_norm_sequential(const Tensor& x, const Tensor& weight, float eps);

// gate · (1 / (1 + exp(−gate))) · up, elementwise (f32, same shapes).
Result<Tensor> swiglu(const Tensor& gate, const Tensor& up);

// Attention of the newest s positions over a ring key-value cache.
//
// keys and values [b, hkv, capacity, d] f32 hold `len` positions, oldest first
// from physical slot `head` (slot of the j-th oldest: (head + j) mod capacity); the
// last s of them are the queries' own. q [b, s, hq, d] -> [b, s, hq, d]. Query t
// sees the oldest positions up to its own (causal), or only the newest `window`
// of those when window > 0; query head h reads key-value head h / (hq / hkv).
// Scores are the step-order dot divided by sqrt(d) (or by `divisor` when > 0);
// softmax with exp, sums and the weighted sum of values left to right.
struct RingAttention {
  int64_t head = 0;
  int64_t len = 0;
  int64_t window = 0;
  float divisor = 0.0f;
};
Result<Tensor> ring_attention(const Tensor& q, const Tensor& keys, const Tensor& values,
                              const RingAttention& ring);

namespace kernels {
// The step-order dot of w[0..n) (widened) and x[0..n).
float dot_f32(const float* w, const float* x, size_t n);
float dot_bf16(const uint16_t* w, const float* x, size_t n);
float dot_f16(const uint16_t* w, const float* x, size_t n);
// The same order in plain scalar code (the reference of the tests).
float dot_f32_scalar(const float* w, const float* x, size_t n);
float dot_bf16_scalar(const uint16_t* w, const float* x, size_t n);
float dot_f16_scalar(const uint16_t* w, const float* x, size_t n);
// The dot of row `r` of [rows, cols] weights of type `wtype` (f32, bf16, f16).
float row_dot(const void* w, DType wtype, size_t cols, size_t r, const float* x);
// Two inputs against one row in one pass over it: out[0] = dot(row, x0), out[1] = dot(row, x1).
void row_dot2(const void* w, DType wtype, size_t cols, size_t r, const float* x0, const float* x1, float* out);
// Rows r and r + 1 against `batch` inputs (1: x0; 2: x0 and x1) in one pass over
// both rows: out[2 * b + j] = dot(row r + j, input b), the bits of row_dot.
void row_dot_pair(const void* w, DType wtype, size_t cols, size_t r, const float* x0, const float* x1, size_t batch,
                  float* out);

// y[t * ldy + (r - r0)] = row_dot(w, r, x + t * cols) for t < tokens, r in [r0, r1),
// spread over the worker pool by rows; each weight row is read once for all tokens.
void rowdot_rows(const void* w, DType wtype, size_t cols, const float* x, size_t tokens, size_t r0, size_t r1,
                 float* y, size_t ldy);
// One query head against a ring cache: keys/values of one key-value head
// ([capacity, d] from kbase/vbase), the oldest-first positions first..last
// (physical slot (head + j) mod capacity), scores divided by `divisor`.
void ring_attend(const float* q, const float* kbase, const float* vbase, int64_t capacity, int64_t d, int64_t head,
                 int64_t first, int64_t last, float divisor, float* out);
// The weighted sums of ring_attend for up to four query heads over one slice of
// the value width: out[r · ldo + e] = Σ p[r · ldp + j − first] · v[slot(j) · stride + e]
// over j = first..last in order (each product rounded, then added, from zero),
// for r < heads ≤ 4 and e < width ≤ 32, slot(j) = (head + j) mod capacity.
void ring_weighted_sum(const float* p, size_t ldp, size_t heads, const float* v, int64_t capacity, int64_t stride,
                       int64_t head, int64_t first, int64_t last, size_t width, float* out, size_t ldo);
// The same in plain scalar code (the reference of the tests).
void ring_weighted_sum_scalar(const float* p, size_t ldp, size_t heads, const float* v, int64_t capacity,
                              int64_t stride, int64_t head, int64_t first, int64_t last, size_t width, float* out,
                              size_t ldo);
// x / sqrt(sum(x²) / n + eps) · gamma over `rows` rows of width n (gamma f32).
void rms_norm_rows(const float* x, const float* gamma, float eps, size_t rows, size_t n, float* y);
}  // namespace kernels

}  // namespace velkor::tensor
