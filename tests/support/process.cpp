/*
 * Starts child processes for tests and collects their results, and provides the temporary
 * directories, file access and length-prefixed frames used around them. run_binary forks and execs
 * a program, then feeds its input and drains its outputs in one poll loop; run_shell leaves that
 * to popen, and run_unprivileged forks to call a function without root. Temporary directories come
 * from one helper but have two lifetimes: a TempDir object's scope, or the whole process through a
 * mutex-guarded list. frame and split_frames are inverses over the same 8-byte length.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velkor::testing {

RunResult run_binary(const std::string& path, const RunOptions& o) {
  // A child that stops reading its input must not take the test down with it.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  std::vector<std::string> env_strings;
  for (char** e = o.inherit_env ? environ : nullptr; e && *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("VELKOR_", 0) == 0 || kv.rfind("HF_", 0) == 0 || kv.rfind("HUGGINGFACE_", 0) == 0) continue;
    // A variable the test sets replaces the inherited one (getenv finds the first).
    if (o.env.count(kv.substr(0, kv.find('=')))) continue;
    env_strings.push_back(kv);
  }
  // Added after the prefix filter, so a test can still set a VELKOR_ or HF_ variable itself.
  for (auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, because a later push_back could move the
  // strings and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {path};
  argv_strings.insert(argv_strings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must also drop its copy of in[1]; while it held a write end of its own input, it
    // would never see end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (o.cwd && chdir(o.cwd->c_str()) != 0) _exit(126);
    // An ignored SIGPIPE stays ignored across execve, so unless the program changes that, writing
    // to a closed output gives it EPIPE instead of killing it. A return from execve means failure,
    // reported as 127; 126 above means the working directory could not be entered.
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  // If the parent kept out[1] or err[1] open, read would never report end of file and the loop
  // below would not finish.
  close(out[1]);
  close(err[1]);
  // A blocking write of large input could hang both sides: the parent waiting for the child to
  // read, the child waiting for its output to be drained.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  RunResult r;
  size_t written = 0;
  bool in_open = true;
  if (o.stdin_bytes.empty()) {
    close(in[1]);
    in_open = false;
  }
  bool out_open = true, err_open = true;
  if (o.close_stdout) {
    close(out[0]);
    out_open = false;
  }
  char buf[65536];
  // Runs until both outputs reach end of file. Unsent input does not keep it going, so a child may
  // exit without reading everything.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_open) { fds[n] = {out[0], POLLIN, 0}; idx_out = n++; }
    if (err_open) { fds[n] = {err[0], POLLIN, 0}; idx_err = n++; }
    if (in_open) { fds[n] = {in[1], POLLOUT, 0}; idx_in = n++; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = write(in[1], o.stdin_bytes.data() + written, o.stdin_bytes.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // An error such as EPIPE, from a child that closed its input, counts as everything written:
      // the rest is dropped and the pipe closed.
      if (w < 0 && errno != EAGAIN) written = o.stdin_bytes.size();
      if (written >= o.stdin_bytes.size()) {
        close(in[1]);
        in_open = false;
      }
    }
    for (auto [idx, fd, dst, open] : {std::tuple{idx_out, out[0], &r.out, &out_open},
                                      std::tuple{idx_err, err[0], &r.err, &err_open}}) {
      // revents also carries POLLHUP, so a closed pipe gets here and the read of 0 bytes marks it
      // finished.
      if (idx < 0 || !fds[idx].revents) continue;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) dst->append(buf, static_cast<size_t>(got));
      else {
        close(fd);
        *open = false;
      }
    }
  }
  if (in_open) close(in[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  // Exit code 3 gives 3; death by signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

namespace {
// Directories handed out by make_temp_dir, removed when the test process exits: fixture sets
// written there run to tens of megabytes and thousands of test processes would fill the disk.
struct TempDirsAtExit {
  std::mutex mutex;
  std::vector<std::string> paths;
  pid_t owner = ::getpid();
  ~TempDirsAtExit() {
    if (::getpid() != owner) return;  // a forked child exiting must not take the parent's files
    for (const std::string& p : paths) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  }
};
TempDirsAtExit& temp_dirs_at_exit() {
  // Built on first use and destroyed at normal process exit, which is when the directories are
  // removed.
  static TempDirsAtExit dirs;
  return dirs;
}

std::string new_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkor-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so templ holds the real name afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}
}  // namespace

std::string make_temp_dir() {
  std::string dir = new_temp_dir();
  TempDirsAtExit& dirs = temp_dirs_at_exit();
  std::lock_guard<std::mutex> lock(dirs.mutex);
  dirs.paths.push_back(dir);
  return dir;
}

TempDir::TempDir() : path_(new_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Children that dropped root may have left the tree unreadable to none but root.
  std::filesystem::remove_all(path_, ec);
}

ShellResult run_shell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  // If popen fails, status keeps its initial -1.
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return r;
}

// fn runs in a forked copy, so its changes to memory are lost; only files and the exit code come
// back. Its result must lie in 0 to 255 and not be 125, which is reserved for failing to drop
// root.
std::optional<int> run_unprivileged(int (*fn)(void*), void* arg) {
  constexpr int kCannotDrop = 125;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Groups and gid go before uid, because after setuid the process no longer has the right to
    // change them.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(kCannotDrop);
    ::_exit(fn(arg));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == kCannotDrop) return std::nullopt;
  return WEXITSTATUS(status);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<float> read_f32_file(const std::string& path) {
  const std::string bytes = read_file(path);
  // Rounds down: 10 bytes give two floats and the last 2 bytes are ignored.
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string frame_length(uint64_t n) {
  std::string out(8, '\0');
  // Lowest byte first: 258 becomes 02 01 followed by six zero bytes.
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

std::string frame(const std::string& payload) { return frame_length(payload.size()) + payload; }

std::vector<std::string> split_frames(const std::string& bytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[pos + static_cast<size_t>(i)]);
    // If a length claims 10 bytes and 4 remain, substr returns those 4, but pos ends 6 past the
    // end and the check below fails.
    out.push_back(bytes.substr(pos + 8, n));
    pos += 8 + n;
  }
  EXPECT_EQ(pos, bytes.size());
  return out;
}

std::string host_request(const nlohmann::json& fields) {
  nlohmann::json r = {
      {"model", "text-to-midi"},     {"prompt", ""},          {"model_dir", nullptr},
      {"output_path", "output.mid"}, {"inspect_only", false}, {"backend", "cpu"},
      {"cfg_scale", 1.5},            {"length", 6000},        {"ode_steps", 10},
      {"lyrics", nullptr},           {"tags", nullptr},       {"topk", 50},
      {"temperature", 1.0},          {"decode_only", false},  {"frames_json", nullptr},
      {"decode_threads", nullptr},   {"decoder_seed", 0},     {"bpm", nullptr},
      {"key_scale", nullptr},        {"time_signature", nullptr}, {"acestep_lm", "0.6B"},
      {"midi_length_seconds", 10.0}, {"midi_seed", 0},        {"midi_max_tokens", 1024},
      {"midi_top_p", 0.98},
  };
  // Replaces whole top-level values without merging nested ones; a null in fields is written as
  // null and does not remove the key.
  for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  return r.dump();
}

}  // namespace velkor::testing
