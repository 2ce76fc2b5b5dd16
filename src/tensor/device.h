// The compute device a model runs on. The CPU is the only device for now; a GPU
// device will sit behind the same handle, so callers keep one code path.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::tensor {

enum class DeviceKind : uint8_t { Cpu };

// A cheap, copyable handle. Every tensor operation runs on the device of its inputs.
class Device {
 public:
  Device() = default;
  static Device cpu() { return Device(DeviceKind::Cpu); }

  DeviceKind kind() const { return kind_; }
  std::string_view name() const { return "cpu"; }

  // Waits for queued work to finish. CPU operations complete before they return,
  // so this is a no-op there.
  void synchronize() const {}

  // Returns memory the device keeps cached between operations. Nothing is cached
  // on the CPU.
  void release_cached_memory() const {}

  friend bool operator==(const Device&, const Device&) = default;

 private:
  explicit Device(DeviceKind kind) : kind_(kind) {}
  DeviceKind kind_ = DeviceKind::Cpu;
};

}  // namespace velkor::tensor
