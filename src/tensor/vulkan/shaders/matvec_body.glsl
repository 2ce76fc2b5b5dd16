// Matrix-vector products for 1 to 4 input rows in one pass over the weight (the
// decode step). 16-bit weights are read as 32-bit words (two elements) and widened
// in registers.
//   TRANS_B (weight [out, in]): one work group per output column; its invocations
//   stride over the row, then reduce.
//   otherwise (weight [in, out]): each invocation owns two adjacent columns (one
//   word of 16-bit weight, so neighbours read neighbouring words) for one of 4
//   slices of k; the slices are added in order.
#include "common.glsl"
#define WG 256u
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint BT = 0u;
layout(constant_id = 1) const uint BIAS_T = 0u;
layout(constant_id = 2) const uint TRANS_B = 1u;
layout(constant_id = 3) const uint MR = 1u;  // input rows, 1..4
layout(constant_id = 4) const uint ROWS = 1u;  // [out, in] columns per group (subgroup form)
#include "reduce_wg.glsl"
#include "linear_common.glsl"

shared float part[4][4][128];

void main() {
  uint t = gl_LocalInvocationID.x;
  float acc[4] = float[4](0.0, 0.0, 0.0, 0.0);
#if VELKOR_SUBGROUP
  if (TRANS_B != 0u) {
    // One subgroup per output column, ROWS columns per group: no barriers.
    uint sgs = gl_SubgroupSize, lane = gl_SubgroupInvocationID;
    for (uint col = linear_group() * ROWS + gl_SubgroupID; col < min(p.N, (linear_group() + 1u) * ROWS);
         col += gl_NumSubgroups) {
      float acc1[4] = float[4](0.0, 0.0, 0.0, 0.0);
      uint row0 = p.b_off + col * p.ldb;
      if (BT != DT_F32 && (row0 & 1u) == 0u && (p.K & 1u) == 0u) {
        uint words = p.K >> 1, w0 = row0 >> 1;
        for (uint i = lane; i < words; i += sgs) {
          uint wv = bw(w0 + i);
          float lo = widen16(wv & 0xffffu, BT), hi = widen16(wv >> 16, BT);
          for (uint m = 0u; m < MR; ++m) {
            uint xa = p.a_off + m * p.lda + 2u * i;
            precise float s = acc1[m] + a[xa] * lo;
            acc1[m] = s + a[xa + 1u] * hi;
          }
        }
      } else {
        for (uint k = lane; k < p.K; k += sgs) {
          float wv = b_elem(row0 + k);
          for (uint m = 0u; m < MR; ++m) {
            precise float s = acc1[m] + a[p.a_off + m * p.lda + k] * wv;
            acc1[m] = s;
          }
        }
      }
      for (uint m = 0u; m < MR; ++m) {
        float r = subgroupAdd(acc1[m]);
        if (subgroupElect()) store_c(p.c_off + m * p.ldc + col, col, r);
      }
    }
    return;
  }
#endif
  if (TRANS_B != 0u) {
    uint col = linear_group();
    if (col >= p.N) return;
    uint row0 = p.b_off + col * p.ldb;
    if (BT != DT_F32 && (row0 & 1u) == 0u && (p.K & 1u) == 0u) {
      uint words = p.K >> 1, w0 = row0 >> 1;
      for (uint i = t; i < words; i += WG) {
        uint wv = bw(w0 + i);
        float lo = widen16(wv & 0xffffu, BT), hi = widen16(wv >> 16, BT);
        for (uint m = 0u; m < MR; ++m) {
          uint xa = p.a_off + m * p.lda + 2u * i;
          precise float s = acc[m] + a[xa] * lo;
          acc[m] = s + a[xa + 1u] * hi;
        }
      }
    } else {
      for (uint k = t; k < p.K; k += WG) {
        float wv = b_elem(row0 + k);
        for (uint m = 0u; m < MR; ++m) {
          precise float s = acc[m] + a[p.a_off + m * p.lda + k] * wv;
          acc[m] = s;
        }
      }
    }
    for (uint m = 0u; m < MR; ++m) {
      float r = wg_reduce(acc[m], 0u);
      if (t == 0u) store_c(p.c_off + m * p.ldc + col, col, r);
    }
    return;
  }
  // [in, out]: 128 column pairs... 64 slots x 4 k-slices; each slot two columns.
  uint slot = t & 63u, slice = t >> 6;
  uint col0 = linear_group() * 128u + slot * 2u;
  bool fast = BT != DT_F32 && (p.b_off & 1u) == 0u && (p.ldb & 1u) == 0u;
  float acc2[4] = float[4](0.0, 0.0, 0.0, 0.0);
  if (col0 < p.N) {
    bool two = col0 + 1u < p.N;
    for (uint k = slice; k < p.K; k += 4u) {
      uint e = p.b_off + k * p.ldb + col0;
      float w0, w1;
      if (fast && two) {
        uint wv = bw(e >> 1);
        w0 = widen16(wv & 0xffffu, BT);
        w1 = widen16(wv >> 16, BT);
      } else {
        w0 = b_elem(e);
        w1 = two ? b_elem(e + 1u) : 0.0;
      }
      for (uint m = 0u; m < MR; ++m) {
        float xv = a[p.a_off + m * p.lda + k];
        precise float s0 = acc[m] + xv * w0;
        precise float s1 = acc2[m] + xv * w1;
        acc[m] = s0;
        acc2[m] = s1;
      }
    }
  }
  for (uint m = 0u; m < MR; ++m) {
    part[m][slice][slot * 2u] = acc[m];
    part[m][slice][slot * 2u + 1u] = acc2[m];
  }
  barrier();
  if (slice == 0u && col0 < p.N) {
    for (uint m = 0u; m < MR; ++m)
      for (uint j = 0u; j < 2u; ++j) {
        uint col = col0 + j;
        if (col >= p.N) break;
        uint q = slot * 2u + j;
        precise float s = ((part[m][0][q] + part[m][1][q]) + part[m][2][q]) + part[m][3][q];
        store_c(p.c_off + m * p.ldc + col, col, s);
      }
  }
}
