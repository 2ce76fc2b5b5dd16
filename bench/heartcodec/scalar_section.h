// The scalar stage's section of velkor-heartcodec-bench.
#pragma once

#include "heartcodec/scalar_model.h"
#include "tensor/device.h"
#include "tensor/random.h"

namespace velkor::bench {

// A model of `config` with random weights of a sane scale (so activations stay
// finite through 33 layers), the weight norm folded as a load does.
heartcodec::ScalarModel random_scalar_model(tensor::Generator& gen, const heartcodec::ScalarModelConfig& config);

// One standard window [2, 128, 744] through the ScalarModel at its real widths on
// random weights: seconds, GFLOP/s next to OpenBLAS sgemm on the layers' own
// product shapes (gemm_ratio), the same window through torch_scalar_bench.py
// (torch_ratio = torch seconds / ours) and peak_rss_bytes. Returns 0 on success.
int run_scalar_section(bool torch, int repeats, const tensor::Device& device = tensor::Device::cpu());

}  // namespace velkor::bench
