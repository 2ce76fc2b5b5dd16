#version 450
// Direct transposed 1-D convolution, one output sample per invocation: each gathers
// the inputs whose stride-spread taps land on it (no scatter, no atomics).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint WT = 0u;
layout(constant_id = 1) const uint BT = 0u;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer W { uint w[]; };
layout(std430, binding = 2) readonly buffer Bs { uint bs[]; };
layout(std430, binding = 3) writeonly buffer O { float o[]; };
layout(push_constant) uniform P {
  uint B, cin, cout, T, To, K, stride, lead, dil, groups;  // lead: padding + trim_left
  uint x_off, w_off, b_off, o_off, has_bias;
} p;

float par(uint e, uint dt, bool is_w) {
  if (dt == DT_F32) return uintBitsToFloat(is_w ? w[e] : bs[e]);
  return widen16(half_of(is_w ? w[e >> 1] : bs[e >> 1], e), dt);
}

void main() {
  uint gid = linear_group() * 256u + gl_LocalInvocationID.x;
  if (gid >= p.B * p.cout * p.To) return;
  uint to = gid % p.To, co = (gid / p.To) % p.cout, bi = gid / (p.To * p.cout);
  uint cin_g = p.cin / p.groups, cout_g = p.cout / p.groups;
  uint g = co / cout_g, cl = co % cout_g;
  int u = int(to + p.lead);
  float acc = 0.0;
  for (uint ci = 0u; ci < cin_g; ++ci) {
    uint c = g * cin_g + ci;
    for (uint kk = 0u; kk < p.K; ++kk) {
      int num = u - int(kk * p.dil);
      if (num < 0 || (uint(num) % p.stride) != 0u) continue;
      uint s = uint(num) / p.stride;
      if (s >= p.T) continue;
      precise float r = acc + x[p.x_off + (bi * p.cin + c) * p.T + s] * par(p.w_off + (c * cout_g + cl) * p.K + kk, WT, true);
      acc = r;
    }
  }
  if (p.has_bias != 0u) acc += par(p.b_off + co, BT, false);
  o[p.o_off + gid] = acc;
}
