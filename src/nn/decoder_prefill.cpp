/*
 * Runs a prompt through the decoder's layers with the layers' forward methods in place of their
 * step methods, filling the same caches that later steps continue from. Each layer appends its
 * rotated keys and its values, then attends either directly over the cache buffer or through the
 * ring.
 */
#include "nn/decoder_prefill.h"

#include <cmath>

#include "tensor/decode.h"
#include "tensor/elementwise.h"
#include "tensor/nn.h"
#include "tensor/shape_ops.h"

namespace velkor::nn {

Result<Tensor> decoder_forward_gemm(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& x,
                                    const DecoderOutput& o) {
  const DecoderConfig& c = d.config;
  if (!x.defined() || x.dtype() != tensor::DType::F32 || x.rank() != 3 || x.dim(2) != c.d_model)
    return fail("decoder input must be f32 [batch, positions, {}]", c.d_model);
  if (x.dim(1) < 1) return fail("no input positions");
  if (caches.size() != d.layers.size()) return fail("expected {} caches, got {}", d.layers.size(), caches.size());
  VELKOR_CHECK(caches[0].check_append(x.dim(1)));
  const int64_t B = x.dim(0), s = x.dim(1), H = c.n_heads, K = c.n_kv_heads, hd = c.head_width();
  // Taken before the loop, since the first append changes it; the rotation and q_offset of every
  // layer depend on this value.
  const int64_t start = caches[0].total();
  VELKOR_CHECK(rotary.reserve(start + s));
  Tensor h = x;
  for (size_t li = 0; li < d.layers.size(); ++li) {
    const DecoderLayer& l = d.layers[li];
    KvCache& cache = caches[li];
    VELKOR_TRY(n, l.attn_norm.forward(h));
    VELKOR_TRY(q, l.wq.forward(n));
    VELKOR_TRY(k, l.wk.forward(n));
    VELKOR_TRY(v, l.wv.forward(n));
    VELKOR_TRY(q4, q.reshape(tensor::Shape{B, s, H, hd}));
    VELKOR_TRY(k4, k.reshape(tensor::Shape{B, s, K, hd}));
    VELKOR_TRY(v4, v.reshape(tensor::Shape{B, s, K, hd}));
    if (c.qk_norm) {
      VELKOR_TRY(qn, l.q_norm.forward(q4));
      VELKOR_TRY(kn, l.k_norm.forward(k4));
      q4 = qn;
      k4 = kn;
    }
    VELKOR_TRY(qr, rotary.apply(q4, start, 1));
    VELKOR_TRY(kr, rotary.apply(k4, start, 1));
    VELKOR_TRY(kt, tensor::transpose(kr, 1, 2));
    VELKOR_TRY(vt, tensor::transpose(v4, 1, 2));
    VELKOR_CHECK(cache.append(kt, vt));
    Tensor att;
    // Tested after the append, so a prompt that itself wraps the cache goes to the ring. Comparing
    // total with len catches a full lap: 16 positions in a cache of 8 slots.
    if (cache.head() == 0 && cache.total() == cache.len()) {
      // Never wrapped: slot j holds position j, read in place up to len.
      VELKOR_TRY(qt, tensor::transpose(qr, 1, 2));  // [B, H, s, hd]
      tensor::AttentionOptions opt;
      opt.scale = 1.0f / std::sqrt(static_cast<float>(hd));
      opt.causal = true;
      opt.window = c.window;
      // With 10 positions cached and s = 3, kv_len is 13 and q_offset 10, so the first new query
      // sees keys 0 to 10 and unfilled slots stay out.
      opt.kv_len = cache.len();
      opt.q_offset = start;
      VELKOR_TRY(a, tensor::attention(qt, cache.keys(), cache.values(), opt));
      // Positions must come before heads again, or the reshape below would mix values of different
      // positions.
      VELKOR_TRY(a2, tensor::transpose(a, 1, 2));  // [B, s, H, hd]
      att = a2;
    } else {
      VELKOR_TRY(a, tensor::ring_attention(qr, cache.keys(), cache.values(), cache.ring(c.window)));
      att = a;
    }
    VELKOR_TRY(att3, att.reshape(tensor::Shape{B, s, H * hd}));
    VELKOR_TRY(proj, l.wo.forward(att3));
    VELKOR_TRY(h1, tensor::add(h, proj));
    VELKOR_TRY(n2, l.ffn_norm.forward(h1));
    VELKOR_TRY(m, l.mlp.forward(n2));
    VELKOR_TRY(h2, tensor::add(h1, m));
    h = h2;
  }
  Tensor last = h;
  if (!o.all_positions && s > 1) {
    VELKOR_TRY(sl, tensor::slice(h, 1, s - 1, s));
    last = sl;
  }
  VELKOR_TRY(n, d.norm.forward(last));
  if (!c.output_head) return n;
  return d.head.forward_rows(n, o.r0, o.r1 == 0 ? c.vocab : o.r1);
}

}  // namespace velkor::nn
