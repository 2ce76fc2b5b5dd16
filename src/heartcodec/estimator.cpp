#include "heartcodec/estimator.h"

#include <array>
#include <cmath>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/shape_ops.h"

namespace velkor::heartcodec {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {
constexpr float kNormEps = 1e-6f;
}

Result<Tensor> linear_forward(const Linear& l, const Tensor& x) {
  if (l.has_bias) return tensor::linear(x, l.weight, l.layout, l.bias);
  return tensor::linear(x, l.weight, l.layout);
}

Result<Tensor> project_layer_forward(const ProjectLayer& layer, const Tensor& x) {
  const Conv1d& c = layer.ffn_1;
  if (x.rank() != 3 || x.dim(2) != c.d_in) return fail("project conv input channels mismatch");
  const int64_t L = x.dim(1), k = c.kernel, half = k / 2;
  // The taps side by side: frame f holds the padded frames f ... f + k − 1, so one
  // product with the folded [k · in, out] weight is the whole convolution.
  VELKOR_TRY(xpad, tensor::pad(x, 1, half, half));
  std::vector<Tensor> shifted;
  for (int64_t j = 0; j < k; ++j) {
    VELKOR_TRY(s, tensor::narrow(xpad, 1, j, L));
    shifted.push_back(s);
  }
  VELKOR_TRY(cols, tensor::concat(shifted, 2));
  shifted.clear();
  VELKOR_TRY(y, tensor::linear(cols, c.taps, tensor::WeightLayout::InOut, c.bias));
  const float scale = std::pow(float(layer.kernel_size), -0.5f);
  VELKOR_TRY(ys, tensor::mul_scalar(y, double(scale)));
  return linear_forward(layer.ffn_2, ys);
}

Result<Tensor> timestep_features(int64_t features, float t, const tensor::Device& device) {
  const int64_t half = features / 2;
  std::vector<float> f(size_t(features), 0.0f);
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
  VELKOR_TRY(f, timestep_features(features, t, ada.linear.weight.device()));
  VELKOR_TRY(h1, linear_forward(ada.timestep_embedder.linear_1, f));
  VELKOR_TRY(a1, tensor::silu(h1));
  VELKOR_TRY(e, linear_forward(ada.timestep_embedder.linear_2, a1));
  VELKOR_TRY(a2, tensor::silu(e));
  VELKOR_TRY(m, linear_forward(ada.linear, a2));
  const int64_t d = e.dim(1);
  VELKOR_TRY(m3, m.reshape(Shape{1, 6, d}));
  return Modulation{m3, e};
}

Result<Tensor> estimator_rms_norm(const RmsNorm& norm, const Tensor& x) {
  return tensor::rms_norm(x, norm.weight, kNormEps);
}

Result<Tensor> estimator_mlp(const Mlp& mlp, const Tensor& x) {
  VELKOR_TRY(g, linear_forward(mlp.gate, x));
  VELKOR_TRY(u, linear_forward(mlp.up, x));
  VELKOR_TRY(a, tensor::silu(g));
  VELKOR_TRY(h, tensor::mul(a, u));
  return linear_forward(mlp.down, h);
}

namespace {

// inv_freq_i = 1 / 10000^(2i / r) in f32.
Result<tensor::RotaryTables> estimator_rotary_tables(int64_t rotary, int64_t positions, const tensor::Device& device) {
  std::vector<float> inv(size_t(rotary / 2));
  for (int64_t i = 0; i < rotary / 2; ++i)
    inv[size_t(i)] = 1.0f / std::pow(10000.0f, float(2 * i) / float(rotary));
  VELKOR_TRY(t, tensor::rotary_tables(inv, positions));
  VELKOR_TRY(c, t.cos.to(device));
  VELKOR_TRY(s, t.sin.to(device));
  return tensor::RotaryTables{c, s};
}

}  // namespace

Result<Tensor> estimator_attention(const Attention& attn, const Tensor& x) {
  const int64_t B = x.dim(0), L = x.dim(1), H = attn.n_heads, d = attn.head_dim;
  const int64_t r = std::min(d, attn.rotary_width);
  VELKOR_TRY(qkv, linear_forward(attn.qkv, x));
  VELKOR_TRY(q5, qkv.reshape(Shape{B, L, 3, H, d}));
  std::array<int, 5> perm = {2, 0, 3, 1, 4};
  VELKOR_TRY(heads, tensor::permute(q5, perm));  // [3, B, H, L, d]
  VELKOR_TRY(qk, heads.rows(0, 2));
  VELKOR_TRY(vv, heads.rows(2, 3));
  // The rotated pairs: queries and keys alike, so their dot products are those of
  // the pairs whatever order the rotated elements are kept in.
  VELKOR_TRY(tables, estimator_rotary_tables(r, L, x.device()));
  VELKOR_TRY(qk_rot, tensor::rotary(qk, tables, 0, tensor::RotaryStyle::AdjacentPairs, -2));
  VELKOR_TRY(q0, qk_rot.rows(0, 1));
  VELKOR_TRY(k0, qk_rot.rows(1, 2));
  VELKOR_TRY(q, q0.reshape(Shape{B, H, L, d}));
  VELKOR_TRY(k, k0.reshape(Shape{B, H, L, d}));
  VELKOR_TRY(v, vv.reshape(Shape{B, H, L, d}));
  tensor::AttentionOptions opts;
  opts.scale = 1.0f / std::sqrt(float(d));
  VELKOR_TRY(o, tensor::attention(q, k, v, opts));  // [B, H, L, d]
  std::array<int, 4> back = {0, 2, 1, 3};
  VELKOR_TRY(ot, tensor::permute(o, back));
  VELKOR_TRY(of, ot.reshape(Shape{B, L, H * d}));
  return linear_forward(attn.o_proj, of);
}

namespace {

struct BlockMod {
  Tensor shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp;  // [1, 1, D]; scales hold 1 + scale
};

Result<BlockMod> split_modulation(const Tensor& table, const Tensor& modulation) {
  const int64_t D = table.dim(1);
  VELKOR_TRY(t3, table.reshape(Shape{1, 6, D}));
  VELKOR_TRY(mod, tensor::add(t3, modulation));
  std::array<Tensor, 6> p;
  for (int i = 0; i < 6; ++i) {
    VELKOR_TRY(s, tensor::narrow(mod, 1, i, 1));
    p[size_t(i)] = s;
  }
  VELKOR_TRY(s1, tensor::add_scalar(p[1], 1.0));
  VELKOR_TRY(s2, tensor::add_scalar(p[4], 1.0));
  return BlockMod{p[0], s1, p[2], p[3], s2, p[5]};
}

// norm(x) · scale1 + shift
Result<Tensor> modulate(const Tensor& normed, const Tensor& scale1, const Tensor& shift) {
  VELKOR_TRY(a, tensor::mul(normed, scale1));
  return tensor::add(a, shift);
}

// x + gate · y, written into the product.
Result<Tensor> gated_residual(const Tensor& x, const Tensor& gate, const Tensor& y) {
  VELKOR_TRY(g, tensor::mul(gate, y));
  VELKOR_CHECK(tensor::add_into(g, x));
  return g;
}

}  // namespace

Result<Tensor> transformer_block_forward(const TransformerBlock& block, const Tensor& x, const Tensor& modulation) {
  if (!modulation.defined()) {
    VELKOR_TRY(n1, estimator_rms_norm(block.attn_norm, x));
    VELKOR_TRY(a, estimator_attention(block.attn, n1));
    VELKOR_TRY(h, tensor::add(x, a));
    VELKOR_TRY(n2, estimator_rms_norm(block.mlp_norm, h));
    VELKOR_TRY(m, estimator_mlp(block.mlp, n2));
    return tensor::add(h, m);
  }
  VELKOR_TRY(mod, split_modulation(block.scale_shift_table, modulation));
  VELKOR_TRY(n1, estimator_rms_norm(block.attn_norm, x));
  VELKOR_TRY(a, modulate(n1, mod.scale_msa, mod.shift_msa));
  VELKOR_TRY(att, estimator_attention(block.attn, a));
  VELKOR_TRY(h, gated_residual(x, mod.gate_msa, att));
  VELKOR_TRY(n2, estimator_rms_norm(block.mlp_norm, h));
  VELKOR_TRY(b, modulate(n2, mod.scale_mlp, mod.shift_mlp));
  VELKOR_TRY(m, estimator_mlp(block.mlp, b));
  return gated_residual(h, mod.gate_mlp, m);
}

namespace {

// norm(h) · (1 + scale) + shift with shift, scale the rows of table + embed.
Result<Tensor> final_modulation(const LayerNorm& norm, const Tensor& table, const Tensor& embed, const Tensor& h) {
  VELKOR_TRY(ss, tensor::add(table, embed));  // [2, D]
  VELKOR_TRY(shift, ss.rows(0, 1));
  VELKOR_TRY(scale, ss.rows(1, 2));
  VELKOR_TRY(scale1, tensor::add_scalar(scale, 1.0));
  VELKOR_TRY(n, tensor::layer_norm(h, norm.gamma, Tensor(), float(norm.epsilon)));
  return modulate(n, scale1, shift);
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
  std::array<Tensor, 2> joined = {input, h1};
  VELKOR_TRY(cat, tensor::concat(joined, 2));
  VELKOR_TRY(h2, project_layer_forward(e.connection_proj, cat));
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
