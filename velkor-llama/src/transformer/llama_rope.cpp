/*
 * Stretches the long-wavelength rotary frequencies by a wavelength-dependent factor, then hands
 * the result to the shared layer, which builds the half-split table on the requested device.
 */
#include "velkor_llama/transformer/llama_rope.h"

#include <cmath>
#include <cstring>

namespace velkor::llama {

std::vector<float> rope_frequency_scaling(const RopeScaling& sc, const std::vector<float>& f) {
  const float high_freq_wavelen = sc.old_context_len / sc.high_freq_factor;
  const float low_freq_wavelen = sc.old_context_len / sc.low_freq_factor;
  const float two_pi = 6.2831855f;
  std::vector<float> r(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    float wavelen = two_pi * (1.0f / f[i]);
    // smooth falls from 1 at the high-frequency bound to 0 at the low one, so the blend meets both
    // outer branches without a jump. With old_context_len 8192, factors 4 and 1, and factor 8,
    // wavelength 4096 gives smooth 1/3 and 5/12 of f[i].
    float smooth = (sc.old_context_len * (1.0f / wavelen) - sc.low_freq_factor) /
                   (sc.high_freq_factor - sc.low_freq_factor);
    float blended = (1.0f - smooth) * (f[i] / sc.factor) + smooth * f[i];
    float v = wavelen >= high_freq_wavelen ? blended : f[i];
    if (wavelen > low_freq_wavelen) v = f[i] / sc.factor;
    if (wavelen < high_freq_wavelen) v = f[i];
    r[i] = v;
  }
  return r;
}

Result<nn::Rotary> new_rotary_table(uint64_t head_dim, float theta, uint64_t positions, const RopeScaling& scaling,
                                    const tensor::Device& device) {
  std::vector<float> f = rope_frequency_scaling(scaling, nn::rotary_inv_freq(int64_t(head_dim), theta));
  return nn::Rotary::make(std::move(f), int64_t(positions), tensor::RotaryStyle::HalfSplit, device);
}

}  // namespace velkor::llama
