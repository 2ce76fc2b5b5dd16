#version 450
#define EXACT_FMA 0
#include "rowdot_body.glsl"
