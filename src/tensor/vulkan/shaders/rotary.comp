#version 450
// Rotary position encoding: one invocation per pair slot of each row.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint HALF_SPLIT = 0u;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer C { float cs[]; };
layout(std430, binding = 2) readonly buffer S { float sn[]; };
layout(std430, binding = 3) writeonly buffer Y { float y[]; };
layout(push_constant) uniform P {
  uint rows, d, r;    // rows of width d; r rotated pairs
  uint seq, inner;    // the row's position is start + (row / inner) % seq
  uint start;
  uint x_off, y_off;
} p;

void main() {
  uint half_d = p.d / 2u;
  uint slots = (p.d + 1u) / 2u;
  uint gid = linear_group() * 256u + gl_LocalInvocationID.x;
  if (gid >= p.rows * slots) return;
  uint row = gid / slots, i = gid % slots;
  uint xb = p.x_off + row * p.d, yb = p.y_off + row * p.d;
  if (i >= p.r) {
    // Pass-through features: this slot copies the pair of features 2i, 2i+1 of the
    // tail (the rotated part covers [0, 2r) in both styles).
    uint f = 2u * p.r + 2u * (i - p.r);
    if (f < p.d) y[yb + f] = x[xb + f];
    if (f + 1u < p.d) y[yb + f + 1u] = x[xb + f + 1u];
    return;
  }
  uint pos = p.start + (row / p.inner) % p.seq;
  float c = cs[pos * p.r + i], s = sn[pos * p.r + i];
  uint ia = HALF_SPLIT != 0u ? i : 2u * i;
  uint ib = HALF_SPLIT != 0u ? i + p.r : 2u * i + 1u;
  float a = x[xb + ia], b = x[xb + ib];
  precise float ac = a * c, bs = b * s, as_ = a * s, bc = b * c;
  precise float ya = ac - bs;
  precise float yb2 = HALF_SPLIT != 0u ? bc + as_ : as_ + bc;
  y[yb + ia] = ya;
  y[yb + ib] = yb2;
}
