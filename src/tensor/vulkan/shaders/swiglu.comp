#version 450
#include "common.glsl"
#define EXACT_EXP 0
#include "swiglu_body.glsl"
