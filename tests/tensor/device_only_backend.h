// A second backend for tests: its memory is not addressable by the host (every
// byte goes through upload and download) and it runs every operation through the
// host fallback. Code that computes on it only through the tensor operations and
// reads back only through the explicit calls gives the CPU's bits; code that
// grabs host pointers gets nullptr.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "tensor/backend.h"

namespace velkor::tensor::testing {

class DeviceOnlyBackend final : public Backend {
 public:
  std::string_view name() const override { return "device-only"; }
  DeviceKind kind() const override { return DeviceKind::Other; }

  Result<std::shared_ptr<Buffer>> allocate(size_t bytes) override {
    ++allocations;
    return std::shared_ptr<Buffer>(std::make_shared<Memory>(shared_from_this(), bytes));
  }
  Status upload(Buffer& dst, size_t offset, const void* src, size_t bytes) override {
    if (offset > dst.size() || bytes > dst.size() - offset) return fail("upload out of range");
    ++uploads;
    if (bytes) std::memcpy(static_cast<Memory&>(dst).bytes.data() + offset, src, bytes);
    return ok();
  }
  Status download(const Buffer& src, size_t offset, void* dst, size_t bytes) override {
    if (offset > src.size() || bytes > src.size() - offset) return fail("download out of range");
    ++downloads;
    if (bytes) std::memcpy(dst, static_cast<const Memory&>(src).bytes.data() + offset, bytes);
    return ok();
  }

  size_t allocations = 0, uploads = 0, downloads = 0;

 private:
  struct Memory final : Buffer {
    Memory(std::shared_ptr<Backend> b, size_t n) : Buffer(std::move(b), n, nullptr, true), bytes(n) {}
    std::vector<uint8_t> bytes;
  };
};

inline Device device_only() { return Device(std::make_shared<DeviceOnlyBackend>()); }

}  // namespace velkor::tensor::testing
