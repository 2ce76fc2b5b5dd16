// One token through a whole pre-norm decoder (the family of Llama, Qwen3 and the
// HeartMuLa backbone), for 1 or 2 rows that share the weights (two rows: the
// conditioned and unconditioned halves of classifier-free guidance).
//
// The arithmetic is that of the step-order operations (tensor/decode.h), operation
// for operation, so a backend's fused kernel gives the bits of the same layer
// built from those operations. Per layer, with n = rms_norm(x):
//   q, k, v = rowdot(n, wq | wk | wv) (+ biases); q, k per head rms-normed when
//   q_norm / k_norm are given; rotated at `position`; k, v written to slot `slot`
//   of the layer's cache; attention over the ring `ring` (which already counts the
//   new position); x += rowdot(att, wo) (+ bias); n = rms_norm(x);
//   x += rowdot(swiglu(rowdot(n, gate), rowdot(n, up)), down).
// Then the final norm and output rows [r0, r1) of the head (or, without a head,
// the normed hidden state).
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
  Tensor* keys = nullptr;    // the layer's cache [batch, kv_heads, capacity, head_dim]
  Tensor* values = nullptr;
};

struct DecoderStep {
  int64_t batch = 1;  // 1 or 2
  int64_t d_model = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, hidden = 0;
  float eps = 1e-5f;  // of every norm
  RotaryStyle rotary_style = RotaryStyle::HalfSplit;
  const RotaryTables* rotary = nullptr;  // must cover `position`
  int64_t position = 0;
  int64_t slot = 0;       // cache slot of the new position (every layer)
  RingAttention ring;     // the caches' filled slots, the new one included
  std::span<const DecoderStepLayer> layers;
  const Tensor* final_norm = nullptr;  // [d]
  const Tensor* head = nullptr;        // optional [vocab, d]
  int64_t r0 = 0, r1 = 0;              // head rows
  Tensor* x = nullptr;    // [batch, d] f32: the input embeddings; overwritten
  Tensor* out = nullptr;  // [batch, r1 - r0] logits, or [batch, d] without a head
};

// Runs the step; a backend without a fused kernel says so ("not supported"), and
// the caller composes the operations instead.
Status decoder_step(const DecoderStep& step);
// Whether the device of `x` has a fused kernel.
bool has_decoder_step(const Device& device);

}  // namespace velkor::tensor
