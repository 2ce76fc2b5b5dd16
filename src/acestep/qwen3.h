// The Qwen3 decoder-only transformer of the ACE-Step pipeline: the text encoder
// (all layers and the final norm over a caption) and the network of the LM planner
// (the same layers over a key-value cache, logits through the token table).
//
// Weights stay in their stored float type (f32, f16 or bf16, mapped from the file
// where alignment allows); 16-bit weights are widened exactly inside the kernels,
// so results equal those of an f32 copy. Hidden states are f32, ids i64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "acestep/config.h"
#include "common/error.h"
#include "tensor/device.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::acestep {

struct Qwen3RmsNorm {
  tensor::Tensor weight;  // [width]
  double eps = 1e-6;
};

struct Qwen3Attention {
  tensor::Tensor q_proj, k_proj, v_proj, o_proj;  // [out, in], no bias
  Qwen3RmsNorm q_norm, k_norm;                    // [head_dim]
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  float softmax_scale = 1.0f;  // head_dim^-0.5 in f32
};

struct Qwen3Mlp {
  tensor::Tensor gate_proj, up_proj, down_proj;  // [out, in], no bias
};

struct Qwen3DecoderLayer {
  Qwen3Attention self_attn;
  Qwen3Mlp mlp;
  Qwen3RmsNorm input_layernorm, post_attention_layernorm;
};

// One layer's keys (after k_norm and rotary) and values, [1, kv_heads, capacity,
// head_dim], written in place; `length` positions are filled.
struct Qwen3LayerCache {
  tensor::Tensor key, value;
  int64_t length = 0;
};

struct Qwen3Model {
  tensor::Tensor embed_tokens;  // [vocab, hidden]
  std::vector<Qwen3DecoderLayer> layers;
  Qwen3RmsNorm norm;
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  uint64_t head_dim = 0;  // resolved: config head_dim, or hidden / heads when 0
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  double rope_theta = 1000000.0;
  tensor::Device device;

  // Rows of the token table for ids (any shape, i64): [..ids, hidden]. An id
  // outside the table is an error naming the id and the table size.
  Result<tensor::Tensor> embed(const tensor::Tensor& ids) const;
  // Text-encoder forward over ids [1, n]: every position after the final norm,
  // [1, n, hidden]; position i attends to 0..i.
  Result<tensor::Tensor> encode_text(const tensor::Tensor& ids) const;
  // Bytes of every weight tensor as stored (the token table once).
  uint64_t weight_bytes() const;
};

// The module tree sized from the configuration: norms filled with ones, the other
// parameters left unset for the load to fill (nothing full-size is allocated).
Result<Qwen3Model> init_qwen3_model(const Qwen3Config& config, const tensor::Device& device);
// The walk of every tensor path ("embed_tokens.weight", "layers.N.self_attn.q_proj.weight", ...).
void visit_qwen3_model(weights::RecordWalk& walk, Qwen3Model& model);
// Builds and fills the model from a burnpack file: every tensor required, none
// another shape; "failed to load Qwen3 weights from {}" with the store's error as cause.
Result<Qwen3Model> load_qwen3_model(const Qwen3Config& config, const std::string& path, const tensor::Device& device);

// Rotary tables (half-split pairing) for positions 0..n-1: inv_freq[i] =
// 1 / f32(theta^(2i/head_dim)), angle = f32(p) · inv_freq[i], cos and sin in f32.
// A table for more positions serves every shorter run: rows do not depend on n.
Result<tensor::RotaryTables> rope_tables(int64_t n, uint64_t head_dim, double theta);
// The half-split rotation x·cos + rotate_half(x)·sin for positions start.. along
// `seq_axis` of x [.., seq, .., head_dim].
Result<tensor::Tensor> apply_qwen3_rope(const tensor::Tensor& x, const tensor::RotaryTables& tables,
                                        int64_t start, int seq_axis);
// RMS normalisation over the last axis (mean of squares in f32), any rank.
Result<tensor::Tensor> qwen3_rms_norm(const Qwen3RmsNorm& norm, const tensor::Tensor& x);
// down_proj(silu(gate_proj(x)) · up_proj(x)).
Result<tensor::Tensor> qwen3_mlp_forward(const Qwen3Mlp& mlp, const tensor::Tensor& x);

// One layer over x [1, S, hidden] at positions start..start+S-1. With a cache the
// new keys and values are written at `start` and attention reads all start+S
// positions; without one it reads the S new ones. Causal either way.
Result<tensor::Tensor> qwen3_layer_forward(const Qwen3DecoderLayer& layer, const tensor::Tensor& x,
                                           const tensor::RotaryTables& tables, int64_t start,
                                           Qwen3LayerCache* cache);

// Caches of `capacity` positions for every layer, zero-filled.
Result<std::vector<Qwen3LayerCache>> new_qwen3_caches(const Qwen3Model& model, int64_t capacity);

// One new token for each of R rows (R = ids.size()), row r at position
// positions[r] over caches[r]: both guidance rows share every weight pass.
// Returns the final-norm hidden states [R, hidden].
Result<tensor::Tensor> qwen3_decode_rows(const Qwen3Model& model, std::span<const int64_t> ids,
                                         std::span<const int64_t> positions,
                                         std::span<std::vector<Qwen3LayerCache>* const> caches,
                                         const tensor::RotaryTables& tables);

}  // namespace velkor::acestep
