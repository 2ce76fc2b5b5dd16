/*
 * Decodes a song's code frames window by window and writes the results as a stage plan.
 * run_flow_stage only binds the weights file to a loader; run_flow_stage_with does the work.
 * Windows must run in order, because the tail of each latent becomes the context of the next.
 * Loading, context padding and sampling can all draw from one device generator, so moving any of
 * them changes the noise that later draws receive. The plan is written once, after the last
 * window, so an earlier failure leaves it unwritten.
 */
#include "heartcodec/flow_stage.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include "common/read_file.h"
#include "heartcodec/files.h"
#include "heartcodec/flow_loading.h"
#include "heartcodec/flow_sampling.h"
#include "heartcodec/latent_file.h"
#include "heartcodec/stage_plan.h"
#include "heartmula/frames_json.h"
#include "tensor/random.h"
#include "tensor/shape_ops.h"

namespace velkor::heartcodec {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

// Splits the 256 channels into two halves of 128 and makes each half its own batch row. The first
// transpose brings the halves next to the batch axis; without it, the reshape would mix frames
// with halves. For one window, channel 130 of frame 5 lands at [1, 2, 5].
Result<Tensor> latent_to_scalar_input(const Tensor& x) {
  if (x.rank() != 3 || x.dim(2) != 256) return fail("Expected 256 channels from flow matching");
  const int64_t B = x.dim(0), T = x.dim(1);
  VELKOR_TRY(a, x.reshape(Shape{B, T, 2, 128}));
  VELKOR_TRY(b, tensor::transpose(a, 1, 2));  // [B, 2, T, 128]
  VELKOR_TRY(c, b.reshape(Shape{2 * B, T, 128}));
  return tensor::transpose(c, 1, 2);  // [2B, 128, T]
}

Result<Tensor> frames_to_tensor(std::span<const std::vector<int64_t>> frames, const tensor::Device& device) {
  // No frames gives a [1, 8, 0] tensor rather than an error; run_flow_stage_with recognises that
  // case by its zero frame count.
  const size_t K = frames.empty() ? 8 : frames.front().size();
  const size_t T = frames.size();
  std::vector<int64_t> values(K * T);
  for (size_t t = 0; t < T; ++t) {
    if (frames[t].size() != K)
      return fail("frames_to_tensor: inconsistent codebook count {}, expected {}", frames[t].size(), K);
    // Turns frame-major input into codebook-major order: with T = 3, codebook 2 of frame 1 goes to
    // index 2 · 3 + 1 = 7.
    for (size_t k = 0; k < K; ++k) values[k * T + t] = frames[t][k];
  }
  return Tensor::from_i64(Shape{1, int64_t(K), int64_t(T)}, values, device);
}

uint64_t flow_target_samples(uint64_t frames) {
  // Single precision is part of the result. 424 frames are exactly 1,628,160 samples, but 33.92
  // rounds down as a float and the product truncates to one less, so integer or double arithmetic
  // would change the length.
  float seconds = float(frames) / 12.5f;
  float samples = seconds * 48000.0f;
  // Converting a float outside the uint64_t range is undefined, so both ends are handled before
  // the cast; the negated test also catches NaN. The upper limit is 2^64.
  if (!(samples >= 0.0f)) return 0;
  if (samples >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return uint64_t(samples);
}

std::vector<int64_t> lengthened_frame_order(int64_t frames) {
  std::vector<int64_t> order;
  for (int64_t i = 0; i < frames; ++i) order.push_back(i);
  // Doubling an empty order adds nothing, so double_until would never finish.
  if (frames <= 0) return order;
  auto double_until = [&](int64_t n) {
    while (int64_t(order.size()) < n) {
      // The length is fixed before copying; testing the growing size instead would never end the
      // loop. 300 frames become 600, then are cut to 372: 0..299 followed by 0..71.
      size_t len = order.size();
      for (size_t i = 0; i < len; ++i) order.push_back(order[i]);
    }
    order.resize(size_t(n));
  };
  // Only a lengthened song is cut to one window: a longer one keeps every frame.
  if (frames < kFlowWindowFrames) double_until(kFlowWindowFrames);
  const int64_t t = int64_t(order.size());
  // Rounds up to a whole number of hops plus the overlap. For 400 frames, (400 − 52 + 319) / 320
  // is 2, so the target is 692 and the order is 0..399 followed by 0..291. Exactly 372 frames stay
  // at 372.
  const int64_t target = (t - kFlowOverlapFrames + kFlowHopFrames - 1) / kFlowHopFrames * kFlowHopFrames +
                         kFlowOverlapFrames;
  if (t < target) double_until(target);
  return order;
}

namespace {

Result<heartmula::HeartmulaJsonOutput> read_frames(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("failed to read {}", display_path(path))));
  auto parsed = heartmula::parse_frames_json(*bytes);
  if (!parsed) return fail(std::move(parsed).error().context(fmt::format("failed to parse {}", display_path(path))));
  return std::move(*parsed);
}

Result<Tensor> read_initial_latent(const std::string& path, const tensor::Device& device) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("failed to read {}", display_path(path))));
  auto file = parse_latent_tensor_file(*bytes);
  if (!file) return fail(std::move(file).error().context(fmt::format("failed to parse {}", display_path(path))));
  // Checked before anything is built from the dims.
  unsigned __int128 count = 1;
  for (uint64_t d : file->dims) count *= d;
  if (count != file->data.size())
    return fail("latent file {} holds {} values, not the {} of dims [{}, {}, {}]", display_path(path),
                file->data.size(), uint64_t(std::min<unsigned __int128>(count, UINT64_MAX)), file->dims[0],
                file->dims[1], file->dims[2]);
  // A zero dim makes the product zero whatever the others hold, so an oversized dim can get this
  // far with empty data; the cast below would turn it negative.
  for (uint64_t d : file->dims)
    if (d > uint64_t(std::numeric_limits<int64_t>::max()))
      return fail("initial latent shape must match [batch, latent_length, 256]");
  return Tensor::from_f32(Shape{int64_t(file->dims[0]), int64_t(file->dims[1]), int64_t(file->dims[2])}, file->data,
                          device);
}

}  // namespace

Status run_flow_stage_with(const FlowModelLoader& load, const std::string& frames_json, const tensor::Device& device,
                           uint64_t ode_steps, const std::string& latent_path) {
  VELKOR_TRY(frames, read_frames(frames_json));
  // Must stay ahead of load, which may draw from the same generator for layers it initialises
  // afresh.
  device.generator().reseed(0);
  // The codes come from the file: lengthened on the host, uploaded once.
  VELKOR_TRY(codes0, frames_to_tensor(frames.frames, tensor::Device::cpu()));
  const int64_t T = codes0.dim(2);
  // Doubling no frames never reaches a window: refuse before the model loads.
  if (T == 0) return fail("{} holds no frames to decode", display_path(frames_json));
  // Known before any window is computed, so a staged run without it fails at once.
  VELKOR_TRY(plan_path, stage_plan_path_from_env());

  VELKOR_TRY(model, load(device));
  VELKOR_TRY(initial, read_initial_latent(latent_path, device));
  if (codes0.dim(0) != 1) return fail("HeartCodec decode expects a single code batch");
  if (initial.shape() != Shape{1, kFlowWindowLatent, 256})
    return fail("initial latent shape must match [batch, latent_length, 256]");
  // Uses the song's own frame count, not the lengthened one: 300 frames ask for 1,152,000 samples
  // even though a full window of 372 is decoded.
  const uint64_t target_samples = flow_target_samples(uint64_t(T));

  std::vector<int64_t> order = lengthened_frame_order(T);
  VELKOR_TRY(order_t, Tensor::from_i64(Shape{int64_t(order.size())}, order));
  VELKOR_TRY(codes_host, tensor::index_select(codes0, 2, order_t));
  VELKOR_TRY(codes, codes_host.to(device));
  const int64_t padded = codes.dim(2);
  // Divides exactly, because the order always ends on a hop boundary plus the overlap. 692 frames
  // give two windows, starting at 0 and 320, and the second ends at 692.
  const int64_t windows = (padded - kFlowOverlapFrames) / kFlowHopFrames;

  std::vector<Tensor> scalar_inputs;
  Tensor previous;
  for (int64_t w = 0; w < windows; ++w) {
    const int64_t s = w * kFlowHopFrames;
    VELKOR_TRY(window_codes, tensor::narrow(codes, 2, s, kFlowWindowFrames));
    const int64_t latent_len = 2 * kFlowWindowFrames;
    Tensor result;
    if (w == 0) {
      VELKOR_TRY(first, tensor::narrow(initial, 1, 0, std::min<int64_t>(latent_len, initial.dim(1))));
      // The seeded latent is the starting point here, so this window draws no noise. With a
      // context length of 0, its other use as true_latents contributes only zeros.
      VELKOR_TRY(r, inference_codes(model, {window_codes}, first, uint64_t(latent_len), 0, ode_steps, first));
      result = r;
    } else {
      // The last 104 of 744 latent frames start at 640, which is twice the 320-frame hop and
      // therefore the very place where this window begins.
      const int64_t from = std::max<int64_t>(previous.dim(1) - kFlowContextLatent, 0);
      VELKOR_TRY(context, tensor::narrow(previous, 1, from, previous.dim(1) - from));
      Tensor true_latents = context;
      if (latent_len > context.dim(1)) {
        // Fills true_latents up to the window length. inference_codes masks these values out, yet
        // the draw advances the generator before the sampler takes its own noise, so dropping it
        // would alter the output.
        VELKOR_TRY(noise, tensor::random_normal(device.generator(),
                                                Shape{1, latent_len - context.dim(1), previous.dim(2)}));
        VELKOR_TRY(noise_d, noise.to(device));
        std::array<Tensor, 2> parts = {context, noise_d};
        VELKOR_TRY(joined, tensor::concat(parts, 1));
        true_latents = joined;
      }
      VELKOR_TRY(r, inference_codes(model, {window_codes}, true_latents, uint64_t(latent_len),
                                    uint64_t(kFlowContextLatent), ode_steps, std::nullopt));
      result = r;
    }
    VELKOR_TRY(scalar, latent_to_scalar_input(result));
    scalar_inputs.push_back(scalar);
    // Keeps the [1, 744, 256] form, not the rearranged one, since the next context is cut along
    // the frame axis.
    previous = result;
  }
  return write_stage_plan(plan_path, target_samples, scalar_inputs);
}

Status run_flow_stage(const std::string& codec_dir, const std::string& frames_json, const tensor::Device& device,
                      uint64_t ode_steps, const std::string& latent_path) {
  const std::string weights = (std::filesystem::path(codec_dir) / "heartcodec.bpk").string();
  // Capturing weights by reference is enough because the loader is called before this function
  // returns.
  FlowModelLoader load = [&](const tensor::Device& d) { return load_flow_matching(weights, d); };
  return run_flow_stage_with(load, frames_json, device, ode_steps, latent_path);
}

}  // namespace velkor::heartcodec
