// Helpers shared by the operation files of the Vulkan backend.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "tensor/vulkan/ops.h"

namespace velkor::tensor::vulkan::detail {

// A binding of part of a tensor: the range to bind and the element index of the
// part's first element within it (bindings start on the device's offset alignment).
struct Bound {
  BufferRange range;
  uint32_t shift = 0;
};
// Elements [first, first + count) of t. Fails past the device's binding limit.
Result<Bound> bind(Context& ctx, const DTensor& t, uint64_t first, uint64_t count);
Result<Bound> bind_all(Context& ctx, const DTensor& t);
// A weight binding: a texel buffer where the device reads those faster.
Result<Bound> bind_weight(Context& ctx, const DTensor& t, uint64_t first, uint64_t count);
// The bytes one weight binding may cover.
uint64_t weight_binding_bytes(Context& ctx);
// The shader name of a kernel that reads its weight through binding 1 ("_tx": texels).
inline std::string weight_shader(Context& ctx, std::string base) {
  return ctx.limits().texel_weights ? base + "_tx" : base;
}
// A small scratch buffer for a binding the shader does not read.
Result<Bound> bind_dummy(Context& ctx, DTensor& holder);
Result<Bound> bind_or_dummy(Context& ctx, const DTensor& t, DTensor& holder);

Status check_u32(int64_t n, const char* op);
// The shaders' element-type code of a float type: 0 f32, 1 bf16, 2 f16.
uint32_t float_code(DType t);
// Dispatches a shader (its subgroup variant when the device has subgroups).
Status launch(Context& ctx, std::string_view shader, std::span<const uint32_t> spec,
              std::span<const BufferRange> bindings, const void* push, uint32_t push_bytes,
              uint64_t groups);

Result<Shape> broadcast_shapes(const Shape& a, const Shape& b);
std::array<uint32_t, kMaxRank> broadcast_strides(const Shape& in, const Shape& out);

// Copies src elements (from src_first, over `dims` with source `strides`) to dst
// from dst_first, converting between float types where asked.
Status strided_copy(Context& ctx, const DTensor& src, uint64_t src_first,
                    std::span<const int64_t> dims, std::span<const int64_t> strides, DTensor& dst,
                    uint64_t dst_first);
// The same copy as pieces that each fit one binding (large_copy.cpp).
Status strided_copy_in_pieces(Context& ctx, const DTensor& src, uint64_t src_first, std::span<const int64_t> dims,
                              std::span<const int64_t> strides, DTensor& dst, uint64_t dst_first);
// A convolution into `out` as pieces that each fit one binding (large_conv.cpp);
// `left` is the padding before the first input sample.
Status conv1d_in_pieces(Context& ctx, const DTensor& x, const DTensor& w, const DTensor& bias,
                        const Conv1dOptions& o, int64_t left, DTensor& out);
// The same for a transposed convolution (large_conv.cpp).
Status conv_transpose1d_in_pieces(Context& ctx, const DTensor& x, const DTensor& w, const DTensor& bias,
                                  const ConvTranspose1dOptions& o, DTensor& out);

}  // namespace velkor::tensor::vulkan::detail
