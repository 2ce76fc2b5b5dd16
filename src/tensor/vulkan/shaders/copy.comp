#version 450
// Strided copy over up to 5 axes with optional widening: permutes, slices,
// concatenations, broadcasts, casts of 16-bit floats. Each invocation writes one
// 32-bit output word (one f32/i32, two 16-bit or four 8-bit elements, half an i64).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint MODE = 0u;  // 0 raw 32-bit, 1 bf16->f32, 2 f16->f32, 3 raw 16-bit, 4 raw 64-bit, 5 raw 8-bit, 6 f32->bf16, 7 f32->f16
layout(std430, binding = 0) readonly buffer Src { uint src[]; };
layout(std430, binding = 1) buffer Dst { uint dst[]; };
layout(push_constant) uniform P {
  uint n;         // output elements
  uint src_off;   // in source elements
  uint dst_off;   // in destination elements (a multiple of the elements per word)
  uint rank;
  uint dims[5];   // output shape
  uint strides[5];  // source strides in elements (0 broadcasts)
} p;

uint src_index(uint i) {
  uint s = p.src_off;
  for (int d = int(p.rank) - 1; d >= 0; --d) {
    uint c = i % p.dims[d];
    i /= p.dims[d];
    s += c * p.strides[d];
  }
  return s;
}

uint f32_to_bf16_bits(float f) {
  uint u = floatBitsToUint(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return (u >> 16) | 0x40u;
  u += 0x7fffu + ((u >> 16) & 1u);
  return u >> 16;
}

uint f32_to_f16_bits(float f) {
  uint u = floatBitsToUint(f);
  uint sign = (u >> 16) & 0x8000u;
  uint a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return sign | 0x7e00u | ((a >> 13) & 0x3ffu);
  if (a >= 0x477ff000u) return sign | 0x7c00u;
  if (a >= 0x38800000u) {
    uint r = a - 0x38000000u;
    r += 0xfffu + ((r >> 13) & 1u);
    return sign | (r >> 13);
  }
  if (a < 0x33000000u) return sign;
  uint e = a >> 23;
  uint m = (a & 0x7fffffu) | 0x800000u;
  uint shift = 126u - e;
  uint q = m >> shift;
  uint rem = m & ((1u << shift) - 1u);
  uint half_ = 1u << (shift - 1u);
  if (rem > half_ || (rem == half_ && (q & 1u) != 0u)) ++q;
  return sign | q;
}

void main() {
  uint w = linear_group() * 256u + gl_LocalInvocationID.x;
  if (MODE == 0u || MODE == 1u || MODE == 2u) {
    if (w >= p.n) return;
    uint s = src_index(w);
    uint v = src[s];
    if (MODE == 1u) v = floatBitsToUint(widen16(half_of(src[s >> 1], s), DT_BF16));
    if (MODE == 2u) v = floatBitsToUint(widen16(half_of(src[s >> 1], s), DT_F16));
    dst[p.dst_off + w] = v;
  } else if (MODE == 3u || MODE == 6u || MODE == 7u) {
    uint e0 = w * 2u;
    if (e0 >= p.n) return;
    uint word = 0u;
    for (uint j = 0u; j < 2u; ++j) {
      uint e = e0 + j;
      uint h;
      if (e >= p.n) {
        // The tail's other half belongs to whatever follows: keep it.
        h = half_of(dst[(p.dst_off + e0) >> 1], 1u);
      } else {
        uint s = src_index(e);
        if (MODE == 3u) h = half_of(src[s >> 1], s);
        else if (MODE == 6u) h = f32_to_bf16_bits(uintBitsToFloat(src[s]));
        else h = f32_to_f16_bits(uintBitsToFloat(src[s]));
      }
      word |= h << (16u * j);
    }
    dst[(p.dst_off + e0) >> 1] = word;
  } else if (MODE == 4u) {
    uint e = w >> 1;
    if (e >= p.n) return;
    uint s = src_index(e);
    dst[(p.dst_off + e) * 2u + (w & 1u)] = src[s * 2u + (w & 1u)];
  } else {
    uint e0 = w * 4u;
    if (e0 >= p.n) return;
    uint word = 0u;
    for (uint j = 0u; j < 4u; ++j) {
      uint e = e0 + j;
      uint b;
      if (e >= p.n) {
        b = (dst[(p.dst_off + e0) >> 2] >> (8u * j)) & 0xffu;
      } else {
        uint s = src_index(e);
        b = (src[s >> 2] >> (8u * (s & 3u))) & 0xffu;
      }
      word |= b << (8u * j);
    }
    dst[(p.dst_off + e0) >> 2] = word;
  }
}
