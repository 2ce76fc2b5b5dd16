/*
 * Turns a learned table plus a time modulation into separate parts, then applies them as a scale
 * and shift on normed activations or as a gate on a branch.
 */
#include "nn/adaln.h"

#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"

namespace velkor::nn {

Result<std::vector<Tensor>> split_modulation(const Tensor& table, const Tensor& modulation) {
  if (!table.defined() || table.rank() != 2) return fail("split_modulation: the table must be [n, D]");
  const int64_t n = table.dim(0), d = table.dim(1);
  VELKOR_TRY(t3, table.reshape(tensor::Shape{1, n, d}));
  VELKOR_TRY(mod, tensor::add(t3, modulation));
  // Broadcasting can stretch a one-row table, so the sum is what gets checked: n = 1 with a 6-row
  // modulation gives 6 rows and fails.
  if (mod.rank() != 3 || mod.dim(1) != n)
    return fail("split_modulation: modulation {} does not fit a table of {} rows", modulation.shape().to_string(), n);
  std::vector<Tensor> parts;
  for (int64_t i = 0; i < n; ++i) {
    VELKOR_TRY(p, tensor::narrow(mod, 1, i, 1));
    parts.push_back(p);
  }
  return parts;
}

Result<Tensor> modulate(const Tensor& normed, const Tensor& scale, const Tensor& shift) {
  VELKOR_TRY(scale1, tensor::add_scalar(scale, 1.0));
  VELKOR_TRY(a, tensor::mul(normed, scale1));
  return tensor::add(a, shift);
}

Result<Tensor> gated_residual(const Tensor& x, const Tensor& gate, const Tensor& y) {
  VELKOR_TRY(g, tensor::mul(gate, y));
  // The product can serve as the output only if broadcasting left it at x's shape.
  if (g.shape() == x.shape() && g.writable()) {
    VELKOR_CHECK(tensor::add_into(g, x));
    return g;
  }
  return tensor::add(x, g);
}

}  // namespace velkor::nn
