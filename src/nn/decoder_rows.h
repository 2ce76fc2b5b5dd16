// One new token for each of several rows that share a decoder's weights but not
// their positions: the conditioned and unconditioned prompts of classifier-free
// guidance differ in length, so each row keeps its own caches, position and ring.
//
// Each weight row is read once for all rows (the step order of tensor/decode.h,
// so every row gets the bits it would get alone through decoder_forward); rotary,
// cache append and attention run per row.
#pragma once

#include <span>
#include <vector>

#include "common/error.h"
#include "nn/decoder.h"

namespace velkor::nn {

// Output rows of a head for the rows' final-norm hidden states: `weight` [V, d]
// (the decoder's head, or a tied token table) and ranges [r0, r1) of its rows,
// concatenated in order.
struct RowsHead {
  const Tensor* weight = nullptr;
  std::vector<std::pair<int64_t, int64_t>> ranges;
};

// x [rows, 1, d_model] f32; caches[r] is row r's set (batch 1, one per layer),
// advanced by one position. Returns the final-norm hidden states [rows, 1,
// d_model], or with `head` the head's chosen rows [rows, 1, sum of range lengths].
Result<Tensor> decoder_step_rows(const Decoder& d, std::span<std::vector<KvCache>* const> caches, Rotary& rotary,
                                 const Tensor& x, const RowsHead& head = {});

}  // namespace velkor::nn
