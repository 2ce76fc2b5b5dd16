#version 450
// One work group per row of the last axis: reductions, argmax, softmax,
// log-softmax, RMS norm, layer norm.
#include "common.glsl"
#define WG 256u
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint KIND = 0u;  // 0 sum, 1 mean, 2 max, 3 min, 4 argmax, 5 softmax, 6 log_softmax, 7 rms_norm, 8 layer_norm
layout(constant_id = 1) const uint WT = 0u;    // weight/bias element type (norms)
layout(constant_id = 2) const uint HAS_W = 0u;
layout(constant_id = 3) const uint HAS_B = 0u;
#include "reduce_wg.glsl"
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) buffer Y { uint y[]; };
layout(std430, binding = 2) readonly buffer W { uint w[]; };
layout(std430, binding = 3) readonly buffer Bi { uint bias[]; };
layout(push_constant) uniform P {
  uint rows, n;
  uint x_off, y_off, w_off, b_off;
  float eps;
} p;

float param(uint i, bool is_bias) {
  uint e = (is_bias ? p.b_off : p.w_off) + i;
  if (WT == DT_F32) return uintBitsToFloat(is_bias ? bias[e] : w[e]);
  uint word = is_bias ? bias[e >> 1] : w[e >> 1];
  return widen16(half_of(word, e), WT);
}

#define NEG_INF uintBitsToFloat(0xff800000u)

void main() {
  uint row = linear_group();
  if (row >= p.rows) return;
  uint t = gl_LocalInvocationID.x;
  uint base = p.x_off + row * p.n;
  uint n = p.n;

  if (KIND <= 3u) {
    uint op = KIND <= 1u ? 0u : (KIND == 2u ? 1u : 2u);
    float acc = op == 0u ? 0.0 : (op == 1u ? NEG_INF : -NEG_INF);
    for (uint i = t; i < n; i += WG) acc = combine(acc, x[base + i], op);
    float r = wg_reduce(acc, op);
    if (KIND == 1u) r = r / float(n);
    if (t == 0u) y[p.y_off + row] = floatBitsToUint(r);
    return;
  }
  if (KIND == 4u) {
    float best = NEG_INF;
    uint bi = 0xffffffffu;
    for (uint i = t; i < n; i += WG) {
      float v = x[base + i];
      if (bi == 0xffffffffu || arg_better(v, i, best, bi)) { best = v; bi = i; }
    }
    uint r = wg_argmax(best, bi);
    if (t == 0u) {
      y[(p.y_off + row) * 2u] = r;
      y[(p.y_off + row) * 2u + 1u] = 0u;
    }
    return;
  }
  uint obase = p.y_off + row * n;
  if (KIND == 5u || KIND == 6u) {
    float m = NEG_INF;
    for (uint i = t; i < n; i += WG) m = nan_max(m, x[base + i]);
    m = wg_reduce(m, 1u);
    if (m == NEG_INF) {
      for (uint i = t; i < n; i += WG) y[obase + i] = floatBitsToUint(KIND == 6u ? NEG_INF : 0.0);
      return;
    }
    float s = 0.0;
    for (uint i = t; i < n; i += WG) s += exp(x[base + i] - m);
    s = wg_reduce(s, 0u);
    float ls = log(s);
    for (uint i = t; i < n; i += WG) {
      precise float d = x[base + i] - m;
      float v = KIND == 6u ? d - ls : exp(d) / s;
      y[obase + i] = floatBitsToUint(v);
    }
    return;
  }
  if (KIND == 7u) {
    float ss = 0.0;
    for (uint i = t; i < n; i += WG) { float v = x[base + i]; ss += v * v; }
    ss = wg_reduce(ss, 0u);
    precise float root = sqrt(ss / float(n) + p.eps);
    for (uint i = t; i < n; i += WG) {
      precise float v = x[base + i] / root;
      if (HAS_W != 0u) v = v * param(i, false);
      y[obase + i] = floatBitsToUint(v);
    }
    return;
  }
  // layer norm
  float s = 0.0;
  for (uint i = t; i < n; i += WG) s += x[base + i];
  float mean = wg_reduce(s, 0u) / float(n);
  float vs = 0.0;
  for (uint i = t; i < n; i += WG) { precise float c = x[base + i] - mean; vs += c * c; }
  precise float root = sqrt(wg_reduce(vs, 0u) / float(n) + p.eps);
  for (uint i = t; i < n; i += WG) {
    precise float v = (x[base + i] - mean) / root;
    if (HAS_W != 0u) v = v * param(i, false);
    if (HAS_B != 0u) v = v + param(i, true);
    y[obase + i] = floatBitsToUint(v);
  }
}
