// Runs the real binary with chosen arguments, environment and standard input.
#pragma once

#include <map>
#include <optional>
#include <string>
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
  // Added to a cleaned environment (every VELKOR_* and HF_* variable removed).
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  // Standard output is a pipe nobody reads: writes fail with a broken pipe.
  bool close_stdout = false;
};

RunResult run_binary(const std::string& path, const RunOptions& options);

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// 8-byte little-endian length and the payload.
std::string frame(const std::string& payload);

}  // namespace velkor::testing
