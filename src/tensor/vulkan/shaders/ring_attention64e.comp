#version 450
#include "common.glsl"
#define EXACT_EXP 1
#define EXACT_FMA 1
#include "exact_exp.glsl"
#include "ring_attention_body.glsl"
