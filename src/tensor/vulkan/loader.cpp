/*
 * Resolves Vulkan functions at run time in stages that must run in order: global entry points from
 * the shared library, then instance-level ones, then device-level ones. Each stage fills more
 * pointers in the same Vk table and calls through a pointer stored by an earlier stage. A required
 * function that cannot be found becomes a failed result with a readable message, so the caller can
 * report it or use the CPU.
 */
#include "tensor/vulkan/loader.h"

#include <dlfcn.h>

namespace velkor::tensor::vulkan {

Result<Vk> load_vulkan_loader() {
  // The static initialiser runs once, even with concurrent callers, and a null result is kept too:
  // after one failed search, later calls fail without trying again.
  static void* handle = [] {
    void* h = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) h = dlopen("libvulkan.so", RTLD_NOW | RTLD_LOCAL);
    return h;
  }();
  if (handle == nullptr)
    return fail(
        "no Vulkan loader found (libvulkan.so.1 is not installed); install the Vulkan loader "
        "and a driver, or run with --backend cpu");
  Vk vk;
  vk.vkGetInstanceProcAddr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
  if (vk.vkGetInstanceProcAddr == nullptr)
    return fail("the Vulkan loader lacks vkGetInstanceProcAddr; reinstall it, or run with --backend cpu");
#define VELKOR_VK_LOAD(name) \
  vk.name = reinterpret_cast<PFN_##name>(vk.vkGetInstanceProcAddr(nullptr, #name));
  // vkEnumerateInstanceVersion may stay null, since a Vulkan 1.0 loader does not have it, so the
  // check below leaves it out; test it before calling.
  VELKOR_VK_GLOBAL_FUNCTIONS(VELKOR_VK_LOAD)
#undef VELKOR_VK_LOAD
  if (vk.vkCreateInstance == nullptr || vk.vkEnumerateInstanceLayerProperties == nullptr ||
      vk.vkEnumerateInstanceExtensionProperties == nullptr)
    return fail("the Vulkan loader is incomplete; reinstall it, or run with --backend cpu");
  return vk;
}

Status load_instance_functions(Vk& vk, VkInstance instance) {
// vkGetDeviceProcAddr is in this list, so this step must succeed before load_device_functions. An
// early return leaves the pointers already found in vk.
#define VELKOR_VK_LOAD(name)                                                             \
  vk.name = reinterpret_cast<PFN_##name>(vk.vkGetInstanceProcAddr(instance, #name));     \
  if (vk.name == nullptr) return fail("the Vulkan loader lacks {}", #name);
  VELKOR_VK_INSTANCE_FUNCTIONS(VELKOR_VK_LOAD)
#undef VELKOR_VK_LOAD
  // Present only with the debug-utils extension enabled.
#define VELKOR_VK_LOAD_OPT(name) \
  vk.name = reinterpret_cast<PFN_##name>(vk.vkGetInstanceProcAddr(instance, #name));
  VELKOR_VK_DEBUG_FUNCTIONS(VELKOR_VK_LOAD_OPT)
#undef VELKOR_VK_LOAD_OPT
  return ok();
}

Status load_device_functions(Vk& vk, VkDevice device) {
// Pointers from vkGetDeviceProcAddr belong to this one device and must not be used with another;
// in return they skip the loader's dispatch on each call.
#define VELKOR_VK_LOAD(name)                                                      \
  vk.name = reinterpret_cast<PFN_##name>(vk.vkGetDeviceProcAddr(device, #name));  \
  if (vk.name == nullptr) return fail("the Vulkan driver lacks {}", #name);
  VELKOR_VK_DEVICE_FUNCTIONS(VELKOR_VK_LOAD)
#undef VELKOR_VK_LOAD
  return ok();
}

const char* vk_result_name(VkResult r) {
  switch (r) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_INCOMPLETE: return "VK_INCOMPLETE";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    default: return "VkResult error";
  }
}

}  // namespace velkor::tensor::vulkan
