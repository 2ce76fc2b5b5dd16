// Where a weight file's bytes come from, and the bytes handed out of it.
//
// Reads are positional (pread) into owned memory: a short read is an error, so a
// file that shrinks under us can never be read as zeros. Zero-copy access maps the
// covering pages of one range read-only; see `FileSource::view` for what happens
// if the file shrinks while such a view is alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace velkor::weights {

// A run of bytes kept alive by `keepalive` (owned memory or a mapping).
struct TensorBytes {
  const std::byte* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> keepalive;
  bool mapped = false;  // true: a read-only view of the file itself
};

// Owned bytes, 64-byte aligned, kept alive by the returned `keepalive`.
struct OwnedBytes {
  std::byte* data = nullptr;
  size_t size = 0;
  std::shared_ptr<void> keepalive;
};
// Fails (instead of throwing) when the allocation cannot be made.
Result<OwnedBytes> allocate_bytes(size_t size);
// The first `used` bytes of an allocation as data handed out.
inline TensorBytes into_tensor_bytes(OwnedBytes owned, size_t used) {
  return TensorBytes{owned.data, used, std::move(owned.keepalive), false};
}

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Size at open time.
  virtual uint64_t size() const = 0;
  // `length` bytes at `offset` into owned memory; fewer only where the source ends
  // first (callers compare the count). I/O failures are errors.
  virtual Result<TensorBytes> read(uint64_t offset, uint64_t length) const = 0;
  // Exactly `length` bytes or "I/O error: unexpected end of file ...".
  Result<TensorBytes> read_exact(uint64_t offset, uint64_t length) const;
  // Exactly `length` bytes without copying where the source allows it (mapped file
  // pages, the memory of an in-memory source); a range past the end is an error.
  virtual Result<TensorBytes> view(uint64_t offset, uint64_t length) const { return read_exact(offset, length); }
  // Text naming the source in messages.
  virtual const std::string& name() const = 0;
};

// An open file. `open` fails with the system's message; callers add context.
class FileSource final : public ByteSource {
 public:
  static Result<std::shared_ptr<FileSource>> open(const std::string& path);
  ~FileSource() override;
  uint64_t size() const override { return size_; }
  Result<TensorBytes> read(uint64_t offset, uint64_t length) const override;
  // Maps the pages covering the range read-only. While any mapping is alive a
  // SIGBUS (the file was truncated under the mapping) ends the process with
  // "Error: weight file changed on disk while mapped" and status 1 instead of a
  // crash. Before mapping, the file's current size is checked against the range.
  // What the kernel cannot report is a truncation inside the last mapped page: the
  // bytes past the new end of that page read as zeros. Callers that cannot accept
  // that read into owned memory (`read`); replacing a file by rename, as caches do,
  // leaves a mapping of the old file intact.
  Result<TensorBytes> view(uint64_t offset, uint64_t length) const override;
  const std::string& name() const override { return path_; }
  int fd() const { return fd_; }

 private:
  FileSource(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_;
  uint64_t size_;
  std::string path_;
};

// Page residency of the views `FileSource::view` hands out.
enum class Residency {
  Prefetch,  // fault the pages in now, ahead of their first use
  Release,   // drop them from this process after their last use; a later read
             // faults them back in from the file
};
// Advises the pages of [data, data + size) when the range lies inside a live file
// view; returns false and does nothing for any other memory.
bool advise_mapped_range(const void* data, size_t size, Residency r);

// Bytes in memory (tests, fuzzing). `view` hands out pointers into the buffer.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::byte> bytes, std::string name = "<memory>");
  uint64_t size() const override { return bytes_->size(); }
  Result<TensorBytes> read(uint64_t offset, uint64_t length) const override;
  Result<TensorBytes> view(uint64_t offset, uint64_t length) const override;
  const std::string& name() const override { return name_; }

 private:
  std::shared_ptr<std::vector<std::byte>> bytes_;
  std::string name_;
};

}  // namespace velkor::weights
