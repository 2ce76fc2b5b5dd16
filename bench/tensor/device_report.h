// The device lines every model benchmark prints: `device=NAME`, and on a GPU
// device `host_fallbacks=OP:N,...` (or `none`), the operations it handed to the
// host, whose time then counts in the device's figures.
#pragma once

#include <cstdio>
#include <string>

#include "tensor/device.h"
#if defined(VELKOR_HAVE_VULKAN)
#include "tensor/vulkan/backend.h"
#endif

namespace velkor::bench {

inline void print_device(const tensor::Device& device) {
  std::printf("device=%s\n", std::string(device.name()).c_str());
}

// Counts since the device was made: print after the measured work.
inline void print_host_fallbacks(const tensor::Device& device) {
#if defined(VELKOR_HAVE_VULKAN)
  if (device.is_cpu()) return;
  std::string list;
  for (const auto& [op, n] : tensor::vulkan::vulkan_fallbacks(device))
    list += (list.empty() ? "" : ",") + op + ":" + std::to_string(n);
  std::printf("host_fallbacks=%s\n", list.empty() ? "none" : list.c_str());
#else
  (void)device;
#endif
}

}  // namespace velkor::bench
