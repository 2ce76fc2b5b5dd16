/*
 * Computes a velocity from the joined latents and conditioning at one flow time. The input is
 * projected to the model width and run through a first stack of transformer blocks; the result is
 * joined to the original input, projected again and run through a second stack. Each stack has its
 * own time embedding, which modulates its blocks and its final norm. Tensors stay batch first,
 * then frames, then channels between the steps, and a failing tensor operation ends the whole pass
 * with its error.
 */
#include "heartcodec/estimator.h"

#include <array>
#include <cmath>
#include <vector>

#include "nn/adaln.h"
#include "nn/attention.h"
#include "nn/rotary.h"
#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/shape_ops.h"

namespace velkor::heartcodec {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

Result<Tensor> linear_forward(const Linear& l, const Tensor& x) { return l.forward(x); }

Result<Tensor> project_layer_forward(const ProjectLayer& layer, const Tensor& x) {
  const Conv1d& c = layer.ffn_1;
  if (x.rank() != 3 || x.dim(2) != c.in_channels) return fail("project conv input channels mismatch");
  // Half a kernel of zeros on both sides keeps the frame count at L for an odd kernel. With k = 3,
  // half is 1 and output frame 0 sees a zero frame, frame 0 and frame 1.
  const int64_t L = x.dim(1), k = c.kernel, half = k / 2;
  // The taps side by side: frame f holds the padded frames f ... f + k − 1, so one
  // product with the folded [k · in, out] weight is the whole convolution.
  VELKOR_TRY(xpad, tensor::pad(x, 1, half, half));
  std::vector<Tensor> shifted;
  for (int64_t j = 0; j < k; ++j) {
    VELKOR_TRY(s, tensor::narrow(xpad, 1, j, L));
    shifted.push_back(s);
  }
  // Joining on the channel axis gives [B, L, k · in], with the earliest tap first; the folded
  // weight must use the same tap order.
  VELKOR_TRY(cols, tensor::concat(shifted, 2));
  shifted.clear();
  VELKOR_TRY(y, tensor::linear(cols, layer.ffn_1_taps, tensor::WeightLayout::InOut, c.bias));
  // For a kernel_size of 3 the factor is about 0.577. It also scales the bias, which is already
  // added by then.
  const float scale = std::pow(float(layer.kernel_size), -0.5f);
  VELKOR_TRY(ys, tensor::mul_scalar(y, double(scale)));
  return linear_forward(layer.ffn_2, ys);
}

Result<Tensor> timestep_features(int64_t features, float t, const tensor::Device& device) {
  const int64_t half = features / 2;
  std::vector<float> f(size_t(features), 0.0f);
  // The exponent falls from 0 towards −1 without reaching it. With features = 4, half is 2 and the
  // frequencies are 1 and 0.01; at t = 0.5 the angles are 500 and 5, stored as cos 500, cos 5, sin
  // 500, sin 5. An odd feature count leaves the last element 0.
  const float step = -1.0f / float(half);
  for (int64_t i = 0; i < half; ++i) {
    float freq = std::pow(10000.0f, float(i) * step);
    float a = (freq * t) * 1000.0f;
    f[size_t(i)] = std::cos(a);
    f[size_t(half + i)] = std::sin(a);
  }
  return Tensor::from_f32(Shape{1, features}, f, device);
}

Result<Modulation> timestep_sinusoid(const AdaLayerNormSingle& ada, int64_t features, float t) {
  // The features are built on the weights' device so that the first product has both operands in
  // one place.
  VELKOR_TRY(f, timestep_features(features, t, ada.linear.weight.device()));
  VELKOR_TRY(h1, linear_forward(ada.timestep_embedder.linear_1, f));
  VELKOR_TRY(a1, tensor::silu(h1));
  VELKOR_TRY(e, linear_forward(ada.timestep_embedder.linear_2, a1));
  VELKOR_TRY(a2, tensor::silu(e));
  VELKOR_TRY(m, linear_forward(ada.linear, a2));
  const int64_t d = e.dim(1);
  VELKOR_TRY(m3, m.reshape(Shape{1, 6, d}));
  // The embedding is returned as it was before the second SiLU, because the final norm adds it to
  // its own table; only the six block rows come from the activated value.
  return Modulation{m3, e};
}

Result<Tensor> estimator_rms_norm(const RmsNorm& norm, const Tensor& x) { return norm.forward(x); }

Result<Tensor> estimator_mlp(const Mlp& mlp, const Tensor& x) { return mlp.forward(x); }

namespace {

// inv_freq_i = 1 / 10000^(2i / r) in f32. The rotated pairs are adjacent
// elements; queries and keys are rotated alike, so their dot products are those of
// the rotated pairs whatever order the rotated elements are kept in.
Result<nn::Rotary> estimator_rotary(int64_t rotary, int64_t positions, const tensor::Device& device) {
  std::vector<float> inv(size_t(rotary / 2));
  // With r = 4 the two frequencies are 1 and 0.01, one for each rotated pair.
  for (int64_t i = 0; i < rotary / 2; ++i)
    inv[size_t(i)] = 1.0f / std::pow(10000.0f, float(2 * i) / float(rotary));
  return nn::Rotary::make(std::move(inv), positions, tensor::RotaryStyle::AdjacentPairs, device);
}

}  // namespace

Result<Tensor> estimator_attention(const Attention& attn, const Tensor& x) {
  const int64_t B = x.dim(0), L = x.dim(1), H = attn.n_heads, d = attn.head_dim;
  // The rotated width never exceeds the head; when rotary_width is smaller, the table covers just
  // that many elements.
  const int64_t r = std::min(d, attn.rotary_width);
  VELKOR_TRY(qkv, linear_forward(attn.qkv, x));
  VELKOR_TRY(q5, qkv.reshape(Shape{B, L, 3, H, d}));
  std::array<int, 5> perm = {2, 0, 3, 1, 4};
  VELKOR_TRY(heads, tensor::permute(q5, perm));  // [3, B, H, L, d]
  // Queries and keys are the first two rows of the leading axis, so one call rotates both over the
  // same positions. Values are left unrotated.
  VELKOR_TRY(qk, heads.rows(0, 2));
  VELKOR_TRY(vv, heads.rows(2, 3));
  VELKOR_TRY(rotary, estimator_rotary(r, L, x.device()));
  VELKOR_TRY(qk_rot, rotary.apply(qk, 0, -2));
  VELKOR_TRY(q0, qk_rot.rows(0, 1));
  VELKOR_TRY(k0, qk_rot.rows(1, 2));
  VELKOR_TRY(q, q0.reshape(Shape{B, H, L, d}));
  VELKOR_TRY(k, k0.reshape(Shape{B, H, L, d}));
  VELKOR_TRY(v, vv.reshape(Shape{B, H, L, d}));
  // Every frame sees every frame of the window.
  VELKOR_TRY(o, nn::grouped_query_attention(q, k, v, {nn::MaskKind::Full, 0}, 0,
                                            1.0f / std::sqrt(float(d))));  // [B, H, L, d]
  // Frames go back in front of heads, so that the reshape joins the H heads of one frame rather
  // than mixing frames.
  std::array<int, 4> back = {0, 2, 1, 3};
  VELKOR_TRY(ot, tensor::permute(o, back));
  VELKOR_TRY(of, ot.reshape(Shape{B, L, H * d}));
  return linear_forward(attn.o_proj, of);
}

Result<Tensor> transformer_block_forward(const TransformerBlock& block, const Tensor& x, const Tensor& modulation) {
  // Without modulation this is a plain pre-norm block: both residuals are added ungated and the
  // block's table is not read.
  if (!modulation.defined()) {
    VELKOR_TRY(n1, estimator_rms_norm(block.attn_norm, x));
    VELKOR_TRY(a, estimator_attention(block.attn, n1));
    VELKOR_TRY(h, tensor::add(x, a));
    VELKOR_TRY(n2, estimator_rms_norm(block.mlp_norm, h));
    VELKOR_TRY(m, estimator_mlp(block.mlp, n2));
    return tensor::add(h, m);
  }
  // shift, scale and gate of the attention, then of the MLP
  VELKOR_TRY(mod, nn::split_modulation(block.scale_shift_table, modulation));
  VELKOR_TRY(n1, estimator_rms_norm(block.attn_norm, x));
  // Rows are stored shift first, but `modulate` takes scale first, hence the index order 1, 0 here
  // and 4, 3 below.
  VELKOR_TRY(a, nn::modulate(n1, mod[1], mod[0]));
  VELKOR_TRY(att, estimator_attention(block.attn, a));
  VELKOR_TRY(h, nn::gated_residual(x, mod[2], att));
  VELKOR_TRY(n2, estimator_rms_norm(block.mlp_norm, h));
  VELKOR_TRY(b, nn::modulate(n2, mod[4], mod[3]));
  VELKOR_TRY(m, estimator_mlp(block.mlp, b));
  return nn::gated_residual(h, mod[5], m);
}

namespace {

// norm(h) · (1 + scale) + shift with shift, scale the rows of table + embed.
Result<Tensor> final_modulation(const LayerNorm& norm, const Tensor& table, const Tensor& embed, const Tensor& h) {
  // The single embedding row [1, D] broadcasts over both table rows, so shift and scale receive
  // the same time offset.
  VELKOR_TRY(ss, tensor::add(table, embed));  // [2, D]
  VELKOR_TRY(shift, ss.rows(0, 1));
  VELKOR_TRY(scale, ss.rows(1, 2));
  VELKOR_TRY(n, norm.forward(h));
  return nn::modulate(n, scale, shift);
}

}  // namespace

Result<Tensor> estimator_forward(const LlamaTransformer& e, const Tensor& input, float t) {
  VELKOR_TRY(h0, project_layer_forward(e.proj_in, input));
  VELKOR_TRY(m1, timestep_sinusoid(e.adaln_single, e.time_features, t));
  Tensor h = h0;
  for (const TransformerBlock& b : e.transformer_blocks) {
    VELKOR_TRY(next, transformer_block_forward(b, h, m1.mod));
    h = next;
  }
  VELKOR_TRY(h1, final_modulation(e.norm_out, e.scale_shift_table, m1.embed, h));
  // The untouched input comes first and the first stack's output second; the channel count of
  // `connection_proj` must equal their sum.
  std::array<Tensor, 2> joined = {input, h1};
  VELKOR_TRY(cat, tensor::concat(joined, 2));
  VELKOR_TRY(h2, project_layer_forward(e.connection_proj, cat));
  // The second stack repeats the time embedding with its own weights, so `m1` must not be reused
  // for it.
  VELKOR_TRY(m2, timestep_sinusoid(e.adaln_single_2, e.time_features, t));
  h = h2;
  for (const TransformerBlock& b : e.transformer_blocks_2) {
    VELKOR_TRY(next, transformer_block_forward(b, h, m2.mod));
    h = next;
  }
  VELKOR_TRY(h3, final_modulation(e.norm_out_2, e.scale_shift_table_2, m2.embed, h));
  return project_layer_forward(e.proj_out, h3);
}

}  // namespace velkor::heartcodec
