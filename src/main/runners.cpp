/*
 * Connects the dispatch to the model libraries, each of which is compiled in only when its
 * VELKOR_HAVE_ macro is defined. The functions the dispatch calls exist in every build and return
 * a "not yet available" error where their library is absent, so the callers need no conditionals.
 * HeartMuLa does not reach the hub or the codec from here directly: it is handed both as
 * HeartmulaServices. On the command line its generation runs in a child process and the decode
 * follows in this one.
 */
#include "main/runners.h"

#include "shell/validate.h"

#if defined(VELKOR_HAVE_TEXT_TO_MIDI)
#include "text_to_midi/text_to_midi.h"
#endif
#if defined(VELKOR_HAVE_MIDI_LLM)
#include "text_to_midi/midi_llm/midi_llm.h"
#endif
#if defined(VELKOR_HAVE_HUB)
#include "shell/hub/snapshot.h"
#endif
#if defined(VELKOR_HAVE_HEARTMULA)
#include "heartmula/child_process.h"
#include "heartmula/flows.h"
#endif
#if defined(VELKOR_HAVE_HEARTCODEC_DECODE)
#include "common/worker_pool.h"
#include "heartcodec/decoder.h"
#endif
#if defined(VELKOR_HAVE_ACESTEP)
#include "acestep/runner.h"
#endif

namespace velkor::app {

namespace {
// A build with all the libraries has no call to this, hence maybe_unused.
[[maybe_unused]] Error not_available(std::string_view what) { return Error(fmt::format("{} is not yet available in this build", what)); }
}  // namespace

Result<AceStepRunSummary> run_acestep(const shell::GenerateRequest& request, const tensor::Device& device,
                                      const shell::ProgressCallback& progress) {
#if defined(VELKOR_HAVE_ACESTEP)
  // resolve_snapshot is passed in as a function, so a build without the hub fails only when the
  // runner really asks for a snapshot.
  VELKOR_TRY(s, acestep::run_acestep(request, device, progress, resolve_snapshot));
  // Copied field by field into a struct of this layer, which callers can use in builds without the
  // ACE-Step library too.
  return AceStepRunSummary{s.channels, s.frames, s.steps, int64_t(s.prompt_tokens), s.sample_rate};
#else
  (void)device;
  (void)progress;
  return fail(not_available(fmt::format("the ACE-Step model {}", shell::model_kind_text(request.model))));
#endif
}

#if defined(VELKOR_HAVE_HEARTMULA)
namespace {
// The HeartCodec decode, once the decoder is part of the build.
Status decode_frames(const std::string& codec_dir, const std::string& frames_json, const std::string& output_wav,
                     const tensor::Device& device, uint64_t ode_steps, uint64_t decoder_seed) {
#if defined(VELKOR_HAVE_HEARTCODEC_DECODE)
  // The signature matches the service slot it is stored in. Without HeartCodec the function is
  // still there and fails when called, so HeartMuLa can be built and can generate frames on its
  // own.
  return heartcodec::decode_frames_to_wav(codec_dir, frames_json, output_wav, device, ode_steps, decoder_seed);
#else
  (void)codec_dir, (void)frames_json, (void)output_wav, (void)device, (void)ode_steps, (void)decoder_seed;
  return fail(not_available("the HeartCodec decoder"));
#endif
}

// Bundles the two outside jobs, finding model files and decoding frames to a WAV. Neither holds
// any state, so a new bundle for each call costs nothing that matters.
heartmula::HeartmulaServices heartmula_services() {
  heartmula::HeartmulaServices s;
  s.resolve_snapshot = [](std::string_view repo, const std::vector<std::string>& files) {
    return resolve_snapshot(repo, files);
  };
  s.decode_frames_to_wav = decode_frames;
  return s;
}
}  // namespace
#endif

// The host-mode road: generation and progress frames stay in the calling process, on the device
// the caller has set up.
Result<shell::GenerateResponse> run_heartmula_pipeline(const shell::GenerateRequest& request,
                                                       const tensor::Device& device, shell::BackendKind backend,
                                                       const shell::IpcBufferHandle& buffer) {
#if defined(VELKOR_HAVE_HEARTMULA)
  return heartmula::run_heartmula_pipeline(request, device, backend, buffer, heartmula_services());
#else
  (void)device, (void)backend, (void)buffer;
  return fail(not_available(fmt::format("the HeartMuLa model {}", shell::model_kind_text(request.model))));
#endif
}

// The generate-only road. It takes no device, unlike the pipeline above.
Status run_heartmula_generator(const shell::GenerateRequest& request) {
#if defined(VELKOR_HAVE_HEARTMULA)
  return heartmula::run_heartmula_generator(request, heartmula_services());
#else
  return fail(not_available(fmt::format("the HeartMuLa generator child for {}", shell::model_kind_text(request.model))));
#endif
}

Status spawn_heartmula_generator(const shell::GenerateRequest& request) {
#if defined(VELKOR_HAVE_HEARTMULA)
  // The child generates and leaves the frames beside the output; only then does
  // this process set up a device, for the decode.
  VELKOR_CHECK(heartmula::spawn_heartmula_generator(request));
  // The child hands back only a status, so the frames path is worked out again from the output
  // path. Whatever names the file on the child's side must keep to frames_path_for.
  return run_heartmula_decode_only(request, heartmula::frames_path_for(request.output_path));
#else
  return fail(not_available(fmt::format("the HeartMuLa model {}", shell::model_kind_text(request.model))));
#endif
}

// Serves both --decode-only and the second half of spawn_heartmula_generator. It needs two
// libraries, HeartMuLa to find the files and HeartCodec to decode, so the absence of either gives
// the error.
Status run_heartmula_decode_only(const shell::GenerateRequest& r, const std::string& frames_json) {
#if defined(VELKOR_HAVE_HEARTMULA) && defined(VELKOR_HAVE_HEARTCODEC_DECODE)
  // Resolved before the device is set up, so a failed lookup ends the call without that cost.
  VELKOR_TRY(assets, heartmula::resolve_heartmula_assets(r.model_dir, r.model, heartmula_services().resolve_snapshot));
  if (r.decode_threads) {
    // cli_main has sized the pool with the same count before it gets here. The upper bound of 1024
    // is checked there and not repeated, so another caller would have to check it first.
    if (auto s = configure_worker_pool(size_t(*r.decode_threads)); !s)
      return fail(std::move(s).error().context(fmt::format("failed to set decode thread count to {}", *r.decode_threads)));
  }
  VELKOR_TRY(device, shell::setup_backend_device(r.backend));
  return heartcodec::decode_frames_to_wav(assets.codec_dir, frames_json, r.output_path, device, r.ode_steps,
                                          r.decoder_seed);
#else
  (void)r, (void)frames_json;
  return fail(not_available("the HeartCodec decoder (--decode-only)"));
#endif
}

// The host-mode entry: it passes the single fields, while the command-line entry below passes the
// whole request.
Status generate_text_to_midi(const shell::GenerateRequest& r) {
#if defined(VELKOR_HAVE_TEXT_TO_MIDI)
  return midi::generate_text_to_midi(r.output_path, r.prompt, r.bpm, r.key_scale, r.midi_length_seconds,
                                     r.time_signature, r.midi_seed);
#else
  return fail(not_available("the text-to-midi model"));
#endif
}

Status run_text_to_midi_cli(const shell::GenerateRequest& r) {
#if defined(VELKOR_HAVE_TEXT_TO_MIDI)
  return midi::run_text_to_midi_cli(r);
#else
  return fail(not_available("the text-to-midi model"));
#endif
}

Status run_midi_llm_cli(const shell::GenerateRequest& r) {
#if defined(VELKOR_HAVE_MIDI_LLM)
  return midi::run_midi_llm_cli(r);
#else
  return fail(not_available("the midi-llm model"));
#endif
}

// The first progress frame goes out in every build, so without the library the reader sees
// "Loading MIDI-LLM" and then the error.
Status run_midi_llm_host(const shell::GenerateRequest& r, const shell::IpcBufferHandle& buffer) {
  VELKOR_CHECK(shell::write_progress_frame(buffer, {"midi-llm", "Loading MIDI-LLM", 0.0f}));
#if defined(VELKOR_HAVE_MIDI_LLM)
  // Files come first and the device last, just before it is needed, so a failed lookup costs no
  // device setup.
  VELKOR_TRY(files, midi::resolve_midi_llm_files(r.model_dir));
  midi::MidiLlmOptions options = midi::midi_llm_options(std::move(files), r);
  std::optional<std::pair<uint8_t, uint8_t>> ts;
  // ts stays empty when the request names no time signature.
  if (r.time_signature) ts = shell::parse_time_signature(*r.time_signature);
  VELKOR_CHECK(shell::write_progress_frame(buffer, {"midi-llm", "Generating MIDI tokens", 0.5f}));
  VELKOR_TRY(device, shell::setup_backend_device(r.backend));
  // A request without a tempo runs at 120 beats per minute.
  return midi::generate_midi_llm(options, device, r.prompt, ts, r.output_path, r.bpm.value_or(120.0f));
#else
  return fail(not_available("the midi-llm model"));
#endif
}

// The asset listing, the ACE-Step runner and the HeartMuLa services all resolve through here.
// Without the hub the error names the repository and points to --model-dir, the way that needs no
// download.
Result<std::string> resolve_snapshot(std::string_view repo_id, const std::vector<std::string>& files) {
#if defined(VELKOR_HAVE_HUB)
  return hub::resolve_hf_snapshot(repo_id, files);
#else
  return fail(not_available(fmt::format("downloading {} from Hugging Face (use --model-dir)", repo_id)));
#endif
}

}  // namespace velkor::app
