// Rotary position encoding from precomputed tables, in either pairing.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "tensor/device.h"
#include "tensor/nn.h"
#include "tensor/tensor.h"

namespace velkor::nn {

using tensor::RotaryStyle;
using tensor::Tensor;

// θ^(−2i/d) for i < d/2 as 1 / exp((2i / d) · ln θ), ln θ rounded to f32.
std::vector<float> rotary_inv_freq(int64_t rotary_dim, float theta);

class Rotary {
 public:
  Rotary() = default;
  // Tables of cos/sin(p · f(i)) for positions [0, positions), on `device`.
  static Result<Rotary> make(std::vector<float> inv_freq, int64_t positions, RotaryStyle style,
                             const tensor::Device& device = tensor::Device());

  RotaryStyle style() const { return style_; }
  const std::vector<float>& inv_freq() const { return inv_freq_; }
  const tensor::RotaryTables& tables() const { return tables_; }
  int64_t positions() const { return positions_; }
  // Makes the tables cover [0, positions) (doubling); the values of a position never change.
  Status reserve(int64_t positions);

  // x with position start + t at index t of `seq_axis`; the last axis is the head width.
  Result<Tensor> apply(const Tensor& x, int64_t start, int seq_axis = -2);

 private:
  std::vector<float> inv_freq_;
  RotaryStyle style_ = RotaryStyle::HalfSplit;
  tensor::RotaryTables tables_;
  int64_t positions_ = 0;
  tensor::Device device_;
};

}  // namespace velkor::nn
