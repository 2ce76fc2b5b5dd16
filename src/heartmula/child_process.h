// Starting this program again as the generator child, and what its end means.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "shell/request.h"

namespace velkor::heartmula {

// The path of the running executable (/proc/self/exe on Linux, the kernel's
// KERN_PROC_PATHNAME on FreeBSD); never looked up on PATH.
Result<std::string> current_executable_path();

// How a child ended.
struct ChildExit {
  bool exited = false;  // true: `code` holds the exit status; false: ended by `signal`
  int code = 0;
  int signal = 0;
  bool core_dumped = false;
  bool success() const { return exited && code == 0; }
};

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string describe_exit(const ChildExit& exit);

// The signal's name ("SIGKILL"), or "" for a number the system does not name.
std::string signal_name(int signal);

// Starts `exe` with `args` (argument zero is `exe`) directly, with no shell in
// between: the parent's environment plus `name`=`value`, the parent's working
// directory and standard streams. Waits for it to end.
Result<ChildExit> run_child(const std::string& exe, const std::vector<std::string>& args,
                            const std::string& env_name, const std::string& env_value);

// The shortest decimal that reads back as the same 32-bit float, never with an
// exponent: "1.5", "1", "0.7", "0.0000001".
std::string format_f32_plain(float v);

// The generator child's arguments after the executable path.
std::vector<std::string> heartmula_child_args(const shell::GenerateRequest& request);

// The output path with the extension of its last component replaced by
// "frames.json" (out.wav -> out.frames.json, song -> song.frames.json,
// .wav -> .wav.frames.json).
std::string frames_path_for(const std::string& output_path);

}  // namespace velkor::heartmula
