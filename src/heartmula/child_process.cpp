/*
 * Runs a program as a child process and prepares what is needed around it: the executable's own
 * path, the argument list, a readable form of the exit and the name of the frames file. A caller
 * passes the result of heartmula_child_args to run_child, which adds one environment variable,
 * blocks until the child ends and returns a ChildExit. describe_exit turns that into text for an
 * error message. Floats go through format_f32_plain, so the child can read back exactly the same
 * values.
 */
#include "heartmula/child_process.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <csignal>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif

// POSIX leaves this declaration to the program. run_child walks the array to build the child's
// environment.
extern char** environ;

namespace velkor::heartmula {

Result<std::string> current_executable_path() {
#if defined(__FreeBSD__)
  // The -1 in the place of a process id asks for the calling process.
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  char buf[PATH_MAX];
  size_t len = sizeof buf;
  if (::sysctl(mib, 4, buf, &len, nullptr, 0) != 0) return fail(io_error_from_errno(errno));
  if (len == 0) return fail(io_error_from_errno(ENOENT));
  return std::string(buf, len - 1);  // len counts the terminating NUL
#else
  // readlink neither adds a terminator nor reports truncation. A result that fills the whole
  // buffer may have been cut, so a 256-byte path is read again into 512 bytes.
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(io_error_from_errno(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
#endif
}

std::string signal_name(int sig) {
  switch (sig) {
// The # operator takes the argument unexpanded, so the text is "SIGHUP" while the case label
// becomes its number. Two signals sharing a number would be duplicate labels and fail to compile,
// hence the comparisons around the aliases below.
#define VELKOR_SIG(name) \
  case name: return #name;
    VELKOR_SIG(SIGHUP) VELKOR_SIG(SIGINT) VELKOR_SIG(SIGQUIT) VELKOR_SIG(SIGILL) VELKOR_SIG(SIGTRAP)
    VELKOR_SIG(SIGABRT) VELKOR_SIG(SIGBUS) VELKOR_SIG(SIGFPE) VELKOR_SIG(SIGKILL) VELKOR_SIG(SIGUSR1)
    VELKOR_SIG(SIGSEGV) VELKOR_SIG(SIGUSR2) VELKOR_SIG(SIGPIPE) VELKOR_SIG(SIGALRM) VELKOR_SIG(SIGTERM)
    VELKOR_SIG(SIGCHLD) VELKOR_SIG(SIGCONT) VELKOR_SIG(SIGSTOP) VELKOR_SIG(SIGTSTP) VELKOR_SIG(SIGTTIN)
    VELKOR_SIG(SIGTTOU) VELKOR_SIG(SIGURG) VELKOR_SIG(SIGXCPU) VELKOR_SIG(SIGXFSZ) VELKOR_SIG(SIGVTALRM)
    VELKOR_SIG(SIGPROF) VELKOR_SIG(SIGWINCH) VELKOR_SIG(SIGSYS)
#if defined(SIGSTKFLT)
    VELKOR_SIG(SIGSTKFLT)
#endif
#if defined(SIGIO) && (!defined(SIGPOLL) || SIGIO == SIGPOLL)
    VELKOR_SIG(SIGIO)
#endif
#if defined(SIGPWR)
    VELKOR_SIG(SIGPWR)
#endif
#if defined(SIGEMT)
    VELKOR_SIG(SIGEMT)
#endif
#if defined(SIGINFO) && (!defined(SIGPWR) || SIGINFO != SIGPWR)
    VELKOR_SIG(SIGINFO)
#endif
#undef VELKOR_SIG
    default: return "";
  }
}

// A signal without a known name is shown by its number alone.
std::string describe_exit(const ChildExit& e) {
  if (e.exited) return fmt::format("exit status: {}", e.code);
  std::string name = signal_name(e.signal);
  std::string out = fmt::format("signal: {}", e.signal);
  if (!name.empty()) out += " (" + name + ")";
  if (e.core_dumped) out += " (core dumped)";
  return out;
}

Result<ChildExit> run_child(const std::string& exe, const std::vector<std::string>& args,
                            const std::string& env_name, const std::string& env_value) {
  std::vector<std::string> argv_strings;
  // All strings are in place before any pointer is taken below. Growth of the vector could
  // otherwise move them and leave argv pointing at old storage.
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(exe);
  for (const std::string& a : args) {
    // An argument cannot carry a NUL: refused rather than cut short.
    if (a.find('\0') != std::string::npos) return fail(io_error_from_errno(EINVAL));
    argv_strings.push_back(a);
  }
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The "=" belongs to the comparison: for the name "A", an inherited "A=1" is dropped while
  // "AB=1" is kept. Dropping the old entry leaves the child with one value for the name.
  const std::string prefix = env_name + "=";
  std::string added = prefix + env_value;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) envp.push_back(*e);
  envp.push_back(added.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself, so rc is used instead of errno. The null file
  // actions and attributes leave the child with the parent's standard streams.
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return fail(io_error_from_errno(rc));
  int status = 0;
  // A signal handled by the parent can interrupt the wait. Only that case is retried, so the child
  // is not left behind uncollected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(io_error_from_errno(errno));
  }
  ChildExit out;
  // With no options given, waitpid reports only children that have ended, not stopped ones, so the
  // status is either an exit or a signal.
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
#if defined(WCOREDUMP)
    out.core_dumped = WCOREDUMP(status);
#endif
  }
  return out;
}

std::string format_f32_plain(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, then placed without an exponent.
  char buf[64];
  // Without a precision argument, to_chars yields the fewest digits that read back as the same
  // float.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero keeps its sign, so negative zero becomes "-0".
  if (digits == "0") return out + "0";
  // 1.5 has digits "15" and exponent 0, so point is 1 and the result "1.5". 200 has digit "2" and
  // point 3, so two zeros are appended. 1e-7 has point -6, which puts six zeros between "0." and
  // "1".
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Each value is its own argument, so lyrics with spaces or quotes need no escaping. Tags and the
// model directory are passed only when set, which keeps "absent" distinct from "empty".
std::vector<std::string> heartmula_child_args(const shell::GenerateRequest& r) {
  std::vector<std::string> a = {"--model",   std::string(shell::model_kind_text(r.model)),
                                "--backend", std::string(shell::backend_kind_text(r.backend)),
                                "--output",  r.output_path,
                                "--lyrics",  r.prompt};
  if (r.tags) {
    a.push_back("--tags");
    a.push_back(*r.tags);
  }
  a.insert(a.end(), {"--cfg-scale", format_f32_plain(r.cfg_scale), "--topk", std::to_string(r.topk),
                     "--temperature", format_f32_plain(r.temperature), "--length", std::to_string(r.length),
                     "--ode-steps", std::to_string(r.ode_steps)});
  if (r.model_dir) {
    a.push_back("--model-dir");
    a.push_back(*r.model_dir);
  }
  return a;
}

std::string frames_path_for(const std::string& output_path) {
  // Trailing separators do not belong to the last component ("dir/" names "dir").
  std::string path = output_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The dot is sought in the last component only, so "a.b/song" becomes "a.b/song.frames.json".
  // Just the last extension goes: "out/take.1.wav" becomes "out/take.1.frames.json".
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = std::string_view(path).substr(name_start);
  size_t dot = name.rfind('.');
  // A name whose only dot leads it (".wav") has no extension, nor has "..".
  if (dot == std::string_view::npos || dot == 0 || name == "..") return path + ".frames.json";
  return path.substr(0, name_start + dot) + ".frames.json";
}

}  // namespace velkor::heartmula
