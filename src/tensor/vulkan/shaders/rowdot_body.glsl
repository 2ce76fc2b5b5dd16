#ifndef EXACT_FMA
#define EXACT_FMA 0
#endif
// The step-order dot (see the tensor core's decode operations): 64 lanes, lane l
// taking indices l, l + 64, ... with fused multiply-adds in index order, then the
// fixed tree over the lanes. One work group of 64 per output row, up to 4 input
// rows per pass over the weight row.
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

shared float lanes[4][64];

float reduce_lanes(uint m) {
  float s[8];
  for (uint j = 0u; j < 8u; ++j) {
    precise float s01 = lanes[m][j] + lanes[m][8u + j];
    precise float s23 = lanes[m][16u + j] + lanes[m][24u + j];
    precise float s45 = lanes[m][32u + j] + lanes[m][40u + j];
    precise float s67 = lanes[m][48u + j] + lanes[m][56u + j];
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
  uint col = linear_group();
  if (col >= p.N) return;
  uint t = gl_LocalInvocationID.x;
  uint row0 = p.b_off + col * p.ldb;
  float acc[4] = float[4](0.0, 0.0, 0.0, 0.0);
  for (uint k = t; k < p.K; k += 64u) {
    float wv = b_elem(row0 + k);
    for (uint m = 0u; m < MR; ++m) acc[m] = LANE_FMA(wv, a[p.a_off + m * p.lda + k], acc[m]);
  }
  for (uint m = 0u; m < MR; ++m) lanes[m][t] = acc[m];
  barrier();
  if (t < MR) store_c(p.c_off + t * p.ldc + col, col, reduce_lanes(t));
}
