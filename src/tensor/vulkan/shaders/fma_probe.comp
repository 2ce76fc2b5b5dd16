#version 450
// Whether fma() rounds once: (1 + 2^-23)^2 − (1 + 2^-22) is 2^-46 fused, 0 otherwise.
#include "common.glsl"
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer R { float r[]; };
void main() { r[3] = fma(r[0], r[1], r[2]); }
