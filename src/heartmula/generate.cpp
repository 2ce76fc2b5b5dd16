/*
 * Generates audio codes frame by frame from tag and lyric ids. The prompt passes once through the
 * backbone, whose last hidden state yields code 0; that state and code 0 then start the decoder,
 * which yields the other codes one at a time. Each finished frame is embedded and fed back to the
 * backbone for the next state. With guidance, the tensors carry two rows, conditional first, and
 * both rows get the same sampled code. The backbone cache grows over the whole run, while the
 * decoder cache starts again with each frame.
 */
#include "heartmula/generate.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "heartmula/embedding.h"
#include "heartmula/sampler.h"
#include "heartmula/transformer.h"
#include "tensor/elementwise.h"
#include "tensor/linear.h"
#include "tensor/random.h"
#include "tensor/shape_ops.h"

namespace velkor::heartmula {

namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::WeightLayout;

// Frames between two progress reports, and between two pauses on a device other than the CPU.
constexpr uint64_t kChunkFrames = 12;

// The highest accepted id is text_vocab - 1; a vocabulary of 0 refuses every id.
Status check_id(int64_t id, uint64_t text_vocab, std::string_view what) {
  if (id < 0 || static_cast<uint64_t>(id) >= text_vocab)
    return fail("{} {} is outside the text vocabulary of {} ids (text_embeddings.weight)", what, id, text_vocab);
  return ok();
}

// Both rows of a guided batch mixed: uncond + (cond − uncond) · scale.
Result<Tensor> guide(const Tensor& logits, bool guided, float cfg_scale) {
  if (!guided) return logits;
  // Row 0 is the conditional one and row 1 the unconditional one. With logits 2 and 1 and a scale
  // of 1.5 the result is 1 + (2 - 1) * 1.5 = 2.5.
  VELKOR_TRY(cond, tensor::narrow(logits, 0, 0, 1));
  VELKOR_TRY(uncond, tensor::narrow(logits, 0, 1, 1));
  VELKOR_TRY(diff, tensor::sub(cond, uncond));
  VELKOR_TRY(scaled, tensor::binary_scalar(tensor::BinaryOp::Mul, diff, cfg_scale));
  return tensor::add(uncond, scaled);
}

// [1, 1, H] repeated for every row of the batch.
Result<Tensor> batched(const Tensor& x, int64_t batch) {
  if (batch == 1) return x;
  return tensor::repeat(x, 0, batch);
}

}  // namespace

// With bos 1 and eos 2, [5] becomes [1, 5, 2], [1, 5] becomes [1, 5, 2] and an empty list becomes
// [1, 2].
std::vector<int64_t> ensure_bos_eos(int64_t bos, int64_t eos, std::span<const int64_t> ids) {
  std::vector<int64_t> out;
  out.reserve(ids.size() + 2);
  if (ids.empty() || ids.front() != bos) out.push_back(bos);
  out.insert(out.end(), ids.begin(), ids.end());
  // An empty list has received bos by now, so back() has an element to read.
  if (out.back() != eos) out.push_back(eos);
  return out;
}

Status check_text_ids(const HeartmulaGenerationInput& in, uint64_t text_vocab) {
  VELKOR_CHECK(check_id(in.text_bos_id, text_vocab, "text_bos_id of gen_config.json"));
  VELKOR_CHECK(check_id(in.text_eos_id, text_vocab, "text_eos_id of gen_config.json"));
  VELKOR_CHECK(check_id(in.empty_id, text_vocab, "empty_id of gen_config.json"));
  for (int64_t id : in.tags_tokens) VELKOR_CHECK(check_id(id, text_vocab, "tag token id"));
  for (int64_t id : in.lyrics_tokens) VELKOR_CHECK(check_id(id, text_vocab, "lyric token id"));
  return ok();
}

// Carries over the message text alone, in a new Error.
Error device_sync_error(const Error& failure) { return Error(failure.message()); }

Result<std::vector<Frame>> generate_audio_frames(const HeartmulaModel& model, const tensor::Device& device,
                                                 const HeartmulaGenerationInput& in) {
  // Comes before any tensor work, so a bad id is reported by name and value and never reaches an
  // embedding lookup.
  VELKOR_CHECK(check_text_ids(in, model.text_vocab));
  const int64_t hidden = model.config.hidden;
  // At a scale of exactly 1 the mix equals the conditional row, so a second row would only double
  // the work. Scales below 1 run unguided too.
  const bool guided = in.cfg_scale > 1.0f;
  const int64_t batch = guided ? 2 : 1;

  // The prompt: tag rows, the MuQ slot, lyric rows.
  std::vector<int64_t> tags = ensure_bos_eos(in.text_bos_id, in.text_eos_id, in.tags_tokens);
  std::vector<int64_t> lyrics = ensure_bos_eos(in.text_bos_id, in.text_eos_id, in.lyrics_tokens);
  std::vector<PromptRow> rows;
  for (int64_t t : tags) rows.push_back(PromptRow::text(t));
  // The index of the zero row between the two texts. With 5 tag ids and 9 lyric ids it is 5, and
  // the prompt has 15 rows.
  const int64_t muq_position = static_cast<int64_t>(rows.size());
  rows.push_back(PromptRow::zeros());
  for (int64_t l : lyrics) rows.push_back(PromptRow::text(l));
  const int64_t prompt_len = static_cast<int64_t>(rows.size());

  VELKOR_TRY(x, embed_prompt(model, rows, guided, muq_position));

  // One position per prompt row plus one per frame that may be fed back. The last frame is not fed
  // back, so a full run leaves one position free.
  VELKOR_TRY(backbone_cache, new_transformer_cache(model.backbone, model.config, batch,
                                                   prompt_len + static_cast<int64_t>(in.max_frames), model.device));
  // Eight positions are exactly enough for a frame: two from the prefill (backbone state and code
  // 0), then one for each of codes 1 to 6. Code 7 is not fed to the decoder.
  VELKOR_TRY(decoder_cache, new_transformer_cache(model.decoder, model.config, batch, kCodebooks,
                                                  model.device));
  VELKOR_TRY(h0, transformer_prefill(model.backbone, x, backbone_cache));
  Tensor h = std::move(h0);
  device.synchronize();

  std::vector<Frame> frames;
  // Rounded up: 30 frames make 3 chunks, of 12, 12 and 6 frames. With max_frames 0 there is no
  // chunk and the result is empty.
  const uint64_t chunks = (in.max_frames + kChunkFrames - 1) / kChunkFrames;
  tensor::Generator& gen = device.generator();
  for (uint64_t c = 0; c < chunks; ++c) {
    if (in.on_progress && *in.on_progress) {
      float fraction = static_cast<float>(c) / static_cast<float>(chunks);
      (*in.on_progress)("generator", "Generating audio tokens", fraction * 0.99f);
    }
    const uint64_t end = std::min(in.max_frames, kChunkFrames * (c + 1));
    for (uint64_t i = kChunkFrames * c; i < end; ++i) {
      Frame frame(kCodebooks);
      VELKOR_TRY(l0, model.codebook0_head.step(h));
      VELKOR_TRY(g0, guide(l0, guided, in.cfg_scale));
      if (in.on_logits) (*in.on_logits)(g0);
      // All codes are drawn from one generator, in codebook order within a frame, so reordering or
      // adding draws changes the output for a given seed.
      VELKOR_TRY(c0, sample_token(g0, in.top_k, in.temperature, gen));
      frame[0] = c0;

      VELKOR_TRY(e0, embed_audio_token(model, 0, c0));
      VELKOR_TRY(e0b, batched(e0, batch));
      // The state arrives as [batch, hidden]; it needs a position axis to be joined with the
      // embedded code along axis 1.
      VELKOR_TRY(h3, h.reshape(Shape{batch, 1, hidden}));
      Tensor parts[2] = {h3, e0b};
      VELKOR_TRY(start, tensor::concat(parts, 1));
      VELKOR_TRY(projected, model.projection.step(start));
      // A prefill rather than a step, because it empties the decoder cache and so keeps the
      // previous frame's codes out of this one.
      VELKOR_TRY(hd0, transformer_prefill(model.decoder, projected, decoder_cache));
      Tensor hd = std::move(hd0);
      for (int64_t k = 1; k < kCodebooks; ++k) {
        // For k = 1 the prefill's state is already the right one. From k = 2 on, code k - 1 has to
        // go through the decoder before code k can be predicted.
        if (k >= 2) {
          VELKOR_TRY(e, embed_audio_token(model, k - 1, frame[size_t(k - 1)]));
          VELKOR_TRY(eb, batched(e, batch));
          VELKOR_TRY(p, model.projection.step(eb));
          VELKOR_TRY(next, transformer_step(model.decoder, p, decoder_cache));
          hd = std::move(next);
        }
        // Codebook 0 has its own head, so codebook k uses slice k - 1. The slice is stored input
        // axis first, [hidden, audio_vocab], hence the InOut layout below.
        VELKOR_TRY(w_slab, model.audio_head.rows(k - 1, k));
        VELKOR_TRY(w, w_slab.reshape(Shape{hidden, static_cast<int64_t>(model.audio_vocab)}));
        VELKOR_TRY(lk, tensor::linear(hd, w, WeightLayout::InOut));
        VELKOR_TRY(gk, guide(lk, guided, in.cfg_scale));
        if (in.on_logits) (*in.on_logits)(gk);
        VELKOR_TRY(ck, sample_token(gk, in.top_k, in.temperature, gen));
        frame[size_t(k)] = ck;
      }
      // Tested once all eight codes are drawn; one code at or above the limit in any codebook
      // drops the whole frame. With a limit of 100, both 100 and 130 end the audio.
      for (int64_t code : frame)
        if (code >= in.audio_eos_id) return frames;
      frames.push_back(frame);
      // The last frame's feed-back would only feed a state nobody reads.
      if (frames.size() == in.max_frames) break;
      VELKOR_TRY(fed, embed_generated_frame(model, frame));
      VELKOR_TRY(fedb, batched(fed, batch));
      VELKOR_TRY(next_h, transformer_step(model.backbone, fedb, backbone_cache));
      h = std::move(next_h);
      device.synchronize();
    }
    device.synchronize();
    // A GPU gets a breather between chunks; the CPU has nothing to catch up on.
    if (device.kind() != tensor::DeviceKind::Cpu) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return frames;
}

}  // namespace velkor::heartmula
