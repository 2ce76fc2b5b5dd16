// velkor-generate: the program entry, its two run modes and the dispatch to the runners.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "acestep/files.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/worker_pool.h"
#include "main/runners.h"
#include "shell/backend.h"
#include "shell/cli.h"
#include "shell/ipc.h"
#include "shell/progress.h"
#include "shell/request_json.h"
#include "shell/text.h"
#include "shell/validate.h"

namespace velkor::app {
namespace {

using shell::GenerateRequest;
using shell::GenerateResponse;
using shell::ModelKind;

// The request length comes from outside: anything above this is refused before
// a byte of memory is set aside for it.
constexpr uint64_t kMaxRequestBytes = uint64_t{1} << 30;
// Input is taken in pieces of at most 1 MiB, so memory grows with the bytes that arrive and not
// with the length announced.
constexpr size_t kReadChunk = size_t{1} << 20;

// The value is not looked at: NAME=0 counts as present too.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// More threads than this cannot start on any machine we run on; asking for them
// would end the process instead of failing the request.
constexpr uint64_t kMaxDecodeThreads = 1024;

// `decode_threads` sizes the process-wide worker pool before any work uses it.
Status size_worker_pool(const GenerateRequest& r) {
  // Without a value the pool is left alone.
  if (!r.decode_threads) return ok();
  const uint64_t n = *r.decode_threads;
  // Exactly 1024 is still accepted. A refusal here takes the same path as a failure of
  // configure_worker_pool, so both errors name the count asked for.
  Status s = n > kMaxDecodeThreads ? Status(fail("the worker pool cannot start more than {} threads", kMaxDecodeThreads))
                                   : configure_worker_pool(size_t(n));
  if (!s) return fail(std::move(s).error().context(fmt::format("failed to set decode thread count to {}", n)));
  return ok();
}

// Written by length, since a string_view need not end in a NUL, and flushed so that the text is
// out at once even when stdout is a pipe.
void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reads exactly `n` bytes from standard input into `out` (appending).
Status read_exact(std::string& out, uint64_t n) {
  // A read may return less than asked, so n falls by what came. With full reads, 2.5 MiB arrives
  // as 1, 1 and 0.5 MiB.
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, kReadChunk));
    size_t old = out.size();
    out.resize(old + want);
    ssize_t got = ::read(0, out.data() + old, want);
    if (got < 0) {
      // The room made for this read is taken back before a retry or an error, so `out` holds only
      // bytes that arrived.
      out.resize(old);
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno));
    }
    out.resize(old + static_cast<size_t>(got));
    // Zero bytes means the input ended early. `want` is at least 1 here, so an empty request for
    // bytes cannot be mistaken for it.
    if (got == 0) return fail("failed to fill whole buffer");
    n -= static_cast<uint64_t>(got);
  }
  return ok();
}

// A frame is eight length bytes followed by that many bytes of JSON. Each stage adds its own
// context, so the error tells whether length, payload or decoding failed.
Result<GenerateRequest> read_request_frame() {
  std::string len_bytes;
  if (auto s = read_exact(len_bytes, 8); !s) return std::move(s).error().context("failed to read IPC message length");
  uint64_t n = 0;
  // The lowest byte comes first: 2C 01 and six zero bytes give 44 + 1 · 256 = 300. Going through
  // unsigned char keeps bytes above 7F from being sign-extended into the higher ones.
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(len_bytes[i])) << (8 * i);
  if (n > kMaxRequestBytes)
    return fail(Error(fmt::format("request length {} exceeds the limit of {} bytes", n, kMaxRequestBytes))
                    .context("failed to read IPC message payload"));
  std::string payload;
  if (auto s = read_exact(payload, n); !s) return std::move(s).error().context("failed to read IPC message payload");
  auto req = json::read_document(payload, [](json::Reader& r) { return shell::read_generate_request(r); });
  if (!req) return std::move(req).error().context("failed to decode IPC JSON message");
  return req;
}

// Used for the MIDI models, whose runs return only a status: everything but the backend keeps its
// default.
GenerateResponse zero_response(const GenerateRequest& r) {
  GenerateResponse resp;
  resp.backend = r.backend;
  return resp;
}

// Runs the model inside this process and sends progress into the buffer that later carries the
// answer. The ACE-Step and MIDI cases return from the switch; the remaining kinds leave it and go
// to the HeartMuLa pipeline.
Result<GenerateResponse> dispatch_host(const GenerateRequest& r, const shell::IpcBufferHandle& buffer) {
  switch (r.model) {
    case ModelKind::AceStepTurbo:
    case ModelKind::AceStepSft: {
      VELKOR_TRY(device, shell::setup_backend_device(r.backend));
      shell::IpcProgressReporter reporter(buffer);
      VELKOR_TRY(summary, run_acestep(r, device, reporter.callback()));
      GenerateResponse resp;
      resp.backend = r.backend;
      resp.channels = summary.channels;
      resp.frames = summary.frames;
      resp.steps = summary.steps;
      resp.prompt_tokens = summary.prompt_tokens;
      resp.sample_rate_hz = summary.sample_rate_hz;
      // Length and guidance scale repeat the request; the counts above come from the run.
      resp.length = r.length;
      resp.guidance_scale = r.cfg_scale;
      return resp;
    }
    case ModelKind::TextToMidi:
      // generate_text_to_midi gets no buffer, so this is the one progress frame of such a run.
      VELKOR_CHECK(shell::write_progress_frame(buffer, {"text-to-midi", "Generating MIDI", 0.0f}));
      VELKOR_CHECK(generate_text_to_midi(r));
      return zero_response(r);
    case ModelKind::MidiLlm:
      VELKOR_CHECK(run_midi_llm_host(r, buffer));
      return zero_response(r);
    // Named instead of covered by a default, so a compiler that checks switches can point out a
    // kind added later.
    case ModelKind::HappyNewYear:
    case ModelKind::RL: break;
  }
  VELKOR_TRY(device, shell::setup_backend_device(r.backend));
  return run_heartmula_pipeline(r, device, r.backend, buffer);
}

// Host mode handles one request and ends. Failures up to the sizing of the pool are only returned,
// and main reports them on stderr; a failure of the run itself also goes out as an error frame.
// The pool must be sized before dispatch_host starts any work on it.
Status host_main() {
  shell::IpcBufferHandle buffer = shell::ipc_stdout_buffer();
  VELKOR_TRY(parsed, read_request_frame());
  VELKOR_TRY(request, shell::validate_request(std::move(parsed)));
  VELKOR_CHECK(shell::check_host_request(request));
  VELKOR_CHECK(size_worker_pool(request));

  Result<GenerateResponse> result = dispatch_host(request, buffer);
  // The result of this write is the result of the process, so an answer that could not be
  // delivered ends in exit code 1.
  if (result) return shell::write_ipc_frame(buffer, shell::generate_response_json(*result));
  (void)shell::write_ipc_frame(buffer, shell::error_frame_json(result.error().message()));
  (void)shell::flush_ipc_stdout(buffer);
  // Failures of the two calls above are dropped, so that the run's own error is the one reported.
  return fail(std::move(result).error());
}

// Prints the required files and where they are without setting up a device. A given model
// directory is used as it is; otherwise the snapshot of the matching repository is resolved.
Status list_acestep_assets(const GenerateRequest& r) {
  const bool is_sft = r.model == ModelKind::AceStepSft;
  std::vector<std::string> names = acestep::acestep_required_files(is_sft, r.acestep_lm);
  std::string dir;
  if (r.model_dir) {
    dir = *r.model_dir;
  } else {
    VELKOR_TRY(snapshot, resolve_snapshot(is_sft ? acestep::acestep_sft_repo : acestep::acestep_turbo_repo, names));
    dir = std::move(snapshot);
  }
  // Called for its check alone: an error ends the function before anything is printed.
  VELKOR_CHECK(acestep::resolve_acestep_model_files(dir, is_sft, r.acestep_lm));
  std::string out = fmt::format("ACE-Step 1.5 ({}) assets in {}:\n", shell::model_kind_text(r.model), shell::utf8_lossy(dir));
  for (const std::string& name : names) out += "  " + name + "\n";
  print_stdout(out);
  return ok();
}

// Command-line mode. The order counts: the pool is sized before any model runs, and decode-only is
// settled before the model kind is looked at.
Status cli_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<GenerateRequest> parsed = shell::parse_command_line(args);
  // A parse error is carried over unchanged, so parsing and validation failures meet in the single
  // test below.
  Result<GenerateRequest> request = parsed ? shell::validate_request(std::move(parsed).value())
                                           : Result<GenerateRequest>(std::move(parsed).error());
  if (!request) {
    // The usage text arrives as an error whose message equals it. It goes to stdout with exit code
    // 0, and the comparison holds only while nothing on the way alters that message.
    if (request.error().message() == shell::usage_text()) {
      print_stdout(shell::usage_text());
      return ok();
    }
    return fail(std::move(request).error());
  }
  const GenerateRequest& r = *request;
  VELKOR_CHECK(size_worker_pool(r));
  if (r.decode_only) {
    if (!r.frames_json) return fail("--decode-only requires --frames-json");
    return run_heartmula_decode_only(r, *r.frames_json);
  }
  switch (r.model) {
    case ModelKind::AceStepTurbo:
    case ModelKind::AceStepSft: {
      // Listing comes before the device setup, so it works without a usable backend.
      if (r.inspect_only) return list_acestep_assets(r);
      VELKOR_TRY(device, shell::setup_backend_device(r.backend));
      shell::StderrProgressReporter reporter;
      VELKOR_TRY(summary, run_acestep(r, device, reporter.callback()));
      print_stdout(fmt::format("wrote {} ({} channels, {} frames, {} Hz)\n", shell::utf8_lossy(r.output_path),
                               summary.channels, summary.frames, summary.sample_rate_hz));
      return ok();
    }
    case ModelKind::TextToMidi: return run_text_to_midi_cli(r);
    case ModelKind::MidiLlm: return run_midi_llm_cli(r);
    case ModelKind::HappyNewYear:
    case ModelKind::RL: break;
  }
  // With the variable set this process only generates; otherwise it starts a child for that and
  // does the decode itself.
  if (env_present("VELKOR_HEARTMULA_GENERATE_ONLY")) return run_heartmula_generator(r);
  return spawn_heartmula_generator(r);
}

}  // namespace
}  // namespace velkor::app

int main(int argc, char** argv) {
  // A closed pipe comes back as a write error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The variable alone selects host mode, and the command-line arguments are then not read.
  velkor::Status status = std::getenv("VELKOR_BURN_SOCKETPAIR") != nullptr ? velkor::app::host_main()
                                                                          : velkor::app::cli_main(argc, argv);
  if (status) return 0;
  // Errors go to stderr because stdout carries the frames in host mode.
  std::string report = velkor::format_error_report(status.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}
