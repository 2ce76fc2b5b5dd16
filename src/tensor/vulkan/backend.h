// The Vulkan backend behind tensor::Device: tensors in device memory, operations
// as compute shaders. Operations (or cases) the device does not run natively go
// through the tensor core's host fallback, which gives the CPU's results and
// messages; `fallbacks()` counts them by operation.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "tensor/backend.h"
#include "tensor/device.h"
#include "tensor/vulkan/context.h"

namespace velkor::tensor::vulkan {

// Sets up the runtime on the default adapter and returns its device. The error
// text names the cause and suggests `--backend cpu`.
Result<Device> create_vulkan_device(const Options& options = {});

// The runtime behind a Vulkan device (nullptr for other devices).
Context* vulkan_context(const Device& device);

// Operations that ran through the host fallback on this device, by name.
std::map<std::string, uint64_t> vulkan_fallbacks(const Device& device);

}  // namespace velkor::tensor::vulkan
