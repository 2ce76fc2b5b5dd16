/*
 * Runs the decode as two stages that hand over through files on disk and one environment variable,
 * not through memory. The environment picks the mode first: a single stage returns straight from
 * its own branch, while a full decode checks the frames, writes the latent, publishes the plan
 * path and then runs flow before scalar. Both stages are passed in as functions, so the sequence
 * is the same whichever implementations run.
 */
#include "heartcodec/decoder.h"

#include <unistd.h>

#include <cstdlib>
#include <cstdio>

#include <fmt/format.h>

#include "common/read_file.h"
#include "heartcodec/files.h"
#include "heartcodec/flow_stage.h"
#include "heartcodec/latent_file.h"
#include "heartcodec/scalar_stage.h"
#include "heartcodec/stage_plan.h"
#include "heartmula/frames_json.h"
#include "shell/text.h"
#include "tensor/random.h"

namespace velkor::heartcodec {

namespace {

// Waits for the device's queued work, then its follow-up request.
Status sync_decode_device(const tensor::Device& device) {
  // Waiting comes first, so that no queued work is still using memory when the cache is released.
  device.synchronize();
  device.release_cached_memory();
  return ok();
}

}  // namespace

Result<DecodeMode> decode_mode_from_env() {
  const char* v = std::getenv(kStageEnv);
  if (v == nullptr || !shell::is_valid_utf8(v)) return DecodeMode::Full;
  std::string_view s(v);
  if (s == "flow") return DecodeMode::FlowOnly;
  if (s == "scalar") return DecodeMode::ScalarOnly;
  return fail("unsupported HeartCodec stage '{}'", s);
}

DecodeStages default_decode_stages() {
  DecodeStages s;
  s.flow = run_flow_stage;
  s.scalar = run_scalar_stage;
  return s;
}

Status decode_frames_to_wav(const std::string& codec_dir, const std::string& frames_json, const std::string& output_wav,
                            const tensor::Device& device, uint64_t ode_steps, uint64_t decoder_seed) {
  return decode_frames_to_wav_with(default_decode_stages(), codec_dir, frames_json, output_wav, device, ode_steps,
                                   decoder_seed);
}

Status decode_frames_to_wav_with(const DecodeStages& stages, const std::string& codec_dir,
                                 const std::string& frames_json, const std::string& output_wav,
                                 const tensor::Device& device, uint64_t ode_steps, uint64_t decoder_seed) {
  VELKOR_TRY(mode, decode_mode_from_env());
  if (mode == DecodeMode::FlowOnly) {
    // This branch leaves the generator and the stage-plan variable as they are, and keeps the
    // latent file afterwards.
    VELKOR_TRY(latent, write_initial_latent(decoder_seed, output_wav));
    return stages.flow(codec_dir, frames_json, device, ode_steps, latent);
  }
  if (mode == DecodeMode::ScalarOnly) return stages.scalar(codec_dir, output_wav, device);

  const std::string shown = display_path(frames_json);
  auto bytes = read_whole_file(frames_json);
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("failed to read {}", shown)));
  // The parsed frames serve only this early check; the flow stage is handed the path, not the
  // result.
  auto frames = heartmula::parse_frames_json(*bytes);
  if (!frames) return fail(std::move(frames).error().context(fmt::format("failed to parse {}", shown)));
  // Lengthening an empty song never reaches a window: refuse it before loading anything.
  if (frames->frames.empty()) return fail("{} holds no frames to decode", shown);

  // A fixed seed, apart from `decoder_seed`, which here goes only into the initial latent.
  device.generator().reseed(0);
  VELKOR_TRY(latent, write_initial_latent(decoder_seed, output_wav));
  const std::string plan = stage_plan_path_for(output_wav);
  // setenv takes a C string: a plan path "a\0b" would reach the stages as "a".
  if (plan.find('\0') != std::string::npos)
    return fail("stage-plan path {} cannot be passed in the environment: it holds a NUL byte", display_path(plan));
  if (::setenv(kStagePlanEnv, plan.c_str(), 1) != 0)
    return fail("failed to set {} to {}", kStagePlanEnv, display_path(plan));

  // Held rather than returned, so the device is synchronised and its cache released after a failed
  // flow stage too.
  Status flowed = stages.flow(codec_dir, frames_json, device, ode_steps, latent);
  VELKOR_CHECK(sync_decode_device(device));
  if (!flowed) return flowed;

  // Held as well: both temporary files are removed before a scalar failure is reported.
  Status scaled = stages.scalar(codec_dir, output_wav, device);
  VELKOR_CHECK(sync_decode_device(device));
  ::unlink(plan.c_str());
  ::unlink(latent.c_str());
  return scaled;
}

}  // namespace velkor::heartcodec
