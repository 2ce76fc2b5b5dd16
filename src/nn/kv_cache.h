// A key-value cache written into preallocated capacity.
//
// keys and values [batch, kv_heads, capacity, head_dim] f32 on the model's device,
// allocated once. Slots form a ring: positions are appended after the newest; a
// sliding cache, once full, overwrites its oldest slot with each new position
// (reads go oldest first, so attention sees the newest `capacity` positions in
// order). A non-sliding cache refuses positions beyond its capacity.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/decode.h"
#include "tensor/device.h"
#include "tensor/tensor.h"

namespace velkor::nn {

using tensor::Tensor;

class KvCache {
 public:
  KvCache() = default;
  static Result<KvCache> make(int64_t batch, int64_t kv_heads, int64_t capacity, int64_t head_dim,
                              bool sliding = true, const tensor::Device& device = tensor::Device());

  int64_t capacity() const { return capacity_; }
  // Filled slots (at most the capacity).
  int64_t len() const { return len_; }
  // Physical slot of the oldest position.
  int64_t head() const { return head_; }
  // Positions ever appended: the absolute position of the next one.
  int64_t total() const { return total_; }
  bool sliding() const { return sliding_; }
  const Tensor& keys() const { return keys_; }
  const Tensor& values() const { return values_; }

  // Whether s more positions fit (always, up to the capacity, for a sliding cache).
  Status check_append(int64_t s) const;
  // Appends s positions: k and v [batch, kv_heads, s, head_dim].
  Status append(const Tensor& k, const Tensor& v);
  // Records s positions written directly into the buffers (by a fused step) at
  // the slots that append would have used; returns the first physical slot.
  int64_t advance(int64_t s);
  // Physical slot that the next appended position goes to.
  int64_t next_slot() const { return len_ < capacity_ ? (head_ + len_) % capacity_ : head_; }

  // The view of the filled slots for tensor::ring_attention.
  tensor::RingAttention ring(int64_t window = 0) const { return {head_, len_, window, 0.0f}; }
  // The filled slots oldest first as [batch, kv_heads, len, head_dim] tensors
  // (copies), for tensor::attention.
  Result<Tensor> ordered_keys() const { return ordered(keys_); }
  Result<Tensor> ordered_values() const { return ordered(values_); }

 private:
  Result<Tensor> ordered(const Tensor& buf) const;
  Tensor keys_, values_;
  int64_t capacity_ = 0, len_ = 0, head_ = 0, total_ = 0;
  bool sliding_ = true;
};

}  // namespace velkor::nn
