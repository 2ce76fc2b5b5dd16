#version 450
#define EXACT_FMA 1
#define TEXEL_B 0
#include "rowdot_rows_body.glsl"
