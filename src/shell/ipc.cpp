/*
 * Queues length-prefixed JSON frames in memory and drains them to a file descriptor. A frame
 * passes through the buffer as length, payload and then a flush, and progress reports are turned
 * into JSON before taking that path. Each buffer guards its bytes with its own mutex, while
 * flushes also share a second one. Once poisoned, a buffer refuses writes and flushes.
 */
#include "shell/ipc.h"

#include <cerrno>
#include <unistd.h>

namespace velkor::shell {

namespace {

Error poisoned_error() { return Error("IPC stdout buffer lock is poisoned"); }

// Standard output's own lock: taken after a buffer's lock, never before.
std::mutex& stdout_lock() {
  // One mutex serves all buffers, whatever their descriptor, so two buffers on the same output
  // cannot mix bytes within a flush.
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<size_t> IpcStdoutBuffer::write(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (poisoned_) return fail(poisoned_error());
  // A failed allocation becomes an error instead of an exception. Nothing clears the flag, so
  // bytes queued earlier stay unsent too.
  try {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  } catch (...) {
    poisoned_ = true;
    return fail(poisoned_error());
  }
  return bytes.size();
}

Status IpcStdoutBuffer::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (poisoned_) return fail(poisoned_error());
  std::lock_guard<std::mutex> out(stdout_lock());
  size_t sent = 0;
  // Failures are held here rather than returned at once, because the sent bytes must first be
  // erased below.
  Status status = ok();
  // A write may take only part: with 10 bytes queued and 4 accepted, the next pass offers the
  // remaining 6 from offset 4.
  while (sent < bytes_.size()) {
    ssize_t n = ::write(fd_, bytes_.data() + sent, bytes_.size() - sent);
    if (n < 0) {
      // Interrupted by a signal before any byte was taken, so the same range is tried again.
      if (errno == EINTR) continue;
      status = fail(io_error_from_errno(errno));
      break;
    }
    // Without this exit, a zero result would repeat forever, as the offset would not grow.
    if (n == 0) {
      status = fail("failed to write whole buffer");
      break;
    }
    sent += static_cast<size_t>(n);
  }
  // Whatever reached the descriptor is gone from the buffer, so a later flush
  // continues the frame instead of repeating its start.
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(sent));
  if (!status) return status;
  return ok();
}

size_t IpcStdoutBuffer::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_.size();
}

void IpcStdoutBuffer::poison_for_test() {
  std::lock_guard<std::mutex> lock(mu_);
  poisoned_ = true;
}

IpcBufferHandle ipc_stdout_buffer() {
  // The static handle keeps the buffer alive even when callers drop theirs.
  static const IpcBufferHandle buffer = std::make_shared<IpcStdoutBuffer>(1);
  return buffer;
}

Result<size_t> write_ipc_stdout(const IpcBufferHandle& buffer, std::span<const uint8_t> bytes) {
  return buffer->write(bytes);
}

Status ipc_write_all(const IpcBufferHandle& buffer, std::span<const uint8_t> bytes) {
  // Empty input succeeds without touching the buffer, so poisoning goes unnoticed here.
  while (!bytes.empty()) {
    VELKOR_TRY(n, write_ipc_stdout(buffer, bytes));
    if (n == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(n);
  }
  return ok();
}

Status ipc_write_all(const IpcBufferHandle& buffer, std::string_view bytes) {
  return ipc_write_all(buffer, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status flush_ipc_stdout(const IpcBufferHandle& buffer) { return buffer->flush(); }

Status write_ipc_frame(const IpcBufferHandle& buffer, std::string_view payload) {
  uint8_t len[8];
  uint64_t n = payload.size();
  // Shifting the value gives the same order on any machine: 300 becomes 0x2C, 0x01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
  if (auto s = ipc_write_all(buffer, std::span<const uint8_t>(len, 8)); !s)
    return std::move(s).context("failed to write IPC message length");
  if (auto s = ipc_write_all(buffer, payload); !s)
    return std::move(s).context("failed to write IPC message payload");
  // If this fails, the unsent rest stays queued and goes out ahead of later frames.
  if (auto s = flush_ipc_stdout(buffer); !s) return std::move(s).context("failed to flush IPC JSON message");
  return ok();
}

std::string progress_frame_json(const ProgressFrame& frame) {
  std::string out;
  // A starting capacity, not a limit; longer text still grows the string.
  out.reserve(128);
  out += "{\"phase\":";
  json::append_string(out, frame.phase);
  out += ",\"progress\":";
  json::append_f32(out, frame.progress);
  out += ",\"operation\":";
  json::append_string(out, frame.operation);
  out += '}';
  return out;
}

Status write_progress_frame(const IpcBufferHandle& buffer, const ProgressFrame& frame) {
  return write_ipc_frame(buffer, progress_frame_json(frame));
}

}  // namespace velkor::shell
