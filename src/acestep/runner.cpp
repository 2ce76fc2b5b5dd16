/*
 * Takes one request through to a WAV file on disk. The model directory comes from the request or
 * from the caller's resolver, and the pipeline then loads, checks the requested length and
 * generates inside one scope. Leaving that scope drops the model before the audio is read back and
 * written. A failing step returns its error at once, so later steps run only after success.
 */
#include "acestep/runner.h"

#include <optional>

#include "acestep/generation.h"
#include "acestep/length.h"
#include "acestep/pipeline.h"
#include "shell/wav.h"

namespace velkor::acestep {

namespace {

// Refuses a length whose audio could not be held (as samples and as the writer's
// interleaved copy) before the generation allocates anything for it.
Status check_length(const AceStepPipeline& p, uint64_t duration_ms) {
  // Multiplies frames, hop length, channels and 8 bytes, stopping with an error if a product
  // fails. For 250 latent frames, a hop of 1920 and 2 channels that is 480,000 samples per
  // channel, 960,000 in all and 7,680,000 bytes.
  VELKOR_TRY(frames, acestep_latent_frames(duration_ms));
  const std::string what = fmt::format("the audio of --length {} ms", duration_ms);
  VELKOR_TRY(samples, checked_mul(frames, p.vae.hop_length, what));
  VELKOR_TRY(all, checked_mul(samples, std::max<uint64_t>(p.vae.audio_channels, 1), what));
  VELKOR_TRY(bytes, checked_mul(all, 8, what));  // f32 samples, twice
  return check_length_fits(duration_ms, bytes, "the audio");
}

}  // namespace

Result<AceStepRunSummary> run_acestep(const shell::GenerateRequest& request, const tensor::Device& device,
                                      const shell::ProgressCallback& progress, const SnapshotResolver& resolve) {
  const bool is_sft = request.model == shell::ModelKind::AceStepSft;
  std::string dir;
  if (request.model_dir) {
    dir = *request.model_dir;
  } else {
    VELKOR_TRY(snapshot, resolve(is_sft ? acestep_sft_repo : acestep_turbo_repo,
                                 acestep_required_files(is_sft, request.acestep_lm)));
    dir = std::move(snapshot);
  }
  VELKOR_TRY(files, resolve_acestep_model_files(dir, is_sft, request.acestep_lm));

  AceStepMetadata metadata{request.bpm, request.key_scale, request.time_signature};
  std::optional<AceStepOutput> output;
  {
    VELKOR_TRY(pipeline, load_acestep_pipeline(files, device, progress));
    VELKOR_CHECK(check_length(pipeline, request.length));
    VELKOR_TRY(out, generate_acestep_audio(pipeline, request.prompt, metadata, request.length,
                                           request.decoder_seed, progress));
    output = std::move(out);
  }  // the pipeline is dropped here, before the audio is read back
  // Waits for queued device work, so that the memory the pipeline used is idle when the cache is
  // released.
  device.synchronize();
  device.release_cached_memory();

  progress("writer", "Writing WAV", 0.0f);
  AceStepRunSummary summary{output->channels, output->frames, output->steps, output->prompt_tokens,
                            output->sample_rate};
  {
    // The scalar fields are already in the summary, so once the tensor is moved out the rest of
    // the output can go.
    const tensor::Tensor audio = std::move(output->audio);
    output.reset();
    if (audio.rank() != 3)
      return fail("failed to read generated audio tensor: expected [1, channels, frames], got {}",
                  audio.shape().to_string());
    if (audio.dtype() != tensor::DType::F32)
      return fail("failed to read generated audio tensor: element type {} is not f32",
                  tensor::dtype_name(audio.dtype()));
    // The tensor's own shape replaces the reported counts, so the writer gets dimensions that
    // match the samples.
    summary.channels = uint64_t(audio.dim(1));
    summary.frames = uint64_t(audio.dim(2));
    std::vector<float> samples = audio.to_f32_vector();
    VELKOR_CHECK(shell::write_interleaved_wav(samples, summary.channels, summary.frames, summary.sample_rate,
                                              request.output_path));
  }
  progress("writer", "Done", 1.0f);
  return summary;
}

}  // namespace velkor::acestep
