/*
 * Turns a stage plan into a WAV file. The plan is first checked on shapes alone, so an impossible
 * one fails before any decoding. Each window is then quantised, decoded and joined in plan order
 * onto the audio gathered so far, which is trimmed to the target length and written. The check and
 * the decoding both take their geometry from window 0 and cut windows the same way; if one
 * changes, the other must follow, or the lengths proved by the check no longer hold.
 */
#include "heartcodec/scalar_stage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "heartcodec/files.h"
#include "shell/wav.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"

namespace velkor::heartcodec {

using tensor::Tensor;

namespace {

constexpr double kQuantiseFactor = 9.0;
// Halves the sum of two terms that each lie between 0 and 1, so the gain of the new window stays
// in that range too.
constexpr double kCrossfadeWeight = 0.5;
// Keeps the energy share at 0 where both windows are silent, instead of 0 / 0.
constexpr double kCrossfadeEpsilon = 1e-8;

// Samples a window contributes: its decoded length, cut to W.
int64_t window_length(const ScalarModel& model, const StagePlanWindow& w, const WindowGeometry& g) {
  // Must match the cut in decode_scalar_window. A window with more frames than window 0 counts
  // only up to W.
  return std::min(model.output_length(int64_t(w.dims[2])), g.window_samples);
}

}  // namespace

WindowGeometry window_geometry(int64_t frames) {
  WindowGeometry g;
  g.window_samples = frames * int64_t(kSampleRate) / 25;
  // The division comes first and rounds down: 93 frames give W = 178560, H = 1920 · 80 = 153600
  // and O = 24960. One frame gives W = 1920, H = 20 · 80 = 1600 and O = 320.
  g.hop_samples = std::max<int64_t>(g.window_samples / 93 * 80, 1);
  g.overlap_samples = g.window_samples > g.hop_samples ? g.window_samples - g.hop_samples : 0;
  // Dividing by O − 1 makes the ramp reach exactly 1 on the last overlap sample; the floor of 1
  // avoids dividing by zero.
  g.ramp_divisor = float(std::max<int64_t>(g.overlap_samples - 1, 1));
  return g;
}

Result<Tensor> quantize_latent(const Tensor& x) {
  // For example 0.5 becomes 4.5, rounds to the even 4 and comes back as 4 / 9, about 0.444.
  VELKOR_TRY(scaled, tensor::mul_scalar(x, kQuantiseFactor));
  VELKOR_TRY(rounded, tensor::unary(tensor::UnaryOp::Rint, scaled));
  return tensor::binary_scalar(tensor::BinaryOp::Div, rounded, kQuantiseFactor);
}

Result<Tensor> decode_scalar_window(const ScalarModel& model, const Tensor& window, const WindowGeometry& g) {
  VELKOR_TRY(q, quantize_latent(window));
  VELKOR_TRY(y, model.forward(q));
  const int64_t keep = std::min(y.dim(2), g.window_samples);
  VELKOR_TRY(channel0, tensor::slice(y, 1, 0, 1));
  return tensor::slice(channel0, 2, 0, keep);
}

Result<Tensor> crossfade_join(const Tensor& acc, const Tensor& cur, const WindowGeometry& g) {
  if (!acc.defined()) return cur;
  // With window_geometry this needs W = 0, since one latent frame already gives an overlap of 320
  // samples.
  if (g.window_samples <= g.hop_samples) {
    const Tensor parts[] = {acc, cur};
    return tensor::concat(parts, 2);
  }
  const int64_t o = g.overlap_samples, la = acc.dim(2), lc = cur.dim(2);
  // Without this test the slice start la − o could be negative. The left side is all the audio
  // joined so far, not just the previous window.
  if (la < o || lc < o)
    return fail("crossfade needs {} overlapping samples, got windows of {} and {}", o, la, lc);
  VELKOR_TRY(a, tensor::slice(acc, 2, la - o, la));
  VELKOR_TRY(b, tensor::slice(cur, 2, 0, o));
  std::vector<float> ramp(static_cast<size_t>(o));
  for (int64_t j = 0; j < o; ++j) ramp[size_t(j)] = float(j) / g.ramp_divisor;
  VELKOR_TRY(r, Tensor::from_f32({1, 1, o}, ramp, acc.device()));
  VELKOR_TRY(a2, tensor::unary(tensor::UnaryOp::Square, a));
  VELKOR_TRY(b2, tensor::unary(tensor::UnaryOp::Square, b));
  VELKOR_TRY(energy, tensor::add(a2, b2));
  VELKOR_TRY(den, tensor::add_scalar(energy, kCrossfadeEpsilon));
  VELKOR_TRY(share, tensor::div(b2, den));
  VELKOR_TRY(ramped, tensor::add(share, r));
  // For equally loud windows the share is about 0.5, so the gain climbs from 0.25 to 0.75 over the
  // overlap; it does not run from 0 to 1.
  VELKOR_TRY(gain, tensor::mul_scalar(ramped, kCrossfadeWeight));
  VELKOR_TRY(rest, tensor::binary_scalar(tensor::BinaryOp::Sub, gain, 1.0, /*scalar_first=*/true));
  VELKOR_TRY(old_part, tensor::mul(a, rest));
  VELKOR_TRY(new_part, tensor::mul(b, gain));
  VELKOR_TRY(mixed, tensor::add(old_part, new_part));
  VELKOR_TRY(head, tensor::slice(acc, 2, 0, la - o));
  VELKOR_TRY(tail, tensor::slice(cur, 2, o, lc));
  const Tensor parts[] = {head, mixed, tail};
  // The result is la + lc − o samples long, the same sum that check_stage_plan keeps.
  return tensor::concat(parts, 2);
}

Result<int64_t> check_stage_plan(const StagePlan& plan, const ScalarModel& model) {
  if (plan.windows.empty()) return fail("expected at least one scalar decode window");
  const auto& first = plan.windows.front().dims;
  // Shapes first: no dimension is used in arithmetic before it is known to be sane.
  for (size_t i = 0; i < plan.windows.size(); ++i) {
    const auto& d = plan.windows[i].dims;
    if (d[0] == 0) return fail("stage plan window {} has a batch of 0", i);
    if (d[0] != first[0])
      return fail("stage plan window {} has a batch of {}, but window 0 has {}", i, d[0], first[0]);
    if (d[1] != uint64_t(model.input_channels()))
      return fail("stage plan window {} has {} channels, but the scalar decoder takes {}", i, d[1],
                  model.input_channels());
    if (d[2] == 0) return fail("stage plan window {} has no latent frames", i);
  }
  const WindowGeometry g = window_geometry(int64_t(first[2]));
  int64_t joined = 0;
  for (size_t i = 0; i < plan.windows.size(); ++i) {
    const int64_t len = window_length(model, plan.windows[i], g);
    if (i == 0) {
      joined = len;
      continue;
    }
    if (g.window_samples > g.hop_samples) {
      if (joined < g.overlap_samples)
        return fail("stage plan windows before window {} join to {} samples, fewer than the {}-sample overlap", i,
                    joined, g.overlap_samples);
      if (len < g.overlap_samples)
        return fail("stage plan window {} decodes to {} samples, fewer than the {}-sample overlap", i, len,
                    g.overlap_samples);
      // Two windows of 178560 samples with an overlap of 24960 join to 332160. A window exactly as
      // long as the overlap passes but adds nothing.
      joined += len - g.overlap_samples;
    } else {
      joined += len;
    }
  }
  // Guarantees that the final trim in decode_stage_plan stays within the joined audio.
  if (plan.target_samples > uint64_t(joined))
    return fail("stage plan asks for {} samples per channel, but its windows join to {}", plan.target_samples, joined);
  return joined;
}

Status decode_stage_plan(const StagePlan& plan, const ScalarModel& model, const std::string& output_wav) {
  VELKOR_CHECK(check_stage_plan(plan, model));
  // Every window goes to the model's device before the first one is decoded.
  const tensor::Device device = model.decoder_0.weight.device();
  std::vector<Tensor> windows;
  windows.reserve(plan.windows.size());
  for (const StagePlanWindow& w : plan.windows) {
    VELKOR_TRY(t, Tensor::from_f32({int64_t(w.dims[0]), int64_t(w.dims[1]), int64_t(w.dims[2])}, w.values, device));
    windows.push_back(std::move(t));
  }
  // The check has already ruled out an empty plan, so front() is valid here.
  const WindowGeometry g = window_geometry(windows.front().dim(2));
  Tensor acc;
  for (const Tensor& w : windows) {
    VELKOR_TRY(cur, decode_scalar_window(model, w, g));
    VELKOR_TRY(joined, crossfade_join(acc, cur, g));
    acc = std::move(joined);
  }
  windows.clear();

  // Batch entries become the WAV channels: one entry gives mono, two give stereo, and entries
  // beyond the second are dropped.
  const int64_t entries = std::min<int64_t>(acc.dim(0), 2);
  VELKOR_TRY(kept, tensor::slice(acc, 0, 0, entries));
  acc = Tensor();
  VELKOR_TRY(audio, tensor::slice(kept, 2, 0, int64_t(plan.target_samples)));
  const uint64_t frames = uint64_t(audio.dim(2));
  std::vector<float> planar = audio.to_f32_vector();  // entry 0's samples, then entry 1's
  if (entries == 2) return shell::write_interleaved_wav(planar, 2, frames, kSampleRate, output_wav);
  if (auto s = shell::write_wav_f32(output_wav, planar, 1, kSampleRate); !s)
    return fail(std::move(s).error().context(fmt::format("failed to write mono WAV to {}", display_path(output_wav))));
  return ok();
}

Status run_scalar_stage(const std::string& codec_dir, const std::string& output_wav, const tensor::Device& device) {
  // The plan is read before the model, so an unset variable or a malformed plan fails without
  // loading the weights.
  VELKOR_TRY(path, stage_plan_path_from_env());
  VELKOR_TRY(plan, read_stage_plan(path));
  VELKOR_TRY(model, load_scalar_model(codec_dir, device));
  return decode_stage_plan(plan, model, output_wav);
}

}  // namespace velkor::heartcodec
