/*
 * Builds and runs a gated feed-forward block whose gate and up layers read the same input and
 * whose product feeds down.
 */
#include "nn/mlp.h"

#include "tensor/decode.h"
#include "tensor/elementwise.h"

namespace velkor::nn {

SwiGluMlp make_swiglu(int64_t width, int64_t hidden, tensor::WeightLayout layout, bool bias) {
  return SwiGluMlp{make_linear(width, hidden, layout, bias), make_linear(width, hidden, layout, bias),
                   make_linear(hidden, width, layout, bias)};
}

Result<Tensor> SwiGluMlp::forward(const Tensor& x) const {
  VELKOR_TRY(g, gate.forward(x));
  VELKOR_TRY(u, up.forward(x));
  VELKOR_TRY(a, tensor::silu(g));
  VELKOR_TRY(h, tensor::mul(a, u));
  return down.forward(h);
}

Result<Tensor> SwiGluMlp::step(const Tensor& x) const {
  VELKOR_TRY(g, gate.step(x));
  VELKOR_TRY(u, up.step(x));
  // Does the silu and the product in one call, where forward uses two.
  VELKOR_TRY(h, tensor::swiglu(g, u));
  return down.step(h);
}

}  // namespace velkor::nn
