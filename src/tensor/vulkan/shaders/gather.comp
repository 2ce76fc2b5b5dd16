#version 450
// Rows chosen by index: out[o, i, :] = x[o, idx[i], :] over x viewed as
// [outer, dim, inner], 32-bit results (16-bit tables widened). The table may be
// bound in pieces of rows [v0, v1); each dispatch writes the rows whose index falls
// in its piece. Indices outside [0, dim) clamp, or give zeros.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint XT = 0u;  // table type: 0 32-bit, 1 bf16, 2 f16
layout(constant_id = 1) const uint I64 = 1u;
layout(std430, binding = 0) readonly buffer X { uint x[]; };
layout(std430, binding = 1) readonly buffer I { uint ids[]; };
layout(std430, binding = 2) buffer O { uint o[]; };
layout(push_constant) uniform P { uint n, outer, dim, inner, nidx, x_off, i_off, o_off, v0, v1, clamp_ids; } p;

void main() {
  uint gid = linear_group() * 256u + gl_LocalInvocationID.x;
  if (gid >= p.n) return;
  uint e = gid % p.inner, rest = gid / p.inner;
  uint ii = rest % p.nidx, oi = rest / p.nidx;
  int id;
  if (I64 != 0u) {
    uint lo = ids[(p.i_off + ii) * 2u], hi = ids[(p.i_off + ii) * 2u + 1u];
    // Past 32 bits either way: out of range.
    id = (hi == 0u && lo < 0x80000000u) ? int(lo) : ((hi == 0xffffffffu && lo >= 0x80000000u) ? int(lo) : -1);
    if (hi != 0u && hi != 0xffffffffu) id = hi < 0x80000000u ? int(0x7fffffff) : -1;
  } else {
    id = int(ids[p.i_off + ii]);
  }
  bool bad = id < 0 || uint(id) >= p.dim;
  if (bad && p.clamp_ids != 0u) { id = id < 0 ? 0 : int(p.dim) - 1; bad = false; }
  if (bad) {
    if (p.v0 == 0u) o[p.o_off + gid] = 0u;
    return;
  }
  uint r = uint(id);
  if (r < p.v0 || r >= p.v1) return;
  uint src = p.x_off + (oi * p.dim + (r - p.v0)) * p.inner + e;
  uint val;
  if (XT == 0u) val = x[src];
  else val = floatBitsToUint(widen16(half_of(x[src >> 1], src), XT));
  o[p.o_off + gid] = val;
}
