// Attention of the newest positions over a ring cache in the step order: per query
// head one work group; scores are step-order dots divided by the divisor, the
// maximum, exp and sum left to right, then each output feature summed over the
// positions in order.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Q { float q[]; };
layout(std430, binding = 1) readonly buffer K { float k[]; };
layout(std430, binding = 2) readonly buffer V { float v[]; };
layout(std430, binding = 3) writeonly buffer O { float o[]; };
layout(std430, binding = 4) buffer S { float sc[]; };   // scratch: one row of len per group
layout(push_constant) uniform P {
  uint b, s, hq, hkv, d, cap, head, len, window;
  float divisor;
  uint q_off, k_off, v_off, o_off;
} p;

#if EXACT_FMA
#include "fma64.glsl"
#define LANE_FMA exact_fma
#else
#define LANE_FMA fma
#endif
shared float stat[2];

float reduce64(float lane[64]) {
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
  uint g = linear_group();
  if (g >= p.b * p.s * p.hq) return;
  uint t = gl_LocalInvocationID.x;
  uint h = g % p.hq, ti = (g / p.hq) % p.s, bi = g / (p.hq * p.s);
  uint kvh = h / (p.hq / p.hkv);
  uint last = p.len - p.s + ti;
  uint first = (p.window > 0u && last + 1u > p.window) ? last + 1u - p.window : 0u;
  uint count = last + 1u - first;
  uint qb = p.q_off + g * p.d;
  uint kvb = (bi * p.hkv + kvh) * p.cap;
  uint sb = g * p.len;
  for (uint j = t; j < count; j += 64u) {
    uint slot = (p.head + first + j) % p.cap;
    uint kb = p.k_off + (kvb + slot) * p.d;
    float lane[64];
    for (uint l = 0u; l < 64u; ++l) lane[l] = 0.0;
    for (uint e = 0u; e < p.d; ++e) lane[e & 63u] = LANE_FMA(k[kb + e], q[qb + e], lane[e & 63u]);
    precise float sv = reduce64(lane) / p.divisor;
    sc[sb + j] = sv;
  }
  memoryBarrierBuffer();
  barrier();
  if (t == 0u) {
    float mx = uintBitsToFloat(0xff800000u);
    for (uint j = 0u; j < count; ++j) mx = max(mx, sc[sb + j]);
    float sum = 0.0;
    for (uint j = 0u; j < count; ++j) {
      precise float arg = sc[sb + j] - mx;
#if EXACT_EXP
      float e = exact_exp(arg);
#else
      float e = exp(arg);
#endif
      sc[sb + j] = e;
      precise float s2 = sum + e;
      sum = s2;
    }
    stat[0] = sum;
  }
  memoryBarrierBuffer();
  barrier();
  float sum = stat[0];
  for (uint e = t; e < p.d; e += 64u) {
    float acc = 0.0;
    for (uint j = 0u; j < count; ++j) {
      uint slot = (p.head + first + j) % p.cap;
      precise float pj = sc[sb + j] / sum;
      precise float term = pj * v[p.v_off + (kvb + slot) * p.d + e];
      precise float a2 = acc + term;
      acc = a2;
    }
    o[p.o_off + g * p.d + e] = acc;
  }
}
