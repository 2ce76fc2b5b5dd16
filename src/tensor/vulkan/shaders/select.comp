#version 450
// where(cond, a, b) over 32-bit elements with broadcasting (strides 0 on
// broadcast axes); cond is Bool bytes.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer C { uint c[]; };
layout(std430, binding = 1) readonly buffer A { uint a[]; };
layout(std430, binding = 2) readonly buffer B { uint b[]; };
layout(std430, binding = 3) writeonly buffer O { uint o[]; };
layout(push_constant) uniform P {
  uint n, rank, c_off, a_off, b_off, o_off;
  uint dims[5];
  uint sc[5];
  uint sa[5];
  uint sb[5];
} p;

void main() {
  uint i = linear_group() * 256u + gl_LocalInvocationID.x;
  if (i >= p.n) return;
  uint ic = p.c_off, ia = p.a_off, ib = p.b_off, r = i;
  for (int d = int(p.rank) - 1; d >= 0; --d) {
    uint k = r % p.dims[d];
    r /= p.dims[d];
    ic += k * p.sc[d];
    ia += k * p.sa[d];
    ib += k * p.sb[d];
  }
  bool cond = ((c[ic >> 2] >> (8u * (ic & 3u))) & 0xffu) != 0u;
  o[p.o_off + i] = cond ? a[ia] : b[ib];
}
