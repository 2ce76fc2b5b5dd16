// Neural-network operations: embedding lookup, normalisation, softmax, rotary
// position encoding and attention. Inputs are f32 unless noted; parameters
// (tables, weights, biases) may be f32, bf16 or f16 and are widened exactly.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

// Rows of `table` [vocab, width] for integer `ids` (i64 or i32, any shape):
// [..ids, width], f32. Out-of-range ids are an error, or clamped to [0, vocab) when
// `clamp` is set.
Result<Tensor> embedding(const Tensor& table, const Tensor& ids, bool clamp = false);

// Over the last axis: x / sqrt(mean(x²) + eps) · weight (weight optional, [width]).
// The mean of squares is accumulated in f32.
Result<Tensor> rms_norm(const Tensor& x, const Tensor& weight, float eps);

// Over the last axis: (x − mean) / sqrt(var + eps) · weight + bias, biased variance;
// weight and bias optional ([width]).
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);

// Softmax over the last axis, in f32. −inf entries get probability 0; a row of
// only −inf gives zeros.
Result<Tensor> softmax(const Tensor& x);
Result<Tensor> log_softmax(const Tensor& x);

// ---- rotary position encoding ----------------------------------------------------------

enum class RotaryStyle : uint8_t {
  AdjacentPairs,  // (x[2i], x[2i+1]) rotate together
  HalfSplit,      // (x[i], x[i + d/2]) rotate together
};

// cos/sin tables [positions, pairs], f32, from inverse frequencies: angle = p · f(i)
// in f32.
struct RotaryTables {
  Tensor cos, sin;
};
Result<RotaryTables> rotary_tables(std::span<const float> inv_freq, int64_t positions);

// Rotates x (any rank >= 2; last axis the head width d) with position start + t for
// index t of axis `seq_axis`. The tables' pair count r may be below d/2: only the
// first 2r features rotate (AdjacentPairs), or pairs (i, i + r) for i < r (HalfSplit),
// the rest pass through. Fails when start + seq > positions.
Result<Tensor> rotary(const Tensor& x, const RotaryTables& tables, int64_t start, RotaryStyle style,
                      int seq_axis = -2);

// What every backend's rotary checks and sizes: for x of shape `x` and tables whose
// cos is `cos` (`tables_ok`: both f32 [positions, pairs] of one shape), the sequence
// axis, head width d, pair count r, sequence length, and the products of the axes
// before the sequence axis (outer) and between it and the last (inner).
struct RotaryPlan {
  int axis = 0;
  int64_t d = 0, r = 0, seq = 0, outer = 1, inner = 1;
};
Result<RotaryPlan> plan_rotary(const Shape& x, bool tables_ok, const Shape& cos, int64_t start, int seq_axis);

// ---- attention -------------------------------------------------------------------------

struct AttentionOptions {
  float scale = 0.0f;       // 0: 1 / sqrt(head width)
  bool causal = false;      // key j hidden when j > query position
  int64_t window = 0;       // > 0: key j hidden when query position − j >= window
  int64_t lookahead = -1;   // >= 0: key j hidden when j − query position > lookahead
  int64_t kv_len = -1;      // keys used: the first kv_len slots of k/v (-1: all)
  int64_t q_offset = -1;    // position of query row 0 among the keys (-1: kv_len − s)
  // Optional mask broadcastable to [b, hq, s, kv_len]: f32 is added to the scores
  // (−inf hides), Bool keeps the keys where true.
  Tensor mask;
};

// q [b, hq, s, d], k and v [b, hkv, capacity, d] (a key-value cache buffer read up to
// kv_len) -> [b, hq, s, d]. Query head h reads key-value head h / (hq / hkv); hidden
// keys are skipped exactly; a query with no visible key gets zeros.
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v,
                         const AttentionOptions& options = {});

// The plain reference: scores, mask, softmax, weighted sum, one row at a time. For tests.
Result<Tensor> attention_reference(const Tensor& q, const Tensor& k, const Tensor& v,
                                   const AttentionOptions& options = {});

}  // namespace velkor::tensor
