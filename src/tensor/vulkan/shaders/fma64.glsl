// A correctly rounded f32 fused multiply-add from 64-bit arithmetic, for devices
// whose fma() multiplies and adds in two roundings (Vulkan allows that; the
// software driver does it). The product of two floats is exact in double; the
// sum is rounded to odd (its error from a two-sum sets the last bit), and a
// double rounded to odd rounds to float correctly.
float exact_fma(float a, float b, float c) {
  precise double p = double(a) * double(b);
  precise double cd = double(c);
  precise double s = p + cd;
  precise double bb = s - p;
  precise double e1 = s - bb;
  precise double e2 = p - e1;
  precise double e3 = cd - bb;
  precise double err = e2 + e3;
  if (err != 0.0) {
    if (s == 0.0) return float(err);
    uvec2 u = unpackDouble2x32(s);
    if ((u.x & 1u) == 0u) {
      // Step to the odd neighbour on the side of the exact value.
      bool up = (err > 0.0) == (s > 0.0);
      if (up) {
        u.x += 1u;
        if (u.x == 0u) u.y += 1u;
      } else {
        if (u.x == 0u) u.y -= 1u;
        u.x -= 1u;
      }
      s = packDouble2x32(u);
    }
  }
  return float(s);
}
