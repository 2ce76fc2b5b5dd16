/*
 * Applies linear layers and embedding tables through the tensor core and declares their parameters
 * to a record walk. make_linear sets only sizes and options; the tensors stay undefined until a
 * sink from visit fills them, which must come before any forward or step.
 */
#include "nn/linear.h"

#include "tensor/decode.h"
#include "tensor/nn.h"
#include "weights/tensor_convert.h"

namespace velkor::nn {

Linear make_linear(int64_t in, int64_t out, WeightLayout layout, bool bias) {
  Linear l;
  l.in = in;
  l.out = out;
  l.layout = layout;
  l.has_bias = bias;
  return l;
}

Result<Tensor> Linear::forward(const Tensor& x) const { return tensor::linear(x, weight, layout, bias); }

Result<Tensor> Linear::forward_rows(const Tensor& x, int64_t r0, int64_t r1) const {
  return tensor::linear_rows(x, weight, layout, r0, r1, bias);
}

Result<Tensor> Linear::step(const Tensor& x, int64_t r0, int64_t r1) const {
  // rowdot takes one weight row per output feature, which only the [out, in] layout offers.
  if (layout == WeightLayout::InOut) return forward_rows(x, r0, r1);
  return tensor::rowdot(x, weight, r0, r1, bias);
}

void visit(weights::RecordWalk& w, Linear& l, std::string_view record) {
  // For in = 512 and out = 2048 the declared shape is [2048, 512] under OutIn and [512, 2048]
  // otherwise.
  std::vector<uint64_t> shape = l.layout == WeightLayout::OutIn ? std::vector<uint64_t>{uint64_t(l.out), uint64_t(l.in)}
                                                                 : std::vector<uint64_t>{uint64_t(l.in), uint64_t(l.out)};
  w.param(record, "weight", {shape, weights::kFloatTypes}, weights::tensor_sink(&l.weight));
  if (l.has_bias) w.param(record, "bias", {{uint64_t(l.out)}, weights::kFloatTypes}, weights::tensor_sink(&l.bias));
}

Result<Tensor> Embedding::forward(const Tensor& ids) const { return tensor::embedding(weight, ids); }

void visit(weights::RecordWalk& w, Embedding& e, std::string_view record) {
  w.param(record, "weight", {{uint64_t(e.rows), uint64_t(e.width)}, weights::kFloatTypes},
          weights::tensor_sink(&e.weight));
}

}  // namespace velkor::nn
