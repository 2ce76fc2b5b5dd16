#include "acestep/generation.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tensor/elementwise.h"

namespace velkor::acestep {

using tensor::Tensor;

std::vector<float> turbo_schedule() {
  // 3s / (1 + 2s) for s = 1, 7/8, …, 1/8, rounded to floats.
  return {1.0f, 0.95454544f, 0.9f, 0.8333333f, 0.75f, 0.64285713f, 0.5f, 0.3f};
}

std::vector<float> linear_schedule() {
  std::vector<float> t(50);
  for (int i = 0; i < 50; ++i) t[size_t(i)] = 1.0f - float(double(i) / 50.0);
  return t;
}

std::vector<float> seeded_normal_noise(uint64_t seed, uint64_t count) {
  uint64_t state = seed;
  auto next = [&state] {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  auto uniform = [&] {
    double u = (double(next() >> 11) + 0.5) * 0x1p-53;
    // The largest outputs round to 1.0: keep the logarithm finite and non-zero.
    return std::min(std::max(u, 2.2250738585072014e-308), 0.9999999999999998);
  };
  std::vector<float> out;
  out.reserve(size_t(count));
  while (out.size() < count) {
    const double u1 = uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double theta = 6.283185307179586 * u2;
    out.push_back(float(r * std::cos(theta)));
    if (out.size() < count) out.push_back(float(r * std::sin(theta)));
  }
  return out;
}

std::string acestep_metadata_text(const AceStepMetadata& m, uint64_t secs) {
  std::string bpm = "N/A";
  if (m.bpm) {
    const float b = *m.bpm;
    if (b - std::trunc(b) == 0.0f) {
      // Saturating conversion to a signed 64-bit integer.
      const double d = double(b);
      int64_t i = d >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max()
                  : d <= -9.2233720368547758e18 ? std::numeric_limits<int64_t>::min()
                                                 : int64_t(d);
      bpm = fmt::format("{}", i);
    } else {
      bpm = fmt::format("{}", b);
    }
  }
  return fmt::format("- bpm: {}\n- timesignature: {}\n- keyscale: {}\n- duration: {} seconds\n", bpm,
                     m.time_signature.value_or("N/A"), m.key_scale.value_or("N/A"), secs);
}

std::string acestep_caption_prompt(std::string_view caption, const AceStepMetadata& metadata, uint64_t secs) {
  return fmt::format(
      "# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n# Caption\n{}\n\n# Metas\n{}"
      "<|endoftext|>\n",
      caption, acestep_metadata_text(metadata, secs));
}

std::string_view acestep_lyric_prompt() { return "# Languages\nunknown\n\n# Lyric\n[Instrumental]<|endoftext|>"; }

Result<Tensor> run_diffusion(const AceStepDiT& dit, Tensor x, const Tensor& context, const CrossAttentionCache& cache,
                             std::span<const float> schedule, const shell::ProgressCallback& progress) {
  const size_t n = schedule.size();
  for (size_t i = 0; i < n; ++i) {
    const float t = schedule[i];
    const float next = i + 1 < n ? schedule[i + 1] : 0.0f;
    VELKOR_TRY(v, dit_forward(dit, x, t, context, cache));
    const float dt = t - next;
    VELKOR_TRY(step, tensor::mul_scalar(v, double(dt)));
    VELKOR_TRY(moved, tensor::sub(x, step));
    x = std::move(moved);
    if (progress) progress("dit", "diffusing", float(i + 1) / float(n));
  }
  return x;
}

}  // namespace velkor::acestep
