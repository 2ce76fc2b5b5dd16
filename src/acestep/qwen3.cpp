/*
 * Builds a Qwen3 decoder from its config, fills it from a burnpack file and runs whole prompts
 * through it. forward_prompt holds the layer loop for both uses: without caches it serves
 * encode_text, and with caches it is the planner's prefill, leaving keys and values for the later
 * steps to read. It returns final-norm hidden states, not logits; a caller that wants logits
 * multiplies them with the token table. The rotary settings here must stay the same for prompts
 * and steps, since both work on the same caches.
 */
#include "acestep/qwen3.h"

#include <cmath>

#include <fmt/format.h>

#include "nn/attention.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"

namespace velkor::acestep {

using tensor::Shape;
using tensor::Tensor;

Result<Qwen3Model> init_qwen3_model(const Qwen3Config& c, const tensor::Device& device) {
  // Tested first because the head width below may be a division by num_attention_heads.
  if (c.num_attention_heads == 0 || c.num_key_value_heads == 0)
    return fail("Qwen3 config needs at least one attention head and one key-value head");
  Qwen3Model m;
  m.hidden_size = c.hidden_size;
  m.vocab_size = c.vocab_size;
  // An explicit width wins and need not equal hidden_size / heads; otherwise 1024 / 16 gives 64.
  m.head_dim = c.head_dim != 0 ? c.head_dim : c.hidden_size / c.num_attention_heads;
  m.num_attention_heads = c.num_attention_heads;
  m.num_key_value_heads = c.num_key_value_heads;
  m.rope_theta = c.rope_theta;
  // One over the square root of the head width, the usual attention scaling: 64 gives 0.125.
  m.softmax_scale = std::pow(float(m.head_dim), -0.5f);
  m.device = device;
  nn::DecoderConfig d;
  d.d_model = int64_t(c.hidden_size);
  d.n_layers = int64_t(c.num_hidden_layers);
  d.n_heads = int64_t(c.num_attention_heads);
  d.n_kv_heads = int64_t(c.num_key_value_heads);
  d.head_dim = int64_t(m.head_dim);
  d.hidden = int64_t(c.intermediate_size);
  d.vocab = int64_t(c.vocab_size);
  d.embedding = true;
  d.output_head = false;  // tied: logits come from the token table
  d.norm_eps = c.rms_norm_eps;
  d.qk_norm = true;
  // Must agree with the style in Qwen3Model::rotary, or queries and keys would be rotated in
  // another layout than the decoder expects.
  d.rotary_style = tensor::RotaryStyle::HalfSplit;
  auto dec = nn::make_decoder(d);
  if (!dec) return fail(std::move(dec).error().context("invalid Qwen3 config"));
  m.decoder = std::move(*dec);
  return m;
}

void visit_qwen3_model(weights::RecordWalk& w, Qwen3Model& m) { nn::visit(w, m.decoder); }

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
  // Moves the decoder only after apply has filled it on the host.
  if (!(device == tensor::Device::cpu())) VELKOR_CHECK(nn::move_to(model.decoder, device));
  return model;
}

// Undefined tensors count as 0. The token table counts once, as it also serves as the output
// matrix. The layer tensors are listed by hand, so a new one must be added here to be counted.
uint64_t Qwen3Model::weight_bytes() const {
  auto b = [](const Tensor& t) { return t.defined() ? uint64_t(t.nbytes()) : 0; };
  uint64_t n = b(decoder.embed.weight) + b(decoder.norm.weight);
  for (const auto& l : decoder.layers)
    for (const Tensor* t : {&l.wq.weight, &l.wk.weight, &l.wv.weight, &l.wo.weight, &l.q_norm.weight, &l.k_norm.weight,
                            &l.mlp.gate.weight, &l.mlp.up.weight, &l.mlp.down.weight, &l.attn_norm.weight,
                            &l.ffn_norm.weight})
      n += b(*t);
  return n;
}

std::vector<float> qwen3_inv_freq(uint64_t head_dim, double theta) {
  const uint64_t half = head_dim / 2;
  std::vector<float> inv_freq(half);
  // The power is taken in double, then rounded to float before the division; another order could
  // change the last bits. With head_dim 4 and theta 10000 the two values are 1 and 1 / 10000^(2/4)
  // = 0.01.
  for (uint64_t i = 0; i < half; ++i) inv_freq[i] = 1.0f / float(std::pow(theta, double(2 * i) / double(head_dim)));
  return inv_freq;
}

Result<tensor::RotaryTables> rope_tables(int64_t n, uint64_t head_dim, double theta, const tensor::Device& device) {
  VELKOR_TRY(tables, tensor::rotary_tables(qwen3_inv_freq(head_dim, theta), n));
  // The tables are computed on the host, so the CPU case returns them without a copy.
  if (device == tensor::Device::cpu()) return tables;
  VELKOR_TRY(cos, tables.cos.to(device));
  VELKOR_TRY(sin, tables.sin.to(device));
  return tensor::RotaryTables{std::move(cos), std::move(sin)};
}

Result<Tensor> apply_qwen3_rope(const Tensor& x, const tensor::RotaryTables& tables, int64_t start, int seq_axis) {
  return tensor::rotary(x, tables, start, tensor::RotaryStyle::HalfSplit, seq_axis);
}

Result<nn::Rotary> Qwen3Model::rotary(int64_t positions) const {
  return nn::Rotary::make(qwen3_inv_freq(head_dim, rope_theta), positions, tensor::RotaryStyle::HalfSplit, device);
}

Result<Tensor> Qwen3Model::embed(const Tensor& ids) const {
  // Reads the ids back to the host on every call, so that a bad id becomes an error instead of a
  // lookup outside the table.
  for (int64_t id : ids.to_i64_vector())
    if (id < 0 || uint64_t(id) >= vocab_size)
      return fail("token id {} is outside the token table of {} rows", id, vocab_size);
  return decoder.embed.forward(ids);
}

Result<Tensor> Qwen3Model::forward_prompt(const Tensor& ids, std::vector<nn::KvCache>* caches) const {
  if (ids.rank() != 2 || ids.dim(0) != 1) return fail("Qwen3 forward takes ids [1, n], got {}", ids.shape().to_string());
  const int64_t n = ids.dim(1);
  const int64_t H = int64_t(num_attention_heads), K = int64_t(num_key_value_heads), d = int64_t(head_dim);
  if (caches != nullptr && caches->size() != decoder.layers.size())
    return fail("expected {} caches, got {}", decoder.layers.size(), caches->size());
  // The first cache speaks for all, since each call appends the same n positions to every layer.
  const int64_t start = caches != nullptr ? (*caches)[0].total() : 0;
  // Checked before the layer loop: a failure halfway would leave some layers longer than others.
  if (caches != nullptr) VELKOR_CHECK((*caches)[0].check_append(n));
  // The prompt occupies positions start to start + n - 1, so the table needs start + n entries.
  VELKOR_TRY(rot, rotary(start + n));
  VELKOR_TRY(x, embed(ids));
  // The whole prompt at once, in the tensor core's GEMM order.
  for (size_t li = 0; li < decoder.layers.size(); ++li) {
    const nn::DecoderLayer& l = decoder.layers[li];
    VELKOR_TRY(h, l.attn_norm.forward(x));
    VELKOR_TRY(q0, l.wq.forward(h));
    VELKOR_TRY(k0, l.wk.forward(h));
    VELKOR_TRY(v0, l.wv.forward(h));
    // Queries have H heads, keys and values only K. With H = 16 and K = 8, each key-value head
    // serves two query heads.
    VELKOR_TRY(q1, q0.reshape(Shape{1, n, H, d}));
    VELKOR_TRY(k1, k0.reshape(Shape{1, n, K, d}));
    VELKOR_TRY(v1, v0.reshape(Shape{1, n, K, d}));
    // Normalized after the split into heads, so the norm runs over the d values of one head.
    VELKOR_TRY(q2, l.q_norm.forward(q1));
    VELKOR_TRY(k2, l.k_norm.forward(k1));
    // Axis 1 is still the sequence here, before the transpose. Values carry no position and are
    // not rotated.
    VELKOR_TRY(q3, rot.apply(q2, start, 1));
    VELKOR_TRY(k3, rot.apply(k2, start, 1));
    VELKOR_TRY(q, tensor::transpose(q3, 1, 2));
    VELKOR_TRY(k, tensor::transpose(k3, 1, 2));
    VELKOR_TRY(v, tensor::transpose(v1, 1, 2));
    Tensor a;
    if (caches != nullptr) {
      nn::KvCache& cache = (*caches)[li];
      // The keys are stored already rotated, so a later step rotates only its own new ones.
      // Attention then reads everything cached, not just this prompt.
      VELKOR_CHECK(cache.append(k, v));
      VELKOR_TRY(kk, cache.ordered_keys());
      VELKOR_TRY(vv, cache.ordered_values());
      // start tells the causal mask where the queries sit among the cached keys; the branch
      // without caches passes 0.
      VELKOR_TRY(o, nn::grouped_query_attention(q, kk, vv, {nn::MaskKind::Causal, 0}, start, softmax_scale));
      a = std::move(o);
    } else {
      VELKOR_TRY(o, nn::grouped_query_attention(q, k, v, {nn::MaskKind::Causal, 0}, 0, softmax_scale));
      a = std::move(o);
    }
    VELKOR_TRY(at, tensor::transpose(a, 1, 2));
    // The joined heads are H * d wide, which can differ from hidden_size; wo maps them back so
    // that the sum with x fits.
    VELKOR_TRY(flat, at.reshape(Shape{1, n, H * d}));
    VELKOR_TRY(o, l.wo.forward(flat));
    VELKOR_TRY(x1, tensor::add(x, o));
    VELKOR_TRY(h2, l.ffn_norm.forward(x1));
    VELKOR_TRY(m, l.mlp.forward(h2));
    VELKOR_TRY(x2, tensor::add(x1, m));
    x = std::move(x2);
  }
  return decoder.norm.forward(x);
}

Result<Tensor> Qwen3Model::encode_text(const Tensor& ids) const { return forward_prompt(ids, nullptr); }

}  // namespace velkor::acestep
