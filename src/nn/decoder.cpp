/*
 * Builds a decoder's shapes from its configuration, names its weights for a record walk, and runs
 * new positions through it against one key-value cache per layer. make_decoder sets shapes only;
 * the weights arrive through visit. The forward calls here pass check_forward first, then take
 * either the fused single-token kernel or the shared layer loop under StepOrder. Both paths read
 * the current position from the first cache and advance all caches by the same count, so the
 * caches of one set must stay at equal lengths.
 */
#include "nn/decoder.h"

#include <string_view>

#include "nn/decoder_layers.h"
#include "tensor/decode.h"
#include "tensor/decoder_step.h"
#include "tensor/elementwise.h"
#include "tensor/nn.h"
#include "tensor/shape_ops.h"

namespace velkor::nn {

Status DecoderConfig::validate() const {
  // The head counts must be known to be positive before the modulo checks below divide by them.
  if (d_model < 1 || n_layers < 1 || n_heads < 1 || n_kv_heads < 1 || hidden < 1)
    return fail("decoder configuration has a zero size");
  // An explicit head_dim frees the attention width from d_model: 1024 with 6 heads passes only
  // when head_dim is given.
  if (head_dim == 0 && d_model % n_heads != 0)
    return fail("d_model {} is not a multiple of n_heads {}", d_model, n_heads);
  // Each key-value head serves an equal group of query heads, 4 each for 8 over 2.
  if (n_heads % n_kv_heads != 0) return fail("n_heads {} is not a multiple of n_kv_heads {}", n_heads, n_kv_heads);
  // Rotary embedding turns channels in pairs, so an odd width would leave one without a partner.
  if (head_width() % 2 != 0) return fail("head dimension {} is odd", head_width());
  if ((embedding || output_head) && vocab < 1) return fail("decoder configuration has no vocabulary");
  return ok();
}

Result<Decoder> make_decoder(const DecoderConfig& c) {
  VELKOR_CHECK(c.validate());
  Decoder d;
  d.config = c;
  // Queries and keys can differ in total width: 8 heads, 2 key-value heads and a head width of 64
  // give qd 512 and kvd 128. wo maps the 512 back to d_model.
  const int64_t hd = c.head_width(), qd = c.n_heads * hd, kvd = c.n_kv_heads * hd;
  if (c.embedding) d.embed = Embedding{c.vocab, c.d_model, {}};
  d.layers.resize(size_t(c.n_layers));
  for (DecoderLayer& l : d.layers) {
    l.attn_norm = RmsNorm{c.d_model, c.norm_eps, {}, "weight"};
    l.ffn_norm = RmsNorm{c.d_model, c.norm_eps, {}, "weight"};
    l.wq = make_linear(c.d_model, qd, c.layout, c.qkv_bias);
    l.wk = make_linear(c.d_model, kvd, c.layout, c.qkv_bias);
    l.wv = make_linear(c.d_model, kvd, c.layout, c.qkv_bias);
    l.wo = make_linear(qd, c.d_model, c.layout, c.o_bias);
    // These norms have the width of one head because the layer loop applies them after splitting
    // the heads.
    if (c.qk_norm) {
      l.q_norm = RmsNorm{hd, c.norm_eps, {}, "weight"};
      l.k_norm = RmsNorm{hd, c.norm_eps, {}, "weight"};
    }
    l.mlp = make_swiglu(c.d_model, c.hidden, c.layout, c.mlp_bias);
  }
  d.norm = RmsNorm{c.d_model, c.norm_eps, {}, "weight"};
  if (c.output_head) d.head = make_linear(c.d_model, c.vocab, c.layout, false);
  return d;
}

Status move_to(Decoder& d, const tensor::Device& device) {
  // Undefined tensors are skipped, since absent biases, norms, embedding or head are legitimate.
  // The first failure ends the move, and weights moved before it stay on the new device.
  auto move = [&](Tensor& t) -> Status {
    if (!t.defined()) return ok();
    VELKOR_TRY(moved, t.to(device));
    t = std::move(moved);
    return ok();
  };
  auto linear = [&](Linear& l) -> Status {
    VELKOR_CHECK(move(l.weight));
    return move(l.bias);
  };
  VELKOR_CHECK(move(d.embed.weight));
  for (DecoderLayer& l : d.layers) {
    for (RmsNorm* n : {&l.attn_norm, &l.ffn_norm, &l.q_norm, &l.k_norm}) VELKOR_CHECK(move(n->weight));
    for (Linear* w : {&l.wq, &l.wk, &l.wv, &l.wo, &l.mlp.gate, &l.mlp.up, &l.mlp.down}) VELKOR_CHECK(linear(*w));
  }
  VELKOR_CHECK(move(d.norm.weight));
  return linear(d.head);
}

namespace {

// Enters the fields of a dotted relative path around `body`.
template <typename F>
void at(weights::RecordWalk& w, std::string_view path, F&& body) {
  // For "self_attn.q_proj" this enters self_attn, then q_proj, runs the body and leaves twice. An
  // empty path enters nothing and runs the body at the current level.
  size_t depth = 0;
  while (!path.empty()) {
    size_t dot = path.find('.');
    w.enter("Struct", path.substr(0, dot));
    ++depth;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  body();
  for (size_t i = 0; i < depth; ++i) w.leave();
}

}  // namespace

void visit(weights::RecordWalk& w, Decoder& d, const DecoderNames& names) {
  auto norm = [&](std::string_view path, RmsNorm& n) {
    // Replaces the "weight" set by make_decoder, and has to happen before the norm is visited so
    // that the walk sees the configured name.
    n.param = names.norm_param;
    at(w, path, [&] { visit(w, n); });
  };
  if (d.config.embedding) at(w, names.embed, [&] { visit(w, d.embed); });
  at(w, names.layers, [&] {
    for (size_t i = 0; i < d.layers.size(); ++i) {
      DecoderLayer& l = d.layers[i];
      // The decimal index is a path element of its own, so the default names give
      // layers.0.self_attn.q_proj for the first layer.
      w.enter("Vec", std::to_string(i));
      norm(names.attn_norm, l.attn_norm);
      at(w, names.wq, [&] { visit(w, l.wq); });
      at(w, names.wk, [&] { visit(w, l.wk); });
      at(w, names.wv, [&] { visit(w, l.wv); });
      at(w, names.wo, [&] { visit(w, l.wo); });
      if (d.config.qk_norm) {
        norm(names.q_norm, l.q_norm);
        norm(names.k_norm, l.k_norm);
      }
      norm(names.ffn_norm, l.ffn_norm);
      at(w, names.gate, [&] { visit(w, l.mlp.gate); });
      at(w, names.up, [&] { visit(w, l.mlp.up); });
      at(w, names.down, [&] { visit(w, l.mlp.down); });
      w.leave();
    }
  });
  norm(names.norm, d.norm);
  if (d.config.output_head) at(w, names.head, [&] { visit(w, d.head); });
}

Result<std::vector<KvCache>> make_caches(const Decoder& d, int64_t batch, int64_t capacity, bool sliding,
                                         const tensor::Device& device) {
  std::vector<KvCache> caches;
  caches.reserve(d.layers.size());
  for (size_t l = 0; l < d.layers.size(); ++l) {
    // Sized by key-value heads, not query heads: attention shares each of them among its group of
    // query heads, so nothing is stored twice.
    VELKOR_TRY(c, KvCache::make(batch, d.config.n_kv_heads, capacity, d.config.head_width(), sliding, device));
    caches.push_back(std::move(c));
  }
  return caches;
}

namespace {

// Runs before any cache is touched, because an input error found halfway through the layers would
// leave some caches longer than others.
Status check_forward(const Decoder& d, const std::vector<KvCache>& caches, const Tensor& x, const DecoderOutput& o) {
  const DecoderConfig& c = d.config;
  if (!x.defined() || x.dtype() != tensor::DType::F32 || x.rank() != 3 || x.dim(2) != c.d_model)
    return fail("decoder input must be f32 [batch, positions, {}]", c.d_model);
  if (x.dim(1) < 1) return fail("no input positions");
  if (caches.size() != d.layers.size()) return fail("expected {} caches, got {}", d.layers.size(), caches.size());
  for (const KvCache& kv : caches)
    if (kv.keys().dim(0) != x.dim(0)) return fail("caches of batch {} for input of batch {}", kv.keys().dim(0), x.dim(0));
  // The first cache answers for the whole set, which make_caches gives one capacity and the
  // forward calls advance together.
  VELKOR_CHECK(caches[0].check_append(x.dim(1)));
  if (c.output_head) {
    // An r1 of 0 means up to the vocabulary size, so {0, 0} selects every row and {5, 0} those
    // from 5 on, while {5, 5} is refused as empty.
    const int64_t r1 = o.r1 == 0 ? c.vocab : o.r1;
    if (o.r0 < 0 || r1 <= o.r0 || r1 > c.vocab) return fail("invalid logit rows [{}, {})", o.r0, r1);
  }
  return ok();
}

// Every piece in the step order: a prompt gives the bits of its tokens run one at a time.
struct StepOrder {
  static Result<Tensor> norm(const RmsNorm& n, const Tensor& x) { return n.step(x); }
  static Result<Tensor> linear(const Linear& l, const Tensor& x) { return l.step(x); }
  static Result<Tensor> mlp(const SwiGluMlp& m, const Tensor& x) { return m.step(x); }
  static Result<Tensor> head(const Linear& l, const Tensor& x, int64_t r0, int64_t r1) { return l.step(x, r0, r1); }
  // The unnamed last argument is the start position. It is not needed here, as the ring is taken
  // from the cache after the new positions were appended.
  static Result<Tensor> attend(const Tensor& q, const KvCache& cache, int64_t window, int64_t) {
    return tensor::ring_attention(q, cache.keys(), cache.values(), cache.ring(window));
  }
};

Result<Tensor> composed(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& x,
                        const DecoderOutput& o) {
  return detail::run_decoder_layers<StepOrder>(d, caches, rotary, x, o);
}

// The kernel is used for one new position, one or two batch rows and OutIn weights, on a device
// that has it. Other calls go through the layer loop.
bool fusable(const Decoder& d, const Tensor& x) {
  if (x.dim(1) != 1 || x.dim(0) > 2 || d.config.layout != tensor::WeightLayout::OutIn) return false;
  return tensor::has_decoder_step(x.device());
}

// A missing bias or norm weight reaches the kernel as null instead of as an undefined tensor.
const Tensor* opt(const Linear& l) { return l.bias.defined() ? &l.bias : nullptr; }
const Tensor* opt(const RmsNorm& n) { return n.weight.defined() ? &n.weight : nullptr; }

Result<Tensor> fused(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& x,
                     const DecoderOutput& o) {
  const DecoderConfig& c = d.config;
  const int64_t B = x.dim(0);
  const int64_t position = caches[0].total();
  // Position 7 needs tables for 8 positions. The reserve comes before the tables' address is put
  // in the step below.
  VELKOR_CHECK(rotary.reserve(position + 1));
  // Advancing a copy of the first cache yields the slot the new token will take and the ring as it
  // will stand afterwards, while the real caches keep their counts until the kernel has succeeded.
  KvCache after = caches[0];
  const int64_t slot = after.advance(1);
  std::vector<tensor::DecoderStepLayer> layers(d.layers.size());
  // Both vectors have their full size before addresses are taken. The step layers point into them,
  // so growing them later would leave dangling pointers.
  std::vector<Tensor> keys(d.layers.size()), values(d.layers.size());
  for (size_t i = 0; i < d.layers.size(); ++i) {
    const DecoderLayer& l = d.layers[i];
    tensor::DecoderStepLayer& s = layers[i];
    s.attn_norm = &l.attn_norm.weight;
    s.wq = &l.wq.weight, s.wk = &l.wk.weight, s.wv = &l.wv.weight, s.wo = &l.wo.weight;
    s.bq = opt(l.wq), s.bk = opt(l.wk), s.bv = opt(l.wv), s.bo = opt(l.wo);
    if (c.qk_norm) s.q_norm = opt(l.q_norm), s.k_norm = opt(l.k_norm);
    s.ffn_norm = &l.ffn_norm.weight;
    s.gate = &l.mlp.gate.weight, s.up = &l.mlp.up.weight, s.down = &l.mlp.down.weight;
    s.bgate = opt(l.mlp.gate), s.bup = opt(l.mlp.up), s.bdown = opt(l.mlp.down);
    keys[i] = caches[i].keys();
    values[i] = caches[i].values();
    s.keys = &keys[i];
    s.values = &values[i];
  }
  const int64_t r1 = o.r1 == 0 ? c.vocab : o.r1;
  // Rows [10, 30) give an output 20 wide; without a head the output is the hidden state, d_model
  // wide.
  const int64_t rows = c.output_head ? r1 - o.r0 : c.d_model;
  // The step works on a copy, so nothing it does to its input can reach the caller's tensor.
  VELKOR_TRY(xs, x.clone());
  VELKOR_TRY(out, Tensor::empty(tensor::DType::F32, tensor::Shape{B, 1, rows}, x.device()));
  tensor::DecoderStep st;
  st.batch = B;
  st.d_model = c.d_model, st.n_heads = c.n_heads, st.n_kv_heads = c.n_kv_heads, st.head_dim = c.head_width();
  st.hidden = c.hidden;
  st.eps = float(c.norm_eps);
  st.rotary_style = rotary.style();
  st.rotary = &rotary.tables();
  st.position = position;
  st.slot = slot;
  st.ring = after.ring(c.window);
  st.layers = layers;
  st.final_norm = &d.norm.weight;
  st.head = c.output_head ? &d.head.weight : nullptr;
  st.r0 = o.r0, st.r1 = r1;
  st.x = &xs;
  st.out = &out;
  VELKOR_CHECK(tensor::decoder_step(st));
  // Counts move only after the kernel succeeds, so a failed step leaves the caches at their old
  // length and in agreement with each other.
  for (KvCache& kv : caches) kv.advance(1);
  return out;
}

}  // namespace

Result<Tensor> decoder_forward_composed(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary,
                                        const Tensor& x, const DecoderOutput& o) {
  VELKOR_CHECK(check_forward(d, caches, x, o));
  return composed(d, caches, rotary, x, o);
}

Result<Tensor> decoder_forward(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& x,
                               const DecoderOutput& o) {
  // Has to come first: fusable reads the dimensions of x, and fused relies on caches[0] existing.
  VELKOR_CHECK(check_forward(d, caches, x, o));
  if (fusable(d, x)) return fused(d, caches, rotary, x, o);
  return composed(d, caches, rotary, x, o);
}

Result<Tensor> decoder_forward_ids(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& ids,
                                   const DecoderOutput& o) {
  // Such a decoder can still run through decoder_forward, with embeddings computed by the caller.
  if (!d.config.embedding) return fail("the decoder has no embedding table");
  if (!ids.defined() || ids.rank() != 2) return fail("decoder ids must be [batch, positions]");
  VELKOR_TRY(x, d.embed.forward(ids));
  return decoder_forward(d, caches, rotary, x, o);
}

// Norms, biases and caches are not counted. The head counts only the requested rows, so 10 rows of
// width 1024 in f16 add 20480 bytes, and the embedding counts a single row because one token looks
// up one row.
uint64_t decoder_step_bytes(const Decoder& d, int64_t head_rows) {
  auto bytes = [](const Tensor& w) { return w.defined() ? uint64_t(w.nbytes()) : 0; };
  uint64_t total = 0;
  for (const DecoderLayer& l : d.layers)
    for (const Linear* w : {&l.wq, &l.wk, &l.wv, &l.wo, &l.mlp.gate, &l.mlp.up, &l.mlp.down}) total += bytes(w->weight);
  if (d.config.output_head && d.head.weight.defined())
    total += uint64_t(head_rows) * uint64_t(d.config.d_model) * tensor::dtype_size(d.head.weight.dtype());
  if (d.config.embedding && d.embed.weight.defined())
    total += uint64_t(d.config.d_model) * tensor::dtype_size(d.embed.weight.dtype());
  return total;
}

}  // namespace velkor::nn
