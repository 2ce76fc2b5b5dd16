// The frame generation loop: the prompt through the backbone once, then frame
// after frame codebook 0 from the backbone and codebooks 1 to 7 from the decoder,
// each code sampled from logits mixed by classifier-free guidance.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/error.h"
#include "heartmula/frames_json.h"
#include "heartmula/model.h"
#include "shell/progress.h"
#include "tensor/device.h"

namespace velkor::heartmula {

struct HeartmulaGenerationInput {
  std::span<const int64_t> lyrics_tokens;
  std::span<const int64_t> tags_tokens;
  int64_t text_bos_id = 0;
  int64_t text_eos_id = 0;
  int64_t audio_eos_id = 0;
  int64_t empty_id = 0;
  uint64_t max_frames = 0;
  uint64_t top_k = 0;
  const shell::ProgressCallback* on_progress = nullptr;  // host mode only
  float temperature = 1.0f;
  float cfg_scale = 1.0f;
  // Tests: sees the guided logits [1, V] of every code before it is sampled.
  const std::function<void(const tensor::Tensor& logits)>* on_logits = nullptr;
};

// bos in front unless the list starts with it, then eos behind unless it ends with it.
std::vector<int64_t> ensure_bos_eos(int64_t bos, int64_t eos, std::span<const int64_t> ids);

// Every text id the generation looks up (bos, eos, empty_id and the token ids)
// must be a row of text_embeddings: "{what} {id} is outside the text vocabulary
// of {n} ids (text_embeddings.weight)".
Status check_text_ids(const HeartmulaGenerationInput& input, uint64_t text_vocab);

// The frames in generation order; stops early (dropping that frame) at the first
// frame with a code >= audio_eos_id. Codes are drawn from the device generator.
Result<std::vector<Frame>> generate_audio_frames(const HeartmulaModel& model, const tensor::Device& device,
                                                 const HeartmulaGenerationInput& input);

// The error of a failed device synchronisation: the device's own text.
Error device_sync_error(const Error& failure);

}  // namespace velkor::heartmula
