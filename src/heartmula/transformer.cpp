#include "heartmula/transformer.h"

#include <cmath>

#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/shape_ops.h"

namespace velkor::heartmula {

namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::WeightLayout;

Result<Tensor> norm(const HeartmulaRmsNorm& n, const Tensor& x) {
  return tensor::rms_norm(x, n.scale, static_cast<float>(n.eps));
}

Result<Tensor> layer_forward(const HeartmulaTransformerLayer& l, const Tensor& x, LayerKvCache& kv,
                             TransformerCache& cache, int64_t start, bool causal) {
  const int64_t b = x.dim(0), t = x.dim(1), hidden = x.dim(2);
  const int64_t h = l.attn.n_heads, kvh = l.attn.n_kv_heads, d = l.attn.head_dim;
  VELKOR_TRY(n, norm(l.sa_norm, x));
  VELKOR_TRY(q0, tensor::linear(n, l.attn.q_proj, WeightLayout::OutIn));
  VELKOR_TRY(k0, tensor::linear(n, l.attn.k_proj, WeightLayout::OutIn));
  VELKOR_TRY(v0, tensor::linear(n, l.attn.v_proj, WeightLayout::OutIn));
  VELKOR_TRY(q1, q0.reshape(Shape{b, t, h, d}));
  VELKOR_TRY(k1, k0.reshape(Shape{b, t, kvh, d}));
  VELKOR_TRY(v1, v0.reshape(Shape{b, t, kvh, d}));
  VELKOR_TRY(q2, tensor::rotary(q1, cache.rope, start, tensor::RotaryStyle::AdjacentPairs, 1));
  VELKOR_TRY(k2, tensor::rotary(k1, cache.rope, start, tensor::RotaryStyle::AdjacentPairs, 1));
  VELKOR_TRY(q, tensor::transpose(q2, 1, 2));
  VELKOR_TRY(k, tensor::transpose(k2, 1, 2));
  VELKOR_TRY(v, tensor::transpose(v1, 1, 2));
  VELKOR_CHECK(tensor::assign_slice(kv.key, 2, start, k));
  VELKOR_CHECK(tensor::assign_slice(kv.value, 2, start, v));
  tensor::AttentionOptions opt;
  opt.scale = 1.0f / std::sqrt(static_cast<float>(d));
  opt.causal = causal;
  opt.kv_len = start + t;
  opt.q_offset = start;
  VELKOR_TRY(a0, tensor::attention(q, kv.key, kv.value, opt));
  VELKOR_TRY(a1, tensor::transpose(a0, 1, 2));
  VELKOR_TRY(a2, a1.reshape(Shape{b, t, hidden}));
  VELKOR_TRY(a, tensor::linear(a2, l.attn.output_proj, WeightLayout::OutIn));
  VELKOR_TRY(hres, tensor::add(x, a));
  VELKOR_TRY(m, norm(l.mlp_norm, hres));
  VELKOR_TRY(g, tensor::linear(m, l.mlp.w1, WeightLayout::OutIn));
  VELKOR_TRY(up, tensor::linear(m, l.mlp.w3, WeightLayout::OutIn));
  VELKOR_TRY(sg, tensor::unary(tensor::UnaryOp::Silu, g));
  VELKOR_TRY(prod, tensor::mul(sg, up));
  VELKOR_TRY(down, tensor::linear(prod, l.mlp.w2, WeightLayout::OutIn));
  return tensor::add(hres, down);
}

Result<Tensor> forward(const HeartmulaTransformer& t, const Tensor& x, TransformerCache& cache, int64_t start,
                       bool causal) {
  if (start + x.dim(1) > cache.capacity)
    return fail("key-value cache of {} positions cannot take positions {}..{}", cache.capacity, start,
                start + x.dim(1));
  Tensor h = x;
  for (size_t i = 0; i < t.layers.size(); ++i) {
    VELKOR_TRY(next, layer_forward(t.layers[i], h, cache.layers[i], cache, start, causal));
    h = std::move(next);
  }
  cache.length = start + x.dim(1);
  VELKOR_TRY(last, tensor::narrow(h, 1, x.dim(1) - 1, 1));
  VELKOR_TRY(normed, norm(t.norm, last));
  return normed.reshape(Shape{x.dim(0), x.dim(2)});
}

}  // namespace

std::vector<float> heartmula_rope_frequencies(const HeartmulaConfig& c, int64_t head_dim) {
  const float two_pi = 6.2831855f;
  const float high_wavelen = c.rope_old_context / c.rope_high_freq_factor;  // 2048
  const float low_wavelen = c.rope_old_context / c.rope_low_freq_factor;    // 8192
  const float inv_factor = 1.0f / c.rope_scale_factor;                      // 0.03125
  std::vector<float> f(static_cast<size_t>(head_dim / 2));
  for (size_t i = 0; i < f.size(); ++i) {
    float e = -static_cast<float>(2 * i) / static_cast<float>(head_dim);
    float freq = std::pow(c.rope_base, e);
    float wavelen = two_pi / freq;
    if (wavelen < high_wavelen) {
    } else if (wavelen > low_wavelen) {
      freq = freq * inv_factor;
    } else {
      float s = (c.rope_old_context / wavelen - 1.0f) / (c.rope_high_freq_factor - c.rope_low_freq_factor);
      freq = s * freq + ((1.0f - s) * freq) * inv_factor;
    }
    f[i] = freq;
  }
  return f;
}

Result<TransformerCache> new_transformer_cache(const HeartmulaTransformer& t, const HeartmulaConfig& config,
                                               int64_t batch, int64_t capacity) {
  TransformerCache cache;
  cache.capacity = capacity;
  const int64_t d = t.config.head_dim(config.hidden);
  for (size_t i = 0; i < t.layers.size(); ++i) {
    VELKOR_TRY(k, Tensor::zeros(tensor::DType::F32, Shape{batch, t.config.n_kv_heads, capacity, d}));
    VELKOR_TRY(v, Tensor::zeros(tensor::DType::F32, Shape{batch, t.config.n_kv_heads, capacity, d}));
    cache.layers.push_back({std::move(k), std::move(v)});
  }
  std::vector<float> freqs = heartmula_rope_frequencies(config, d);
  VELKOR_TRY(rope, tensor::rotary_tables(freqs, capacity));
  cache.rope = std::move(rope);
  return cache;
}

Result<Tensor> transformer_prefill(const HeartmulaTransformer& t, const Tensor& x, TransformerCache& cache) {
  cache.length = 0;
  return forward(t, x, cache, 0, true);
}

Result<Tensor> transformer_step(const HeartmulaTransformer& t, const Tensor& x, TransformerCache& cache) {
  return forward(t, x, cache, cache.length, false);
}

}  // namespace velkor::heartmula
