#ifndef TEXEL_B
#define TEXEL_B 0
#endif
// Push constants shared by the matrix-vector and the tiled matrix kernels:
// C[m, c] (+)= sum_k A[m, k] · B(k, c) (+ bias[c]) for one dispatch's block of
// columns; B(k, c) is b[c·ldb + k] when TRANS_B (a weight stored [out, in]) and
// b[k·ldb + c] otherwise. Offsets are elements within the bound ranges.
layout(push_constant) uniform P {
  uint M, N, K;
  uint a_off, lda, a_bs;
  uint b_off, ldb, b_bs;
  uint c_off, ldc, c_bs;
  uint bias_off;
  uint batch;
  uint flags;    // 1: add bias, 2: accumulate into C
  uint tiles_n;
} p;

layout(std430, binding = 0) readonly buffer A { float a[]; };
#if TEXEL_B
// The weight through a texel buffer of 32-bit words (faster on some drivers).
layout(binding = 1) uniform utextureBuffer btex;
uint bw(uint i) { return texelFetch(btex, int(i)).x; }
#else
layout(std430, binding = 1) readonly buffer Bw { uint b[]; };
uint bw(uint i) { return b[i]; }
#endif
layout(std430, binding = 2) buffer Cm { float c[]; };
layout(std430, binding = 3) readonly buffer Bias { uint bias[]; };

float b_elem(uint e) {
  if (BT == DT_F32) return uintBitsToFloat(bw(e));
  return widen16(half_of(bw(e >> 1), e), BT);
}
float bias_elem(uint col) {
  uint e = p.bias_off + col;
  if (BIAS_T == DT_F32) return uintBitsToFloat(bias[e]);
  return widen16(half_of(bias[e >> 1], e), BIAS_T);
}
void store_c(uint idx, uint col, float v) {
  precise float r = v;
  if ((p.flags & 1u) != 0u) r = r + bias_elem(col);
  if ((p.flags & 2u) != 0u) r = c[idx] + r;
  c[idx] = r;
}
