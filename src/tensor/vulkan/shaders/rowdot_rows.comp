#version 450
#define EXACT_FMA 0
#define TEXEL_B 0
#include "rowdot_rows_body.glsl"
