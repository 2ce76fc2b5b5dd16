// Starts the fake hub (tests/tools/fake_hub/fake_hub.py) on 127.0.0.1 with
// ephemeral ports for one test, and reads its request log; and the pattern
// bytes the download tests serve.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

// Runs a Python server as a child process for the length of a test and gives access to the
// requests it logged. The constructor writes the configuration, starts the script with its output
// tied to a pipe, and waits for one line that carries two port numbers. Tests then build their
// URLs from those ports, and the log is read back from a file the child writes. A separate
// generator makes repeatable payload bytes.
extern char** environ;

namespace velkor::testing {

namespace fs = std::filesystem;


// Deterministic bytes of a given size (differs by seed).
inline std::string pattern_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The multiplier is odd, so different seeds always give different starting states.
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

// Owns the child process. Once the constructor returns, the ports are known; any failure to start
// is thrown as a runtime_error.
class FakeHub {
 public:
  // `config` as fake_hub.py documents it.
  explicit FakeHub(const nlohmann::json& config) {
    config_path_ = dir_.path() / "config.json";
    log_path_ = dir_.path() / "log.jsonl";
    write_file(config_path_, config.dump());
    // Created empty so that log() has a file to read before the first request.
    write_file(log_path_, "");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = VELKOR_FAKE_HUB_SCRIPT;
    std::string cfg = config_path_.string();
    std::string log = log_path_.string();
    // argv points into the named strings above, so they must live until the spawn call is done.
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), cfg.data(),
                               log.data(), nullptr};
    if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the fake hub");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With the parent's write end closed, a child that dies early gives end of file here instead
    // of a wait without end.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    int hub = 0, lfs = 0;
    // "READY 4001 4002" gives 4001 as the hub port and 4002 as the lfs port.
    if (std::sscanf(line.c_str(), "READY %d %d", &hub, &lfs) != 2) {
      throw std::runtime_error("fake hub did not start: " + line);
    }
    hub_port_ = hub;
    lfs_port_ = lfs;
  }
  ~FakeHub() {
    // kill with -1 would signal every process it may reach, so the unset value must not get there.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would stop the same process twice.
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(hub_port_); }
  int hub_port() const { return hub_port_; }
  int lfs_port() const { return lfs_port_; }

  // Reads the whole file afresh on each call and throws if a line is not valid JSON.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(log_path_);
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // Requests logged since the last call.
  std::vector<nlohmann::json> take_log() {
    auto all = log();
    // With 3 entries seen and 5 now logged, the last 2 are returned. The min keeps the start
    // within range if the log has become shorter.
    std::vector<nlohmann::json> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  // Outlives the child: the destructor body waits for the process before members are destroyed.
  TempDir dir_;
  fs::path config_path_;
  fs::path log_path_;
  pid_t pid_ = -1;
  int hub_port_ = 0;
  int lfs_port_ = 0;
  size_t seen_ = 0;
};

}  // namespace velkor::testing
