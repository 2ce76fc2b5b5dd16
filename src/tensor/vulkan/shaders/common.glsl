// Shared helpers of the compute shaders.
#extension GL_GOOGLE_include_directive : enable
#if VELKOR_SUBGROUP
#extension GL_KHR_shader_subgroup_basic : enable
#extension GL_KHR_shader_subgroup_arithmetic : enable
#endif

// Grids past the device's count per dimension come as 2-D; this is the group's
// index in the flat 1-D grid the host asked for.
uint linear_group() { return gl_WorkGroupID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x; }

// Element types of float parameters: f32, bf16, f16. 16-bit values are read as
// halves of 32-bit words (little-endian) and widened exactly.
#define DT_F32 0u
#define DT_BF16 1u
#define DT_F16 2u

float widen16(uint h, uint dt) {
  return dt == DT_BF16 ? uintBitsToFloat(h << 16) : unpackHalf2x16(h).x;
}
uint half_of(uint word, uint i) { return (i & 1u) == 0u ? (word & 0xffffu) : (word >> 16); }

// Total-order sort key of a float as an unsigned integer: ascending keys run
// -NaN, -inf, ..., -0, +0, ..., +inf, +NaN.
uint total_order_key(float f) {
  uint u = floatBitsToUint(f);
  return (u & 0x80000000u) != 0u ? ~u : (u | 0x80000000u);
}
