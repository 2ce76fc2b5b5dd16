// The forward computation of a HeartMuLa transformer (backbone or decoder) on the
// shared decoder block: a prefill over a whole sequence and single steps against
// the key-value cache, each returning the final-normed state of the last position.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "heartmula/model.h"
#include "nn/kv_cache.h"
#include "nn/rotary.h"
#include "tensor/tensor.h"

namespace velkor::heartmula {

// Inverse frequencies of the Llama 3 scaled rotary embedding (base 500000, factor
// 32, old context 8192, low and high frequency factors 1 and 4) for a head width,
// each step in 32-bit floats.
std::vector<float> heartmula_rope_frequencies(const HeartmulaConfig& config, int64_t head_dim);

// One key-value cache per layer, allocated for the longest run and written in
// place, with the rotary tables of the transformer's head width, both on `device`.
struct TransformerCache {
  std::vector<nn::KvCache> layers;
  nn::Rotary rope;
  int64_t batch = 0;
  int64_t capacity = 0;
  tensor::Device device;
  int64_t length() const { return layers.empty() ? 0 : layers.front().total(); }
};

Result<TransformerCache> new_transformer_cache(const HeartmulaTransformer& t, const HeartmulaConfig& config,
                                               int64_t batch, int64_t capacity,
                                               const tensor::Device& device = tensor::Device());

// x [B, T, hidden] at positions 0..T−1; whatever the cache held is dropped.
// Returns [B, hidden].
Result<tensor::Tensor> transformer_prefill(const HeartmulaTransformer& t, const tensor::Tensor& x,
                                           TransformerCache& cache);

// x [B, T, hidden] at the positions after the cached ones. Returns [B, hidden].
Result<tensor::Tensor> transformer_step(const HeartmulaTransformer& t, const tensor::Tensor& x,
                                        TransformerCache& cache);

}  // namespace velkor::heartmula
