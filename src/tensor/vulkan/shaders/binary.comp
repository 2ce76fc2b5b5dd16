#version 450
// f32 elementwise a op b with broadcasting (strides 0 on broadcast axes), or
// a op scalar. Comparisons write Bool bytes, four per invocation.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint OP = 0u;  // add sub mul div max min | eq ne lt le gt ge (6..11)
layout(constant_id = 1) const uint SCALAR = 0u;  // 1: b is p.scalar; 2: scalar op a
layout(std430, binding = 0) readonly buffer A { float a[]; };
layout(std430, binding = 1) readonly buffer B { float b[]; };
layout(std430, binding = 2) buffer O { uint o[]; };
layout(push_constant) uniform P {
  uint n;
  uint a_off, b_off, o_off;
  uint rank;
  float scalar;
  uint dims[5];
  uint sa[5];
  uint sb[5];
} p;

float apply(float x, float y) {
  precise float r;
  if (OP == 0u) r = x + y;
  else if (OP == 1u) r = x - y;
  else if (OP == 2u) r = x * y;
  else if (OP == 3u) r = x / y;
  else if (OP == 4u) r = (isnan(x) || isnan(y)) ? x + y : max(x, y);
  else r = (isnan(x) || isnan(y)) ? x + y : min(x, y);
  return r;
}

bool cmp(float x, float y) {
  if (OP == 6u) return x == y;
  if (OP == 7u) return x != y;
  if (OP == 8u) return x < y;
  if (OP == 9u) return x <= y;
  if (OP == 10u) return x > y;
  return x >= y;
}

void operands(uint i, out float x, out float y) {
  uint ia = p.a_off, ib = p.b_off;
  for (int d = int(p.rank) - 1; d >= 0; --d) {
    uint c = i % p.dims[d];
    i /= p.dims[d];
    ia += c * p.sa[d];
    ib += c * p.sb[d];
  }
  x = a[ia];
  y = SCALAR != 0u ? p.scalar : b[ib];
  if (SCALAR == 2u) { float t = x; x = y; y = t; }
}

void main() {
  uint w = linear_group() * 256u + gl_LocalInvocationID.x;
  if (OP < 6u) {
    if (w >= p.n) return;
    float x, y;
    operands(w, x, y);
    o[p.o_off + w] = floatBitsToUint(apply(x, y));
  } else {
    uint e0 = w * 4u;
    if (e0 >= p.n) return;
    uint word = 0u;
    for (uint j = 0u; j < 4u; ++j) {
      uint e = e0 + j;
      uint bit;
      if (e >= p.n) {
        bit = (o[(p.o_off + e0) >> 2] >> (8u * j)) & 0xffu;
      } else {
        float x, y;
        operands(e, x, y);
        bit = cmp(x, y) ? 1u : 0u;
      }
      word |= bit << (8u * j);
    }
    o[(p.o_off + e0) >> 2] = word;
  }
}
