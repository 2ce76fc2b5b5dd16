/*
 * Advances several independent sequences by one token in a single call, each at its own position.
 * decoder_step_rows checks the rows, then hands one or two of them to the fused kernel where it
 * applies, or else runs the layers itself: norms and linear layers take all rows together, while
 * rotary, cache append and attention go row by row. The head comes from the caller, not from the
 * decoder, and may name several row ranges whose results are joined. decoder_step_fused expects
 * caches and rotary tables that have already been checked and reserved.
 */
#include "nn/decoder_rows.h"

#include <algorithm>

#include "tensor/decode.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"

namespace velkor::nn {

namespace {

const Tensor* opt(const Linear& l) { return l.bias.defined() ? &l.bias : nullptr; }
const Tensor* opt(const RmsNorm& n) { return n.weight.defined() ? &n.weight : nullptr; }

// The entries point into d, which must outlive them. Caches are left out because they differ from
// row to row.
std::vector<tensor::DecoderStepLayer> step_layers(const Decoder& d) {
  std::vector<tensor::DecoderStepLayer> layers(d.layers.size());
  for (size_t i = 0; i < d.layers.size(); ++i) {
    const DecoderLayer& l = d.layers[i];
    tensor::DecoderStepLayer& s = layers[i];
    s.attn_norm = &l.attn_norm.weight;
    s.wq = &l.wq.weight, s.wk = &l.wk.weight, s.wv = &l.wv.weight, s.wo = &l.wo.weight;
    s.bq = opt(l.wq), s.bk = opt(l.wk), s.bv = opt(l.wv), s.bo = opt(l.wo);
    if (d.config.qk_norm) s.q_norm = opt(l.q_norm), s.k_norm = opt(l.k_norm);
    s.ffn_norm = &l.ffn_norm.weight;
    s.gate = &l.mlp.gate.weight, s.up = &l.mlp.up.weight, s.down = &l.mlp.down.weight;
    s.bgate = opt(l.mlp.gate), s.bup = opt(l.mlp.up), s.bdown = opt(l.mlp.down);
  }
  return layers;
}

// Ranges [0, 4) and [10, 12) give an output 6 wide.
int64_t head_width(const RowsHead& head) {
  int64_t n = 0;
  for (auto [r0, r1] : head.ranges) n += r1 - r0;
  return n;
}

Status check_head(const RowsHead& head, int64_t d) {
  // No head is a valid request: the step then returns the normed hidden states.
  if (head.weight == nullptr) return ok();
  if (!head.weight->defined() || head.weight->rank() != 2 || head.weight->dim(1) != d)
    return fail("decoder rows: head must be [rows, {}]", d);
  if (head.ranges.empty()) return fail("decoder rows: no head rows");
  for (auto [r0, r1] : head.ranges)
    if (r0 < 0 || r1 <= r0 || r1 > head.weight->dim(0)) return fail("decoder rows: invalid head rows [{}, {})", r0, r1);
  return ok();
}

}  // namespace

bool fused_step_serves(const Decoder& d, int64_t rows, const Tensor& x) {
  return rows >= 1 && rows <= 2 && d.config.layout == tensor::WeightLayout::OutIn &&
         tensor::has_decoder_step(x.device());
}

Result<Tensor> decoder_step_fused(const Decoder& d, std::span<const StepRow> rows, Rotary& rotary, const Tensor& x,
                                  const RowsHead& head) {
  const DecoderConfig& c = d.config;
  const size_t L = d.layers.size();
  const std::vector<tensor::DecoderStepLayer> layers = step_layers(d);
  // Each row's caches as the step names them: the tensors (handles sharing the
  // caches' storage) and the row's batch index in them.
  std::vector<Tensor> buffers(2 * L * rows.size());
  std::vector<tensor::DecoderStepCache> cache_rows(L * rows.size());
  std::vector<tensor::DecoderStepRow> step_rows(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<KvCache>& set = *rows[r].caches;
    for (size_t i = 0; i < L; ++i) {
      // Row r comes first, then layer i, then keys before values: with 3 layers, row 1 and layer 2
      // use buffers 10 and 11. The vector was sized in full beforehand, so these addresses stay
      // valid.
      Tensor* kv = &buffers[2 * (r * L + i)];
      kv[0] = set[i].keys();
      kv[1] = set[i].values();
      cache_rows[r * L + i] = {&kv[0], &kv[1], rows[r].index};
    }
    // A copy is advanced to learn the new token's slot and the later ring without changing the
    // real cache. The position is read before the advance, the ring after it.
    KvCache after = set[0];
    const int64_t position = after.total();
    const int64_t slot = after.advance(1);
    step_rows[r] = {position, slot, after.ring(c.window), std::span(cache_rows).subspan(r * L, L)};
  }
  const int64_t B = int64_t(rows.size());
  const int64_t width = head.weight ? head_width(head) : c.d_model;
  VELKOR_TRY(xs, x.clone());
  VELKOR_TRY(out, Tensor::empty(tensor::DType::F32, tensor::Shape{B, 1, width}, x.device()));
  tensor::DecoderStep st;
  st.rows = step_rows;
  st.d_model = c.d_model, st.n_heads = c.n_heads, st.n_kv_heads = c.n_kv_heads, st.head_dim = c.head_width();
  st.hidden = c.hidden;
  st.eps = float(c.norm_eps);
  st.rotary_style = rotary.style();
  st.rotary = &rotary.tables();
  st.layers = layers;
  st.final_norm = &d.norm.weight;
  st.head = head.weight;
  st.head_rows = head.ranges;
  st.x = &xs;
  st.out = &out;
  VELKOR_CHECK(tensor::decoder_step(st));
  for (size_t r = 0; r < rows.size(); ++r) {
    // Two rows may be batch entries 0 and 1 of the same cache set. That set gained one position,
    // not two, so only the first row that names it advances it.
    const bool seen = std::any_of(rows.begin(), rows.begin() + std::ptrdiff_t(r),
                                  [&](const StepRow& o) { return o.caches == rows[r].caches; });
    if (!seen)
      for (KvCache& kv : *rows[r].caches) kv.advance(1);
  }
  return out;
}

Result<Tensor> decoder_step_rows(const Decoder& d, std::span<std::vector<KvCache>* const> caches, Rotary& rotary,
                                 const Tensor& x, const RowsHead& head) {
  const DecoderConfig& c = d.config;
  const int64_t R = int64_t(caches.size());
  if (!x.defined() || x.dtype() != tensor::DType::F32 || x.rank() != 3 || x.dim(0) != R || x.dim(1) != 1 ||
      x.dim(2) != c.d_model)
    return fail("decoder rows: input must be f32 [{}, 1, {}]", R, c.d_model);
  for (size_t r = 0; r < caches.size(); ++r) {
    const std::vector<KvCache>* set = caches[r];
    if (set->size() != d.layers.size()) return fail("expected {} caches, got {}", d.layers.size(), set->size());
    // The row index passed to the fused step below is 0 throughout, and the layer loop appends
    // keys and values of batch 1.
    if ((*set)[0].keys().dim(0) != 1) return fail("decoder rows: each row needs caches of batch 1");
    // A shared set would be appended to twice per layer, placing two rows' tokens one after the
    // other in a single sequence.
    for (size_t o = 0; o < r; ++o)
      if (caches[o] == set) return fail("decoder rows: two rows share one cache set");
    VELKOR_CHECK((*set)[0].check_append(1));
    // Rows can differ in length, so the tables must cover each one: rows holding 5 and 9 positions
    // ask for 6, then 10.
    VELKOR_CHECK(rotary.reserve((*set)[0].total() + 1));
  }
  VELKOR_CHECK(check_head(head, c.d_model));
  // The kernel is used only if a given head sits on the same device as the input; otherwise the
  // layer loop below runs.
  if (fused_step_serves(d, R, x) && (!head.weight || head.weight->device() == x.device())) {
    std::vector<StepRow> rows;
    for (std::vector<KvCache>* set : caches) rows.push_back({set, 0});
    return decoder_step_fused(d, rows, rotary, x, head);
  }
  const int64_t H = c.n_heads, K = c.n_kv_heads, hd = c.head_width();
  Tensor h = x;
  for (size_t li = 0; li < d.layers.size(); ++li) {
    const DecoderLayer& l = d.layers[li];
    VELKOR_TRY(n, l.attn_norm.step(h));
    VELKOR_TRY(q, l.wq.step(n));
    VELKOR_TRY(k, l.wk.step(n));
    VELKOR_TRY(v, l.wv.step(n));
    VELKOR_TRY(q4, q.reshape(tensor::Shape{R, 1, H, hd}));
    VELKOR_TRY(k4, k.reshape(tensor::Shape{R, 1, K, hd}));
    VELKOR_TRY(v4, v.reshape(tensor::Shape{R, K, 1, hd}));  // one position: [R, 1, K, hd] is [R, K, 1, hd]
    if (c.qk_norm) {
      VELKOR_TRY(qn, l.q_norm.step(q4));
      VELKOR_TRY(kn, l.k_norm.step(k4));
      q4 = qn;
      k4 = kn;
    }
    std::vector<Tensor> rows;
    rows.reserve(size_t(R));
    // Each row has its own position and cache, so rotation and attention cannot be done for the
    // batch at once.
    for (int64_t r = 0; r < R; ++r) {
      KvCache& cache = (*caches[size_t(r)])[li];
      // Read before the append, which raises the total; query and key must both be rotated at the
      // new token's own position.
      const int64_t pos = cache.total();
      VELKOR_TRY(qr, q4.rows(r, r + 1));
      VELKOR_TRY(kr, k4.rows(r, r + 1));
      VELKOR_TRY(vr, v4.rows(r, r + 1));
      VELKOR_TRY(qrot, rotary.apply(qr, pos, 1));
      VELKOR_TRY(krot, rotary.apply(kr, pos, 1));
      // With a single position, swapping the position and head axes moves no data, so a reshape
      // gives the cache's layout without a transpose.
      VELKOR_TRY(kt, krot.reshape(tensor::Shape{1, K, 1, hd}));
      // The append precedes the attention so that the new token can attend to itself.
      VELKOR_CHECK(cache.append(kt, vr));
      VELKOR_TRY(att, tensor::ring_attention(qrot, cache.keys(), cache.values(), cache.ring(c.window)));
      rows.push_back(std::move(att));
    }
    VELKOR_TRY(att, tensor::concat(rows, 0));  // [R, 1, H, hd]
    VELKOR_TRY(att3, att.reshape(tensor::Shape{R, 1, H * hd}));
    VELKOR_TRY(proj, l.wo.step(att3));
    VELKOR_TRY(h1, tensor::add(h, proj));
    VELKOR_TRY(n2, l.ffn_norm.step(h1));
    VELKOR_TRY(m, l.mlp.step(n2));
    VELKOR_TRY(h2, tensor::add(h1, m));
    h = h2;
  }
  VELKOR_TRY(normed, d.norm.step(h));
  if (!head.weight) return normed;
  std::vector<Tensor> parts;
  // Each range gives a block of columns, and the blocks are joined along the last axis in the
  // order listed, matching the fused output's width.
  for (auto [r0, r1] : head.ranges) {
    VELKOR_TRY(part, tensor::rowdot(normed, *head.weight, r0, r1));
    parts.push_back(std::move(part));
  }
  return tensor::concat(parts, 2);
}

}  // namespace velkor::nn
