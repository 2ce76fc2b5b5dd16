// AdaLN modulation, as the time-conditioned transformers use it (the flow
// estimator, diffusion transformers): a learned table plus a modulation computed
// from the time gives per-channel shifts, scales and gates.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "tensor/tensor.h"

namespace velkor::nn {

using tensor::Tensor;

// table [n, D] (as [1, n, D]) + modulation [B, n, D] (or [1, n, D]), split along
// the middle axis into n parts [B, 1, D], in order.
Result<std::vector<Tensor>> split_modulation(const Tensor& table, const Tensor& modulation);

// normed · (1 + scale) + shift, broadcast.
Result<Tensor> modulate(const Tensor& normed, const Tensor& scale, const Tensor& shift);

// x + gate · y, broadcast (gate · y computed first).
Result<Tensor> gated_residual(const Tensor& x, const Tensor& gate, const Tensor& y);

}  // namespace velkor::nn
