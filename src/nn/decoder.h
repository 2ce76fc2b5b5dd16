// A pre-norm decoder-only transformer (Llama, Qwen3, the HeartMuLa backbone and
// decoder), configured by its variants, with its key-value caches and its step.
//
// Per layer: h = x + wo(attention(rotary(q), rotary(k), v)) with q, k, v from
// attn_norm(x) (query/key norms per head when configured), then
// x = h + down(silu(gate(n)) · up(n)) with n = ffn_norm(h). A final norm and an
// optional output head close it. Every token, whether part of a prompt or a step,
// is computed in the step order of tensor/decode.h: a prompt gives the bits of
// the same tokens run one at a time, and on a device with a fused decoder step
// (the CPU) a single token runs as one kernel with those same bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "nn/kv_cache.h"
#include "nn/linear.h"
#include "nn/mlp.h"
#include "nn/norm.h"
#include "nn/rotary.h"
#include "weights/record.h"

namespace velkor::nn {

struct DecoderConfig {
  int64_t d_model = 0;
  int64_t n_layers = 0;
  int64_t n_heads = 0;
  int64_t n_kv_heads = 0;
  int64_t head_dim = 0;    // 0: d_model / n_heads
  int64_t hidden = 0;      // feed-forward width
  int64_t vocab = 0;       // embedding rows and head rows; 0: neither
  bool embedding = true;   // whether the decoder owns an embedding table
  bool output_head = true; // whether it owns an output head (else forward gives hidden states)
  double norm_eps = 1e-5;
  bool qk_norm = false;    // rms norms of width head_dim on queries and keys
  bool qkv_bias = false;
  bool o_bias = false;
  bool mlp_bias = false;
  RotaryStyle rotary_style = RotaryStyle::HalfSplit;
  int64_t window = 0;      // > 0: each position attends to the newest `window` positions only
  tensor::WeightLayout layout = tensor::WeightLayout::OutIn;

  int64_t head_width() const { return head_dim > 0 ? head_dim : (n_heads > 0 ? d_model / n_heads : 0); }
  Status validate() const;
};

struct DecoderLayer {
  RmsNorm attn_norm;
  Linear wq, wk, wv, wo;
  RmsNorm q_norm, k_norm;  // used when config.qk_norm
  RmsNorm ffn_norm;
  SwiGluMlp mlp;
};

struct Decoder {
  DecoderConfig config;
  Embedding embed;
  std::vector<DecoderLayer> layers;
  RmsNorm norm;
  Linear head;
};

// A decoder of the configuration with its shapes set and no weights yet.
Result<Decoder> make_decoder(const DecoderConfig& config);

// Puts every weight of the decoder on `device` (each uploaded once; already there:
// kept as is).
Status move_to(Decoder& d, const tensor::Device& device);

// Where each tensor of the decoder sits in the record: paths relative to the
// decoder's root and to each layer ("a.b" enters field a, then b).
struct DecoderNames {
  std::string embed = "embed_tokens";
  std::string layers = "layers";
  std::string attn_norm = "input_layernorm";
  std::string wq = "self_attn.q_proj", wk = "self_attn.k_proj", wv = "self_attn.v_proj", wo = "self_attn.o_proj";
  std::string q_norm = "self_attn.q_norm", k_norm = "self_attn.k_norm";
  std::string ffn_norm = "post_attention_layernorm";
  std::string gate = "mlp.gate_proj", up = "mlp.up_proj", down = "mlp.down_proj";
  std::string norm = "norm";
  std::string head = "lm_head";
  std::string norm_param = "weight";  // the scale's name in every RmsNorm ("gamma" in some records)
};

// Declares every tensor of the decoder in the walk (record names "Linear",
// "RmsNorm", "Embedding"; intermediate fields "Struct").
void visit(weights::RecordWalk& w, Decoder& d, const DecoderNames& names = {});

// One cache per layer, [batch, kv_heads, capacity, head_dim] each.
Result<std::vector<KvCache>> make_caches(const Decoder& d, int64_t batch, int64_t capacity, bool sliding = true,
                                         const tensor::Device& device = tensor::Device());

// What a forward call returns: output head rows [r0, r1) (r1 = 0: all) for the last
// position, or for every new position. Without a head: the normed hidden states.
struct DecoderOutput {
  int64_t r0 = 0, r1 = 0;
  bool all_positions = false;
};

// Runs new positions through the decoder, appending them to the caches; position
// p of the caches is rotated as absolute position p. x [batch, s, d_model] f32
// (embeddings) -> [batch, positions, rows]. One new position of 1 or 2 rows runs
// as the device's fused step where it has one.
Result<Tensor> decoder_forward(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& x,
                               const DecoderOutput& out = {});
// The same from token ids (i64 or i32 [batch, s]) through the embedding table.
Result<Tensor> decoder_forward_ids(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& ids,
                                   const DecoderOutput& out = {});
// The same, never through the fused step (the reference of the fused step).
Result<Tensor> decoder_forward_composed(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary,
                                        const Tensor& x, const DecoderOutput& out = {});

// Bytes of weights one single-token step reads when it computes `head_rows` rows.
uint64_t decoder_step_bytes(const Decoder& d, int64_t head_rows);

}  // namespace velkor::nn
