// gate · (1 / (1 + exp(−gate))) · up.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer G { float g[]; };
layout(std430, binding = 1) readonly buffer U { float u[]; };
layout(std430, binding = 2) writeonly buffer Y { float y[]; };
layout(push_constant) uniform P { uint n, g_off, u_off, y_off; } p;

void main() {
  uint i = linear_group() * 256u + gl_LocalInvocationID.x;
  if (i >= p.n) return;
  float gv = g[p.g_off + i];
#if EXACT_EXP
  float e = exact_exp(-gv);
#else
  float e = exp(-gv);
#endif
  precise float den = 1.0 + e;
  precise float inv = 1.0 / den;
  precise float a = gv * inv;
  precise float r = a * u[p.u_off + i];
  y[p.y_off + i] = r;
}
