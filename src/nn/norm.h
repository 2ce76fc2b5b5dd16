// Normalisation layers, and the two helpers of grouped-query attention that
// models share: rms_norm_3d and repeat_kv.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::nn {

using tensor::Tensor;

struct RmsNorm {
  int64_t width = 0;
  double eps = 1e-5;
  Tensor weight;  // [width], any float type; undefined: no scale
  std::string_view param = "weight";  // the record's name for the scale ("gamma" in some records)

  // Over the last axis in the tensor core's order.
  Result<Tensor> forward(const Tensor& x) const;
  // In the step order of tensor/decode.h (the sum of squares left to right).
  Result<Tensor> step(const Tensor& x) const;
};
void visit(weights::RecordWalk& w, RmsNorm& n, std::string_view record = "RmsNorm");

struct LayerNorm {
  int64_t width = 0;
  double eps = 1e-5;
  Tensor weight, bias;  // optional, [width]
  bool affine = true;   // whether the record declares weight and bias
  Result<Tensor> forward(const Tensor& x) const;
};
void visit(weights::RecordWalk& w, LayerNorm& n, std::string_view record = "LayerNorm");

// x [d0, d1, D] of a float type t: m = mean of f32(x)² over D, root = sqrt(m + eps)
// converted to t, result (x / root) · weight in t, shape of x.
Result<Tensor> rms_norm_3d(const RmsNorm& norm, const Tensor& x);

// x [B, K, T, d] -> [B, K · n_rep, T, d]: output head h is input head h / n_rep.
// n_rep = 1 returns x.
Result<Tensor> repeat_kv(const Tensor& x, int64_t n_rep);

}  // namespace velkor::nn
