// Runs the real binary with chosen arguments, environment and standard input,
// and the file and host-frame helpers the tests around it share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace velkor::testing {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

struct RunOptions {
  std::vector<std::string> args;
  std::string stdin_bytes;
  // Set over the environment: the test's own with every VELKOR_*, HF_* and
  // HUGGINGFACE_* variable removed, or nothing else when `inherit_env` is off.
  std::map<std::string, std::string> env;
  bool inherit_env = true;
  std::optional<std::string> cwd;
  // Standard output is a pipe nobody reads: writes fail with a broken pipe.
  bool close_stdout = false;
};

RunResult run_binary(const std::string& path, const RunOptions& options);

// A fresh empty directory under the system's temporary directory, removed when the process exits.
std::string make_temp_dir();

// A fresh directory that is removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // `name` inside the directory.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs `command` through /bin/sh; its standard output and exit status.
struct ShellResult {
  std::string out;
  int status = -1;
};
ShellResult run_shell(const std::string& command);

// Runs `fn` in a child process that has given up root for the uid and gid of
// "nobody" (65534), so permission checks apply. The child's exit code is fn's
// result; nullopt when privileges cannot be dropped (then skip the test).
// Without root the child simply runs as the current user.
std::optional<int> run_unprivileged(int (*fn)(void*), void* arg);
template <typename F>
std::optional<int> run_unprivileged(F&& fn) {
  using Fn = std::remove_reference_t<F>;
  return run_unprivileged([](void* f) { return (*static_cast<Fn*>(f))(); }, static_cast<void*>(&fn));
}

std::string read_file(const std::string& path);
// The file as host-order f32 values, as the PyTorch references write them.
std::vector<float> read_f32_file(const std::string& path);
// Creates the missing parent directories.
void write_file(const std::string& path, const std::string& bytes);

// The 8-byte little-endian length that opens a frame.
std::string frame_length(uint64_t n);
// frame_length(payload size) and the payload.
std::string frame(const std::string& payload);

// The payloads of consecutive frames; a test failure if bytes are left over.
std::vector<std::string> split_frames(const std::string& bytes);

// A complete host request (text-to-midi, every field at its default); `fields`
// override or add fields.
std::string host_request(const nlohmann::json& fields);

}  // namespace velkor::testing
