// One new token for each of one or more rows that share a decoder's weights but
// not necessarily their place: the conditioned and unconditioned prompts of
// classifier-free guidance differ in length, so each row may keep its own caches,
// position and ring.
//
// One or two rows run as the device's fused decoder step (tensor/decoder_step.h:
// each weight row read once for both rows; rotary, cache append and attention per
// row); other cases are composed from the step-order operations. Either way every
// row gets the bits it would get alone through decoder_forward.
#pragma once

#include <span>
#include <vector>

#include "common/error.h"
#include "nn/decoder.h"
#include "tensor/decoder_step.h"

namespace velkor::nn {

// Output rows of a head for the rows' final-norm hidden states: `weight` [V, d]
// (the decoder's head, or a tied token table) and ranges of its rows, concatenated
// in order.
struct RowsHead {
  const Tensor* weight = nullptr;
  std::vector<tensor::HeadRows> ranges;
};

// x [rows, 1, d_model] f32; caches[r] is row r's set (batch 1, one per layer),
// advanced by one position. Returns the final-norm hidden states [rows, 1,
// d_model], or with `head` the head's chosen rows [rows, 1, sum of range lengths].
Result<Tensor> decoder_step_rows(const Decoder& d, std::span<std::vector<KvCache>* const> caches, Rotary& rotary,
                                 const Tensor& x, const RowsHead& head = {});

// ---- the fused step, shared with decoder_forward ------------------------------------------

// A row of a fused step: its cache set and its batch index in those caches.
struct StepRow {
  std::vector<KvCache>* caches = nullptr;
  int64_t index = 0;
};

// Whether the device of x runs the fused step for `rows` rows of this decoder.
bool fused_step_serves(const Decoder& d, int64_t rows, const Tensor& x);

// One new position for 1 or 2 rows through the device's fused step; each distinct
// cache set is advanced by one. x [rows, 1, d_model] f32; the result as for
// decoder_step_rows. The caller has checked the shapes and the caches' room.
Result<Tensor> decoder_step_fused(const Decoder& d, std::span<const StepRow> rows, Rotary& rotary, const Tensor& x,
                                  const RowsHead& head);

}  // namespace velkor::nn
