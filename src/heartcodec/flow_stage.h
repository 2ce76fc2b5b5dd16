// The flow stage: frames of audio codes to latent windows for the scalar stage.
//
// The decoder works on windows of 372 code frames (744 latent frames, about 29.8
// s) that start 320 frames apart; each window after the first continues the last
// 104 latent frames of the one before. Short songs are lengthened by repeating
// their codes from the start. All windows, rearranged into the scalar decoder's
// input [2, 128, 744], go to the stage-plan file with the wanted audio length.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "heartcodec/flow_records.h"
#include "tensor/device.h"
#include "tensor/tensor.h"

namespace velkor::heartcodec {

inline constexpr int64_t kFlowWindowFrames = 372;
inline constexpr int64_t kFlowHopFrames = 320;
inline constexpr int64_t kFlowOverlapFrames = 52;
inline constexpr int64_t kFlowWindowLatent = 2 * kFlowWindowFrames;   // 744
inline constexpr int64_t kFlowContextLatent = 2 * kFlowOverlapFrames;  // 104

// Reads the frames, decodes every window from the seeded latent at `latent_path`
// and writes the stage plan at the path in VELKOR_HEARTCODEC_STAGE_PLAN_JSON.
// Reseeds the device's generator with 0 before anything draws from it.
Status run_flow_stage(const std::string& codec_dir, const std::string& frames_json, const tensor::Device& device,
                      uint64_t ode_steps, const std::string& latent_path);

// The same with the model supplied by `load` (given the device), for tests that
// run small configurations.
using FlowModelLoader = std::function<Result<FlowMatching>(const tensor::Device&)>;
Status run_flow_stage_with(const FlowModelLoader& load, const std::string& frames_json, const tensor::Device& device,
                           uint64_t ode_steps, const std::string& latent_path);

// latent [B, T, 256] -> [2B, 128, T]: element [2b + h, c, t] is [b, t, 128h + c].
Result<tensor::Tensor> latent_to_scalar_input(const tensor::Tensor& latent);

// Frames (each the codes of one frame) -> i64 [1, K, T] codebook-major, K the
// first frame's length (8 without frames). A frame of another length:
// "frames_to_tensor: inconsistent codebook count {}, expected {}".
Result<tensor::Tensor> frames_to_tensor(std::span<const std::vector<int64_t>> frames, const tensor::Device& device);

// Samples per channel for T code frames: T / 12.5 · 48000 in f32, truncated
// (424 frames give 1,628,159).
uint64_t flow_target_samples(uint64_t frames);

// The frame indices of the lengthened song: the codes doubled until at least 372
// frames, cut to 372; then doubled until ⌈(T' − 52) / 320⌉ · 320 + 52 frames and
// cut to that. Index i of the result is frame result[i] of the song. T must be > 0.
std::vector<int64_t> lengthened_frame_order(int64_t frames);

}  // namespace velkor::heartcodec
