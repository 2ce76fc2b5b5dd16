// Work-group reductions of one value per invocation, in a fixed order (the same
// bits every run). Needs WG (the group size, a power of two) defined first.
shared float red_f[WG];
shared uint red_i[WG];

float nan_max(float a, float b) { return (isnan(a) || isnan(b)) ? a + b : max(a, b); }
float nan_min(float a, float b) { return (isnan(a) || isnan(b)) ? a + b : min(a, b); }

// op 0 sum, 1 max, 2 min
float combine(float a, float b, uint op) {
  precise float s = a + b;
  return op == 0u ? s : (op == 1u ? nan_max(a, b) : nan_min(a, b));
}

float wg_reduce(float v, uint op) {
  uint t = gl_LocalInvocationID.x;
#if VELKOR_SUBGROUP
  float s = op == 0u ? subgroupAdd(v) : (op == 1u ? subgroupMax(v) : subgroupMin(v));
  // subgroupMax/Min need not propagate NaN: carry it separately.
  bool has_nan = subgroupMax(isnan(v) ? 1u : 0u) != 0u;
  if (op != 0u && has_nan) s = uintBitsToFloat(0x7fc00000u);
  if (subgroupElect()) red_f[gl_SubgroupID] = s;
  barrier();
  if (t == 0u) {
    float r = red_f[0];
    for (uint i = 1u; i < gl_NumSubgroups; ++i) r = combine(r, red_f[i], op);
    red_f[0] = r;
  }
  barrier();
  float out_v = red_f[0];
  barrier();
  return out_v;
#else
  red_f[t] = v;
  barrier();
  for (uint s = WG / 2u; s > 0u; s >>= 1) {
    if (t < s) red_f[t] = combine(red_f[t], red_f[t + s], op);
    barrier();
  }
  float out_v = red_f[0];
  barrier();
  return out_v;
#endif
}

// The first index of the largest value (NaN the largest).
bool arg_better(float va, uint ia, float vb, uint ib) {
  bool na = isnan(va), nb = isnan(vb);
  if (na != nb) return na;
  if (na || va == vb) return ia < ib;
  return va > vb;
}

uint wg_argmax(float v, uint idx) {
  uint t = gl_LocalInvocationID.x;
  red_f[t] = v;
  red_i[t] = idx;
  barrier();
  for (uint s = WG / 2u; s > 0u; s >>= 1) {
    if (t < s && !arg_better(red_f[t], red_i[t], red_f[t + s], red_i[t + s])) {
      red_f[t] = red_f[t + s];
      red_i[t] = red_i[t + s];
    }
    barrier();
  }
  uint r = red_i[0];
  barrier();
  return r;
}
