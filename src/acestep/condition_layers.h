// The layer records the condition encoder and the diffusion transformer share (on
// the shared layer's linear and RMS norm), their attention and MLP, the rotate-half
// rotation and the weight-file application with its messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "nn/linear.h"
#include "nn/norm.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::acestep {

// Linear layers and RMS norms are the shared layer's: a weight [out, in] as
// stored (f32, f16 or bf16), y = x·weightᵀ (+ bias); x / sqrt(mean(x²) + eps) · weight.
using Linear = nn::Linear;
using RmsNorm = nn::RmsNorm;

Linear new_linear(uint64_t in_features, uint64_t out_features, bool has_bias);
Result<tensor::Tensor> linear_forward(const Linear& l, const tensor::Tensor& x);
void visit_linear(weights::RecordWalk& w, std::string_view name, Linear& l);

RmsNorm new_rms_norm(uint64_t width, double eps);
// Over the last dimension (rms_norm_3d and rms_norm_4d alike), in one fused pass.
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
// Full attention (no window), projections without bias, per-head norms.
AceStepAttention new_attention(uint64_t hidden, uint64_t heads, uint64_t kv_heads, uint64_t head_dim, double eps);
void visit_attention(weights::RecordWalk& w, std::string_view norm_record, AceStepAttention& a);

struct AceStepMlp {
  Linear gate_proj, up_proj, down_proj;
};
AceStepMlp new_mlp(uint64_t hidden, uint64_t intermediate);
void visit_mlp(weights::RecordWalk& w, AceStepMlp& m);
// down_proj(silu(gate_proj(x)) · up_proj(x)).
Result<tensor::Tensor> mlp_forward(const AceStepMlp& m, const tensor::Tensor& x);

// Applies a burnpack store to a walk: import errors first ("Import errors: [...]",
// the store's own texts), then missing parameters ("Missing tensors: ["a", "b"]").
// Tensors no parameter takes are ignored. The error carries no file context.
Status apply_weight_file(const std::string& path, const weights::RecordWalk& walk);

// head_dim^-0.5 in single precision.
float softmax_scale_for(uint64_t head_dim);

// x·cos + rotate_half(x)·sin for x [B, T, heads, head_dim].
Result<tensor::Tensor> apply_rotary_half(const tensor::Tensor& x, const tensor::RotaryTables& tables);

// [B, T, heads·head_dim] -> [B, heads, T, head_dim] through the projection, the
// per-head norm and (when `tables` is given) the rotation: the query or key side of
// an attention.
Result<tensor::Tensor> project_heads(const Linear& proj, const RmsNorm* norm, const tensor::Tensor& h,
                                     int64_t heads, int64_t head_dim, const tensor::RotaryTables* tables);

// softmax(q·kᵀ · scale + mask) · v for q [B, H, Sq, D] and k, v [B, K, Sk, D]; a mask
// of rank 2 or more is taken as its first two dimensions [Sq, Sk] and broadcast
// over batch and heads. Key-value head h / (H / K) serves query head h, read in
// place (the result of repeat_kv_if_needed, without the copies).
Result<tensor::Tensor> scaled_dot_product_attention(const tensor::Tensor& q, const tensor::Tensor& k,
                                                    const tensor::Tensor& v, const tensor::Tensor& mask, float scale);

// [B, K, S, D] -> [B, K·n, S, D], head h at h·n … h·n+n−1; itself when n is 1.
Result<tensor::Tensor> repeat_kv_if_needed(const tensor::Tensor& x, int64_t n);

// o [B, H, S, d] -> o_proj of [B, S, H·d].
Result<tensor::Tensor> merge_heads_and_project(const AceStepAttention& a, const tensor::Tensor& o);

// Attention over heads: q [B, H, S, d], k and v [B, K, L, d] (key-value head h / (H / K)
// serves query head h), an optional additive f32 mask broadcast to [B, H, S, L];
// returns o_proj of the heads merged back to [B, S, H·d].
Result<tensor::Tensor> attend_and_project(const AceStepAttention& a, const tensor::Tensor& q,
                                          const tensor::Tensor& k, const tensor::Tensor& v,
                                          const tensor::Tensor& mask);

}  // namespace velkor::acestep
