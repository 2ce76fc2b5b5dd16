// The compute shaders, compiled to SPIR-V by glslc at build time and embedded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velkor::tensor::vulkan {

struct EmbeddedShader {
  std::string_view name;  // the source's file name without ".comp" (plus "_sg": subgroup variant)
  const uint32_t* words;
  size_t count;
};

std::span<const EmbeddedShader> embedded_shaders();

}  // namespace velkor::tensor::vulkan
