// A prompt through a decoder in the tensor core's fastest order: sgemm for the
// linear layers, the core's attention over the cache buffer. Its bits differ from
// the step order (tensor/decode.h) by f32 rounding only, so a model may prefill
// this way and then step: the caches hold the same layout either way.
#pragma once

#include <vector>

#include "common/error.h"
#include "nn/decoder.h"

namespace velkor::nn {

// As decoder_forward, for s >= 1 new positions of any batch. Caches that have
// wrapped (sliding, full) are attended through the ring; otherwise the first
// `len` slots of the buffers are read in place.
Result<Tensor> decoder_forward_gemm(const Decoder& d, std::vector<KvCache>& caches, Rotary& rotary, const Tensor& x,
                                    const DecoderOutput& out = {});

}  // namespace velkor::nn
