/*
 * Turns token ids into tensors of shape [batch, time, hidden]: prompt rows through the text
 * embeddings, audio codes through one table that stacks the rows of all codebooks. Audio codes are
 * range-checked on the host before upload, because their lookups clamp and would not report a bad
 * index.
 */
#include "heartmula/embedding.h"

#include "tensor/linear.h"
#include "tensor/nn.h"
#include "tensor/reduce.h"
#include "tensor/shape_ops.h"

namespace velkor::heartmula {

namespace {
using tensor::Shape;
using tensor::Tensor;

// Ids are checked on the host before they go to the model's device.
Result<Tensor> ids_tensor(const HeartmulaModel& model, std::span<const int64_t> ids) {
  return Tensor::from_i64(Shape{static_cast<int64_t>(ids.size())}, ids, model.device);
}

Result<Tensor> audio_row_ids(const HeartmulaModel& model, std::span<const int64_t> codes) {
  std::vector<int64_t> ids(codes.size());
  const int64_t v = static_cast<int64_t>(model.audio_vocab);
  for (size_t k = 0; k < codes.size(); ++k) {
    // Without this check, a code equal to v would land on the first row of the next codebook.
    if (codes[k] < 0 || codes[k] >= v) return fail("audio code {} of codebook {} is outside the {} codes", codes[k], k, v);
    // Codebook k starts at row k * v: with v = 1000, code 5 of codebook 2 is row 2005.
    ids[k] = codes[k] + static_cast<int64_t>(k) * v;
  }
  return ids_tensor(model, ids);
}
}  // namespace

Result<Tensor> embed_prompt(const HeartmulaModel& model, std::span<const PromptRow> rows, bool guided,
                            int64_t muq_position) {
  const int64_t t = static_cast<int64_t>(rows.size());
  const int64_t h = model.config.hidden;
  std::vector<int64_t> text(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) text[i] = rows[i].slots[8];
  VELKOR_TRY(ids, ids_tensor(model, text));
  VELKOR_TRY(cond0, model.text_embeddings.forward(ids));
  VELKOR_TRY(cond, cond0.reshape(Shape{1, t, h}));
  VELKOR_TRY(zeros, Tensor::zeros(tensor::DType::F32, Shape{1, model.config.muq_width}, model.device));
  VELKOR_TRY(muq0, model.muq_linear.forward(zeros));
  VELKOR_TRY(muq, muq0.reshape(Shape{1, 1, h}));
  // Replaces the text embedding at muq_position, whatever id that row carried. It touches the
  // conditional row only, as the unconditional one is built afterwards.
  VELKOR_CHECK(tensor::assign_slice(cond, 1, muq_position, muq));
  if (!guided) return cond;
  // Id 0 at every position repeats the first row of the unconditional table t times.
  std::vector<int64_t> zero_ids(rows.size(), 0);
  VELKOR_TRY(uids, ids_tensor(model, zero_ids));
  VELKOR_TRY(uncond0, model.unconditional_text_embedding.forward(uids));
  VELKOR_TRY(uncond, uncond0.reshape(Shape{1, t, h}));
  // The conditional row comes first in the batch, giving [2, t, h]; callers rely on this order to
  // tell the two apart.
  Tensor parts[2] = {cond, uncond};
  return tensor::concat(parts, 0);
}

Result<Tensor> embed_audio_token(const HeartmulaModel& model, int64_t codebook, int64_t code) {
  const int64_t v = static_cast<int64_t>(model.audio_vocab);
  if (code < 0 || code >= v) return fail("audio code {} of codebook {} is outside the {} codes", code, codebook, v);
  int64_t id = code + codebook * v;
  VELKOR_TRY(ids, ids_tensor(model, std::span<const int64_t>(&id, 1)));
  // In range (checked above): clamping changes nothing and spares a device the read-back of its check.
  VELKOR_TRY(row, tensor::embedding(model.audio_embeddings, ids, /*clamp=*/true));
  return row.reshape(Shape{1, 1, model.config.hidden});
}

Result<Tensor> embed_generated_frame(const HeartmulaModel& model, const Frame& frame) {
  // Reads kCodebooks codes from the start of the frame, so it must hold at least that many; later
  // entries are ignored.
  VELKOR_TRY(ids, audio_row_ids(model, std::span<const int64_t>(frame.data(), static_cast<size_t>(kCodebooks))));
  VELKOR_TRY(rows, tensor::embedding(model.audio_embeddings, ids, /*clamp=*/true));  // [8, hidden], ids checked
  // sum_last reduces the last axis, so the codebooks have to be moved there for the result to keep
  // one value per feature.
  VELKOR_TRY(by_feature, tensor::transpose(rows, 0, 1));             // [hidden, 8]
  VELKOR_TRY(sum, tensor::sum_last(by_feature));                     // slot order, left to right
  return sum.reshape(Shape{1, 1, model.config.hidden});
}

}  // namespace velkor::heartmula
