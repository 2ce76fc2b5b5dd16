#version 450
// Per-channel activations: PReLU and Snake, parameters widened from their type.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint MODE = 0u;  // 0 prelu, 1 snake
layout(constant_id = 1) const uint AT = 0u;
layout(constant_id = 2) const uint BT = 0u;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer Al { uint al[]; };
layout(std430, binding = 2) readonly buffer Be { uint be[]; };
layout(std430, binding = 3) writeonly buffer Y { float y[]; };
layout(push_constant) uniform P { uint n, count, inner, x_off, a_off, b_off, y_off; } p;

float par(uint e, uint dt, bool first) {
  if (dt == DT_F32) return uintBitsToFloat(first ? al[e] : be[e]);
  return widen16(half_of(first ? al[e >> 1] : be[e >> 1], e), dt);
}

void main() {
  uint i = linear_group() * 256u + gl_LocalInvocationID.x;
  if (i >= p.n) return;
  uint ch = p.count == 1u ? 0u : (i / p.inner) % p.count;
  float v = x[p.x_off + i];
  if (MODE == 0u) {
    precise float r = v >= 0.0 ? v : par(p.a_off + ch, AT, true) * v;
    y[p.y_off + i] = r;
  } else {
    precise float inv = 1.0 / (par(p.b_off + ch, BT, false) + 1e-9);
    precise float s = sin(par(p.a_off + ch, AT, true) * v);
    precise float r = v + inv * (s * s);
    y[p.y_off + i] = r;
  }
}
