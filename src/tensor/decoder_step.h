// One token through a whole pre-norm decoder (the family of Llama, Qwen3 and the
// HeartMuLa backbone), for 1 or 2 rows that share the weights (two rows: the
// conditioned and unconditioned halves of classifier-free guidance). Each row
// keeps its own place: position, cache slot, filled ring and caches, so rows whose
// prompts differ in length still share one pass over the weights.
//
// The arithmetic is that of the step-order operations (tensor/decode.h), operation
// for operation, so a backend's fused kernel gives the bits of the same layer
// built from those operations, and each row the bits it would get alone. Per
// layer, with n = rms_norm(x):
//   q, k, v = rowdot(n, wq | wk | wv) (+ biases); q, k per head rms-normed when
//   q_norm / k_norm are given; rotated at the row's position; k, v written to the
//   row's slot of its cache; attention over the row's ring (which already counts
//   the new position); x += rowdot(att, wo) (+ bias); n = rms_norm(x);
//   x += rowdot(swiglu(rowdot(n, gate), rowdot(n, up)), down).
// Then the final norm and the chosen rows of the head (or, without a head, the
// normed hidden state).
#pragma once

#include <cstdint>
#include <span>

#include "tensor/decode.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"

namespace velkor::tensor {

struct DecoderStepLayer {
  const Tensor* attn_norm = nullptr;               // [d]
  const Tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;  // [out, in]
  const Tensor *bq = nullptr, *bk = nullptr, *bv = nullptr, *bo = nullptr;  // optional biases
  const Tensor *q_norm = nullptr, *k_norm = nullptr;                        // optional, [head_dim]
  const Tensor* ffn_norm = nullptr;                                         // [d]
  const Tensor *gate = nullptr, *up = nullptr, *down = nullptr;             // [out, in]
  const Tensor *bgate = nullptr, *bup = nullptr, *bdown = nullptr;          // optional biases
};

// One row's cache of one layer: [batch, kv_heads, capacity, head_dim] f32, the
// row at batch index `index` (rows may share one cache pair or have their own).
struct DecoderStepCache {
  Tensor* keys = nullptr;
  Tensor* values = nullptr;
  int64_t index = 0;
};

// Where one row's new token goes.
struct DecoderStepRow {
  int64_t position = 0;  // rotary position (the tables must cover it)
  int64_t slot = 0;      // cache slot of the new position (every layer)
  RingAttention ring;    // the caches' filled slots, the new one included
  std::span<const DecoderStepCache> caches;  // one per layer
};

// Rows [begin, end) of the head.
struct HeadRows {
  int64_t begin = 0, end = 0;
};

struct DecoderStep {
  std::span<const DecoderStepRow> rows;  // 1 or 2
  int64_t d_model = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, hidden = 0;
  float eps = 1e-5f;  // of every norm
  RotaryStyle rotary_style = RotaryStyle::HalfSplit;
  const RotaryTables* rotary = nullptr;
  std::span<const DecoderStepLayer> layers;
  const Tensor* final_norm = nullptr;  // [d]
  const Tensor* head = nullptr;        // optional [vocab, d]
  std::span<const HeadRows> head_rows; // computed in order, concatenated
  Tensor* x = nullptr;    // [rows, d] f32: the input embeddings; overwritten
  Tensor* out = nullptr;  // [rows, sum of head row counts] logits, or [rows, d] without a head
};

// Runs the step; a backend without a fused kernel says so ("not supported"), and
// the caller composes the operations instead.
Status decoder_step(const DecoderStep& step);
// Whether the device of `x` has a fused kernel.
bool has_decoder_step(const Device& device);

}  // namespace velkor::tensor
