#version 450
// Tiled matrix product: a 64x64 block of C per work group, k in steps of 16
// through shared memory, a 4x4 register block per invocation. Batched, with B's
// batch stride 0 when it broadcasts.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint BT = 0u;
layout(constant_id = 1) const uint BIAS_T = 0u;
layout(constant_id = 2) const uint TRANS_B = 1u;
#include "linear_common.glsl"

#define BM 64u
#define BN 64u
#define BK 16u
shared float As[BK][BM + 1u];
shared float Bs[BK][BN + 1u];

void main() {
  uint g = linear_group();
  uint tiles_m = (p.M + BM - 1u) / BM;
  uint per_batch = tiles_m * p.tiles_n;
  uint bi = g / per_batch;
  if (bi >= p.batch) return;
  uint rem = g % per_batch;
  uint tm = rem / p.tiles_n, tn = rem % p.tiles_n;
  uint t = gl_LocalInvocationID.x;
  uint tr = t / 16u, tc = t % 16u;  // 16 x 16 invocations, 4 x 4 each
  uint a_base = p.a_off + bi * p.a_bs, b_base = p.b_off + bi * p.b_bs;
  float acc[4][4];
  for (uint i = 0u; i < 4u; ++i)
    for (uint j = 0u; j < 4u; ++j) acc[i][j] = 0.0;

  for (uint k0 = 0u; k0 < p.K; k0 += BK) {
    // 64x16 of A and 16x64 of B: 1024 values each, 4 per invocation.
    for (uint l = 0u; l < 4u; ++l) {
      uint idx = t + l * 256u;
      uint am = idx / BK, ak = idx % BK;  // A: consecutive invocations along k
      uint gm = tm * BM + am, gk = k0 + ak;
      As[ak][am] = (gm < p.M && gk < p.K) ? a[a_base + gm * p.lda + gk] : 0.0;
      uint bk, bn;
      if (TRANS_B != 0u) { bn = idx / BK; bk = idx % BK; } else { bk = idx / BN; bn = idx % BN; }
      uint gn = tn * BN + bn;
      gk = k0 + bk;
      float bv = 0.0;
      if (gn < p.N && gk < p.K)
        bv = b_elem(TRANS_B != 0u ? b_base + gn * p.ldb + gk : b_base + gk * p.ldb + gn);
      Bs[bk][bn] = bv;
    }
    barrier();
    for (uint kk = 0u; kk < BK; ++kk) {
      float av[4], bv[4];
      for (uint i = 0u; i < 4u; ++i) av[i] = As[kk][tr + 16u * i];
      for (uint j = 0u; j < 4u; ++j) bv[j] = Bs[kk][tc + 16u * j];
      for (uint i = 0u; i < 4u; ++i)
        for (uint j = 0u; j < 4u; ++j) {
          precise float s = acc[i][j] + av[i] * bv[j];
          acc[i][j] = s;
        }
    }
    barrier();
  }
  for (uint i = 0u; i < 4u; ++i) {
    uint gm = tm * BM + tr + 16u * i;
    if (gm >= p.M) continue;
    for (uint j = 0u; j < 4u; ++j) {
      uint gn = tn * BN + tc + 16u * j;
      if (gn >= p.N) continue;
      store_c(p.c_off + bi * p.c_bs + gm * p.ldc + gn, gn, acc[i][j]);
    }
  }
}
