#include "shell/progress.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace velkor::shell {

void IpcProgressReporter::operator()(std::string_view phase, std::string_view operation,
                                     float progress) const {
  IpcProgressState& st = *state_;
  // A NaN difference is "not greater", so NaN is skipped once anything was sent.
  if (st.has_last && !(std::fabs(progress - st.last_progress) > 1.1920929e-7f)) return;
  st.has_last = true;
  st.last_progress = progress;
  ProgressFrame frame{std::string(phase), std::string(operation), progress};
  (void)write_progress_frame(buffer_, frame);
  (void)flush_ipc_stdout(buffer_);
}

std::string stderr_progress_line(std::string_view phase, std::string_view operation, float progress) {
  const float percent = progress * 100.0f;
  // NaN prints as "NaN", whatever its sign bit.
  if (std::isnan(percent)) return fmt::format("[{}] NaN% {}", phase, operation);
  // Fixed precision rounds the exact binary value, ties to even.
  return fmt::format("[{}] {:.0f}% {}", phase, static_cast<double>(percent), operation);
}

void StderrProgressReporter::operator()(std::string_view phase, std::string_view operation,
                                        float progress) const {
  if (std::getenv("VELKOR_BURN_SOCKETPAIR") != nullptr) return;
  std::string line = stderr_progress_line(phase, operation, progress);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velkor::shell
