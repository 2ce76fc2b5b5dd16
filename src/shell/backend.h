// Device set-up from the request's backend kind.
#pragma once

#include <string_view>

#include "common/error.h"
#include "shell/request.h"

#if defined(VELKOR_HAVE_TENSOR)
#include "tensor/device.h"
#else
namespace velkor::tensor {
// Stand-in handle while the tensor core is not part of the build.
class Device {
 public:
  static Device cpu() { return Device(); }
  void synchronize() const {}
};
}  // namespace velkor::tensor
#endif

namespace velkor::shell {

// cpu: the CPU device (cannot fail). vulkan / metal: the GPU runtime's device,
// or "Failed to initialize Vulkan: {}" / "Failed to initialize Metal: {}".
Result<tensor::Device> setup_backend_device(BackendKind backend);

Error vulkan_init_error(std::string_view reason);
Error metal_init_error(std::string_view reason);

}  // namespace velkor::shell
