// The velkor-llama decoder: weights as stored in the checkpoint (bf16 or f32,
// [out, in] rows, mapped, never copied) and the cached forward pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "transformer/llama_config.h"
#include "transformer/llama_kernels.h"
#include "transformer/llama_rotary.h"

namespace velkor::llama {

struct TransformerBlock {
  // attention
  MatrixView wq, wk, wv, wo;
  // feed-forward: w2(silu(linear_inner(x)) * linear_outer(x))
  MatrixView linear_inner, linear_outer, w2;
  std::vector<float> attention_norm, ffn_norm;  // gamma
};

struct Transformer {
  TransformerConfig config;
  MatrixView tok_embeddings;  // [vocab_size, d_model]
  std::vector<TransformerBlock> layers;
  std::vector<float> norm;  // gamma
  MatrixView output;        // [vocab_size, d_model]
  std::shared_ptr<const void> keepalive;  // the mapped checkpoint the views point into
};

// One tensor of a checkpoint as the loader sees it.
struct WeightSource {
  WeightType type = WeightType::F32;
  std::vector<uint64_t> shape;
  const void* data = nullptr;
  std::string problem;  // set when the tensor cannot be used (reported as an import error)
};

// The tensor names the loader looks up, in record form ("layers.3.attention.wq.weight").
// Each Linear is looked up in the checkpoint's [out, in] orientation.
struct RecordTensor {
  std::string path;
  std::vector<uint64_t> shape;
};
std::vector<RecordTensor> transformer_record_tensors(const TransformerConfig& config);

// Fills a Transformer from named sources. `find` returns nullptr for a missing path.
// Every problem is gathered: shape/type mismatches first ("Import errors: ..."),
// then the missing paths ("Missing tensors: ...").
template <typename Find>
Result<Transformer> build_transformer(const TransformerConfig& config, Find&& find,
                                      std::shared_ptr<const void> keepalive);

// Which logits a forward call produces: output rows [row_begin, row_end) for the
// last position only, or for every position.
struct LogitRequest {
  uint64_t row_begin = 0, row_end = 0;
  bool all_positions = false;
};

// Runs `count` new ids through the decoder, appending to every cache, rotating
// each id by its absolute position. `logits` receives [positions, row_end - row_begin].
Status transformer_forward(const Transformer& model, const uint32_t* ids, size_t count,
                           std::vector<LayerCache>& caches, const RotaryTable& rotary,
                           const LogitRequest& request, std::vector<float>& logits);

// Bytes of weights one single-token step reads when it computes `head_rows` output rows.
uint64_t weight_bytes_per_token(const Transformer& model, uint64_t head_rows);

}  // namespace velkor::llama

#include "transformer/llama_transformer_build.inl"
