#include "shell/backend.h"

namespace velkor::shell {

namespace {
// This build carries no GPU runtime; the set-up fails with the real reason.
constexpr std::string_view kNoGpuRuntime = "no GPU runtime in this build (only the cpu backend is available)";
}  // namespace

Error vulkan_init_error(std::string_view reason) { return Error(fmt::format("Failed to initialize Vulkan: {}", reason)); }
Error metal_init_error(std::string_view reason) { return Error(fmt::format("Failed to initialize Metal: {}", reason)); }

Result<tensor::Device> setup_backend_device(BackendKind backend) {
  switch (backend) {
    case BackendKind::Cpu: return tensor::Device::cpu();
    case BackendKind::Vulkan: return fail(vulkan_init_error(kNoGpuRuntime));
    case BackendKind::Metal: return fail(metal_init_error(kNoGpuRuntime));
  }
  return tensor::Device::cpu();
}

}  // namespace velkor::shell
