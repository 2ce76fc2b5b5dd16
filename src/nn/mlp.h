// The SwiGLU feed-forward block: down(silu(gate(x)) · up(x)).
#pragma once

#include "common/error.h"
#include "nn/linear.h"

namespace velkor::nn {

struct SwiGluMlp {
  Linear gate, up, down;
  // In the tensor core's fastest order.
  Result<Tensor> forward(const Tensor& x) const;
  // In the step order (tensor/decode.h).
  Result<Tensor> step(const Tensor& x) const;
};

SwiGluMlp make_swiglu(int64_t width, int64_t hidden, tensor::WeightLayout layout = tensor::WeightLayout::OutIn,
                      bool bias = false);

}  // namespace velkor::nn
