// Host-mode frames and the process-wide output buffer.
//
// Every outgoing frame is an 8-byte little-endian payload length followed by a
// UTF-8 JSON object. Frames are appended to one lock-guarded buffer and flushed
// to standard output right away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"

namespace velkor::shell {

class IpcStdoutBuffer {
 public:
  // Writes go to `fd` on flush (standard output for the process-wide buffer).
  explicit IpcStdoutBuffer(int fd = 1) : fd_(fd) {}
  IpcStdoutBuffer(const IpcStdoutBuffer&) = delete;
  IpcStdoutBuffer& operator=(const IpcStdoutBuffer&) = delete;

  // Appends all bytes; fails only when the lock is poisoned.
  Result<size_t> write(std::span<const uint8_t> bytes);
  // Sends every buffered byte to the descriptor. Bytes that reached it are
  // dropped from the buffer even when a later write fails, so a retry never
  // repeats them; the rest stay for the next flush.
  Status flush();
  // Bytes not yet sent.
  size_t pending() const;

  // Marks the lock as poisoned (a holder failed while holding it).
  void poison_for_test();

 private:
  int fd_;
  mutable std::mutex mu_;
  bool poisoned_ = false;
  std::vector<uint8_t> bytes_;
};

using IpcBufferHandle = std::shared_ptr<IpcStdoutBuffer>;

// A new handle to the process-wide buffer (created on the first call, thread-safe).
IpcBufferHandle ipc_stdout_buffer();

Result<size_t> write_ipc_stdout(const IpcBufferHandle& buffer, std::span<const uint8_t> bytes);
// Hands all bytes to the buffer; I/O error "failed to write whole buffer" when
// a write takes nothing.
Status ipc_write_all(const IpcBufferHandle& buffer, std::span<const uint8_t> bytes);
Status ipc_write_all(const IpcBufferHandle& buffer, std::string_view bytes);
Status flush_ipc_stdout(const IpcBufferHandle& buffer);

// Length, payload, flush, with the messages "failed to write IPC message length",
// "failed to write IPC message payload" and "failed to flush IPC JSON message".
Status write_ipc_frame(const IpcBufferHandle& buffer, std::string_view payload);

struct ProgressFrame {
  std::string phase;
  std::string operation;
  float progress = 0.0f;
};

// {"phase":...,"progress":...,"operation":...}
std::string progress_frame_json(const ProgressFrame& frame);
Status write_progress_frame(const IpcBufferHandle& buffer, const ProgressFrame& frame);

// The JSON text pieces of outgoing frames.
inline void append_json_string(std::string& out, std::string_view s) { json::append_string(out, s); }
inline void append_json_f32(std::string& out, float v) { json::append_f32(out, v); }
inline std::string json_f32(float v) { return json::format_f32(v); }

}  // namespace velkor::shell
