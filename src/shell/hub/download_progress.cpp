/*
 * Reduces download events to two counters and shows them as a terminal line or a host frame.
 * Events pass through report_download_progress, which raises the counters, formats the line and
 * sends output only if that line changed. The line is the duplicate filter in host mode too,
 * although the frame is built from the counters. mu_ stays held while writing, so output appears
 * in the order of the updates.
 */
#include "shell/hub/download_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>


namespace velkor::hub {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// printf rounds from the exact binary value, ties to even, as the line needs.
std::string fixed(double v, int width, int decimals) {
  char buf[64];
  // snprintf returns the full length even when it truncates, so results must fit buf. The longest
  // here is 17179869184.00, 14 characters, for the largest byte count.
  int n = std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void write_all_fd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;  // output failures never reach the fetch
    }
    if (n == 0) return;
    // A write may take only part of the text; the loop goes on with the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string format_download_bytes(uint64_t count) {
  // 1572864 bytes give "1.5 MiB". One byte below 2^30 still rounds to "1024.0 MiB", while 2^30
  // gives "1.00 GiB".
  if (count < kGiB) return fixed(static_cast<double>(count) / static_cast<double>(kMiB), 0, 1) + " MiB";
  return fixed(static_cast<double>(count) / static_cast<double>(kGiB), 0, 2) + " GiB";
}

std::string format_download_line(std::string_view name, uint64_t downloaded, uint64_t total,
                                 bool finished) {
  std::string line = "[download] ";
  line.append(name);
  line += ": ";
  if (total == 0) {
    line += finished ? "ready" : "starting";
    return line;
  }
  // Working in double avoids overflow of the product and keeps the fraction: 1 MiB of 4 MiB gives
  // " 25.0", padded to five characters.
  double pct = static_cast<double>(downloaded) * 100.0 / static_cast<double>(total);
  pct = std::min(pct, 100.0);
  line += fixed(pct, 5, 1);
  line += "% (";
  line += format_download_bytes(downloaded);
  line += '/';
  line += format_download_bytes(total);
  line += ')';
  return line;
}

float download_fraction(uint64_t downloaded, uint64_t total, bool finished) {
  if (total == 0) return finished ? 1.0f : 0.0f;
  double f = static_cast<double>(downloaded) / static_cast<double>(total);
  return static_cast<float>(std::min(f, 1.0));
}

DownloadProgress::DownloadProgress(std::string name, shell::IpcBufferHandle ipc, int line_fd)
    : name_(std::move(name)), ipc_(std::move(ipc)), line_fd_(line_fd) {}

void DownloadProgress::on_download_progress(const DownloadEvent& event) {
  if (std::holds_alternative<DownloadFinished>(event)) {
    uint64_t downloaded = 0;
    uint64_t total = 0;
    {
      // The lock ends with this block because report_download_progress takes the same
      // non-recursive mutex; holding it across that call would deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      if (poisoned_) return;
      downloaded = downloaded_;
      total = total_;
    }
    // A completed file counts as fully fetched even when the last event fell short.
    report_download_progress(std::max(downloaded, total), total, true);
    return;
  }
  if (const auto* s = std::get_if<DownloadStarted>(&event)) {
    // The counters only rise, so a second start event does not set the shown count back to zero.
    report_download_progress(0, s->total, false);
  } else if (const auto* p = std::get_if<DownloadAdvanced>(&event)) {
    report_download_progress(p->done, p->total, false);
  } else if (const auto* l = std::get_if<DownloadAdvancedList>(&event)) {
    for (const auto& f : l->files) {
      if (f.name == name_) {
        report_download_progress(f.done, f.total, false);
        return;
      }
    }
  }
}

void DownloadProgress::report_download_progress(uint64_t downloaded, uint64_t total,
                                                bool finished) {
  std::lock_guard<std::mutex> lock(mu_);
  if (poisoned_) return;
  downloaded_ = std::max(downloaded_, downloaded);
  // An event with total 0 leaves a known total in place.
  total_ = std::max(total_, total);
  std::string line = format_download_line(name_, downloaded_, total_, finished);
  if (line == last_line_) return;
  last_line_ = line;

  if (ipc_) {
    // A download frame has the progress frame's layout.
    shell::ProgressFrame frame{"download", "Downloading " + name_,
                               download_fraction(downloaded_, total_, finished)};
    (void)shell::write_progress_frame(ipc_, frame);
    (void)shell::flush_ipc_stdout(ipc_);
    return;
  }

  std::string out;
  out.reserve(line.size() + 8);
  // Returns to column one and erases the line, so a shorter text leaves no remains of a longer
  // one.
  out += "\r\x1b[2K";
  out += line;
  if (finished) out += '\n';
  write_all_fd(line_fd_, out);
}

uint64_t DownloadProgress::downloaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downloaded_;
}

uint64_t DownloadProgress::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

std::string DownloadProgress::last_line() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_line_;
}

void DownloadProgress::poison_for_test() {
  std::lock_guard<std::mutex> lock(mu_);
  poisoned_ = true;
}

std::shared_ptr<DownloadProgress> new_download_progress(std::string_view name) {
  shell::IpcBufferHandle ipc;
  // Only presence counts, so an empty value also selects host mode; otherwise the null handle
  // selects lines.
  if (std::getenv("VELKOR_BURN_SOCKETPAIR") != nullptr) ipc = shell::ipc_stdout_buffer();
  return std::make_shared<DownloadProgress>(std::string(name), std::move(ipc));
}

}  // namespace velkor::hub
