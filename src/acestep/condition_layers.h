// The layer records the condition encoder and the diffusion transformer share: a
// linear layer over its stored weight, an RMS norm, the attention and MLP of an
// encoder layer, and the rotary tables of the rotate-half pairing.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::acestep {

// y = x·weightᵀ (+ bias); weight [out, in] as stored (f32, f16 or bf16).
struct Linear {
  int64_t in_features = 0;
  int64_t out_features = 0;
  bool has_bias = false;
  tensor::Tensor weight;
  tensor::Tensor bias;
};
Linear new_linear(uint64_t in_features, uint64_t out_features, bool has_bias);
Result<tensor::Tensor> linear_forward(const Linear& l, const tensor::Tensor& x);
void visit_linear(weights::RecordWalk& w, std::string_view name, Linear& l);

// x / sqrt(mean(x²) + eps) · weight over the last dimension (rank 3 or 4).
struct RmsNorm {
  int64_t width = 0;
  double eps = 1e-6;
  tensor::Tensor weight;
};
RmsNorm new_rms_norm(uint64_t width, double eps);
Result<tensor::Tensor> rms_norm_forward(const RmsNorm& n, const tensor::Tensor& x);
void visit_rms_norm(weights::RecordWalk& w, std::string_view record_name, std::string_view name, RmsNorm& n);

// A parameter tensor of a fixed shape (the scale-shift tables, special tokens).
void visit_param(weights::RecordWalk& w, std::string_view record_name, std::string_view name,
                 std::vector<uint64_t> shape, tensor::Tensor& dst);

struct AceStepAttention {
  Linear q_proj, k_proj, v_proj, o_proj;
  RmsNorm q_norm, k_norm;
  bool use_sliding_window = false;
  int64_t sliding_window = 0;
  int64_t num_attention_heads = 0;
  int64_t num_key_value_heads = 0;
  int64_t head_dim = 0;
  float softmax_scale = 1.0f;
};
void visit_attention(weights::RecordWalk& w, std::string_view norm_record, AceStepAttention& a);

struct AceStepMlp {
  Linear gate_proj, up_proj, down_proj;
};
AceStepMlp new_mlp(uint64_t hidden, uint64_t intermediate);
void visit_mlp(weights::RecordWalk& w, AceStepMlp& m);
// down_proj(silu(gate_proj(x)) · up_proj(x)).
Result<tensor::Tensor> mlp_forward(const AceStepMlp& m, const tensor::Tensor& x);

// head_dim^-0.5 in single precision.
float softmax_scale_for(uint64_t head_dim);

// x·cos + rotate_half(x)·sin for x [B, T, heads, head_dim].
Result<tensor::Tensor> apply_rotary_half(const tensor::Tensor& x, const tensor::RotaryTables& tables);

// [B, T, heads·head_dim] -> [B, heads, T, head_dim] through the projection, the
// per-head norm and (when `tables` is given) the rotation: the query or key side of
// an attention.
Result<tensor::Tensor> project_heads(const Linear& proj, const RmsNorm* norm, const tensor::Tensor& h,
                                     int64_t heads, int64_t head_dim, const tensor::RotaryTables* tables);

// Attention over heads: q [B, H, S, d], k and v [B, K, L, d] (key-value head h / (H / K)
// serves query head h), an optional additive f32 mask broadcast to [B, H, S, L];
// returns o_proj of the heads merged back to [B, S, H·d].
Result<tensor::Tensor> attend_and_project(const AceStepAttention& a, const tensor::Tensor& q,
                                          const tensor::Tensor& k, const tensor::Tensor& v,
                                          const tensor::Tensor& mask);

}  // namespace velkor::acestep
