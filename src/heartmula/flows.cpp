/*
 * Runs a HeartMuLa generation from request to result, either through to a WAV file or only as far
 * as the frames. Both roads resolve and validate the assets, load the model, prepare the text and
 * generate frames. run_heartmula_pipeline then passes the frames to the decoder service through a
 * temporary file and reports progress in a shared buffer, while generate_heartmula_frames writes
 * them beside the output path. spawn_heartmula_generator starts this executable again with a
 * variable set in its environment. The model lives in an inner scope, so its memory is released
 * before any decoding starts.
 */
#include "heartmula/flows.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "heartmula/child_process.h"
#include "heartmula/frames_json.h"
#include "heartmula/gen_config.h"
#include "heartmula/generate.h"
#include "heartmula/text.h"
#include "shell/backend.h"
#include "shell/progress.h"

namespace velkor::heartmula {

namespace {

// Tags and lyrics as the model sees them, and their token ids.
struct PreparedText {
  std::string lyrics;
  std::string tags;
  EncodedTexts tokens;
};

// The tokens are made from the prepared lyrics and tags, not from the raw request. The same
// prepared strings later go into the frames record, so the record matches what the model was
// given.
Result<PreparedText> prepare_text(const shell::GenerateRequest& r, const HeartmulaAssets& assets) {
  PreparedText p;
  // A request without tags is treated as an empty tag pair.
  p.tags = normalize_tags(r.tags ? std::string_view(*r.tags) : std::string_view("<tag></tag>"));
  p.lyrics = prepare_lyrics(r.prompt);
  VELKOR_TRY(tokens, encode_heartmula_texts(assets.tokenizer_json, p.lyrics, p.tags));
  p.tokens = std::move(tokens);
  return p;
}

// `progress` is stored as a pointer, so the callback must outlive the generation. Null means that
// no progress is reported.
HeartmulaGenerationInput generation_input(const shell::GenerateRequest& r, const HeartmulaGenConfig& c,
                                          const PreparedText& text, const shell::ProgressCallback* progress) {
  HeartmulaGenerationInput in;
  in.lyrics_tokens = text.tokens.lyrics_tokens;
  in.tags_tokens = text.tokens.tags_tokens;
  in.text_bos_id = c.text_bos_id;
  in.text_eos_id = c.text_eos_id;
  in.audio_eos_id = c.audio_eos_id;
  in.empty_id = c.empty_id;
  in.max_frames = max_frames_for_length(r.length);
  in.top_k = r.topk;
  in.on_progress = progress;
  in.temperature = r.temperature;
  in.cfg_scale = r.cfg_scale;
  return in;
}

// The ids of gen_config.json before 6 GB of weights are loaded for nothing.
Status check_config_ids(const HeartmulaGenConfig& c, uint64_t text_vocab) {
  // Only the ids to be checked against the text vocabulary are filled in; the other fields keep
  // their defaults. audio_eos_id is not part of this check.
  HeartmulaGenerationInput in;
  in.text_bos_id = c.text_bos_id;
  in.text_eos_id = c.text_eos_id;
  in.empty_id = c.empty_id;
  return check_text_ids(in, text_vocab);
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes are removed below, except that a lone "/"
  // stays.
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// A clock set before the epoch gives a negative count, which becomes 0 so that the file name holds
// digits only.
std::string nanos_since_epoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return std::to_string(ns < 0 ? 0 : static_cast<unsigned long long>(ns));
}

}  // namespace

// One frame stands for 80 ms and a partial frame is dropped: 200 ms gives 2 frames. Anything below
// 80 ms, zero included, still gives 1.
uint64_t max_frames_for_length(uint64_t length_ms) {
  uint64_t f = length_ms / 80;
  return f == 0 ? 1 : f;
}

// Call this once the model is out of scope, since memory that a live model still holds is not
// there to be released.
Status sync_device(const tensor::Device& device) {
  device.synchronize();
  device.release_cached_memory();
  return ok();
}

// Each attempt takes a fresh time for the name, and only a name that is already taken leads to
// another attempt. Other open errors end the search at once, and so do 64 collisions.
Result<TempFramesFile> TempFramesFile::create(std::string_view bytes) {
  const std::string dir = temp_dir();
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string path = dir + "/velkor_ipc_frames_" + nanos_since_epoch() + ".json";
    // O_EXCL makes creation fail if the name exists, even as a link, so another file is never
    // overwritten. Mode 0600 keeps the lyrics readable by their owner only, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another run named its file in the same nanosecond
      return fail(io_error_from_errno(errno).context(fmt::format("failed to write {}", path)));
    }
    // Made only after the open has succeeded. An earlier object would, on a name collision, remove
    // the file of another run.
    TempFramesFile file(path);  // from here on the file is removed on every road
    const char* p = bytes.data();
    size_t left = bytes.size();
    // write may accept fewer bytes than asked, so the loop moves on by what was taken. An
    // interrupted call is repeated with nothing advanced.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The error is built before close, which may change errno. A write of zero bytes sets no
        // errno and so gets its own text.
        Error e = n < 0 ? io_error_from_errno(errno) : Error("failed to write whole buffer");
        ::close(fd);
        return fail(std::move(e).context(fmt::format("failed to write {}", path)));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0)
      return fail(io_error_from_errno(errno).context(fmt::format("failed to write {}", path)));
    return file;
  }
  return fail(io_error_from_errno(EEXIST).context("failed to create a temporary frames file"));
}

// An empty path means there is nothing to remove. A failed unlink is ignored, as a destructor has
// no way to return it.
TempFramesFile::~TempFramesFile() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

// The inexpensive checks come first: files, config, tensor names and ids are all verified before
// the weights are loaded. A failing step returns at once, and the inner scope and the temporary
// file clean up after themselves on that road too.
Result<shell::GenerateResponse> run_heartmula_pipeline(const shell::GenerateRequest& r, const tensor::Device& device,
                                                       shell::BackendKind backend,
                                                       const shell::IpcBufferHandle& buffer,
                                                       const HeartmulaServices& services) {
  VELKOR_TRY(assets, resolve_heartmula_assets(r.model_dir, r.model, services.resolve_snapshot));
  VELKOR_TRY(config, load_heartmula_gen_config(assets.gen_config_json));
  VELKOR_TRY(validated, validate_heartmula_assets(assets));
  VELKOR_CHECK(check_config_ids(config, validated.vocab.text_vocab));
  VELKOR_CHECK(shell::write_progress_frame(buffer, {"generator", "Loading model", 0.0f}));
  // Declared outside the block because the decoder step and the response need them after the model
  // is gone.
  std::vector<Frame> frames;
  int64_t prompt_tokens = 0;
  std::string lyrics, tags;
  {
    VELKOR_TRY(model, load_heartmula_model(assets.heartmula_bpk, device, validated.vocab.text_vocab,
                                           validated.vocab.audio_vocab, &validated.heartmula_snapshots,
                                           services.model_config));
    // The load was given a pointer to this listing and has finished with it, so its memory is
    // freed before generation.
    validated.heartmula_snapshots.clear();
    VELKOR_TRY(text, prepare_text(r, assets));
    // The reporter and the callback stay alive in this block until generation has returned, as
    // generation_input keeps only the callback's address.
    shell::IpcProgressReporter reporter(buffer);
    shell::ProgressCallback progress = reporter.callback();
    VELKOR_TRY(generated, generate_audio_frames(*model, device, generation_input(r, config, text, &progress)));
    frames = std::move(generated);
    // Counts the lyrics tokens only; the tags are not included.
    prompt_tokens = static_cast<int64_t>(text.tokens.lyrics_tokens.size());
    lyrics = std::move(text.lyrics);
    tags = std::move(text.tags);
  }  // the model is released here, before the decoder loads its weights
  VELKOR_CHECK(sync_device(device));

  // `temp` lives to the end of the function, so the file is there while the decoder reads it and
  // is removed on return, also when decoding fails.
  VELKOR_TRY(temp, TempFramesFile::create(serialize_frames_json(frames_json_record(lyrics, tags, frames))));
  VELKOR_CHECK(shell::write_progress_frame(buffer, {"decoder", "Decoding audio", 0.0f}));
  VELKOR_CHECK(services.decode_frames_to_wav(assets.codec_dir, temp.path(), r.output_path, device, r.ode_steps,
                                             r.decoder_seed));
  VELKOR_CHECK(shell::write_progress_frame(buffer, {"decoder", "Finalizing", 0.99f}));
  VELKOR_CHECK(sync_device(device));

  shell::GenerateResponse resp;
  // Taken from the parameter, not from r.backend, so the response names the backend the caller
  // passed in.
  resp.backend = backend;
  resp.channels = 1;
  resp.frames = frames.size();
  resp.prompt_tokens = prompt_tokens;
  resp.length = r.length;
  resp.steps = r.ode_steps;
  resp.guidance_scale = r.cfg_scale;
  resp.sample_rate_hz = 48000;
  return resp;
}

// Blocks until the child ends. Failing to find the executable, failing to start it and a child
// that ends badly each give a different message; the last one carries the exit status or signal.
Status spawn_heartmula_generator(const shell::GenerateRequest& r) {
  auto exe = current_executable_path();
  if (!exe) return fail(std::move(exe).error().context("failed to resolve current executable for generate"));
  auto exit = run_child(*exe, heartmula_child_args(r), "VELKOR_HEARTMULA_GENERATE_ONLY", "1");
  if (!exit) return fail(std::move(exit).error().context("failed to spawn generation subprocess"));
  if (!exit->success()) return fail("generation subprocess failed with status {}", describe_exit(*exit));
  return ok();
}

Status run_heartmula_generator(const shell::GenerateRequest& r, const HeartmulaServices& services) {
  // Inspection returns before a device is set up, so it loads no weights and writes no frames. It
  // still resolves the assets, which may call the snapshot resolver when no model directory is
  // given.
  if (r.inspect_only) {
    VELKOR_TRY(assets, resolve_heartmula_assets(r.model_dir, r.model, services.resolve_snapshot));
    VELKOR_CHECK(load_heartmula_gen_config(assets.gen_config_json));
    VELKOR_TRY(heartmula, read_burnpack_snapshots(assets.heartmula_bpk));
    VELKOR_CHECK(check_required_tensors(assets.heartmula_bpk, heartmula, kHeartmulaRequiredTensors));
    VELKOR_TRY(heartcodec, read_burnpack_snapshots(assets.heartcodec_bpk));
    VELKOR_CHECK(check_required_tensors(assets.heartcodec_bpk, heartcodec, kHeartcodecRequiredTensors));
    VELKOR_CHECK(validate_heartmula_assets(assets));
    return ok();
  }
  VELKOR_TRY(device, shell::setup_backend_device(r.backend));
  return generate_heartmula_frames(device, r, services);
}

Status generate_heartmula_frames(const tensor::Device& device, const shell::GenerateRequest& r,
                                 const HeartmulaServices& services) {
  VELKOR_TRY(assets, resolve_heartmula_assets(r.model_dir, r.model, services.resolve_snapshot));
  VELKOR_TRY(config, load_heartmula_gen_config(assets.gen_config_json));
  // One listing of each file serves the checks and the load.
  VELKOR_TRY(validated, validate_heartmula_assets(assets));
  VELKOR_CHECK(check_config_ids(config, validated.vocab.text_vocab));
  {
    VELKOR_TRY(model, load_heartmula_model(assets.heartmula_bpk, device, validated.vocab.text_vocab,
                                           validated.vocab.audio_vocab, &validated.heartmula_snapshots,
                                           services.model_config));
    validated.heartmula_snapshots.clear();
    VELKOR_TRY(text, prepare_text(r, assets));
    // The null callback means that this road reports no progress, as it has no shared buffer to
    // write to.
    VELKOR_TRY(frames, generate_audio_frames(*model, device, generation_input(r, config, text, nullptr)));
    // Unlike the pipeline's temporary file, this one stays after the run. For the output "out.wav"
    // it is "out.frames.json".
    VELKOR_CHECK(write_frames_json(frames_path_for(r.output_path), text.lyrics, text.tags, frames));
  }
  return sync_device(device);
}

}  // namespace velkor::heartmula
