// The compute device a model runs on: a cheap, copyable handle to a backend
// (tensor/backend.h). Every tensor operation runs on the device of its inputs;
// model code holds a Device and never branches on which backend it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace velkor::tensor {

class Backend;
class Generator;

enum class DeviceKind : uint8_t { Cpu, Vulkan, Other };

class Device {
 public:
  // The CPU.
  Device();
  explicit Device(std::shared_ptr<Backend> backend);
  static Device cpu();

  Backend& backend() const { return *backend_; }
  const std::shared_ptr<Backend>& backend_ptr() const { return backend_; }
  DeviceKind kind() const;
  bool is_cpu() const { return kind() == DeviceKind::Cpu; }
  std::string_view name() const;

  // Waits until every operation queued on the device has finished. Read-backs
  // wait by themselves; this is for timing and for handing memory to the host.
  void synchronize() const;
  // Returns memory the device keeps cached between operations.
  void release_cached_memory() const;
  // The device's random generator (see tensor/random.h for the algorithm).
  Generator& generator() const;

  friend bool operator==(const Device& a, const Device& b) { return a.backend_ == b.backend_; }

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace velkor::tensor
