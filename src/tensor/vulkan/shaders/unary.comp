#version 450
// f32 unary functions, contiguous.
#include "common.glsl"
layout(local_size_x = 256) in;
layout(constant_id = 0) const uint OP = 0u;  // neg sqrt exp log sin cos square sigmoid silu rint abs tanh
layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) writeonly buffer Y { float y[]; };
layout(push_constant) uniform P { uint n, x_off, y_off; } p;

void main() {
  uint i = linear_group() * 256u + gl_LocalInvocationID.x;
  if (i >= p.n) return;
  precise float v = x[p.x_off + i];
  precise float r;
  if (OP == 0u) r = -v;
  else if (OP == 1u) r = sqrt(v);
  else if (OP == 2u) r = exp(v);
  else if (OP == 3u) r = log(v);
  else if (OP == 4u) r = sin(v);
  else if (OP == 5u) r = cos(v);
  else if (OP == 6u) r = v * v;
  else if (OP == 7u) r = 1.0 / (1.0 + exp(-v));
  else if (OP == 8u) r = v / (1.0 + exp(-v));
  else if (OP == 9u) r = roundEven(v);
  else if (OP == 10u) r = abs(v);
  else r = tanh(v);
  y[p.y_off + i] = r;
}
