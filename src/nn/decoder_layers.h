// The layer loop of the decoder, shared by its two orders of computation (the
// step order of tensor/decode.h and the prompt's sgemm order). `Order` says how
// each piece runs; everything between the pieces (head splits, query/key norms,
// rotary, the cache append, the residuals, the last position) is this one loop:
//
//   Result<Tensor> Order::norm(const RmsNorm&, const Tensor&)
//   Result<Tensor> Order::linear(const Linear&, const Tensor&)
//   Result<Tensor> Order::mlp(const SwiGluMlp&, const Tensor&)
//   Result<Tensor> Order::head(const Linear&, const Tensor&, int64_t r0, int64_t r1)
//   // q rotated [B, s, H, hd] against the cache that already holds the new
//   // positions, from absolute position `start` -> [B, s, H, hd]
//   Result<Tensor> Order::attend(const Tensor& q, const KvCache&, int64_t window, int64_t start)
#pragma once

#include <vector>

#include "nn/decoder.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"

namespace velkor::nn::detail {

template <typename Order>
Result<Tensor> run_decoder_layers(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& x,
                                  const DecoderOutput& o) {
  const DecoderConfig& c = d.config;
  const int64_t B = x.dim(0), s = x.dim(1), H = c.n_heads, K = c.n_kv_heads, hd = c.head_width();
  const int64_t start = caches[0].total();
  Tensor h = x;
  for (size_t li = 0; li < d.layers.size(); ++li) {
    const DecoderLayer& l = d.layers[li];
    KvCache& cache = caches[li];
    VELKOR_TRY(n, Order::norm(l.attn_norm, h));
    VELKOR_TRY(q, Order::linear(l.wq, n));
    VELKOR_TRY(k, Order::linear(l.wk, n));
    VELKOR_TRY(v, Order::linear(l.wv, n));
    VELKOR_TRY(q4, q.reshape(tensor::Shape{B, s, H, hd}));
    VELKOR_TRY(k4, k.reshape(tensor::Shape{B, s, K, hd}));
    VELKOR_TRY(v4, v.reshape(tensor::Shape{B, s, K, hd}));
    if (c.qk_norm) {
      VELKOR_TRY(qn, Order::norm(l.q_norm, q4));
      VELKOR_TRY(kn, Order::norm(l.k_norm, k4));
      q4 = qn;
      k4 = kn;
    }
    VELKOR_TRY(qr, rotary.apply(q4, start, 1));
    VELKOR_TRY(kr, rotary.apply(k4, start, 1));
    VELKOR_TRY(kt, tensor::transpose(kr, 1, 2));
    VELKOR_TRY(vt, tensor::transpose(v4, 1, 2));
    VELKOR_CHECK(cache.append(kt, vt));
    VELKOR_TRY(att, Order::attend(qr, cache, c.window, start));
    VELKOR_TRY(att3, att.reshape(tensor::Shape{B, s, H * hd}));
    VELKOR_TRY(proj, Order::linear(l.wo, att3));
    VELKOR_TRY(h1, tensor::add(h, proj));
    VELKOR_TRY(n2, Order::norm(l.ffn_norm, h1));
    VELKOR_TRY(m, Order::mlp(l.mlp, n2));
    VELKOR_TRY(h2, tensor::add(h1, m));
    h = h2;
  }
  Tensor last = h;
  if (!o.all_positions && s > 1) {
    VELKOR_TRY(sl, tensor::slice(h, 1, s - 1, s));
    last = sl;
  }
  VELKOR_TRY(n, Order::norm(d.norm, last));
  if (!c.output_head) return n;
  return Order::head(d.head, n, o.r0, o.r1 == 0 ? c.vocab : o.r1);
}

}  // namespace velkor::nn::detail
