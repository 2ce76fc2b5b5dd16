#version 450
// A box of 32-bit elements over up to 5 axes, each axis with its own source and
// destination stride: the pieces of copies too large for one binding, where the
// destination of a piece is not one contiguous run.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Src { uint src[]; };
layout(std430, binding = 1) writeonly buffer Dst { uint dst[]; };
layout(push_constant) uniform P {
  uint n, rank, src_off, dst_off;
  uint dims[5];
  uint ss[5];  // source strides in elements
  uint ds[5];  // destination strides in elements
} p;

void main() {
  uint i = linear_group() * 256u + gl_LocalInvocationID.x;
  if (i >= p.n) return;
  uint s = p.src_off, d = p.dst_off;
  for (int a = int(p.rank) - 1; a >= 0; --a) {
    uint c = i % p.dims[a];
    i /= p.dims[a];
    s += c * p.ss[a];
    d += c * p.ds[a];
  }
  dst[d] = src[s];
}
