// Model directories for the MIDI-LLM tests: the real Llama 3 tokenizer.json, its
// rank file written by the npm oracle, and a checkpoint from the fixture scripts.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "node_oracle.h"
#include "support/process.h"

namespace velkor::testing {

inline std::string fixtures_script() { return source_root() + "/tests/text_to_midi/midi_llm/midi_llm_fixtures.py"; }

inline bool run_fixtures(const std::string& args) {
  return std::system(("/usr/bin/python3 '" + fixtures_script() + "' " + args).c_str()) == 0;
}

// Sets the modification time of `path` to `seconds` after the epoch.
inline void set_mtime(const std::string& path, int64_t seconds) {
  struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// The oracle's rank file for the Llama 3 tokenizer, made once per process.
inline const std::string& oracle_rank_file() {
  static std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("velkor-llama3-ranks-" + std::to_string(::getpid()) + ".model")).string();
    if (!run_oracle("ranks '" + p + "'")) return std::string();
    std::atexit([] { std::filesystem::remove(oracle_rank_file()); });
    return p;
  }();
  return path;
}

// tokenizer.json plus a rank file that is newer, so no conversion is needed.
inline bool make_tokenizer_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::error_code ec;
  std::filesystem::copy_file(llama3_tokenizer_json(), dir / "tokenizer.json",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || oracle_rank_file().empty()) return false;
  std::filesystem::copy_file(oracle_rank_file(), dir / "tokenizer.model",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  set_mtime((dir / "tokenizer.json").string(), 1000000000);
  set_mtime((dir / "tokenizer.model").string(), 1000000100);
  return true;
}

inline nlohmann::json mido_summary(const std::string& midi_path) {
  std::string cmd = "/usr/bin/python3 '" + source_root() + "/tests/text_to_midi/midi_llm/mido_notes.py' '" + midi_path + "'";
  auto [out, status] = run_shell(cmd);
  if (status != 0) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace velkor::testing
