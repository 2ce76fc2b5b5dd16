#version 450
#define EXACT_FMA 1
#define TEXEL_B 1
#include "rowdot_rows_body.glsl"
