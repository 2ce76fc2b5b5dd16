/*
 * Runs a HeartMuLa transformer over embedded rows and returns the hidden state of the last
 * position as [batch, hidden]. A cache is created once with its layer storage and rotary table; a
 * prefill then starts a sequence from an empty cache, and steps extend it. Both share one forward
 * routine, which picks a kernel path by the number of rows.
 */
#include "heartmula/transformer.h"

#include <cmath>

#include "nn/decoder.h"
#include "nn/decoder_prefill.h"
#include "tensor/shape_ops.h"

namespace velkor::heartmula {

namespace {

// Rows beyond what the few-row kernels stream in one pass go through sgemm.
constexpr int64_t kGemmRows = 8;
// Two covers the decoder's start of a frame: the backbone state and the embedded code 0.
constexpr int64_t kFusedPositions = 2;

Result<tensor::Tensor> last_state(const HeartmulaTransformer& t, const tensor::Tensor& x, TransformerCache& cache) {
  // A few positions (the decoder's start of every frame) run one at a time through
  // the fused step: the same bits as one pass, at the step's speed.
  if (x.dim(1) > 1 && x.dim(1) <= kFusedPositions) {
    // Holds only the newest output. Earlier positions are run for what they leave in the cache, so
    // the order must be ascending.
    tensor::Tensor y;
    for (int64_t p = 0; p < x.dim(1); ++p) {
      VELKOR_TRY(row, tensor::narrow(x, 1, p, 1));
      VELKOR_TRY(r, nn::decoder_forward(t.decoder, cache.layers, cache.rope, row, {0, 0, false}));
      y = std::move(r);
    }
    return y.reshape(tensor::Shape{x.dim(0), x.dim(2)});
  }
  // Counts rows over batch and positions: a guided prompt of 5 positions has 2 * 5 = 10 and takes
  // the gemm path, a guided single step has 2 and does not.
  const bool gemm = x.dim(0) * x.dim(1) > kGemmRows;
  auto y = gemm ? nn::decoder_forward_gemm(t.decoder, cache.layers, cache.rope, x, {0, 0, false})
                : nn::decoder_forward(t.decoder, cache.layers, cache.rope, x, {0, 0, false});  // [B, 1, hidden]
  if (!y) return std::move(y).error();
  return y->reshape(tensor::Shape{x.dim(0), x.dim(2)});
}

}  // namespace

// One frequency per pair of head dimensions, so a head_dim of 128 gives 64. Short wavelengths are
// kept, long ones are divided by the scale factor and those between are blended. The arithmetic
// stays in float; wider types or regrouped terms can change the last bits.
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
      // kept
    } else if (wavelen > low_wavelen) {
      freq = freq * inv_factor;
    } else {
      // The share of the unscaled frequency, falling from 1 at wavelength 2048 to 0 at 8192, so
      // both ends meet the neighbouring cases. At 4096 it is (2 - 1) / 3 = 1/3, and the frequency
      // becomes about 0.354 of its value.
      float s = (c.rope_old_context / wavelen - 1.0f) / (c.rope_high_freq_factor - c.rope_low_freq_factor);
      freq = s * freq + ((1.0f - s) * freq) * inv_factor;
    }
    f[i] = freq;
  }
  return f;
}

// Batch, capacity and device are stored so that a later prefill can rebuild the layer caches
// alike. Capacity counts all positions of a sequence, prompt and steps together.
Result<TransformerCache> new_transformer_cache(const HeartmulaTransformer& t, const HeartmulaConfig& config,
                                               int64_t batch, int64_t capacity, const tensor::Device& device) {
  TransformerCache cache;
  cache.device = device;
  cache.batch = batch;
  cache.capacity = capacity;
  VELKOR_TRY(layers, nn::make_caches(t.decoder, batch, capacity, /*sliding=*/false, device));
  cache.layers = std::move(layers);
  VELKOR_TRY(rope, nn::Rotary::make(heartmula_rope_frequencies(config, t.decoder.config.head_width()), capacity,
                                    tensor::RotaryStyle::AdjacentPairs, device));
  cache.rope = std::move(rope);
  return cache;
}

Result<tensor::Tensor> transformer_prefill(const HeartmulaTransformer& t, const tensor::Tensor& x,
                                           TransformerCache& cache) {
  // A used cache gets fresh layers, so positions start at 0 again. The rotary table stays, as it
  // depends only on the configuration and the capacity.
  if (cache.length() > 0) {
    VELKOR_TRY(fresh, nn::make_caches(t.decoder, cache.batch, cache.capacity, /*sliding=*/false, cache.device));
    cache.layers = std::move(fresh);
  }
  return last_state(t, x, cache);
}

// Continues after the positions already cached; unlike a prefill it never resets them.
Result<tensor::Tensor> transformer_step(const HeartmulaTransformer& t, const tensor::Tensor& x,
                                        TransformerCache& cache) {
  return last_state(t, x, cache);
}

}  // namespace velkor::heartmula
