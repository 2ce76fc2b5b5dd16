// Progress reporters: (phase, operation, fraction) to host frames or stderr lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/ipc.h"

namespace velkor::shell {

using ProgressCallback =
    std::function<void(std::string_view phase, std::string_view operation, float progress)>;

// What one reporter has sent so far.
struct IpcProgressState {
  bool has_last = false;
  float last_progress = 0.0f;
};

// Sends progress frames; a value within 2^-23 of the last one sent is skipped.
// Copies share one state, so a copy wrapped in a ProgressCallback keeps the skip rule.
class IpcProgressReporter {
 public:
  explicit IpcProgressReporter(IpcBufferHandle buffer)
      : buffer_(std::move(buffer)), state_(std::make_shared<IpcProgressState>()) {}

  void operator()(std::string_view phase, std::string_view operation, float progress) const;
  ProgressCallback callback() const { return *this; }
  const IpcProgressState& state() const { return *state_; }

 private:
  IpcBufferHandle buffer_;
  std::shared_ptr<IpcProgressState> state_;
};

// Prints "[{phase}] {percent}% {operation}" on standard error, unless
// VELKOR_BURN_SOCKETPAIR is present (checked on every call).
class StderrProgressReporter {
 public:
  void operator()(std::string_view phase, std::string_view operation, float progress) const;
  ProgressCallback callback() const { return *this; }
};

// The line StderrProgressReporter prints, without its line feed.
std::string stderr_progress_line(std::string_view phase, std::string_view operation, float progress);

}  // namespace velkor::shell
