// A linear layer over its weight as stored: f32, bf16 or f16, [out, in] (x·Wᵀ)
// or [in, out] (x·W), never converted or copied.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tensor/linear.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::nn {

using tensor::Tensor;
using tensor::WeightLayout;

struct Linear {
  int64_t in = 0, out = 0;
  WeightLayout layout = WeightLayout::OutIn;
  Tensor weight;
  Tensor bias;  // optional, [out]
  bool has_bias = false;  // whether the record declares a bias

  // x [..., in] -> [..., out] (the tensor core's fastest order: sgemm for many rows).
  Result<Tensor> forward(const Tensor& x) const;
  // Only output features [r0, r1).
  Result<Tensor> forward_rows(const Tensor& x, int64_t r0, int64_t r1) const;
  // The step order of tensor/decode.h (same bits for any number of rows); [in, out]
  // weights fall back to forward_rows.
  Result<Tensor> step(const Tensor& x, int64_t r0, int64_t r1) const;
  Result<Tensor> step(const Tensor& x) const { return step(x, 0, out); }
};

Linear make_linear(int64_t in, int64_t out, WeightLayout layout = WeightLayout::OutIn, bool bias = false);

// Declares `weight` ([out, in] or [in, out] as the layout says, any float type)
// and `bias` when the layer has one, under record name `record` ("Linear").
void visit(weights::RecordWalk& w, Linear& l, std::string_view record = "Linear");

// A lookup table [rows, width] (any float type), rows widened exactly.
struct Embedding {
  int64_t rows = 0, width = 0;
  Tensor weight;
  // ids (i64/i32, any shape) -> [..ids, width] f32.
  Result<Tensor> forward(const Tensor& ids) const;
};
void visit(weights::RecordWalk& w, Embedding& e, std::string_view record = "Embedding");

}  // namespace velkor::nn
