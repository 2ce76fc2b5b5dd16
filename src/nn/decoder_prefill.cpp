#include "nn/decoder_prefill.h"

#include <cmath>

#include "nn/decoder_layers.h"
#include "tensor/decode.h"
#include "tensor/elementwise.h"
#include "tensor/nn.h"
#include "tensor/shape_ops.h"

namespace velkor::nn {

namespace {

// The tensor core's fastest order: sgemm for the linear layers, the core's
// attention over the cache buffer.
struct GemmOrder {
  static Result<Tensor> norm(const RmsNorm& n, const Tensor& x) { return n.forward(x); }
  static Result<Tensor> linear(const Linear& l, const Tensor& x) { return l.forward(x); }
  static Result<Tensor> mlp(const SwiGluMlp& m, const Tensor& x) { return m.forward(x); }
  static Result<Tensor> head(const Linear& l, const Tensor& x, int64_t r0, int64_t r1) {
    return l.forward_rows(x, r0, r1);
  }
  static Result<Tensor> attend(const Tensor& q, const KvCache& cache, int64_t window, int64_t start) {
    if (cache.head() != 0 || cache.total() != cache.len())
      return tensor::ring_attention(q, cache.keys(), cache.values(), cache.ring(window));
    // Never wrapped: slot j holds position j, read in place up to len.
    VELKOR_TRY(qt, tensor::transpose(q, 1, 2));  // [B, H, s, hd]
    tensor::AttentionOptions opt;
    opt.scale = 1.0f / std::sqrt(static_cast<float>(q.dim(3)));
    opt.causal = true;
    opt.window = window;
    opt.kv_len = cache.len();
    opt.q_offset = start;
    VELKOR_TRY(a, tensor::attention(qt, cache.keys(), cache.values(), opt));
    return tensor::transpose(a, 1, 2);  // [B, s, H, hd]
  }
};

}  // namespace

Result<Tensor> decoder_forward_gemm(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& x,
                                    const DecoderOutput& o) {
  const DecoderConfig& c = d.config;
  if (!x.defined() || x.dtype() != tensor::DType::F32 || x.rank() != 3 || x.dim(2) != c.d_model)
    return fail("decoder input must be f32 [batch, positions, {}]", c.d_model);
  if (x.dim(1) < 1) return fail("no input positions");
  if (caches.size() != d.layers.size()) return fail("expected {} caches, got {}", d.layers.size(), caches.size());
  VELKOR_CHECK(caches[0].check_append(x.dim(1)));
  VELKOR_CHECK(rotary.reserve(caches[0].total() + x.dim(1)));
  return detail::run_decoder_layers<GemmOrder>(d, caches, rotary, x, o);
}

}  // namespace velkor::nn
