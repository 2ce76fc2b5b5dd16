#include "lm_bench.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "acestep/files.h"
#include "acestep/lm.h"
#include "bench/tensor/read_bandwidth.h"
#include "common/worker_pool.h"

namespace velkor::acestep::bench {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Result<LmBenchFigures> bench_lm_planner(const std::string& dir, shell::AceStepLmSize size, bool sft, int steps,
                                        int prompt_tokens, int repeat, const tensor::Device& device) {
  // One probe for every run, mapped before the model so that it is resident
  // through the peak once; print_lm_figures' callers take its bytes off the peak.
  ::velkor::bench::ReadProbe probe;
  const auto names = acestep_required_files(sft, size);
  VELKOR_TRY(config, read_qwen3_config(dir + "/" + names[7]));
  VELKOR_TRY(model, load_qwen3_model(config, dir + "/" + names[6], device));
  AudioCodeTokens tokens;
  const uint32_t first = 151669;
  for (uint32_t c = 0; first + c < model.vocab_size; ++c) {
    tokens.code_to_id[c] = first + c;
    tokens.id_to_code[first + c] = c;
  }
  std::vector<uint32_t> cond, uncond;
  for (int i = 0; i < prompt_tokens; ++i) cond.push_back(uint32_t(100 + i));
  for (int i = 0; i < prompt_tokens / 2; ++i) uncond.push_back(uint32_t(200 + i));
  LmSamplingParams p;
  p.max_new_tokens = uint64_t(steps);
  LmBenchFigures f;
  // Bytes of one step: every layer's weights, the final norm and the candidate rows
  // of the token table (the stop id and the code ids), for both rows at once.
  uint64_t bytes = model.weight_bytes() - model.embed_tokens().nbytes();
  const uint64_t row = model.embed_tokens().nbytes() / model.vocab_size;
  bytes += row * (model.vocab_size - first + 1);
  f.weight_bytes_per_token = double(bytes);
  double best = 0;
  for (int r = 0; r < repeat; ++r) {
    // The host's bandwidth drifts from second to second (other tenants): each run
    // is measured against a probe taken just before it.
    const double bandwidth = probe.best();
    std::vector<Clock::time_point> marks;
    auto t0 = Clock::now();
    VELKOR_TRY(codes, plan_audio_codes(model, cond, uncond, tokens, p,
                                       [&](std::string_view, std::string_view, float) { marks.push_back(Clock::now()); }));
    (void)codes;
    if (marks.size() < 3) return fail("planning stopped after {} steps", marks.size());
    // The first report comes after the prefills; steps run between the reports.
    const double prefill = std::chrono::duration<double>(marks.front() - t0).count();
    const double decode = std::chrono::duration<double>(marks.back() - marks.front()).count();
    const double tps = double(marks.size() - 1) / decode;
    f.ratio_per_run.push_back(bandwidth > 0 ? tps * double(bytes) / bandwidth : 0);
    if (tps > best) {
      best = tps;
      f.prefill_seconds = prefill;
      f.read_bandwidth = bandwidth;
    }
  }
  f.tokens_per_second = best;
  f.probe_bytes = probe.resident_bytes();
  {
    const std::vector<uint32_t> candidates = lm_candidates(model.vocab_size, first);
    std::mt19937 rng(1);
    std::normal_distribution<float> spread(0.0f, 4.0f);
    std::vector<float> logits(candidates.size());
    for (float& v : logits) v = spread(rng);
    LmSamplingParams sp;
    tensor::Generator gen(3);
    constexpr int kChoices = 50;
    uint64_t sink = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kChoices; ++i) sink += lm_choose(candidates, logits, sp, gen);
    f.sampler_seconds = std::chrono::duration<double>(Clock::now() - t0).count() / kChoices;
    if (sink == 0) std::fputs("", stdout);
  }
  f.bandwidth_ratio = f.read_bandwidth > 0 ? best * f.weight_bytes_per_token / f.read_bandwidth : 0;
  return f;
}

void print_lm_figures(const LmBenchFigures& f, std::string_view size_text) {
  std::printf(
      "lm_size=%.*s lm_tokens_per_second=%.3f lm_weight_bytes_per_token=%.0f read_bandwidth_bytes_per_second=%.0f "
      "bandwidth_ratio=%.3f lm_prefill_seconds=%.3f lm_sampler_seconds=%.6f\n",
      int(size_text.size()), size_text.data(), f.tokens_per_second, f.weight_bytes_per_token, f.read_bandwidth,
      f.bandwidth_ratio, f.prefill_seconds, f.sampler_seconds);
  std::printf("lm_bandwidth_ratio_per_run=");
  for (size_t i = 0; i < f.ratio_per_run.size(); ++i) std::printf("%s%.3f", i ? "," : "", f.ratio_per_run[i]);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace velkor::acestep::bench
