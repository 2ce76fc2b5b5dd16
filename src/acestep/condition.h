// The condition encoder: lyric, timbre and caption conditions joined into the one
// sequence the diffusion transformer reads through cross-attention, plus the
// audio-token detokenizer and the quantizer that turn audio codes back into latents.
// Built from dit_config.json, filled from acestep-condition.bpk.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "acestep/condition_layers.h"
#include "acestep/config.h"
#include "common/error.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::acestep {

struct AceStepEncoderLayer {
  AceStepAttention self_attn;
  AceStepMlp mlp;
  RmsNorm input_layernorm;
  RmsNorm post_attention_layernorm;
};

// Layer `index` of an encoder: a sliding window exactly when layer_types[index] is
// "sliding_attention".
AceStepEncoderLayer new_acestep_encoder_layer(const AceStepConfig& config, uint64_t index);

// hidden [B, T, hidden] with the rotary tables of positions 0 … T−1 and an optional
// padding mask [B, T] (i64, 0 = padding) -> [B, T, hidden].
Result<tensor::Tensor> encoder_layer_forward(const AceStepEncoderLayer& layer, const tensor::Tensor& hidden,
                                             const tensor::RotaryTables& tables,
                                             const tensor::Tensor& padding_mask = tensor::Tensor());

struct LyricEncoder {
  Linear embed_tokens;
  std::vector<AceStepEncoderLayer> layers;
  RmsNorm norm;
  uint64_t head_dim = 0;
  double rope_theta = 0.0;
};

struct TimbreEncoder {
  Linear embed_tokens;
  std::vector<AceStepEncoderLayer> layers;
  RmsNorm norm;
  uint64_t head_dim = 0;
  double rope_theta = 0.0;
};

struct AudioTokenDetokenizer {
  Linear embed_tokens;
  tensor::Tensor special_tokens;  // [1, pool, hidden]
  std::vector<AceStepEncoderLayer> layers;
  RmsNorm norm;
  Linear proj_out;
  uint64_t pool_window_size = 0;
  uint64_t hidden_size = 0;
  uint64_t head_dim = 0;
  double rope_theta = 0.0;
  uint64_t audio_acoustic_hidden_dim = 0;
};

// Six FSQ values to the model width and back. The width is the model's hidden size
// (the released files use 2048, which is also their hidden size).
struct ResidualFsq {
  Linear project_in;
  Linear project_out;
};

inline constexpr uint64_t kFsqDim = 6;

struct AceStepCondition {
  Linear text_projector;
  LyricEncoder lyric_encoder;
  TimbreEncoder timbre_encoder;
  AudioTokenDetokenizer detokenizer;
  ResidualFsq quantizer;

  // encode_conditions (below) of this record.
  Result<tensor::Tensor> encode(const tensor::Tensor& caption_hidden, const tensor::Tensor& lyric_embeddings,
                                const tensor::Tensor& lyric_mask, const tensor::Tensor& timbre_latent) const;
};

AceStepCondition new_acestep_condition(const AceStepConfig& config);
void visit_acestep_condition(weights::RecordWalk& w, AceStepCondition& c);

// Applies a burnpack file to the record; failures read
// "failed to load condition weights from {}" with the store's error as cause.
Status load_acestep_condition_weights(AceStepCondition& c, const std::string& path);

// embeddings [B, T, text_hidden_dim], mask [B, T] (i64) -> [B, T, hidden].
Result<tensor::Tensor> lyric_encoder_forward(const LyricEncoder& e, const tensor::Tensor& embeddings,
                                             const tensor::Tensor& mask);
// latent [B, F, C] -> [B, 1, hidden] (the first position).
Result<tensor::Tensor> timbre_encoder_forward(const TimbreEncoder& e, const tensor::Tensor& latent);
// z [B, P, hidden] -> [B, P·pool, C]; every code attends only within its own pool window.
Result<tensor::Tensor> detokenizer_forward(const AudioTokenDetokenizer& d, const tensor::Tensor& z);

// The valid positions of two masked sequences first (stable by mask value,
// descending): (hidden [B, T1+T2, D], mask [B, T1+T2] i64).
Result<std::pair<tensor::Tensor, tensor::Tensor>> pack_sequences(const tensor::Tensor& hidden1,
                                                                 const tensor::Tensor& hidden2,
                                                                 const tensor::Tensor& mask1,
                                                                 const tensor::Tensor& mask2);

// caption_hidden [B, L, text_hidden_dim], lyric_embeddings [B, T, text_hidden_dim],
// lyric_mask [B, T], timbre_latent [B, F, C] -> encoder hidden states [B, T+1+L, hidden].
Result<tensor::Tensor> encode_conditions(const AceStepCondition& c, const tensor::Tensor& caption_hidden,
                                         const tensor::Tensor& lyric_embeddings, const tensor::Tensor& lyric_mask,
                                         const tensor::Tensor& timbre_latent);

}  // namespace velkor::acestep
