/*
 * Precomputes rotary cosines and sines from rescaled frequencies, and stores keys or values in a
 * ring per head. The table and the cache share no state: a caller rotates a vector by its absolute
 * position, and the cache's running total supplies that position even after old slots have been
 * overwritten.
 */
#include "transformer/llama_rotary.h"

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
    float smooth = (sc.old_context_len * (1.0f / wavelen) - sc.low_freq_factor) /
                   (sc.high_freq_factor - sc.low_freq_factor);
    // Interpolates between the fully divided frequency at smooth 0 and the unchanged one at smooth
    // 1; the tests below replace it outside the band between the two wavelengths.
    float blended = (1.0f - smooth) * (f[i] / sc.factor) + smooth * f[i];
    float v = wavelen >= high_freq_wavelen ? blended : f[i];
    if (wavelen > low_freq_wavelen) v = f[i] / sc.factor;
    if (wavelen < high_freq_wavelen) v = f[i];
    r[i] = v;
  }
  return r;
}

RotaryTable::RotaryTable(uint64_t head_dim, float theta, uint64_t positions, const RopeScaling& scaling)
    : head_dim_(head_dim), positions_(positions) {
  const uint64_t pairs = head_dim / 2;
  const float ln_theta = std::log(theta);
  std::vector<float> f(pairs);
  for (uint64_t i = 0; i < pairs; ++i) {
    float e = float(2 * i) / float(head_dim);
    // Computes theta^(-2i / head_dim) through the logarithm. With head_dim 8 and theta 10000, pair
    // 1 has e = 0.25 and a frequency of about 0.1.
    f[i] = 1.0f / std::exp(e * ln_theta);
  }
  freqs_ = rope_frequency_scaling(scaling, f);
  cos_.resize(positions * pairs);
  sin_.resize(positions * pairs);
  for (uint64_t p = 0; p < positions; ++p)
    for (uint64_t i = 0; i < pairs; ++i) {
      float a = float(p) * freqs_[i];
      cos_[p * pairs + i] = std::cos(a);
      sin_[p * pairs + i] = std::sin(a);
    }
}

void RotaryTable::angle(uint64_t p, uint64_t i, float* c, float* s) const {
  const uint64_t pairs = head_dim_ / 2;
  if (p < positions_) {
    *c = cos_[p * pairs + i];
    *s = sin_[p * pairs + i];
    return;
  }
  // Must stay the same f32 expression as in the constructor, or angles would shift where the table
  // ends.
  float a = float(p) * freqs_[i];
  *c = std::cos(a);
  *s = std::sin(a);
}

void RotaryTable::rotate(float* v, uint64_t p) const {
  const uint64_t half = head_dim_ / 2;
  for (uint64_t i = 0; i < half; ++i) {
    float c, s;
    angle(p, i, &c, &s);
    // Both elements are read before either is written, since the second result still needs the old
    // v[i].
    float a = v[i], b = v[i + half];
    v[i] = a * c - b * s;
    v[i + half] = b * c + a * s;
  }
}

RotaryTable new_rotary_table(uint64_t head_dim, float theta, uint64_t positions, const RopeScaling& scaling) {
  return RotaryTable(head_dim, theta, positions, scaling);
}

KvCache::KvCache(uint64_t n_kv_heads, uint64_t max_seq_len, uint64_t head_dim)
    : n_kv_heads_(n_kv_heads), max_seq_len_(max_seq_len), head_dim_(head_dim),
      buf_(static_cast<float*>(std::calloc(n_kv_heads * max_seq_len * head_dim, sizeof(float)))) {
  // A null result is accepted for a zero-sized cache, where calloc may return it.
  if (!buf_ && n_kv_heads * max_seq_len * head_dim != 0) std::abort();  // out of memory
}

void KvCache::append(const float* src, uint64_t s) {
  const uint64_t row = n_kv_heads_ * head_dim_;
  for (uint64_t t = 0; t < s; ++t) {
    uint64_t phys;
    if (cur_seq_len_ < max_seq_len_) {
      phys = (head_ + cur_seq_len_) % max_seq_len_;
      ++cur_seq_len_;
    } else {  // full: the oldest slot gives way
      // With 4 slots, the fifth append writes slot 0 and moves head_ to 1, so slot(h, 0) then
      // reads the second position appended.
      phys = head_;
      head_ = (head_ + 1) % max_seq_len_;
    }
    // Turns the token-major source into head-major storage, so one head's positions lie together
    // in the buffer.
    for (uint64_t h = 0; h < n_kv_heads_; ++h)
      std::memcpy(buf_.get() + (h * max_seq_len_ + phys) * head_dim_, src + t * row + h * head_dim_,
                  head_dim_ * sizeof(float));
    ++total_;
  }
}

KvCache new_kv_cache(const TransformerConfig& c) { return KvCache(c.n_kv_heads, c.max_seq_len, c.head_dim()); }

}  // namespace velkor::llama
