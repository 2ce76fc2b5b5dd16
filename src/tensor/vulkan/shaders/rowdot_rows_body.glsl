// The step-order dot with one invocation per output row (each keeps the 64 lane
// sums itself): no barriers, for CPU-like devices where work groups are costly and
// neighbouring invocations need not read neighbouring words. Same bits as rowdot.
#extension GL_EXT_control_flow_attributes : enable
#ifndef EXACT_FMA
#define EXACT_FMA 0
#endif
#include "common.glsl"
layout(local_size_x = 64) in;
layout(constant_id = 0) const uint BT = 0u;
layout(constant_id = 1) const uint BIAS_T = 0u;
layout(constant_id = 2) const uint TRANS_B = 1u;
layout(constant_id = 3) const uint MR = 1u;
#include "linear_common.glsl"
#if EXACT_FMA
#include "fma64.glsl"
#define LANE_FMA exact_fma
#else
#define LANE_FMA fma
#endif

float reduce_lanes(float lane[64]) {
  float s[8];
  for (uint j = 0u; j < 8u; ++j) {
    precise float s01 = lane[j] + lane[8u + j];
    precise float s23 = lane[16u + j] + lane[24u + j];
    precise float s45 = lane[32u + j] + lane[40u + j];
    precise float s67 = lane[48u + j] + lane[56u + j];
    precise float a = s01 + s23, b = s45 + s67;
    precise float sj = a + b;
    s[j] = sj;
  }
  precise float h0 = s[0] + s[4], h1 = s[1] + s[5], h2 = s[2] + s[6], h3 = s[3] + s[7];
  precise float a = h0 + h2, b = h1 + h3;
  precise float r = a + b;
  return r;
}

void main() {
  uint col = linear_group() * 64u + gl_LocalInvocationID.x;
  if (col >= p.N) return;
  uint row0 = p.b_off + col * p.ldb;
  uint full = p.K / 64u * 64u;
  for (uint m = 0u; m < MR; ++m) {
    uint xb = p.a_off + m * p.lda;
    float lane[64];
    [[unroll]] for (uint l = 0u; l < 64u; ++l) lane[l] = 0.0;
    for (uint base = 0u; base < full; base += 64u) {
      [[unroll]] for (uint l = 0u; l < 64u; ++l)
        lane[l] = LANE_FMA(b_elem(row0 + base + l), a[xb + base + l], lane[l]);
    }
    for (uint i = full; i < p.K; ++i) lane[i - full] = LANE_FMA(b_elem(row0 + i), a[xb + i], lane[i - full]);
    store_c(p.c_off + m * p.ldc + col, col, reduce_lanes(lane));
  }
}
