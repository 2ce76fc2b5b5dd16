#version 450
#define TEXEL_B 0
#include "matvec_body.glsl"
