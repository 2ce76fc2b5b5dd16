// Rotary position table with the Llama-3 frequency rescaling, and the sliding
// key-value cache.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "transformer/llama_config.h"

namespace velkor::llama {

// Rescales the unscaled inverse frequencies (one per pair of head dimensions).
std::vector<float> rope_frequency_scaling(const RopeScaling& scaling, const std::vector<float>& freqs);

// cos/sin of p * f(i) for the first `positions` positions; later positions are
// computed with the same f32 formula, so a sliding cache can keep rotating by the
// absolute position.
class RotaryTable {
 public:
  RotaryTable() = default;
  RotaryTable(uint64_t head_dim, float theta, uint64_t positions, const RopeScaling& scaling);

  uint64_t head_dim() const { return head_dim_; }
  uint64_t positions() const { return positions_; }
  const std::vector<float>& frequencies() const { return freqs_; }
  // cos and sin of position p for pair i (p may lie past the table).
  void angle(uint64_t p, uint64_t i, float* c, float* s) const;

  // Rotates one head vector of head_dim values as position p. The checkpoint's
  // query and key rows are ordered for the half-split rotation, so element i is
  // paired with element i + head_dim / 2.
  void rotate(float* v, uint64_t p) const;

 private:
  uint64_t head_dim_ = 0, positions_ = 0;
  std::vector<float> freqs_;
  std::vector<float> cos_, sin_;  // [positions, head_dim / 2]
};

RotaryTable new_rotary_table(uint64_t head_dim, float theta, uint64_t positions, const RopeScaling& scaling);

// One layer's keys or values: [n_kv_heads, max_seq_len, head_dim] preallocated.
// Slots are a ring: once full, each append overwrites the oldest slot; reads go
// oldest first.
class KvCache {
 public:
  KvCache() = default;
  KvCache(uint64_t n_kv_heads, uint64_t max_seq_len, uint64_t head_dim);

  uint64_t max_seq_len() const { return max_seq_len_; }
  uint64_t cur_seq_len() const { return cur_seq_len_; }
  // Positions ever appended (the absolute position of the next one).
  uint64_t total_appended() const { return total_; }

  // Appends s positions; src is [s, n_kv_heads * head_dim] (token-major, heads
  // side by side). Requires s <= max_seq_len.
  void append(const float* src, uint64_t s);

  // Slot of the j-th oldest filled position, for head h.
  const float* slot(uint64_t h, uint64_t j) const {
    uint64_t phys = (head_ + j) % max_seq_len_;
    return buf_.get() + (h * max_seq_len_ + phys) * head_dim_;
  }

 private:
  uint64_t n_kv_heads_ = 0, max_seq_len_ = 0, head_dim_ = 0;
  uint64_t cur_seq_len_ = 0, head_ = 0, total_ = 0;
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  // calloc: the zeros of slots not yet written stay untouched pages.
  std::unique_ptr<float, Free> buf_;
};

KvCache new_kv_cache(const TransformerConfig& config);

struct LayerCache {
  KvCache keys, values;
};

}  // namespace velkor::llama
