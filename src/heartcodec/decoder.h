// The HeartCodec decoder's one entry: a frames JSON file to a 48 kHz WAV file.
//
// Two stages hand over through files: the flow stage integrates the flow-matching
// decoder over overlapping windows from a seeded latent (the latent file) into the
// stage-plan file; the scalar stage decodes, joins and writes the WAV. By default
// both run here; VELKOR_HEARTCODEC_STAGE = "flow" or "scalar" runs one alone, the
// stage-plan path then travelling in VELKOR_HEARTCODEC_STAGE_PLAN_JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "tensor/device.h"

namespace velkor::heartcodec {

inline constexpr const char* kStageEnv = "VELKOR_HEARTCODEC_STAGE";

enum class DecodeMode { Full, FlowOnly, ScalarOnly };

// From VELKOR_HEARTCODEC_STAGE: absent or not UTF-8 -> Full; "flow", "scalar"
// exactly; anything else "unsupported HeartCodec stage '{value}'".
Result<DecodeMode> decode_mode_from_env();

// The two stages, replaceable for tests that run small models.
struct DecodeStages {
  std::function<Status(const std::string& codec_dir, const std::string& frames_json, const tensor::Device& device,
                       uint64_t ode_steps, const std::string& latent_path)>
      flow;
  std::function<Status(const std::string& codec_dir, const std::string& output_wav, const tensor::Device& device)>
      scalar;
};
// run_flow_stage and run_scalar_stage.
DecodeStages default_decode_stages();

// A full decode checks the frames file first (a file without frames fails before
// any model is loaded), seeds the device's generator with 0, writes the latent
// file, sets VELKOR_HEARTCODEC_STAGE_PLAN_JSON to the output path with the
// extension "heartcodec-stage-plan.bin" (it stays set), runs both stages with a
// device synchronisation after each, and removes the stage plan and the latent
// file once it got through both synchronisations, whatever the scalar stage
// returned.
Status decode_frames_to_wav(const std::string& codec_dir, const std::string& frames_json, const std::string& output_wav,
                            const tensor::Device& device, uint64_t ode_steps, uint64_t decoder_seed);
Status decode_frames_to_wav_with(const DecodeStages& stages, const std::string& codec_dir,
                                 const std::string& frames_json, const std::string& output_wav,
                                 const tensor::Device& device, uint64_t ode_steps, uint64_t decoder_seed);

}  // namespace velkor::heartcodec
