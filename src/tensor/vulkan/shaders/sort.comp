#version 450
// Stable descending sort of each row (IEEE total order), one work group per row:
// a bitonic network over (inverted key, index) pairs in scratch memory, padded to a
// power of two. The index breaks ties, so equal keys keep their input order.
// Writes the first `kout` values and their indices (i64).
#include "common.glsl"
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) coherent buffer S { uvec2 sk[]; };
layout(std430, binding = 2) writeonly buffer Vo { float vo[]; };
layout(std430, binding = 3) writeonly buffer Io { uint io[]; };
layout(push_constant) uniform P { uint rows, n, pn, kout, x_off, v_off, i_off; } p;

bool before(uvec2 a, uvec2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

void main() {
  uint row = linear_group();
  if (row >= p.rows) return;
  uint t = gl_LocalInvocationID.x;
  uint base = row * p.pn;
  for (uint i = t; i < p.pn; i += 256u)
    sk[base + i] = i < p.n ? uvec2(~total_order_key(x[p.x_off + row * p.n + i]), i) : uvec2(0xffffffffu);
  memoryBarrierBuffer();
  barrier();
  for (uint kk = 2u; kk <= p.pn; kk <<= 1) {
    for (uint j = kk >> 1; j > 0u; j >>= 1) {
      for (uint i = t; i < p.pn; i += 256u) {
        uint l = i ^ j;
        if (l > i) {
          uvec2 a = sk[base + i], b = sk[base + l];
          bool up = (i & kk) == 0u;
          if (up ? before(b, a) : before(a, b)) {
            sk[base + i] = b;
            sk[base + l] = a;
          }
        }
      }
      memoryBarrierBuffer();
      barrier();
    }
  }
  for (uint i = t; i < p.kout; i += 256u) {
    uint idx = sk[base + i].y;
    vo[p.v_off + row * p.kout + i] = x[p.x_off + row * p.n + idx];
    io[(p.i_off + row * p.kout + i) * 2u] = idx;
    io[(p.i_off + row * p.kout + i) * 2u + 1u] = 0u;
  }
}
