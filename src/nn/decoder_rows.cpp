#include "nn/decoder_rows.h"

#include "tensor/decode.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"

namespace velkor::nn {

Result<Tensor> decoder_step_rows(const Decoder& d, std::span<std::vector<KvCache>* const> caches, Rotary& rotary,
                                 const Tensor& x) {
  const DecoderConfig& c = d.config;
  const int64_t R = int64_t(caches.size());
  if (!x.defined() || x.dtype() != tensor::DType::F32 || x.rank() != 3 || x.dim(0) != R || x.dim(1) != 1 ||
      x.dim(2) != c.d_model)
    return fail("decoder rows: input must be f32 [{}, 1, {}]", R, c.d_model);
  for (const auto* set : caches) {
    if (set->size() != d.layers.size()) return fail("expected {} caches, got {}", d.layers.size(), set->size());
    VELKOR_CHECK((*set)[0].check_append(1));
    VELKOR_CHECK(rotary.reserve((*set)[0].total() + 1));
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
    for (int64_t r = 0; r < R; ++r) {
      KvCache& cache = (*caches[size_t(r)])[li];
      const int64_t pos = cache.total();
      VELKOR_TRY(qr, q4.rows(r, r + 1));
      VELKOR_TRY(kr, k4.rows(r, r + 1));
      VELKOR_TRY(vr, v4.rows(r, r + 1));
      VELKOR_TRY(qrot, rotary.apply(qr, pos, 1));
      VELKOR_TRY(krot, rotary.apply(kr, pos, 1));
      VELKOR_TRY(kt, krot.reshape(tensor::Shape{1, K, 1, hd}));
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
  return d.norm.step(h);
}

}  // namespace velkor::nn
