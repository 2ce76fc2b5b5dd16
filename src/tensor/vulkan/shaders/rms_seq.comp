#version 450
// RMS norm in the step order: the sum of squares added left to right in f32 (by
// one invocation), then x / sqrt(s / n + eps) · weight.
#include "common.glsl"
layout(local_size_x = 64) in;
layout(constant_id = 0) const uint WT = 0u;
layout(constant_id = 1) const uint HAS_W = 0u;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) writeonly buffer Y { float y[]; };
layout(std430, binding = 2) readonly buffer W { uint w[]; };
layout(push_constant) uniform P { uint rows, n, x_off, y_off, w_off; float eps; } p;

shared float root_s;

float weight(uint i) {
  uint e = p.w_off + i;
  if (WT == DT_F32) return uintBitsToFloat(w[e]);
  return widen16(half_of(w[e >> 1], e), WT);
}

void main() {
  uint row = linear_group();
  if (row >= p.rows) return;
  uint t = gl_LocalInvocationID.x;
  uint base = p.x_off + row * p.n, ob = p.y_off + row * p.n;
  if (t == 0u) {
    float sum = 0.0;
    for (uint i = 0u; i < p.n; ++i) {
      precise float sq = x[base + i] * x[base + i];
      precise float s2 = sum + sq;
      sum = s2;
    }
    precise float mean = sum / float(p.n);
    precise float arg = mean + p.eps;
    root_s = sqrt(arg);
  }
  barrier();
  float root = root_s;
  for (uint i = t; i < p.n; i += 64u) {
    precise float v = x[base + i] / root;
    if (HAS_W != 0u) v = v * weight(i);
    y[ob + i] = v;
  }
}
