/*
 * Maps the requested backend kind to a device, or to an error that carries the runtime's name and
 * the reason. Whether the Vulkan case creates a device or reports a fixed reason is settled at
 * compile time by VELKOR_HAVE_VULKAN.
 */
#include "shell/backend.h"

#if defined(VELKOR_HAVE_VULKAN)
#include "tensor/vulkan/backend.h"
#endif

namespace velkor::shell {

namespace {
#if !defined(VELKOR_HAVE_VULKAN)
constexpr std::string_view kNoVulkanRuntime =
    "this build has no Vulkan runtime (it was built without the Vulkan headers and glslc); "
    "run with --backend cpu";
#endif
// Metal exists only on Apple systems, which this program does not run on.
constexpr std::string_view kNoMetal = "Metal is not available on this system; run with --backend cpu";
}  // namespace

Error vulkan_init_error(std::string_view reason) { return Error(fmt::format("Failed to initialize Vulkan: {}", reason)); }
Error metal_init_error(std::string_view reason) { return Error(fmt::format("Failed to initialize Metal: {}", reason)); }

Result<tensor::Device> setup_backend_device(BackendKind backend) {
  switch (backend) {
    case BackendKind::Cpu: return tensor::Device::cpu();
    case BackendKind::Vulkan: {
#if defined(VELKOR_HAVE_VULKAN)
      auto device = tensor::vulkan::create_vulkan_device();
      // The runtime's own message becomes the reason, so both Vulkan branches fail with the same
      // prefix.
      if (!device) return fail(vulkan_init_error(device.error().message()));
      return *device;
#else
      return fail(vulkan_init_error(kNoVulkanRuntime));
#endif
    }
    case BackendKind::Metal: return fail(metal_init_error(kNoMetal));
  }
  // Reached only when backend holds a value that no case lists.
  return tensor::Device::cpu();
}

}  // namespace velkor::shell
