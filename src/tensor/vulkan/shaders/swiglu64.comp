#version 450
#include "common.glsl"
#define EXACT_EXP 1
#include "exact_exp.glsl"
#include "swiglu_body.glsl"
