#version 450
#define EXACT_FMA 0
#define TEXEL_B 1
#include "rowdot_body.glsl"
