// Per-file download reporter: "[download] ..." lines on standard error, or
// frames of phase "download" in host mode.
//
// One reporter per fetched file, shared (reference-counted) between the caller
// and the hub client for the duration of the fetch. The client may call it from
// threads of its own; a lock guards the counters and the last line. In host mode
// the lock order is: this reporter's lock, then the output buffer's, then
// standard output's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/ipc.h"

namespace velkor::hub {

// Progress events of the hub client, as far as the reporter reads them.
struct DownloadStarted {
  uint64_t total = 0;
};
struct DownloadAdvanced {
  uint64_t done = 0;
  uint64_t total = 0;
};
struct DownloadFileProgress {
  std::string name;
  uint64_t done = 0;
  uint64_t total = 0;
};
// One entry per file of a transfer; only the entry named like the reporter counts.
struct DownloadAdvancedList {
  std::vector<DownloadFileProgress> files;
};
struct DownloadFinished {};

using DownloadEvent =
    std::variant<DownloadStarted, DownloadAdvanced, DownloadAdvancedList, DownloadFinished>;

// "{:.1} MiB" of count / 2^20 below 2^30 bytes, "{:.2} GiB" of count / 2^30 otherwise.
std::string format_download_bytes(uint64_t count);

// The progress line (without carriage return, erase sequence or line feed):
// "[download] {name}: {pct:5.1}% ({done}/{total})" when the total is known,
// else "[download] {name}: starting" or "... ready" once finished.
std::string format_download_line(std::string_view name, uint64_t downloaded, uint64_t total,
                                 bool finished);

// Progress of the download frame: downloaded / total capped at 1 (0 or 1 for an
// unknown total, by the finished flag).
float download_fraction(uint64_t downloaded, uint64_t total, bool finished);

class DownloadProgress {
 public:
  // `ipc` present means host mode (frames, no lines). Lines go to `line_fd`.
  DownloadProgress(std::string name, shell::IpcBufferHandle ipc, int line_fd = 2);
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  // The reporter's one operation as a progress handler of the hub client.
  void on_download_progress(const DownloadEvent& event);
  // Raises the counters (they never decrease) and shows the new line, unless it
  // equals the last one. Output failures are dropped.
  void report_download_progress(uint64_t downloaded, uint64_t total, bool finished);

  const std::string& name() const { return name_; }
  bool host_mode() const { return static_cast<bool>(ipc_); }

  uint64_t downloaded() const;
  uint64_t total() const;
  std::string last_line() const;

  // Marks the lock as poisoned: every later event is ignored.
  void poison_for_test();

 private:
  const std::string name_;
  const shell::IpcBufferHandle ipc_;
  const int line_fd_;

  mutable std::mutex mu_;
  bool poisoned_ = false;
  std::string last_line_;
  uint64_t downloaded_ = 0;
  uint64_t total_ = 0;
};

// A reporter named `name`; attaches the process-wide host output buffer exactly
// when VELKOR_BURN_SOCKETPAIR is present (read now). Never fails.
std::shared_ptr<DownloadProgress> new_download_progress(std::string_view name);

}  // namespace velkor::hub
