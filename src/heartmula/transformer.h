// The forward computation of a HeartMuLa transformer (backbone or decoder):
// pre-norm attention with adjacent-pair rotary and grouped key-value heads, a
// SwiGLU MLP, and a key-value cache preallocated for the longest run.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "heartmula/model.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"

namespace velkor::heartmula {

// Inverse frequencies of the Llama 3 scaled rotary embedding for a head width,
// each step in 32-bit floats.
std::vector<float> heartmula_rope_frequencies(const HeartmulaConfig& config, int64_t head_dim);

// Keys and values of one layer, [B, KV, capacity, D], written in place.
struct LayerKvCache {
  tensor::Tensor key;
  tensor::Tensor value;
};

// The cache of one transformer and the rotary tables for its positions.
struct TransformerCache {
  std::vector<LayerKvCache> layers;
  int64_t length = 0;    // positions held
  int64_t capacity = 0;  // positions the buffers hold
  tensor::RotaryTables rope;
};

// Buffers for `batch` rows and `capacity` positions, tables for positions below it.
Result<TransformerCache> new_transformer_cache(const HeartmulaTransformer& t, const HeartmulaConfig& config,
                                               int64_t batch, int64_t capacity);

// x [B, T, hidden] at positions 0..T−1; the cache is emptied first. Returns the
// final-normed state of position T−1, [B, hidden].
Result<tensor::Tensor> transformer_prefill(const HeartmulaTransformer& t, const tensor::Tensor& x,
                                           TransformerCache& cache);

// x [B, T, hidden] at positions length..length+T−1, every cached position visible.
Result<tensor::Tensor> transformer_step(const HeartmulaTransformer& t, const tensor::Tensor& x,
                                        TransformerCache& cache);

}  // namespace velkor::heartmula
