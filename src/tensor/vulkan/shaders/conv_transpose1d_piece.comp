#version 450
// One piece of a transposed 1-D convolution too large for one binding: output
// channels [co0, co0 + nco) at output times [t0, t0 + nt) of one batch entry,
// summed over input channels [ci0, ci0 + nci) whose input times [xa, ...) are
// bound. Later pieces over further input channels add to the output.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint WT = 0u;
layout(constant_id = 1) const uint BT = 0u;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer W { uint w[]; };
layout(std430, binding = 2) readonly buffer Bs { uint bs[]; };
layout(std430, binding = 3) buffer O { float o[]; };
layout(push_constant) uniform P {
  uint nco, nt, nci, K, stride, dil, T, xa, t0, lead;  // lead: padding + trim_left
  uint x_cs, o_cs, w_cs, x_off, w_off, b_off, o_off, co0, flags;  // flags: 1 bias, 2 accumulate
} p;

float par(uint e, uint dt, bool is_w) {
  if (dt == DT_F32) return uintBitsToFloat(is_w ? w[e] : bs[e]);
  return widen16(half_of(is_w ? w[e >> 1] : bs[e >> 1], e), dt);
}

void main() {
  uint gid = linear_group() * 256u + gl_LocalInvocationID.x;
  if (gid >= p.nco * p.nt) return;
  uint co = gid / p.nt, t = gid % p.nt;
  uint oi = p.o_off + co * p.o_cs + t;
  float acc = (p.flags & 2u) != 0u ? o[oi] : 0.0;
  int u = int(p.t0 + t + p.lead);
  for (uint ci = 0u; ci < p.nci; ++ci) {
    for (uint kk = 0u; kk < p.K; ++kk) {
      int num = u - int(kk * p.dil);
      if (num < 0 || (uint(num) % p.stride) != 0u) continue;
      uint s = uint(num) / p.stride;
      if (s >= p.T) continue;
      precise float r = acc + x[p.x_off + ci * p.x_cs + s - p.xa] * par(p.w_off + ci * p.w_cs + co * p.K + kk, WT, true);
      acc = r;
    }
  }
  if ((p.flags & 1u) != 0u) acc += par(p.b_off + p.co0 + co, BT, false);
  o[oi] = acc;
}
