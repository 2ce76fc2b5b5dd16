#version 450
// Direct 1-D convolution, one output sample per invocation; groups, stride,
// dilation, padding (causal: all of it on the left), channels-first or -last.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint WT = 0u;
layout(constant_id = 1) const uint BT = 0u;
layout(constant_id = 2) const uint CHANNELS_LAST = 0u;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer W { uint w[]; };
layout(std430, binding = 2) readonly buffer Bs { uint bs[]; };
layout(std430, binding = 3) writeonly buffer O { float o[]; };
layout(push_constant) uniform P {
  uint B, cin, cout, T, To, K, stride, pad, dil, groups;
  uint x_off, w_off, b_off, o_off, has_bias;
} p;

float par(uint e, uint dt, bool is_w) {
  if (dt == DT_F32) return uintBitsToFloat(is_w ? w[e] : bs[e]);
  return widen16(half_of(is_w ? w[e >> 1] : bs[e >> 1], e), dt);
}

void main() {
  uint gid = linear_group() * 256u + gl_LocalInvocationID.x;
  if (gid >= p.B * p.cout * p.To) return;
  uint bi, co, to;
  if (CHANNELS_LAST != 0u) { co = gid % p.cout; to = (gid / p.cout) % p.To; bi = gid / (p.cout * p.To); }
  else { to = gid % p.To; co = (gid / p.To) % p.cout; bi = gid / (p.To * p.cout); }
  uint cin_g = p.cin / p.groups, cout_g = p.cout / p.groups;
  uint g = co / cout_g;
  float acc = 0.0;
  for (uint ci = 0u; ci < cin_g; ++ci) {
    uint c = g * cin_g + ci;
    for (uint kk = 0u; kk < p.K; ++kk) {
      int ti = int(to * p.stride + kk * p.dil) - int(p.pad);
      if (ti < 0 || ti >= int(p.T)) continue;
      uint xi = CHANNELS_LAST != 0u ? (bi * p.T + uint(ti)) * p.cin + c : (bi * p.cin + c) * p.T + uint(ti);
      precise float s = acc + x[p.x_off + xi] * par(p.w_off + (co * cin_g + ci) * p.K + kk, WT, true);
      acc = s;
    }
  }
  if (p.has_bias != 0u) acc += par(p.b_off + co, BT, false);
  o[p.o_off + gid] = acc;
}
