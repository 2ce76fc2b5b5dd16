/*
 * Turns a caption and a length into audio through a fixed chain of stages in
 * generate_acestep_audio, each one consuming tensors of those before it. The sizes are checked
 * first; then come the prompt text, the conditions, the codes, the context latents, the Euler loop
 * of run_diffusion and the VAE decode. Pipeline weights are prefetched before a stage and released
 * after it up to diffusion, and large tensors are dropped once used, so the order of steps also
 * bounds memory. One seed drives both the planner and the starting noise.
 */
#include "acestep/generation.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "acestep/fsq.h"
#include "acestep/length.h"
#include "acestep/pipeline.h"
#include "common/unicode.h"
#include "tensor/elementwise.h"

namespace velkor::acestep {

using tensor::Tensor;

// The gaps widen towards the end: the first step covers about 0.045 and the last, from 0.3 down to
// 0, covers 0.3. For s = 1/2 the formula gives 1.5 / 2 = 0.75, the fifth entry.
std::vector<float> turbo_schedule() {
  // 3s / (1 + 2s) for s = 1, 7/8, …, 1/8, rounded to floats.
  return {1.0f, 0.95454544f, 0.9f, 0.8333333f, 0.75f, 0.64285713f, 0.5f, 0.3f};
}

std::vector<float> linear_schedule() {
  std::vector<float> t(50);
  // The quotient is taken in double, rounded to float, and then subtracted in float; another order
  // can change the last bit of a time. The values run from 1 down to about 0.02, without the final
  // 0.
  for (int i = 0; i < 50; ++i) t[size_t(i)] = 1.0f - float(double(i) / 50.0);
  return t;
}

// The state is local, so equal seeds give equal noise, and a shorter request is a prefix of a
// longer one with the same seed.
std::vector<float> seeded_normal_noise(uint64_t seed, uint64_t count) {
  uint64_t state = seed;
  auto next = [&state] {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  auto uniform = [&] {
    // The top 53 bits plus a half pick the middle of a cell of width 2^-53, so the smallest value
    // is 2^-54 and never 0, whose logarithm would be infinite.
    double u = (double(next() >> 11) + 0.5) * 0x1p-53;
    // The largest outputs round to 1.0: keep the logarithm finite and non-zero.
    return std::min(std::max(u, 2.2250738585072014e-308), 0.9999999999999998);
  };
  std::vector<float> out;
  out.reserve(size_t(count));
  while (out.size() < count) {
    const double u1 = uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double theta = 6.283185307179586 * u2;
    out.push_back(float(r * std::cos(theta)));
    // A pair yields two values, so an odd count drops the last sine: a count of 3 keeps cosine,
    // sine, cosine.
    if (out.size() < count) out.push_back(float(r * std::sin(theta)));
  }
  return out;
}

std::string acestep_metadata_text(const AceStepMetadata& m, uint64_t secs) {
  std::string bpm = "N/A";
  if (m.bpm) {
    const float b = *m.bpm;
    // A whole tempo prints without a fraction: 120.0 gives "120", while 92.5 stays "92.5".
    // Infinity and NaN make the difference NaN, so they take the other branch and never reach the
    // integer cast.
    if (b - std::trunc(b) == 0.0f) {
      // Saturating conversion to a signed 64-bit integer.
      const double d = double(b);
      // The bounds are tested before the cast because converting an out-of-range double to an
      // integer is undefined behaviour. The upper bound is 2^63, itself one more than the largest
      // value that fits.
      int64_t i = d >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max()
                  : d <= -9.2233720368547758e18 ? std::numeric_limits<int64_t>::min()
                                                 : int64_t(d);
      bpm = fmt::format("{}", i);
    } else {
      bpm = fmt::format("{}", b);
    }
  }
  return fmt::format("- bpm: {}\n- timesignature: {}\n- keyscale: {}\n- duration: {} seconds\n", bpm,
                     m.time_signature.value_or("N/A"), m.key_scale.value_or("N/A"), secs);
}

// The metadata text ends with a newline, so the end marker starts its own line. The caption is a
// format argument, so braces in it stay plain text.
std::string acestep_caption_prompt(std::string_view caption, const AceStepMetadata& metadata, uint64_t secs) {
  return fmt::format(
      "# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n# Caption\n{}\n\n# Metas\n{}"
      "<|endoftext|>\n",
      caption, acestep_metadata_text(metadata, secs));
}

std::string_view acestep_lyric_prompt() { return "# Languages\nunknown\n\n# Lyric\n[Instrumental]<|endoftext|>"; }

Result<Tensor> run_diffusion(const AceStepDiT& dit, Tensor x, const Tensor& context, const CrossAttentionCache& cache,
                             std::span<const float> schedule, const shell::ProgressCallback& progress) {
  const size_t n = schedule.size();
  for (size_t i = 0; i < n; ++i) {
    const float t = schedule[i];
    // The last step runs down to time 0, so the step sizes add up to the first time, 1 for both
    // schedules. An empty schedule returns x unchanged.
    const float next = i + 1 < n ? schedule[i + 1] : 0.0f;
    VELKOR_TRY(v, dit_forward(dit, x, t, context, cache));
    const float dt = t - next;
    VELKOR_TRY(step, tensor::mul_scalar(v, double(dt)));
    VELKOR_TRY(moved, tensor::sub(x, step));
    x = std::move(moved);
    if (progress) progress("dit", "diffusing", float(i + 1) / float(n));
  }
  return x;
}

namespace {

constexpr size_t kMaxCaptionIds = 256;
constexpr size_t kMaxLyricIds = 2048;
// The timbre input has this length whatever the duration of the request.
constexpr int64_t kTimbreFrames = 750;

Result<Tensor> id_tensor(std::vector<uint32_t> ids, size_t keep, const tensor::Device& device) {
  // The cut comes before the end token is added, so that token is always last and the result has
  // up to keep + 1 ids: 300 caption ids become 257. An empty list still gives one id.
  if (ids.size() > keep) ids.resize(keep);
  std::vector<int64_t> v(ids.begin(), ids.end());
  v.push_back(int64_t(kEndOfTextId));
  return Tensor::from_i64(tensor::Shape{1, int64_t(v.size())}, v, device);
}

// The sizes a length implies, checked before anything is allocated for them: the
// latent frames, the noise, and the widest activation of the VAE decode.
Status check_generation_sizes(const AceStepPipeline& p, uint64_t duration_ms, uint64_t t) {
  const std::string_view what = "the generation's sizes";
  // The noise count in generate_acestep_audio multiplies the same two numbers unchecked and relies
  // on this product having passed.
  VELKOR_TRY(latent, checked_mul(t, p.dit_config.audio_acoustic_hidden_dim, what));
  VELKOR_TRY(latent_bytes, checked_mul(latent, 4 * 3, what));
  VELKOR_CHECK(check_length_fits(duration_ms, latent_bytes, "the latents"));
  uint64_t len = t, widest = 0;
  const uint64_t ch = p.vae_config.decoder_channels;
  for (size_t i = 0; i < p.vae.block.size(); ++i) {
    // Each block lengthens the signal by its stride, so the length carries over to the next block:
    // 250 frames through strides 2 and 4 become 500, then 2000. The widest product of length and
    // channels need not be the last one.
    VELKOR_TRY(l, checked_mul(len, uint64_t(p.vae.block[i].conv_t1.stride), what));
    len = l;
    VELKOR_TRY(w, checked_mul(len, uint64_t(p.vae.block[i].conv_t1.out_channels), what));
    widest = std::max(widest, w);
  }
  VELKOR_TRY(w0, checked_mul(len, ch, what));
  widest = std::max(widest, w0);
  // The decode holds an upsampling block's input and output (the widest signal and
  // half of it), its residual units work in place.
  VELKOR_TRY(vae_bytes, checked_mul(widest, 4 * 2, what));
  return check_length_fits(duration_ms, vae_bytes, "the VAE decode");
}

}  // namespace

Result<AceStepOutput> generate_acestep_audio(const AceStepPipeline& p, std::string_view caption,
                                             const AceStepMetadata& metadata, uint64_t duration_ms, uint64_t seed,
                                             const shell::ProgressCallback& progress) {
  auto report = [&](std::string_view phase, std::string_view op, float f) {
    if (progress) progress(phase, op, f);
  };
  VELKOR_TRY(frames, acestep_latent_frames(duration_ms));
  VELKOR_CHECK(check_generation_sizes(p, duration_ms, frames));
  const int64_t t = int64_t(frames);
  // Whole seconds only: 10500 ms gives 263 latent frames, but the prompts say 10 seconds and the
  // code count is that of 10 seconds.
  const uint64_t secs = duration_ms / 1000;
  const int64_t c = int64_t(p.dit_config.audio_acoustic_hidden_dim);

  report("text-encoder", "tokenizing caption", 0.0f);
  set_stage_residency(p, AceStepStage::TextEncoder, weights::Residency::Prefetch);
  const std::string prompt = acestep_caption_prompt(caption, metadata, secs);
  VELKOR_TRY(caption_ids, p.text_tokenizer.encode(prompt));
  VELKOR_TRY(ids, id_tensor(std::move(caption_ids), kMaxCaptionIds, p.device));
  // Counted after the cut and with the added end token, so the reported number is at most 257.
  const uint64_t prompt_tokens = uint64_t(ids.dim(1));
  report("text-encoder", "encoding caption", 0.3f);
  VELKOR_TRY(caption_hidden, p.text_encoder.encode_text(ids));
  VELKOR_TRY(lyric_ids_raw, p.text_tokenizer.encode(acestep_lyric_prompt()));
  VELKOR_TRY(lyric_ids, id_tensor(std::move(lyric_ids_raw), kMaxLyricIds, p.device));
  VELKOR_TRY(lyric_embeddings, p.text_encoder.embed(lyric_ids));
  // All ones, because the single lyric row has no padding to hide.
  VELKOR_TRY(lyric_mask, Tensor::full(tensor::DType::I64, lyric_ids.shape(), 1.0, p.device));
  // Each stage's mapped weights stay resident only while it runs.
  set_stage_residency(p, AceStepStage::TextEncoder, weights::Residency::Release);
  report("text-encoder", "caption encoded", 1.0f);

  report("condition", "encoding conditions", 0.0f);
  set_stage_residency(p, AceStepStage::Conditions, weights::Residency::Prefetch);
  Tensor encoder_hidden;
  {
    VELKOR_TRY(timbre, tile_latent(p.silence_latent, kTimbreFrames));
    VELKOR_TRY(enc, encode_conditions(p.condition, caption_hidden, lyric_embeddings, lyric_mask, timbre));
    encoder_hidden = std::move(enc);
  }
  set_stage_residency(p, AceStepStage::Conditions, weights::Residency::Release);
  // Both were needed only for the conditions; they go before the planner loads its own model.
  caption_hidden = Tensor();
  lyric_embeddings = Tensor();
  report("condition", "conditions encoded", 1.0f);

  std::vector<uint32_t> codes;
  // Presence alone decides: a variable that is set but empty still skips the planner.
  if (const char* env = std::getenv("VELKOR_ACESTEP_CODES")) {
    codes = parse_audio_code_list(unicode::to_valid_utf8(env));
  } else {
    VELKOR_TRY(planned, run_lm_planner(p.files, p.audio_code_tokens, p.device, caption, metadata, duration_ms, seed,
                                       progress));
    codes = std::move(planned);
  }

  set_stage_residency(p, AceStepStage::ContextLatents, weights::Residency::Prefetch);
  VELKOR_TRY(context, codes_to_context_latents(p.condition, p.silence_latent, std::move(codes), secs, t));
  set_stage_residency(p, AceStepStage::ContextLatents, weights::Residency::Release);
  const std::vector<float> noise = seeded_normal_noise(seed, uint64_t(t) * uint64_t(c));
  VELKOR_TRY(x0, Tensor::from_f32(tensor::Shape{1, t, c}, noise, p.device));
  const std::vector<float> schedule = diffusion_schedule(p.dit_config.is_turbo);
  Tensor latent;
  {
    set_stage_residency(p, AceStepStage::Diffusion, weights::Residency::Prefetch);
    // The cache is built once from the conditions and shared by all steps, which is why
    // encoder_hidden can be dropped before the loop starts.
    VELKOR_TRY(cache, build_cross_attention_cache(p.dit, encoder_hidden));
    encoder_hidden = Tensor();
    VELKOR_TRY(x, run_diffusion(p.dit, std::move(x0), context, cache, schedule, progress));
    latent = std::move(x);
  }  // the cache and the context go here
  context = Tensor();
  set_stage_residency(p, AceStepStage::Diffusion, weights::Residency::Release);

  report("vae", "decoding audio", 0.0f);
  VELKOR_TRY(audio, vae_decode(p.vae, latent));
  latent = Tensor();
  report("vae", "audio decoded", 1.0f);

  AceStepOutput out;
  // The sizes are read before the tensor is moved into the result; after the move audio must not
  // be used.
  out.channels = uint64_t(audio.dim(1));
  out.frames = uint64_t(audio.dim(2));
  out.audio = std::move(audio);
  out.steps = schedule.size();
  out.prompt_tokens = prompt_tokens;
  out.sample_rate = uint32_t(p.vae_config.sampling_rate);
  return out;
}

}  // namespace velkor::acestep
