/*
 * Computes rotary frequencies and keeps cosine and sine tables that grow on demand. apply reserves
 * the positions it needs before rotating.
 */
#include "nn/rotary.h"

#include <algorithm>
#include <cmath>

namespace velkor::nn {

std::vector<float> rotary_inv_freq(int64_t rotary_dim, float theta) {
  const int64_t pairs = rotary_dim / 2;
  const float ln_theta = std::log(theta);
  std::vector<float> f(size_t(std::max<int64_t>(pairs, 0)));
  for (int64_t i = 0; i < pairs; ++i) {
    float e = float(2 * i) / float(rotary_dim);
    // theta^(-2i / rotary_dim), computed through exp and log: rotary_dim 8 and theta 10000 give
    // about 1, 0.1, 0.01 and 0.001.
    f[size_t(i)] = 1.0f / std::exp(e * ln_theta);
  }
  return f;
}

Result<Rotary> Rotary::make(std::vector<float> inv_freq, int64_t positions, RotaryStyle style,
                            const tensor::Device& device) {
  Rotary r;
  r.inv_freq_ = std::move(inv_freq);
  r.style_ = style;
  r.device_ = device;
  VELKOR_CHECK(r.reserve(std::max<int64_t>(positions, 1)));
  return r;
}

Status Rotary::reserve(int64_t positions) {
  if (positions <= positions_) return ok();
  // At least doubles, so one-token steps rarely rebuild: asking for 101 positions with 100 held
  // builds 200. The members change only after every step has succeeded.
  const int64_t want = std::max(positions, 2 * positions_);
  VELKOR_TRY(t, tensor::rotary_tables(inv_freq_, want));
  VELKOR_TRY(c, t.cos.to(device_));
  VELKOR_TRY(s, t.sin.to(device_));
  tables_ = tensor::RotaryTables{c, s};
  positions_ = want;
  return ok();
}

Result<Tensor> Rotary::apply(const Tensor& x, int64_t start, int seq_axis) {
  if (!x.defined()) return fail("rotary of an undefined tensor");
  // A negative axis counts from the end: -2 on a rank-4 tensor is axis 2.
  const int axis = seq_axis < 0 ? seq_axis + x.rank() : seq_axis;
  if (axis < 0 || axis >= x.rank()) return fail("rotary: sequence axis {} out of range", seq_axis);
  VELKOR_CHECK(reserve(start + x.dim(axis)));
  return tensor::rotary(x, tables_, start, style_, seq_axis);
}

}  // namespace velkor::nn
