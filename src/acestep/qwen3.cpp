#include "acestep/qwen3.h"

#include <cmath>

#include <fmt/format.h>

#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/shape_ops.h"
#include "weights/tensor_convert.h"

namespace velkor::acestep {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightLayout;

namespace {

Qwen3RmsNorm ones_norm(uint64_t width, double eps) {
  Qwen3RmsNorm n;
  n.eps = eps;
  auto w = Tensor::full(DType::F32, Shape{int64_t(width)}, 1.0);
  if (w) n.weight = *w;
  return n;
}

void visit_norm(weights::RecordWalk& w, std::string_view name, Qwen3RmsNorm& n, uint64_t width) {
  w.field("Struct:Qwen3RmsNorm", name, [&] {
    w.param("Struct:Qwen3RmsNorm", "weight", {{width}, weights::kFloatTypes}, weights::tensor_sink(&n.weight));
  });
}

void visit_linear(weights::RecordWalk& w, std::string_view name, Tensor& t, uint64_t out, uint64_t in) {
  w.field("Struct:Linear", name, [&] {
    w.param("Struct:Linear", "weight", {{out, in}, weights::kFloatTypes}, weights::tensor_sink(&t));
  });
}

Result<Tensor> lin(const Tensor& x, const Tensor& w) { return tensor::linear(x, w, WeightLayout::OutIn); }

}  // namespace

Result<Qwen3Model> init_qwen3_model(const Qwen3Config& c, const tensor::Device& device) {
  if (c.num_attention_heads == 0 || c.num_key_value_heads == 0)
    return fail("Qwen3 config needs at least one attention head and one key-value head");
  if (c.num_attention_heads % c.num_key_value_heads != 0)
    return fail("Qwen3 config: {} attention heads are not a multiple of {} key-value heads", c.num_attention_heads,
                c.num_key_value_heads);
  Qwen3Model m;
  m.hidden_size = c.hidden_size;
  m.intermediate_size = c.intermediate_size;
  m.vocab_size = c.vocab_size;
  m.head_dim = c.head_dim != 0 ? c.head_dim : c.hidden_size / c.num_attention_heads;
  if (m.head_dim % 2 != 0) return fail("Qwen3 config: head width {} is odd", m.head_dim);
  m.num_attention_heads = c.num_attention_heads;
  m.num_key_value_heads = c.num_key_value_heads;
  m.rope_theta = c.rope_theta;
  m.device = device;
  m.layers.resize(c.num_hidden_layers);
  for (auto& l : m.layers) {
    l.self_attn.num_attention_heads = c.num_attention_heads;
    l.self_attn.num_key_value_heads = c.num_key_value_heads;
    l.self_attn.head_dim = m.head_dim;
    l.self_attn.softmax_scale = std::pow(float(m.head_dim), -0.5f);
    l.self_attn.q_norm = ones_norm(m.head_dim, c.rms_norm_eps);
    l.self_attn.k_norm = ones_norm(m.head_dim, c.rms_norm_eps);
    l.input_layernorm = ones_norm(c.hidden_size, c.rms_norm_eps);
    l.post_attention_layernorm = ones_norm(c.hidden_size, c.rms_norm_eps);
  }
  m.norm = ones_norm(c.hidden_size, c.rms_norm_eps);
  return m;
}

void visit_qwen3_model(weights::RecordWalk& w, Qwen3Model& m) {
  const uint64_t D = m.hidden_size, I = m.intermediate_size, d = m.head_dim;
  const uint64_t H = m.num_attention_heads, K = m.num_key_value_heads;
  w.field("Struct:Embedding", "embed_tokens", [&] {
    w.param("Struct:Embedding", "weight", {{m.vocab_size, D}, weights::kFloatTypes},
            weights::tensor_sink(&m.embed_tokens));
  });
  w.list("Struct:Qwen3Model", "layers", m.layers.size(), [&](size_t i) {
    Qwen3DecoderLayer& l = m.layers[i];
    w.field("Struct:Qwen3DecoderLayer", "self_attn", [&] {
      visit_linear(w, "q_proj", l.self_attn.q_proj, H * d, D);
      visit_linear(w, "k_proj", l.self_attn.k_proj, K * d, D);
      visit_linear(w, "v_proj", l.self_attn.v_proj, K * d, D);
      visit_linear(w, "o_proj", l.self_attn.o_proj, D, H * d);
      visit_norm(w, "q_norm", l.self_attn.q_norm, d);
      visit_norm(w, "k_norm", l.self_attn.k_norm, d);
    });
    w.field("Struct:Qwen3DecoderLayer", "mlp", [&] {
      visit_linear(w, "gate_proj", l.mlp.gate_proj, I, D);
      visit_linear(w, "up_proj", l.mlp.up_proj, I, D);
      visit_linear(w, "down_proj", l.mlp.down_proj, D, I);
    });
    visit_norm(w, "input_layernorm", l.input_layernorm, D);
    visit_norm(w, "post_attention_layernorm", l.post_attention_layernorm, D);
  });
  visit_norm(w, "norm", m.norm, D);
}

Result<Qwen3Model> load_qwen3_model(const Qwen3Config& config, const std::string& path,
                                    const tensor::Device& device) {
  const std::string context = fmt::format("failed to load Qwen3 weights from {}", path);
  VELKOR_TRY(model, init_qwen3_model(config, device));
  auto store = weights::WeightStore::open_burnpack(path);
  if (!store) return fail(weights::store_error_context(std::move(store).error(), context));
  weights::RecordWalk walk;
  visit_qwen3_model(walk, model);
  auto applied = weights::apply(*store, walk);
  if (!applied) return fail(weights::store_error_context(std::move(applied).error(), context));
  return model;
}

uint64_t Qwen3Model::weight_bytes() const {
  uint64_t n = embed_tokens.nbytes() + norm.weight.nbytes();
  for (const auto& l : layers) {
    for (const Tensor* t : {&l.self_attn.q_proj, &l.self_attn.k_proj, &l.self_attn.v_proj, &l.self_attn.o_proj,
                            &l.self_attn.q_norm.weight, &l.self_attn.k_norm.weight, &l.mlp.gate_proj,
                            &l.mlp.up_proj, &l.mlp.down_proj, &l.input_layernorm.weight,
                            &l.post_attention_layernorm.weight})
      n += t->nbytes();
  }
  return n;
}

Result<tensor::RotaryTables> rope_tables(int64_t n, uint64_t head_dim, double theta) {
  const uint64_t half = head_dim / 2;
  std::vector<float> inv_freq(half);
  for (uint64_t i = 0; i < half; ++i) {
    double power = std::pow(theta, double(2 * i) / double(head_dim));
    inv_freq[i] = 1.0f / float(power);
  }
  return tensor::rotary_tables(inv_freq, n);
}

Result<Tensor> apply_qwen3_rope(const Tensor& x, const tensor::RotaryTables& tables, int64_t start, int seq_axis) {
  return tensor::rotary(x, tables, start, tensor::RotaryStyle::HalfSplit, seq_axis);
}

Result<Tensor> qwen3_rms_norm(const Qwen3RmsNorm& norm, const Tensor& x) {
  return tensor::rms_norm(x, norm.weight, float(norm.eps));
}

Result<Tensor> qwen3_mlp_forward(const Qwen3Mlp& mlp, const Tensor& x) {
  VELKOR_TRY(g, lin(x, mlp.gate_proj));
  VELKOR_TRY(u, lin(x, mlp.up_proj));
  VELKOR_TRY(sg, tensor::silu(g));
  VELKOR_TRY(h, tensor::mul(sg, u));
  return lin(h, mlp.down_proj);
}

Result<Tensor> Qwen3Model::embed(const Tensor& ids) const {
  for (int64_t id : ids.to_i64_vector())
    if (id < 0 || uint64_t(id) >= vocab_size)
      return fail("token id {} is outside the token table of {} rows", id, vocab_size);
  return tensor::embedding(embed_tokens, ids);
}

namespace {

// q/k/v of x [B, S, D] -> q [B, S, H, d] normed and rotated, k likewise, v [B, S, K, d].
struct Qkv {
  Tensor q, k, v;
};

Result<Qkv> project_qkv(const Qwen3Attention& a, const Tensor& h, const tensor::RotaryTables& tables,
                        int64_t start) {
  const int64_t B = h.dim(0), S = h.dim(1);
  const int64_t H = int64_t(a.num_attention_heads), K = int64_t(a.num_key_value_heads), d = int64_t(a.head_dim);
  VELKOR_TRY(q0, lin(h, a.q_proj));
  VELKOR_TRY(k0, lin(h, a.k_proj));
  VELKOR_TRY(v0, lin(h, a.v_proj));
  VELKOR_TRY(q1, q0.reshape(Shape{B, S, H, d}));
  VELKOR_TRY(k1, k0.reshape(Shape{B, S, K, d}));
  VELKOR_TRY(v1, v0.reshape(Shape{B, S, K, d}));
  VELKOR_TRY(q2, qwen3_rms_norm(a.q_norm, q1));
  VELKOR_TRY(k2, qwen3_rms_norm(a.k_norm, k1));
  VELKOR_TRY(q3, apply_qwen3_rope(q2, tables, start, 1));
  VELKOR_TRY(k3, apply_qwen3_rope(k2, tables, start, 1));
  return Qkv{q3, k3, v1};
}

}  // namespace

Result<Tensor> qwen3_layer_forward(const Qwen3DecoderLayer& layer, const Tensor& x,
                                   const tensor::RotaryTables& tables, int64_t start, Qwen3LayerCache* cache) {
  const Qwen3Attention& a = layer.self_attn;
  const int64_t B = x.dim(0), S = x.dim(1);
  const int64_t H = int64_t(a.num_attention_heads), d = int64_t(a.head_dim);
  VELKOR_TRY(h, qwen3_rms_norm(layer.input_layernorm, x));
  VELKOR_TRY(qkv, project_qkv(a, h, tables, start));
  VELKOR_TRY(q, tensor::transpose(qkv.q, 1, 2));  // [B, H, S, d]
  VELKOR_TRY(k, tensor::transpose(qkv.k, 1, 2));  // [B, K, S, d]
  VELKOR_TRY(v, tensor::transpose(qkv.v, 1, 2));
  tensor::AttentionOptions opt;
  opt.scale = a.softmax_scale;
  opt.causal = true;
  Tensor attn;
  if (cache != nullptr) {
    if (cache->length != start) return fail("key-value cache holds {} positions, not {}", cache->length, start);
    if (start + S > cache->key.dim(2))
      return fail("key-value cache of {} positions cannot take {} more after {}", cache->key.dim(2), S, start);
    VELKOR_CHECK(tensor::assign_slice(cache->key, 2, start, k));
    VELKOR_CHECK(tensor::assign_slice(cache->value, 2, start, v));
    cache->length = start + S;
    opt.kv_len = start + S;
    opt.q_offset = start;
    VELKOR_TRY(o, tensor::attention(q, cache->key, cache->value, opt));
    attn = o;
  } else {
    opt.q_offset = 0;
    VELKOR_TRY(o, tensor::attention(q, k, v, opt));
    attn = o;
  }
  VELKOR_TRY(at, tensor::transpose(attn, 1, 2));  // [B, S, H, d]
  VELKOR_TRY(flat, at.reshape(Shape{B, S, H * d}));
  VELKOR_TRY(o, lin(flat, a.o_proj));
  VELKOR_TRY(x1, tensor::add(x, o));
  VELKOR_TRY(h2, qwen3_rms_norm(layer.post_attention_layernorm, x1));
  VELKOR_TRY(m, qwen3_mlp_forward(layer.mlp, h2));
  return tensor::add(x1, m);
}

Result<Tensor> Qwen3Model::encode_text(const Tensor& ids) const {
  if (ids.rank() != 2 || ids.dim(0) != 1) return fail("encode_text takes ids [1, n], got {}", ids.shape().to_string());
  const int64_t n = ids.dim(1);
  VELKOR_TRY(tables, rope_tables(n, head_dim, rope_theta));
  VELKOR_TRY(x, embed(ids));
  for (const auto& layer : layers) {
    VELKOR_TRY(y, qwen3_layer_forward(layer, x, tables, 0, nullptr));
    x = std::move(y);
  }
  return qwen3_rms_norm(norm, x);
}

Result<std::vector<Qwen3LayerCache>> new_qwen3_caches(const Qwen3Model& model, int64_t capacity) {
  std::vector<Qwen3LayerCache> caches(model.layers.size());
  const Shape shape{1, int64_t(model.num_key_value_heads), capacity, int64_t(model.head_dim)};
  for (auto& c : caches) {
    VELKOR_TRY(k, Tensor::zeros(DType::F32, shape));
    VELKOR_TRY(v, Tensor::zeros(DType::F32, shape));
    c.key = std::move(k);
    c.value = std::move(v);
  }
  return caches;
}

Result<Tensor> qwen3_decode_rows(const Qwen3Model& model, std::span<const int64_t> ids,
                                 std::span<const int64_t> positions,
                                 std::span<std::vector<Qwen3LayerCache>* const> caches,
                                 const tensor::RotaryTables& tables) {
  const int64_t R = int64_t(ids.size());
  if (positions.size() != ids.size() || caches.size() != ids.size())
    return fail("decode step: {} ids, {} positions and {} caches", ids.size(), positions.size(), caches.size());
  const int64_t D = int64_t(model.hidden_size);
  const int64_t H = int64_t(model.num_attention_heads), d = int64_t(model.head_dim);
  VELKOR_TRY(id_tensor, Tensor::from_i64(Shape{R, 1}, ids));
  VELKOR_TRY(x, model.embed(id_tensor));  // [R, 1, D]
  for (size_t li = 0; li < model.layers.size(); ++li) {
    const Qwen3DecoderLayer& layer = model.layers[li];
    const Qwen3Attention& a = layer.self_attn;
    VELKOR_TRY(h, qwen3_rms_norm(layer.input_layernorm, x));
    // One pass over each projection for all rows; rotary and attention per row.
    VELKOR_TRY(q0, lin(h, a.q_proj));
    VELKOR_TRY(k0, lin(h, a.k_proj));
    VELKOR_TRY(v0, lin(h, a.v_proj));
    const int64_t K = int64_t(a.num_key_value_heads);
    VELKOR_TRY(q1, q0.reshape(Shape{R, 1, H, d}));
    VELKOR_TRY(k1, k0.reshape(Shape{R, 1, K, d}));
    VELKOR_TRY(v1, v0.reshape(Shape{R, K, 1, d}));  // S = 1: [R, 1, K, d] is [R, K, 1, d]
    VELKOR_TRY(q2, qwen3_rms_norm(a.q_norm, q1));
    VELKOR_TRY(k2, qwen3_rms_norm(a.k_norm, k1));
    std::vector<Tensor> rows;
    rows.reserve(size_t(R));
    for (int64_t r = 0; r < R; ++r) {
      Qwen3LayerCache& cache = (*caches[size_t(r)])[li];
      const int64_t pos = positions[size_t(r)];
      if (cache.length != pos) return fail("key-value cache holds {} positions, not {}", cache.length, pos);
      if (pos + 1 > cache.key.dim(2)) return fail("key-value cache of {} positions is full", cache.key.dim(2));
      VELKOR_TRY(qr, q2.rows(r, r + 1));
      VELKOR_TRY(kr, k2.rows(r, r + 1));
      VELKOR_TRY(vr, v1.rows(r, r + 1));
      VELKOR_TRY(qrot, apply_qwen3_rope(qr, tables, pos, 1));
      VELKOR_TRY(krot, apply_qwen3_rope(kr, tables, pos, 1));
      VELKOR_TRY(qh, qrot.reshape(Shape{1, H, 1, d}));
      VELKOR_TRY(kh, krot.reshape(Shape{1, K, 1, d}));
      VELKOR_CHECK(tensor::assign_slice(cache.key, 2, pos, kh));
      VELKOR_CHECK(tensor::assign_slice(cache.value, 2, pos, vr));
      cache.length = pos + 1;
      tensor::AttentionOptions opt;
      opt.scale = a.softmax_scale;
      opt.causal = true;
      opt.kv_len = pos + 1;
      opt.q_offset = pos;
      VELKOR_TRY(o, tensor::attention(qh, cache.key, cache.value, opt));
      VELKOR_TRY(of, o.reshape(Shape{1, 1, H * d}));
      rows.push_back(std::move(of));
    }
    VELKOR_TRY(attn, tensor::concat(rows, 0));  // [R, 1, H·d]
    VELKOR_TRY(o, lin(attn, a.o_proj));
    VELKOR_TRY(x1, tensor::add(x, o));
    VELKOR_TRY(h2, qwen3_rms_norm(layer.post_attention_layernorm, x1));
    VELKOR_TRY(m, qwen3_mlp_forward(layer.mlp, h2));
    VELKOR_TRY(x2, tensor::add(x1, m));
    x = std::move(x2);
  }
  VELKOR_TRY(out, qwen3_rms_norm(model.norm, x));
  return out.reshape(Shape{R, D});
}

}  // namespace velkor::acestep
