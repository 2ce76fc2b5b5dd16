// The scalar stage: the stage plan's windows of flow latents decoded to audio
// by the ScalarModel, joined with an energy-weighted crossfade over their
// overlap, trimmed to the plan's target length and written as a 48 kHz WAV of
// 32-bit floats (two channels: the two halves of the flow latent).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "heartcodec/scalar_model.h"
#include "heartcodec/stage_plan.h"
#include "tensor/device.h"
#include "tensor/tensor.h"

namespace velkor::heartcodec {

inline constexpr uint32_t kSampleRate = 48000;

// Fixed once from the first window's latent frames L0.
struct WindowGeometry {
  int64_t window_samples = 0;   // W = L0 · 48000 / 25
  int64_t hop_samples = 0;      // H = max(⌊W / 93⌋ · 80, 1)
  int64_t overlap_samples = 0;  // O = W − H when W > H, else 0
  float ramp_divisor = 1.0f;    // D = max(O − 1, 1)
};
WindowGeometry window_geometry(int64_t first_latent_frames);

// round(9 · x) / 9 elementwise, halves to even.
Result<tensor::Tensor> quantize_latent(const tensor::Tensor& x);

// One window [B, C, L] -> [B, 1, min(output length, W)].
Result<tensor::Tensor> decode_scalar_window(const ScalarModel& model, const tensor::Tensor& window,
                                            const WindowGeometry& geometry);

// acc (undefined before the first window) joined with cur: over the last O
// samples of acc and the first O of cur, m = a · (1 − g) + b · g with
// g = 0.5 · (j / D + b² / (a² + b² + 1e-8)); plain concatenation when W <= H.
Result<tensor::Tensor> crossfade_join(const tensor::Tensor& acc, const tensor::Tensor& cur,
                                      const WindowGeometry& geometry);

// The plan's windows against the model before anything is decoded: at least one
// window ("expected at least one scalar decode window"), one batch size (not 0)
// for all, the model's input channels, at least one latent frame, every joined
// window at least the overlap long, and a target no longer than the joined audio.
// Returns the joined length per channel.
Result<int64_t> check_stage_plan(const StagePlan& plan, const ScalarModel& model);

// The whole stage on a plan already read and a model already loaded.
Status decode_stage_plan(const StagePlan& plan, const ScalarModel& model, const std::string& output_wav);

// Reads the plan named by VELKOR_HEARTCODEC_STAGE_PLAN_JSON, loads the model from
// "heartcodec.bpk" in `codec_dir`, decodes, joins and writes `output_wav`. Removes
// no file.
Status run_scalar_stage(const std::string& codec_dir, const std::string& output_wav, const tensor::Device& device);

}  // namespace velkor::heartcodec
