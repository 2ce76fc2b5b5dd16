// The diffusion transformer: predicts the flow velocity of the acoustic latent at
// one time of the sampler. Patches the sequence with a strided convolution, runs
// modulated self-attention (rotary, sliding window on marked layers), plain
// cross-attention over the condition sequence and a modulated gated MLP, and
// unpatches with a transposed convolution.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "acestep/condition_layers.h"
#include "acestep/config.h"
#include "common/error.h"
#include "nn/conv1d_record.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::acestep {

inline constexpr int64_t kTimestepFrequencies = 256;

struct TimestepEmbedding {
  Linear linear_1, linear_2, time_proj;
  int64_t hidden_size = 0;
};

struct AceStepDiTLayer {
  RmsNorm self_attn_norm;
  AceStepAttention self_attn;
  RmsNorm cross_attn_norm;
  AceStepAttention cross_attn;
  RmsNorm mlp_norm;
  AceStepMlp mlp;
  tensor::Tensor scale_shift_table;  // [1, 6, hidden]
  bool use_sliding_window = false;
};

// The transposed convolution of the unpatching: weight [in, out, kernel], bias [out].
struct Conv1dParams {
  int64_t in_channels = 0, out_channels = 0, kernel = 0;
  tensor::Tensor weight, bias;
};

struct AceStepDiT {
  nn::Conv1d proj_in;     // in_channels -> hidden, kernel = stride = patch_size (channels last)
  TimestepEmbedding time_embed;
  TimestepEmbedding time_embed_r;
  Linear condition_embedder;
  std::vector<AceStepDiTLayer> layers;
  RmsNorm norm_out;
  Conv1dParams proj_out;  // transposed: weight [hidden, C, patch_size], bias [C]
  tensor::Tensor scale_shift_table;  // [1, 2, hidden]

  int64_t hidden_size = 0;
  int64_t in_channels = 0;
  int64_t out_channels = 0;
  uint64_t head_dim = 0;
  double rope_theta = 0.0;
  int64_t sliding_window = 0;
  int64_t patch_size = 0;
  bool has_sliding_layers = false;
};

// Per layer, the cross-attention keys (after k_norm) and values of the encoder
// sequence, [B, kv_heads, L, head_dim]; each key-value head serves its group of
// query heads in place.
struct CrossAttentionCache {
  std::vector<tensor::Tensor> keys;
  std::vector<tensor::Tensor> values;
};

AceStepDiT new_acestep_dit(const AceStepConfig& config);
void visit_acestep_dit(weights::RecordWalk& w, AceStepDiT& dit);

// "failed to load AceStep DiT weights from {}" with the store's error as cause.
Result<AceStepDiT> load_acestep_dit(const AceStepConfig& config, const std::string& path);

// (embedding [1, hidden], projection [1, 6, hidden]) at time t.
Result<std::pair<tensor::Tensor, tensor::Tensor>> timestep_embedding(const TimestepEmbedding& e, float t);

Result<CrossAttentionCache> build_cross_attention_cache(const AceStepDiT& dit, const tensor::Tensor& encoder_hidden);

// x [B, T, C], context [B, T, 2C] -> velocity [B, T, C].
Result<tensor::Tensor> dit_forward(const AceStepDiT& dit, const tensor::Tensor& x, float t,
                                   const tensor::Tensor& context, const CrossAttentionCache& cache);

}  // namespace velkor::acestep
