/*
 * Runs RMS and layer normalisation through the tensor core, declares their weights to a record
 * walk, and adds two helpers for attention code. rms_norm_3d spells the RMS norm out step by step
 * so that the type of each intermediate is fixed.
 */
#include "nn/norm.h"

#include "tensor/decode.h"
#include "tensor/elementwise.h"
#include "tensor/nn.h"
#include "tensor/reduce.h"
#include "tensor/shape_ops.h"
#include "weights/tensor_convert.h"

namespace velkor::nn {

Result<Tensor> RmsNorm::forward(const Tensor& x) const { return tensor::rms_norm(x, weight, float(eps)); }
Result<Tensor> RmsNorm::step(const Tensor& x) const { return tensor::rms_norm_sequential(x, weight, float(eps)); }

void visit(weights::RecordWalk& w, RmsNorm& n, std::string_view record) {
  w.param(record, n.param, {{uint64_t(n.width)}, weights::kFloatTypes}, weights::tensor_sink(&n.weight));
}

Result<Tensor> LayerNorm::forward(const Tensor& x) const { return tensor::layer_norm(x, weight, bias, float(eps)); }

void visit(weights::RecordWalk& w, LayerNorm& n, std::string_view record) {
  // Without affine nothing is declared, so weight and bias stay undefined unless set elsewhere.
  if (!n.affine) return;
  w.param(record, "weight", {{uint64_t(n.width)}, weights::kFloatTypes}, weights::tensor_sink(&n.weight));
  w.param(record, "bias", {{uint64_t(n.width)}, weights::kFloatTypes}, weights::tensor_sink(&n.bias));
}

Result<Tensor> rms_norm_3d(const RmsNorm& norm, const Tensor& x) {
  if (!x.defined() || x.rank() != 3 || !tensor::is_float(x.dtype()))
    return fail("rms_norm_3d: input must be a rank-3 float tensor");
  const tensor::DType t = x.dtype();
  // Squares are taken in f32 because they can overflow a narrow type: 300² = 90000 is beyond the
  // f16 maximum of 65504.
  VELKOR_TRY(xf, tensor::cast(x, tensor::DType::F32));
  VELKOR_TRY(sq, tensor::mul(xf, xf));
  VELKOR_TRY(m, tensor::mean_last(sq));
  // Restores the reduced axis as size 1, so the root broadcasts over D in the division.
  VELKOR_TRY(mk, tensor::unsqueeze(m, -1));
  VELKOR_TRY(me, tensor::add_scalar(mk, norm.eps));
  VELKOR_TRY(root, tensor::unary(tensor::UnaryOp::Sqrt, me));
  // The root is rounded to the input type before the division, not after; moving this cast would
  // change result bits.
  VELKOR_TRY(root_t, tensor::cast(root, t));
  VELKOR_TRY(y, tensor::div(x, root_t));
  VELKOR_TRY(yt, tensor::cast(y, t));
  if (!norm.weight.defined()) return yt;
  VELKOR_TRY(scaled, tensor::mul(yt, norm.weight));
  // The product takes the wider of the two float types, as PyTorch promotes.
  const bool wide = t == tensor::DType::F32 || norm.weight.dtype() == tensor::DType::F32;
  // f16 input with an f32 weight returns f32, while f16 with f16 stays f16.
  return tensor::cast(scaled, wide ? tensor::DType::F32 : t);
}

Result<Tensor> repeat_kv(const Tensor& x, int64_t n_rep) {
  if (!x.defined() || x.rank() != 4) return fail("repeat_kv: input must be [B, K, T, d]");
  if (n_rep < 1) return fail("repeat_kv: n_rep must be at least 1, got {}", n_rep);
  if (n_rep == 1) return x;
  return tensor::repeat_interleave(x, 1, n_rep);
}

}  // namespace velkor::nn
