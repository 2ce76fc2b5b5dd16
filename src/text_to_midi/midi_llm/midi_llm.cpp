/*
 * Connects a command-line request to the MIDI-LLM generator. The runner finds the tokenizer and
 * checkpoint, either in a given directory or through the Hugging Face client, turns the request
 * into options, sets up the device and starts generation with the production shape. Files are
 * resolved before the device is set up, so a missing file is reported first. Errors travel back as
 * results, including exceptions thrown during a download.
 */
#include "text_to_midi/midi_llm/midi_llm.h"

#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "shell/backend.h"
#include "shell/hub/hub_client.h"
#include "shell/validate.h"
#include "text_to_midi/midi_llm/midi_llm_model.h"

namespace velkor::midi {

namespace {

// An empty directory gives the bare name, relative to the working directory, and a trailing slash
// is not doubled.
std::string join_path(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Shows only that the path can be queried; a directory passes too, and read permission is not
// tested.
bool can_stat(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error hf_client_error(Error e) { return std::move(e).context("failed to initialize Hugging Face client"); }

}  // namespace

Result<MidiLlmFiles> resolve_midi_llm_files(const std::optional<std::string>& model_dir) {
  // A given directory is final: a missing file there is an error and does not fall back to a
  // download.
  if (model_dir) {
    MidiLlmFiles files{join_path(*model_dir, "tokenizer.json"), join_path(*model_dir, "model.safetensors")};
    if (!can_stat(files.tokenizer_path)) return fail("missing tokenizer file {}", files.tokenizer_path);
    if (!can_stat(files.checkpoint_path)) return fail("missing checkpoint file {}", files.checkpoint_path);
    return files;
  }
  const std::string repo_id = MIDI_LLM_REPO_ID;
  if (repo_id.find('/') == std::string::npos) return fail("invalid Hugging Face repo id: {}", repo_id);
  auto client = hub::HubClient::from_env();
  if (!client) return fail(hf_client_error(std::move(client).error()));

  MidiLlmFiles files;
  for (const char* name : {"tokenizer.json", "model.safetensors", "config.json"}) {
    // Starts empty because the result is made on the download thread; reading it is sound only
    // after the join.
    std::optional<Result<std::string>> fetched;
    {
      auto progress = hub::new_download_progress(name);
      // One fetch at a time, each on its own thread, joined before the next starts.
      std::thread t([&] {
        // An exception that left the thread's function would end the whole process through
        // std::terminate.
        try {
          fetched.emplace(client->fetch(repo_id, name, progress));
        } catch (const std::exception& e) {  // handed back to the calling thread as an error
          fetched.emplace(fail("download of {} failed: {}", name, e.what()));
        }
      });
      t.join();
    }
    const std::string_view n = name;
    // This test must stay ahead of the error check, so that a failed config.json fetch does not
    // fail the run. As it ends the loop, config.json has to remain last in the list.
    if (n == "config.json") break;  // fetched for completeness; never read
    if (!*fetched) return fail(std::move(*fetched).error().context(fmt::format("failed to fetch {}/{}", repo_id, n)));
    (n == "tokenizer.json" ? files.tokenizer_path : files.checkpoint_path) = std::move(**fetched);
  }
  return files;
}

MidiLlmOptions midi_llm_options(MidiLlmFiles files, const shell::GenerateRequest& request) {
  MidiLlmOptions options;
  options.tokenizer_path = std::move(files.tokenizer_path);
  options.checkpoint_path = std::move(files.checkpoint_path);
  options.max_new_tokens = request.midi_max_tokens;
  options.seed = request.midi_seed;
  options.max_seq_len = 4096;
  options.temperature = request.temperature;
  options.top_p = request.midi_top_p;
  return options;
}

Status generate_midi_llm(const MidiLlmOptions& options, const tensor::Device& device, const std::string& prompt,
                         std::optional<std::pair<uint8_t, uint8_t>> time_signature, const std::string& output_path,
                         float bpm) {
  return generate_midi_llm_with_shape(options, device, prompt, time_signature, output_path, bpm,
                                      midi_llm_shape(options.max_seq_len));
}

Status run_midi_llm_cli(const shell::GenerateRequest& request) {
  // Answers before files are resolved or a device is set up, so inspection needs neither.
  if (request.inspect_only) {
    std::fputs("MIDI-LLM generator (Llama 3.2 1B + AMT)\n", stdout);
    std::fflush(stdout);
    return ok();
  }
  VELKOR_TRY(files, resolve_midi_llm_files(request.model_dir));
  const MidiLlmOptions options = midi_llm_options(std::move(files), request);
  std::optional<std::pair<uint8_t, uint8_t>> time_signature;
  if (request.time_signature) time_signature = shell::parse_time_signature(*request.time_signature);
  VELKOR_TRY(device, shell::setup_backend_device(request.backend));
  // 120 bpm stands in when the request names no tempo.
  const float bpm = request.bpm.value_or(120.0f);
  VELKOR_CHECK(generate_midi_llm(options, device, request.prompt, time_signature, request.output_path, bpm));
  std::fprintf(stdout, "wrote %s\n", request.output_path.c_str());
  std::fflush(stdout);
  return ok();
}

}  // namespace velkor::midi
