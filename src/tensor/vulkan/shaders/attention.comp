#version 450
// Attention for one query row per work group, over blocks of 64 keys with a
// running maximum and sum (the score matrix is never stored). Hidden keys (causal,
// window, mask) get probability exactly 0; a row with no visible key gives zeros.
// Query head h reads key-value head h / n_rep in place.
#include "common.glsl"
layout(local_size_x = 64) in;
layout(constant_id = 0) const uint MASK = 0u;  // 0 none, 1 f32 added, 2 Bool kept where true
layout(std430, binding = 0) readonly buffer Q { float q[]; };
layout(std430, binding = 1) readonly buffer K { float k[]; };
layout(std430, binding = 2) readonly buffer V { float v[]; };
layout(std430, binding = 3) writeonly buffer O { float o[]; };
layout(std430, binding = 4) readonly buffer Mk { uint mk[]; };
layout(push_constant) uniform P {
  uint b, hq, hkv, s, d, cap, T, off, n_rep;
  float scale;
  uint causal, window;
  uint q_off, k_off, v_off, o_off, m_off;
  uint ms[4];
  int lookahead;  // >= 0: key j hidden when j - query position > lookahead
} p;

#define NEG_INF uintBitsToFloat(0xff800000u)
shared float qs[256];
shared float sc[64];
shared float stat[2];

void main() {
  uint g = linear_group();
  if (g >= p.b * p.hq * p.s) return;
  uint t = gl_LocalInvocationID.x;
  uint i = g % p.s, h = (g / p.s) % p.hq, bi = g / (p.s * p.hq);
  uint kvh = h / p.n_rep;
  uint qpos = p.off + i;
  uint qb = p.q_off + g * p.d;
  for (uint e = t; e < p.d; e += 64u) qs[e] = q[qb + e];
  barrier();
  uint kvbase = (bi * p.hkv + kvh) * p.cap;
  uint jmin = 0u, jmax = p.T;
  if (p.causal != 0u) jmax = min(jmax, qpos + 1u);
  if (p.window > 0u && qpos + 1u > p.window) jmin = qpos + 1u - p.window;
  if (p.lookahead >= 0) jmax = min(jmax, qpos + uint(p.lookahead) + 1u);
  float m = NEG_INF, l = 0.0;
  float acc[4] = float[4](0.0, 0.0, 0.0, 0.0);
  for (uint j0 = jmin; j0 < jmax; j0 += 64u) {
    uint j = j0 + t;
    float score = NEG_INF;
    if (j < jmax) {
      bool visible = true;
      float add = 0.0;
      if (MASK != 0u) {
        uint mi = p.m_off + bi * p.ms[0] + h * p.ms[1] + i * p.ms[2] + j * p.ms[3];
        if (MASK == 1u) add = uintBitsToFloat(mk[mi]);
        else visible = ((mk[mi >> 2] >> (8u * (mi & 3u))) & 0xffu) != 0u;
      }
      if (visible) {
        uint kb = p.k_off + (kvbase + j) * p.d;
        float dotv = 0.0;
        for (uint e = 0u; e < p.d; ++e) {
          precise float s2 = dotv + qs[e] * k[kb + e];
          dotv = s2;
        }
        precise float sv = dotv * p.scale;
        score = sv + add;
      }
    }
    sc[t] = score;
    barrier();
    if (t == 0u) {
      float bm = NEG_INF;
      for (uint u = 0u; u < 64u; ++u) bm = max(bm, sc[u]);
      stat[0] = bm;
    }
    barrier();
    float bm = stat[0];
    float nm = max(m, bm);
    if (nm != NEG_INF) {
      float factor = m == NEG_INF ? 0.0 : exp(m - nm);
      float pj = sc[t] == NEG_INF ? 0.0 : exp(sc[t] - nm);
      barrier();
      sc[t] = pj;
      barrier();
      if (t == 0u) {
        float bs = 0.0;
        for (uint u = 0u; u < 64u; ++u) bs += sc[u];
        stat[1] = bs;
      }
      barrier();
      l = l * factor + stat[1];
      uint nb = min(64u, jmax - j0);
      for (uint c = 0u; c < 4u; ++c) {
        uint e = t + 64u * c;
        if (e >= p.d) break;
        float a = acc[c] * factor;
        for (uint u = 0u; u < nb; ++u) {
          float w = sc[u];
          if (w != 0.0) {
            precise float s3 = a + w * v[p.v_off + (kvbase + j0 + u) * p.d + e];
            a = s3;
          }
        }
        acc[c] = a;
      }
      m = nm;
    }
    barrier();
  }
  uint ob = p.o_off + g * p.d;
  for (uint c = 0u; c < 4u; ++c) {
    uint e = t + 64u * c;
    if (e >= p.d) break;
    o[ob + e] = l > 0.0 ? acc[c] / l : 0.0;
  }
}
