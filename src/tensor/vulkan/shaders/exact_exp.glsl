// expf with the C library's algorithm (a 32-entry table of 2^(i/32) and a cubic
// in double precision), so that device and host agree to the bit on the step-order
// operations. Needs 64-bit floats (shaderFloat64).
const uint EXP_T[64] = uint[64](
  0x00000000u, 0x3ff00000u,
  0xd3158574u, 0x3fefd9b0u,
  0x6cf9890fu, 0x3fefb558u,
  0xd0125b51u, 0x3fef9301u,
  0x3c7d517bu, 0x3fef72b8u,
  0x3168b9aau, 0x3fef5487u,
  0x6e756238u, 0x3fef387au,
  0xf51fdee1u, 0x3fef1e9du,
  0x0a31b715u, 0x3fef06feu,
  0x373aa9cbu, 0x3feef1a7u,
  0x4c123422u, 0x3feedea6u,
  0x6061892du, 0x3feece08u,
  0xd5362a27u, 0x3feebfdau,
  0x569d4f82u, 0x3feeb42bu,
  0xdd485429u, 0x3feeab07u,
  0xb03a5585u, 0x3feea47eu,
  0x667f3bcdu, 0x3feea09eu,
  0xe8ec5f74u, 0x3fee9f75u,
  0x73eb0187u, 0x3feea114u,
  0x994cce13u, 0x3feea589u,
  0x422aa0dbu, 0x3feeace5u,
  0xb0cdc5e5u, 0x3feeb737u,
  0x82a3f090u, 0x3feec491u,
  0xb23e255du, 0x3feed503u,
  0x995ad3adu, 0x3feee89fu,
  0xf2fb5e47u, 0x3feeff76u,
  0xdd85529cu, 0x3fef199bu,
  0xdcef9069u, 0x3fef3720u,
  0xdcfba487u, 0x3fef5818u,
  0x337b9b5fu, 0x3fef7c97u,
  0xa2a490dau, 0x3fefa4afu,
  0x5b6e4540u, 0x3fefd076u
);

double exp_d(uint lo, uint hi) { return packDouble2x32(uvec2(lo, hi)); }

float exact_exp(float x) {
  uint ux = floatBitsToUint(x);
  uint abstop = (ux >> 20) & 0x7ffu;
  if (abstop >= (floatBitsToUint(88.0) >> 20)) {
    if (ux == 0xff800000u) return 0.0;
    if (abstop >= (0x7f800000u >> 20)) return x + x;
    if (x > uintBitsToFloat(0x42b17217u)) return uintBitsToFloat(0x7f800000u);   // 0x1.62e42ep6
    if (x < uintBitsToFloat(0xc2cff1b4u)) return 0.0;                            // -0x1.9fe368p6
  }
  const double inv_ln2_n = exp_d(0x652b82feu, 0x40471547u);
  const double c0 = exp_d(0x4b912394u, 0x3ebc6af8u);
  const double c1 = exp_d(0x50fac4f3u, 0x3f2ebfceu);
  const double c2 = exp_d(0xff0c52d6u, 0x3f962e42u);
  const double shift = exp_d(0x00000000u, 0x43380000u);  // 0x1.8p52
  precise double z = inv_ln2_n * double(x);
  precise double kd = z + shift;
  uvec2 ki = unpackDouble2x32(kd);
  precise double kr = kd - shift;
  precise double r = z - kr;
  uint idx = ki.x & 31u;
  uvec2 t = uvec2(EXP_T[2u * idx], EXP_T[2u * idx + 1u] + ((ki.x & 0x1ffffu) << 15));
  double s = packDouble2x32(t);
  precise double zz = c0 * r + c1;
  precise double r2 = r * r;
  precise double y = c2 * r + 1.0;
  y = zz * r2 + y;
  y = y * s;
  return float(y);
}
