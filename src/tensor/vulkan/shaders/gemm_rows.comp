#version 450
// Matrix product for CPU-like devices: each invocation computes a 4 x 4 block of C
// straight from memory (no shared tiles, no barriers: work-group barriers are
// costly there). Same interface as gemm.
#include "common.glsl"
layout(local_size_x = 64) in;
layout(constant_id = 0) const uint BT = 0u;
layout(constant_id = 1) const uint BIAS_T = 0u;
layout(constant_id = 2) const uint TRANS_B = 1u;
#include "linear_common.glsl"

void main() {
  uint gid = linear_group() * 64u + gl_LocalInvocationID.x;
  uint bm = (p.M + 3u) / 4u, bn = (p.N + 3u) / 4u;
  uint per_batch = bm * bn;
  uint bi = gid / per_batch;
  if (bi >= p.batch) return;
  uint rem = gid % per_batch;
  uint m0 = (rem / bn) * 4u, n0 = (rem % bn) * 4u;
  uint a_base = p.a_off + bi * p.a_bs, b_base = p.b_off + bi * p.b_bs;
  uint mi[4], ni[4];
  for (uint i = 0u; i < 4u; ++i) {
    mi[i] = min(m0 + i, p.M - 1u);
    ni[i] = min(n0 + i, p.N - 1u);
  }
  float acc[4][4];
  for (uint i = 0u; i < 4u; ++i)
    for (uint j = 0u; j < 4u; ++j) acc[i][j] = 0.0;
  for (uint k = 0u; k < p.K; ++k) {
    float av[4], bv[4];
    for (uint i = 0u; i < 4u; ++i) av[i] = a[a_base + mi[i] * p.lda + k];
    for (uint j = 0u; j < 4u; ++j)
      bv[j] = b_elem(TRANS_B != 0u ? b_base + ni[j] * p.ldb + k : b_base + k * p.ldb + ni[j]);
    for (uint i = 0u; i < 4u; ++i)
      for (uint j = 0u; j < 4u; ++j) {
        precise float s = acc[i][j] + av[i] * bv[j];
        acc[i][j] = s;
      }
  }
  for (uint i = 0u; i < 4u; ++i) {
    if (m0 + i >= p.M) continue;
    for (uint j = 0u; j < 4u; ++j) {
      if (n0 + j >= p.N) continue;
      store_c(p.c_off + bi * p.c_bs + (m0 + i) * p.ldc + n0 + j, n0 + j, acc[i][j]);
    }
  }
}
