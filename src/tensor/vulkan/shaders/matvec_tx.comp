#version 450
#define TEXEL_B 1
#include "matvec_body.glsl"
