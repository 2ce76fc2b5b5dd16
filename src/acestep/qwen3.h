// The Qwen3 decoder-only transformer of the ACE-Step pipeline, on the shared
// decoder of src/nn: query and key norms per head, half-split rotary, no biases,
// and no output head of its own (the planner reads logits through the token
// table). It serves as the text encoder (all layers and the final norm over a
// caption, in the tensor core's GEMM order) and as the planner's network (prompts
// and steps through the decoder's step order and key-value caches).
//
// Weights stay in their stored float type (f32, f16 or bf16, mapped from the file
// where alignment allows); 16-bit weights are widened exactly inside the kernels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acestep/config.h"
#include "common/error.h"
#include "nn/decoder.h"
#include "nn/rotary.h"
#include "tensor/device.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::acestep {

struct Qwen3Model {
  // embed_tokens, layers (self_attn.{q,k,v,o}_proj, q_norm, k_norm, mlp.{gate,up,down}_proj,
  // input_layernorm, post_attention_layernorm) and norm, by their Qwen3 names.
  nn::Decoder decoder;
  uint64_t hidden_size = 0;
  uint64_t vocab_size = 0;
  uint64_t head_dim = 0;  // resolved: config head_dim, or hidden / heads when 0
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  double rope_theta = 1000000.0;
  float softmax_scale = 1.0f;  // head_dim^-0.5 in f32
  tensor::Device device;

  const tensor::Tensor& embed_tokens() const { return decoder.embed.weight; }
  // Rows of the token table for ids (any shape, i64): [..ids, hidden]. An id
  // outside the table is an error naming the id and the table size.
  Result<tensor::Tensor> embed(const tensor::Tensor& ids) const;
  // Text-encoder forward over ids [1, n]: every position after the final norm,
  // [1, n, hidden]; position i attends to 0..i.
  Result<tensor::Tensor> encode_text(const tensor::Tensor& ids) const;
  // The same over a prompt appended to the caches (one per layer, batch 1) at
  // their next positions: [1, n, hidden], position i attending to everything
  // before it. The planner's prefill.
  Result<tensor::Tensor> forward_prompt(const tensor::Tensor& ids, std::vector<nn::KvCache>* caches) const;
  // Rotary tables of the model for positions [0, positions) (they grow on demand).
  Result<nn::Rotary> rotary(int64_t positions) const;
  // Bytes of every weight tensor as stored (the token table once).
  uint64_t weight_bytes() const;
};

// The module tree sized from the configuration, no weights yet.
Result<Qwen3Model> init_qwen3_model(const Qwen3Config& config, const tensor::Device& device);
// The walk of every tensor path ("embed_tokens.weight", "layers.N.self_attn.q_proj.weight", ...).
void visit_qwen3_model(weights::RecordWalk& walk, Qwen3Model& model);
// Builds and fills the model from a burnpack file: every tensor required, none
// another shape; "failed to load Qwen3 weights from {}" with the store's error as cause.
Result<Qwen3Model> load_qwen3_model(const Qwen3Config& config, const std::string& path, const tensor::Device& device);

// inv_freq[i] = 1 / f32(theta^(2i/head_dim)), the power in f64, the reciprocal in f32.
std::vector<float> qwen3_inv_freq(uint64_t head_dim, double theta);
// Rotary tables (half-split pairing) for positions 0..n-1 from qwen3_inv_freq:
// angle = f32(p) · inv_freq[i], cos and sin in f32. Rows do not depend on n.
Result<tensor::RotaryTables> rope_tables(int64_t n, uint64_t head_dim, double theta,
                                         const tensor::Device& device = tensor::Device::cpu());
// The half-split rotation x·cos + rotate_half(x)·sin for positions start.. along
// `seq_axis` of x [.., seq, .., head_dim].
Result<tensor::Tensor> apply_qwen3_rope(const tensor::Tensor& x, const tensor::RotaryTables& tables,
                                        int64_t start, int seq_axis);

}  // namespace velkor::acestep
