// A plain 1-D convolution as a module record ("Conv1d"): `weight`
// [out_channels, in_channels / groups, kernel] and `bias` [out_channels], applied
// from a weight store under the current path ("<prefix>.weight", "<prefix>.bias").
// Header-only, so any model's loader can use it without another library.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "tensor/conv.h"
#include "tensor/tensor.h"
#include "weights/record.h"
#include "weights/tensor_convert.h"

namespace velkor::nn {

struct Conv1d {
  int64_t in_channels = 0;
  int64_t out_channels = 0;
  int64_t kernel = 1;
  tensor::Conv1dOptions options;  // stride, padding, dilation, groups, causal
  tensor::Tensor weight;          // [out, in / groups, kernel], any float type
  tensor::Tensor bias;            // [out], any float type

  Result<tensor::Tensor> forward(const tensor::Tensor& x) const { return tensor::conv1d(x, weight, bias, options); }
};

// Offers the module's two parameters to the walk at its current path, in record
// order (`weight`, then `bias`); stored f32, f16 and bf16 are kept as stored.
inline void visit_conv1d_record(weights::RecordWalk& walk, Conv1d& conv) {
  const int64_t groups = conv.options.groups > 0 ? conv.options.groups : 1;
  walk.param("Conv1d", "weight",
             {{uint64_t(conv.out_channels), uint64_t(conv.in_channels / groups), uint64_t(conv.kernel)},
              weights::kFloatTypes},
             weights::tensor_sink(&conv.weight));
  walk.param("Conv1d", "bias", {{uint64_t(conv.out_channels)}, weights::kFloatTypes},
             weights::tensor_sink(&conv.bias));
}

}  // namespace velkor::nn
