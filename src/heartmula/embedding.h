// Frames of 9 token slots (8 audio codebooks, 1 text token) to backbone input.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "heartmula/frames_json.h"
#include "heartmula/model.h"
#include "tensor/tensor.h"

namespace velkor::heartmula {

// One prompt row: codes of codebooks 0..7 and a text id. Prompt rows carry no
// codes, so only their text slot counts.
struct PromptRow {
  std::array<int64_t, 9> slots{};
  static PromptRow text(int64_t id) {
    PromptRow r;
    r.slots[8] = id;
    return r;
  }
  static PromptRow zeros() { return PromptRow{}; }
};

// The prompt [B, T, hidden]: row 0 the text embeddings of the rows, and under
// guidance row 1 the unconditional embedding at every position. The MuQ slot at
// `muq_position` holds muq_linear of zeros (row 0) and the unconditional
// embedding (row 1).
Result<tensor::Tensor> embed_prompt(const HeartmulaModel& model, std::span<const PromptRow> rows, bool guided,
                                    int64_t muq_position);

// Row code + codebook · audio_vocab of the audio embeddings, [1, 1, hidden].
Result<tensor::Tensor> embed_audio_token(const HeartmulaModel& model, int64_t codebook, int64_t code);

// The sum of the embeddings of a frame's 8 codes (slot order), [1, 1, hidden];
// the text slot does not count.
Result<tensor::Tensor> embed_generated_frame(const HeartmulaModel& model, const Frame& frame);

}  // namespace velkor::heartmula
