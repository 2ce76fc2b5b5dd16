#version 450
#include "common.glsl"
#define EXACT_EXP 0
#define EXACT_FMA 0
#include "ring_attention_body.glsl"
