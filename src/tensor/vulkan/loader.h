// The Vulkan entry points this backend calls, loaded at run time from the system's
// loader (libvulkan.so.1), so that a machine without Vulkan still runs the CPU
// backend and the GPU set-up reports what is missing instead of the program failing
// to start.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include "common/error.h"

namespace velkor::tensor::vulkan {

#define VELKOR_VK_GLOBAL_FUNCTIONS(X) \
  X(vkCreateInstance)                 \
  X(vkEnumerateInstanceVersion)       \
  X(vkEnumerateInstanceLayerProperties) \
  X(vkEnumerateInstanceExtensionProperties)

#define VELKOR_VK_INSTANCE_FUNCTIONS(X)       \
  X(vkDestroyInstance)                        \
  X(vkEnumeratePhysicalDevices)               \
  X(vkGetPhysicalDeviceProperties)            \
  X(vkGetPhysicalDeviceProperties2)           \
  X(vkGetPhysicalDeviceFeatures2)             \
  X(vkGetPhysicalDeviceQueueFamilyProperties) \
  X(vkGetPhysicalDeviceMemoryProperties)      \
  X(vkEnumerateDeviceExtensionProperties)     \
  X(vkCreateDevice)                           \
  X(vkGetDeviceProcAddr)

#define VELKOR_VK_DEBUG_FUNCTIONS(X)  \
  X(vkCreateDebugUtilsMessengerEXT)   \
  X(vkDestroyDebugUtilsMessengerEXT)

#define VELKOR_VK_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice)                  \
  X(vkGetDeviceQueue)                 \
  X(vkAllocateMemory)                 \
  X(vkFreeMemory)                     \
  X(vkMapMemory)                      \
  X(vkUnmapMemory)                    \
  X(vkCreateBuffer)                   \
  X(vkDestroyBuffer)                  \
  X(vkGetBufferMemoryRequirements)    \
  X(vkBindBufferMemory)               \
  X(vkCreateShaderModule)             \
  X(vkDestroyShaderModule)            \
  X(vkCreateDescriptorSetLayout)      \
  X(vkDestroyDescriptorSetLayout)     \
  X(vkCreatePipelineLayout)           \
  X(vkDestroyPipelineLayout)          \
  X(vkCreateComputePipelines)         \
  X(vkDestroyPipeline)                \
  X(vkCreateDescriptorPool)           \
  X(vkDestroyDescriptorPool)          \
  X(vkResetDescriptorPool)            \
  X(vkAllocateDescriptorSets)         \
  X(vkUpdateDescriptorSets)           \
  X(vkCreateCommandPool)              \
  X(vkDestroyCommandPool)             \
  X(vkAllocateCommandBuffers)         \
  X(vkFreeCommandBuffers)             \
  X(vkBeginCommandBuffer)             \
  X(vkEndCommandBuffer)               \
  X(vkResetCommandBuffer)             \
  X(vkCmdBindPipeline)                \
  X(vkCmdBindDescriptorSets)          \
  X(vkCmdPushConstants)               \
  X(vkCmdDispatch)                    \
  X(vkCmdPipelineBarrier)             \
  X(vkCmdCopyBuffer)                  \
  X(vkCmdFillBuffer)                  \
  X(vkQueueSubmit)                    \
  X(vkDeviceWaitIdle)                 \
  X(vkCreateBufferView)               \
  X(vkDestroyBufferView)              \
  X(vkCreateFence)                    \
  X(vkDestroyFence)                   \
  X(vkResetFences)                    \
  X(vkWaitForFences)                  \
  X(vkGetFenceStatus)

struct Vk {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
#define VELKOR_VK_DECLARE(name) PFN_##name name = nullptr;
  VELKOR_VK_GLOBAL_FUNCTIONS(VELKOR_VK_DECLARE)
  VELKOR_VK_INSTANCE_FUNCTIONS(VELKOR_VK_DECLARE)
  VELKOR_VK_DEBUG_FUNCTIONS(VELKOR_VK_DECLARE)
  VELKOR_VK_DEVICE_FUNCTIONS(VELKOR_VK_DECLARE)
#undef VELKOR_VK_DECLARE
};

// Opens the loader (once per process; it stays loaded) and fills the global entry
// points. Fails when no loader is installed.
Result<Vk> load_vulkan_loader();
// Instance-level (and debug, where present) entry points.
Status load_instance_functions(Vk& vk, VkInstance instance);
Status load_device_functions(Vk& vk, VkDevice device);

// "VK_ERROR_OUT_OF_DEVICE_MEMORY" and the like.
const char* vk_result_name(VkResult r);

}  // namespace velkor::tensor::vulkan
