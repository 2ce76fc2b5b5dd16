// The velkor-llama decoder as a configuration of the shared decoder: weights as
// stored in the checkpoint (bf16 or f32, [out, in] rows, mapped, never copied),
// loaded through the weight layer's records, and the cached forward pass.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "nn/decoder.h"
#include "nn/kv_cache.h"
#include "nn/rotary.h"
#include "velkor_llama/transformer/llama_config.h"
#include "velkor_llama/transformer/llama_rope.h"
#include "weights/record.h"

namespace velkor::llama {

struct Transformer {
  TransformerConfig config;
  nn::Decoder decoder;
};

// The shared decoder's configuration of a Llama: half-split rotary, no biases, no
// query/key norms, [out, in] weights.
nn::DecoderConfig decoder_config(const TransformerConfig& config);

// The record paths: "tok_embeddings.weight", "layers.N.attention.wq.weight",
// "layers.N.feed_forward.swiglu.linear_inner.weight", "layers.N.attention_norm.gamma",
// "norm.gamma", "output.weight", ... Each Linear in the checkpoint's [out, in] orientation.
nn::DecoderNames record_names();

// A transformer of the configuration, its tensors filled from `store` (errors as
// the weight layer reports them: "Validation error: Import errors: [...]", then
// "Validation error: Missing tensors: [...]").
Result<Transformer> load_transformer(const TransformerConfig& config, const weights::WeightStore& store);

// One cache per layer ([1, n_kv_heads, max_seq_len, head_dim], sliding once full).
Result<std::vector<nn::KvCache>> new_kv_caches(const TransformerConfig& config,
                                               const tensor::Device& device = tensor::Device());

// Which logits a forward call produces: output rows [row_begin, row_end) for the
// last position only, or for every position.
struct LogitRequest {
  uint64_t row_begin = 0, row_end = 0;
  bool all_positions = false;
};

// Runs `count` new ids through the decoder, appending to every cache, rotating
// each id by its absolute position. `logits` receives [positions, row_end - row_begin].
Status transformer_forward(const Transformer& model, const uint32_t* ids, size_t count,
                           std::vector<nn::KvCache>& caches, nn::Rotary& rotary, const LogitRequest& request,
                           std::vector<float>& logits);

// Bytes of weights one single-token step reads when it computes `head_rows` output rows.
uint64_t weight_bytes_per_token(const Transformer& model, uint64_t head_rows);

}  // namespace velkor::llama
