#include "text_to_midi/midi_llm/midi_llm.h"

#include <sys/stat.h>

#include <cstdio>

namespace velkor::midi {

namespace {

std::string join_path(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool can_stat(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<MidiLlmFiles> resolve_midi_llm_files(const std::optional<std::string>& model_dir) {
  if (model_dir) {
    MidiLlmFiles files{join_path(*model_dir, "tokenizer.json"),
                       join_path(*model_dir, "model.safetensors")};
    if (!can_stat(files.tokenizer_path)) return fail("missing tokenizer file {}", files.tokenizer_path);
    if (!can_stat(files.checkpoint_path)) return fail("missing checkpoint file {}", files.checkpoint_path);
    return files;
  }
  return fail("MIDI-LLM download is not implemented yet");
}

Status generate_midi_llm(const MidiLlmOptions&, const tensor::Device&, const std::string&,
                         std::optional<std::pair<uint8_t, uint8_t>>, const std::string&, float) {
  return fail("MIDI-LLM generation is not implemented yet");
}

Status run_midi_llm_cli(const shell::GenerateRequest& request) {
  if (request.inspect_only) {
    std::fputs("MIDI-LLM generator (Llama 3.2 1B + AMT)\n", stdout);
    return ok();
  }
  VELKOR_TRY(files, resolve_midi_llm_files(request.model_dir));
  (void)files;
  return fail("MIDI-LLM generation is not implemented yet");
}

}  // namespace velkor::midi
