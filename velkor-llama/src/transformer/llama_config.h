// Shape of the velkor-llama decoder. Production builds the fixed Llama 3.2 1B
// shape; tests build tiny ones through the same record.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace velkor::llama {

struct RopeScaling {
  float factor = 32.0f;
  float low_freq_factor = 1.0f;
  float high_freq_factor = 4.0f;
  float old_context_len = 8192.0f;
};

struct TransformerConfig {
  uint64_t d_model = 2048;
  uint64_t hidden_size = 8192;
  uint64_t n_layers = 16;
  uint64_t n_heads = 32;
  uint64_t n_kv_heads = 8;
  uint64_t vocab_size = 183286;
  double norm_eps = 1e-5;
  float rope_theta = 500000.0f;
  RopeScaling rope_scaling;
  uint64_t max_seq_len = 4096;  // key-value cache capacity
  uint64_t max_batch_size = 1;

  uint64_t head_dim() const { return n_heads == 0 ? 0 : d_model / n_heads; }
  uint64_t kv_dim() const { return n_kv_heads * head_dim(); }

  // The fixed Llama 3.2 1B shape with a 183286-id vocabulary.
  static TransformerConfig llama_3_2_1b(uint64_t max_seq_len) {
    TransformerConfig c;
    c.max_seq_len = max_seq_len;
    return c;
  }

  // Rejects shapes the kernels cannot run (a tiny test shape must still divide evenly).
  Status validate() const {
    if (d_model == 0 || n_heads == 0 || n_kv_heads == 0 || n_layers == 0 || hidden_size == 0 ||
        vocab_size == 0 || max_seq_len == 0)
      return fail("transformer configuration has a zero size");
    if (d_model % n_heads != 0) return fail("d_model {} is not a multiple of n_heads {}", d_model, n_heads);
    if (n_heads % n_kv_heads != 0)
      return fail("n_heads {} is not a multiple of n_kv_heads {}", n_heads, n_kv_heads);
    if (head_dim() % 2 != 0) return fail("head dimension {} is odd", head_dim());
    if (max_batch_size != 1) return fail("only batch size 1 is supported");
    return ok();
  }
};

}  // namespace velkor::llama
